// The event loops: every connection from accept to close, on a few threads.
//
// Each loop is one thread waiting in epoll on its connections (edge-triggered, every socket
// non-blocking), on an eventfd through which others hand it work, and on the listening socket. A
// connection is a state object owned by one loop; only that loop's thread touches it. The hub reaches a
// connection through its Writer (a bounded queue) and the connection's doorbell, which posts the
// connection's id to its loop's mailbox; the loop then takes the queued items and writes them.
//
// What a peer observes follows the connection's rules exactly: the hello deadline from accept (for
// the health check's head too), the idle time-out of each session kind, the send time-out (a send
// that makes no progress for that long fails), the close frame, its linger and the drain.
#include "corvanta/live/conn/loops.hpp"
#include "corvanta/base/log_targets.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "conn/decode_lane.hpp"
#include "corvanta/base/log.hpp"
#include "corvanta/base/memory.hpp"
#include "corvanta/live/conn/connection.hpp"

namespace corvanta::live::conn {

namespace {

constexpr uint64_t kMailboxKey = 0;
constexpr uint64_t kListenKey = UINT64_MAX;
constexpr int kMaxEvents = 256;
// Messages read from one connection before the others get their turn.
constexpr int kTurnMessages = 64;
// Connections accepted at one readiness of the listener before the loop looks at the others.
constexpr int kTurnAccepts = 64;
// Items taken from a connection's queue at once, and the pieces handed to one system call.
constexpr std::size_t kTakeItems = 256;
constexpr std::size_t kMaxIov = 128;
// Bytes handed to one send: a send copies all it is given before the thread can be switched, so a
// multi-MiB message would hold the processor, and whoever waits for it, for milliseconds.
constexpr std::size_t kSendSlice = 256 * 1024;
// Bytes one connection writes before the loop's other connections get their turn.
constexpr std::size_t kTurnWriteBytes = 1024 * 1024;
constexpr std::size_t kPeekBytes = 2048;
constexpr std::size_t kHealthHead = 16383;
// Bytes of messages handed to the hub and not yet taken past which the loops stop reading admitted
// connections (their peers wait in the sockets' buffers) until the hub has taken half of them: a hub
// that falls behind gets the processors instead of more work.
constexpr uint64_t kHubBehindBytes = 1u << 20;
// The reading room a waiting connection may keep.
constexpr std::size_t kKeptRoom = 2048;
// The longest sleep of a loop without looking at its timers.
constexpr std::chrono::milliseconds kLongestWait{1000};
constexpr clock::Instant kNever = clock::Instant::max();

int affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return cpus;
}

// One count of the live-connection counter, given back when dropped.
class LiveGuard {
  public:
    LiveGuard() = default;
    explicit LiveGuard(net::SharedCounter live) : live_(std::move(live)), held_(true) {}
    LiveGuard(LiveGuard&& o) noexcept : live_(o.live_), held_(std::exchange(o.held_, false)) {}
    LiveGuard& operator=(LiveGuard&&) = delete;
    LiveGuard(const LiveGuard&) = delete;
    ~LiveGuard() {
        if (held_) live_.sub(1);
    }

  private:
    net::SharedCounter live_;
    bool held_ = false;
};

struct Loop;

// Where others hand a loop work: connection ids whose doorbell rang, and tasks.
struct Mailbox {
    explicit Mailbox(int fd) : efd(fd) {}
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;
    ~Mailbox() {
        if (efd >= 0) ::close(efd);
    }

    void post_id(uint64_t id) {
        bool wake = false;
        {
            const std::lock_guard lock(mutex);
            ids.push_back(id);
            wake = !signaled;
            signaled = true;
        }
        if (wake) signal();
    }
    void post_task(std::function<void(Loop&)> task) {
        bool wake = false;
        {
            const std::lock_guard lock(mutex);
            tasks.push_back(std::move(task));
            wake = !signaled;
            signaled = true;
        }
        if (wake) signal();
    }
    void post_gate() {
        bool wake = false;
        {
            const std::lock_guard lock(mutex);
            gate = true;
            wake = !signaled;
            signaled = true;
        }
        if (wake) signal();
    }
    void signal() const {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(efd, &one, sizeof one);
    }

    std::mutex mutex;
    std::vector<uint64_t> ids;
    std::vector<std::function<void(Loop&)>> tasks;
    bool gate = false;  // the send gate let more through
    bool signaled = false;
    int efd;
};

// A loop's bell on the send gate.
struct GateBell final : Doorbell {
    explicit GateBell(std::shared_ptr<Mailbox> b) : box(std::move(b)) {}
    void ring() noexcept override {
        try {
            box->post_gate();
        } catch (...) {
        }
    }
    std::shared_ptr<Mailbox> box;
};

// A connection's doorbell: the first ring since the loop last looked posts the id once.
struct ConnBell final : Doorbell {
    ConnBell(std::shared_ptr<Mailbox> b, uint64_t i) : box(std::move(b)), id(i) {}
    void ring() noexcept override {
        if (rung.exchange(true, std::memory_order_acq_rel)) return;
        try {
            box->post_id(id);
        } catch (...) {
            // Out of memory: the loop finds the items at the connection's next event or deadline.
            rung.store(false);
        }
    }
    void drop_from(uint64_t flight) noexcept override { dropping.store(flight, std::memory_order_release); }
    std::shared_ptr<Mailbox> box;
    uint64_t id;
    std::atomic<bool> rung{false};
    std::atomic<uint64_t> dropping{0};
};

// One accept_loop call: the listener, its stop flag and what every connection it accepts shares.
struct Listening {
    int fd = -1;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<const Shared> shared;
    std::atomic<uint64_t> next_id{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;       // a connection accepted after stop was closed
    std::size_t removed = 0;  // loops that no longer watch the listener

    void end() {
        {
            const std::lock_guard lock(mutex);
            ended = true;
        }
        changed.notify_all();
    }
};

// A byte stream over bytes already read, for the handshake; what it writes is kept.
class MemoryStream : public net::ByteStream {
  public:
    MemoryStream(std::string_view in, std::optional<net::IoError> tail) : in_(in), tail_(std::move(tail)) {}
    net::IoResult<std::size_t> read(std::span<uint8_t> out) override {
        if (pos_ < in_.size()) {
            const std::size_t n = std::min(out.size(), in_.size() - pos_);
            std::memcpy(out.data(), in_.data() + pos_, n);
            pos_ += n;
            return n;
        }
        if (tail_) return Err{*tail_};
        return std::size_t{0};
    }
    net::IoResult<void> write(ByteSpan bytes) override {
        written.insert(written.end(), bytes.begin(), bytes.end());
        return {};
    }
    Bytes written;

  private:
    std::string_view in_;
    std::size_t pos_ = 0;
    std::optional<net::IoError> tail_;
};

// A connection's reading as its loop sees it: at most a turn's worth of bytes, then "nothing more for
// now" although the socket may hold more, so that one connection sending a large message takes turns
// with the others of its loop instead of holding the loop until the whole message is in. The payload of
// a large frame is read from the loop's bulk allowance as well, which every such connection of the loop
// shares and which is renewed once per pass of the loop: however many large messages arrive at once, a
// pass reads only so much of them before the loop looks at its other connections again.
class TurnStream : public net::ByteStream {
  public:
    explicit TurnStream(net::NetStream& s) : s_(s) {}
    // `reader` reads through this stream; `bulk` is the loop's allowance.
    void share_bulk(const net::ws::Reader& reader, std::size_t& bulk) {
        reader_ = &reader;
        bulk_ = &bulk;
    }
    void start_turn(std::size_t bytes) {
        left_ = bytes;
        cut_ = false;
    }
    // Whether the last read stopped at the end of the turn rather than at an empty socket.
    bool cut() const { return cut_; }
    net::IoResult<std::size_t> read(std::span<uint8_t> out) override {
        const bool bulk = bulk_ != nullptr && reader_->frame_left() > kSmallFrameLeft;
        const std::size_t allowed = bulk ? std::min(left_, *bulk_) : left_;
        if (allowed == 0) {
            cut_ = true;
            return Err{net::IoError{net::IoError::Kind::WouldBlock, EAGAIN, {}}};
        }
        auto r = s_.read(out.first(std::min(out.size(), allowed)));
        if (r.ok()) {
            left_ -= *r;
            if (bulk) *bulk_ -= *r;
        }
        return r;
    }
    net::IoResult<void> write(ByteSpan bytes) override { return s_.write(bytes); }

  private:
    // A frame with more than this still to come is read from the bulk allowance.
    static constexpr uint64_t kSmallFrameLeft = 65536;

    net::NetStream& s_;
    const net::ws::Reader* reader_ = nullptr;
    std::size_t* bulk_ = nullptr;
    std::size_t left_ = 0;
    bool cut_ = false;
};

// Bytes a connection may read in one turn of its loop.
constexpr std::size_t kTurnBytes = std::size_t{1} << 20;
// Bytes of large frames a loop reads in one pass, all its connections together.
constexpr std::size_t kBulkBytesPerPass = std::size_t{256} << 10;

// One frame (or raw bytes) waiting to be written, with the charges of its queued item.
struct Frame {
    std::array<uint8_t, 10> head{};
    uint8_t head_len = 0;
    SharedBytes body;  // a queued message, shared with its other recipients
    Bytes own;         // everything else (pongs, close frames, the handshake's answer)
    std::optional<QueuedCharge> charge;
    bool is_close = false;

    ByteSpan payload() const { return body ? ByteSpan(*body) : ByteSpan(own); }
    std::size_t size() const { return head_len + payload().size(); }
};

enum class Phase {
    Sniff,      // peeking: is it a health check?
    Health,     // reading the health check's head
    Handshake,  // reading the WebSocket request head
    Hello,      // waiting for the hello
    GoAhead,    // waiting for the hub's answer to the hello
    Reading,    // admitted: reading messages
    Draining,   // reading and discarding while the connection closes
    Over,       // nothing more is read
};

struct Conn;

}  // namespace

struct Loops::Impl {
    // Outlives the loops: an answer it gives while they end finds only their mailboxes.
    DecodeLane lane;
    std::shared_ptr<SendGate> gate = std::make_shared<SendGate>();
    std::vector<std::unique_ptr<Loop>> loops;
    std::atomic<uint64_t> next_writer_id{uint64_t{1} << 62};
};

namespace {

struct Loop {
    Loops::Impl& owner;
    std::size_t index = 0;
    int epoll = -1;
    std::shared_ptr<Mailbox> box;
    std::thread thread;
    bool stopping = false;

    std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
    // (deadline, connection id); a connection keeps its earliest entry in `Conn::armed`.
    std::priority_queue<std::pair<clock::Instant, uint64_t>, std::vector<std::pair<clock::Instant, uint64_t>>,
                        std::greater<>>
        timers;
    std::vector<uint64_t> again;   // connections with whole messages still buffered
    std::vector<uint64_t> writes;  // connections whose writing stopped at the end of their turn
    std::vector<uint64_t> paused;  // connections not read while the hub is behind
    std::vector<uint64_t> gated;   // connections whose next item waits for the send gate
    // This pass's allowance for large frames (see TurnStream).
    std::size_t bulk_left = kBulkBytesPerPass;
    std::shared_ptr<Listening> listening;
    std::optional<clock::Instant> accept_resume;  // after a failed accept
    std::array<uint8_t, 16384> scratch{};

    Loop(Loops::Impl& o, std::size_t i) : owner(o), index(i) {}
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    ~Loop();

    void run();
    void handle_mailbox();
    void accept_ready();
    void watch_listener(bool on);
    void adopt(net::Socket socket, uint64_t id, LiveGuard live, std::shared_ptr<const Shared> shared);
    void adopt_writer(std::unique_ptr<Conn> conn);
    // The lane's answer for connection `id`.
    void decoded(uint64_t id, ReadResult r);
    void settle(uint64_t id);
    void end_all();
    // Settles every connection on `list` (emptied) still here, clearing its `listed` flag first.
    void settle_listed(std::vector<uint64_t>& list, bool Conn::*listed);
    void arm(uint64_t id, clock::Instant at) { timers.emplace(at, id); }
    // Whether the hub has taken at least half of what paused the reading.
    bool hub_caught_up() const;
};

struct Conn {
    Loop& loop;
    uint64_t id;
    std::shared_ptr<const Shared> sh;
    net::Socket socket;
    int fd;
    LiveGuard live;
    Phase phase = Phase::Sniff;
    bool finished = false;
    clock::Instant armed = kNever;

    // Before admission.
    clock::Instant start_deadline{};
    std::string head;
    net::IpAddr peer_ip;
    bool via_proxy = false;
    net::IpAddr address;
    std::optional<net::SlotGuard> slots;
    std::optional<net::AddressCounters::Pair> counters;
    std::optional<GoAheadReceiver> go_ahead;
    KindRules rules{};

    // Reading.
    std::optional<net::NetStream> stream;
    std::optional<TurnStream> turns;  // the reader's view of `stream`
    std::optional<net::ws::Reader> reader;
    HubSender hub;
    std::optional<Pacer> pacer;
    std::shared_ptr<MessageBudget> messages;  // the pacer's bucket, shared with the hub
    clock::Instant idle_deadline = kNever;
    clock::Instant drain_until = kNever;
    bool paused = false;    // waiting for the hub to catch up
    bool decoding = false;  // a message of this connection is on the decoding lane

    // Writing.
    std::chrono::milliseconds send_timeout{10000};
    std::shared_ptr<ConnBell> bell;
    OutgoingReceiver queue;
    std::optional<Writer> writer;  // the connection's own, while it reads
    bool has_queue = false;
    std::deque<Outgoing> held;  // taken from the queue, waiting for the send gate (in order)
    bool queue_over = false;    // every Writer is gone
    bool in_gated = false;      // in the loop's `gated`
    std::deque<Frame> out;
    std::size_t written = 0;  // bytes of the front frame already sent
    bool writable = true;
    bool watching_out = false;  // told of room to write only while a send couldn't finish
    bool reads_watched = true;
    bool close_taken = false;    // a close frame is in `out`: nothing more is taken
    bool close_written = false;  // the close frame is out: lingering
    bool write_done = false;
    bool write_turn_queued = false;  // in the loop's `writes`
    clock::Instant linger_until = kNever;
    clock::Instant stall_deadline = kNever;  // a send that makes no progress until then fails

    Conn(Loop& l, uint64_t i, std::shared_ptr<const Shared> shared, net::Socket s, LiveGuard g)
        : loop(l), id(i), sh(std::move(shared)), socket(std::move(s)), fd(socket.fd()), live(std::move(g)) {}
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() {
        // What holds references goes first: the pacer (the writer), the reader (the stream).
        pacer.reset();
        reader.reset();
        turns.reset();
        writer.reset();
        out.clear();
    }

    const HostingLimits& limits() const { return sh->limits; }
    const Timings& timings() const { return sh->timings; }

    void arm(clock::Instant at) {
        if (at >= armed) return;
        armed = at;
        loop.arm(id, at);
    }
    void finish() {
        if (finished) return;
        finished = true;
        net::shutdown_both(socket);
    }

    // ---- starting ----

    void start() {
        const int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (limits().read_timeout.count() <= 0 || limits().write_timeout.count() <= 0) return finish();
        send_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits().write_timeout);
        start_deadline = clock::monotonic_now() + limits().read_timeout;
        arm(start_deadline);
        sniff();
    }

    void sniff() {
        char buf[kPeekBytes];
        ssize_t n;
        do {
            n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n > 0) {
            switch (sniff_bytes(std::string_view(buf, static_cast<std::size_t>(n)))) {
                case Sniffed::NeedMore:
                    return;
                case Sniffed::Health:
                    phase = Phase::Health;
                    return read_health();
                case Sniffed::NotHealth:
                    break;
            }
        }
        to_handshake();
    }

    void to_handshake() {
        if (!peer_address()) return finish();
        phase = Phase::Handshake;
        read_head();
    }

    // The health check's head, bounded in size and by the deadline from accept; then the answer.
    void read_health() {
        char chunk[1024];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() <= kHealthHead) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) break;
            head.append(chunk, static_cast<std::size_t>(n));
        }
        answer_health();
    }

    void answer_health() {
        std::string_view rest = kHealthAnswer;
        while (!rest.empty()) {
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::shutdown(fd, SHUT_WR);
        finished = true;
    }

    bool peer_address() {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
        const auto ip = net::IpAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer));
        if (!ip) return false;
        peer_ip = *ip;
        // Only the proxy's own address may speak for clients, not every host of its IPv6 network.
        via_proxy = came_through_proxy(*ip, limits().trusted_proxy);
        return true;
    }

    void read_head() {
        char chunk[2048];
        for (;;) {
            if (head.find("\r\n\r\n") != std::string::npos || head.size() >= net::ws::kMaxHeadBytes)
                return handshake({});
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0) return handshake(net::IoError::from_errno(errno));
            if (n == 0) return handshake({});
            head.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void handshake(std::optional<net::IoError> tail) {
        MemoryStream mem(head, std::move(tail));
        std::optional<net::IpAddr> forwarded;
        auto shaken = net::ws::server_handshake(
            mem, [&](const net::ws::Request& req) { forwarded = forwarded_for(via_proxy, req); });
        if (!mem.written.empty()) {
            Frame f;
            f.own = std::move(mem.written);
            out.push_back(std::move(f));
            flush_raw();
        }
        head.clear();
        head.shrink_to_fit();
        if (!shaken.ok()) {
            CV_LOG_DEBUG(target::kConn, "live session: handshake failed: " + shaken.error().fmt());
            out.clear();
            return finish();
        }
        address = peer_ip;
        if (forwarded) {
            address = *forwarded;
        } else if (via_proxy) {
            CV_LOG_DEBUG(target::kConn, "live session: connection " + std::to_string(id) +
                                            " came through the proxy without X-Forwarded-For");
        }
        address = net::AddrKey::canonical_ip(address);
        open(std::move(shaken->leftover));
    }

    // The handshake's answer goes out before anything queued (the socket is new: it takes it at once).
    void flush_raw() {
        while (!out.empty()) {
            const ByteSpan b = ByteSpan(out.front().own).subspan(written);
            const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            written += static_cast<std::size_t>(n);
            if (written == out.front().own.size()) {
                out.pop_front();
                written = 0;
            }
        }
    }

    // Slots, byte counters, read accounting and the writer queue; then the hello.
    void open(Bytes leftover) {
        const HostingLimits& l = limits();
        slots = sh->slots->take(address, l.connections_per_address, l.max_connections);
        const bool refused = !slots.has_value();
        counters = sh->counters->get(net::AddrKey::widest(address));
        stream.emplace(socket.share(), nullptr, nullptr);
        stream->set_nonblocking_reads(true);
        stream->set_account(net::open_stream(id, socket.share(), sh->registry, counters->read, sh->read_total,
                                             l.reading_per_address, l.reading_total));
        bell = std::make_shared<ConnBell>(loop.box, id);
        auto [tx, rx] = bounded_channel<Outgoing>(std::max<uint64_t>(l.queue_len, 4));
        queue = std::move(rx);
        has_queue = true;
        writer.emplace(std::move(tx), net::SharedCounter(), counters->queued, sh->queued_total,
                       l.queued_per_connection, l.queued_per_address, l.queued_total, bell);
        turns.emplace(*stream);
        reader.emplace(*turns, net::ws::Role::Server, l.hello_bytes, std::move(leftover));
        reader->set_resumable(true);
        // A large message is kept in pieces (it goes to the lane, which joins them): the loop never
        // copies what it has already received.
        reader->set_pieces_from(kLaneFromBytes);
        reader->set_ping_answer([this](ByteSpan body) { pong(body); });
        turns->share_bulk(*reader, loop.bulk_left);
        hub = sh->hub;
        if (refused) {
            CV_LOG_INFO(target::kConn,
                        "event=refused ip=" + address.to_string() + " reason=connections_per_address");
            close_with(*writer, "too many connections from your address: close some and try again");
            return begin_ending();
        }
        phase = Phase::Hello;
        read_hello();
    }

    void read_hello() {
        const HostingLimits& l = limits();
        turns->start_turn(kTurnBytes);
        auto hello = read_message(*reader, *stream, l.hello_bytes, std::nullopt);
        if (std::holds_alternative<Pending>(hello)) {
            if (turns->cut()) loop.again.push_back(id);
            release_room();
            return;
        }
        if (std::holds_alternative<Nothing>(hello)) return begin_ending();
        if (auto* refusal = std::get_if<Refusal>(&hello)) {
            close_with(*writer, refusal->text);
            return begin_ending();
        }
        auto& msg = std::get<ReadMessage>(hello);
        const auto kind = kind_rules(msg.message, l);
        if (!kind) {
            close_with(*writer, "say hello first");
            return begin_ending();
        }
        rules = *kind;
        if (rules.headroom_check) {
            const uint64_t allowed = l.max_connections > l.headroom ? l.max_connections - l.headroom : 0;
            if (sh->live.load() > allowed) {
                close_with(*writer, kBusy);
                return begin_ending();
            }
        }
        if (sh->in_flight.add(msg.size) > l.in_flight_bytes) {
            sh->in_flight.sub(msg.size);
            close_with(*writer, kBusy);
            return begin_ending();
        }
        auto [go_tx, go_rx] = oneshot_channel<GoAhead>();
        go_ahead.emplace(std::move(go_rx));
        const uint64_t size = msg.size;
        messages = std::make_shared<MessageBudget>(l.message_rate, l.message_burst);
        ConnEvent::Hello event{*writer,
                               GoAheadHandle(std::move(go_tx), bell),
                               id,
                               size,
                               socket.share(),
                               address,
                               std::move(msg.message),
                               messages};
        phase = Phase::GoAhead;
        if (!hub.send(ConnEvent{std::move(event)}).ok()) {
            sh->in_flight.sub(size);
            return begin_ending();
        }
        check_go_ahead();
    }

    void check_go_ahead() {
        if (phase != Phase::GoAhead) return;
        auto answer = go_ahead->try_recv();
        if (!answer.ok() && answer.error() == RecvError::Empty) return;
        go_ahead.reset();
        if (!answer.ok()) return begin_ending();  // not admitted: the hub queued its refusal
        if (rules.idle_timeout.count() <= 0) return end_reading();
        reader->set_limit(rules.message_limit);
        pacer.emplace(id, hub, limits(), sh->in_flight, *writer, messages);
        phase = Phase::Reading;
        idle_deadline = clock::monotonic_now() + rules.idle_timeout;
        arm(idle_deadline);
        read_messages();
    }

    void read_messages() {
        if (paused || decoding) return;
        turns->start_turn(kTurnBytes);
        for (int turn = 0; turn < kTurnMessages; ++turn) {
            if (sh->in_flight.load() > kHubBehindBytes) {
                paused = true;
                loop.paused.push_back(id);
                return;
            }
            RawResult raw = read_raw(*reader, *stream, rules.message_limit, std::nullopt);
            if (std::holds_alternative<Pending>(raw)) {
                if (turns->cut()) return loop.again.push_back(id);
                release_room();
                return;
            }
            ReadResult r;
            if (auto* m = std::get_if<RawMessage>(&raw)) {
                if (m->size() >= kLaneFromBytes) return to_lane(std::move(*m));
                r = decode_message(m->data, rules.message_limit);
            } else if (auto* refusal = std::get_if<Refusal>(&raw)) {
                r = std::move(*refusal);
            } else {
                r = Nothing{};
            }
            if (!pacer->take(std::move(r))) return end_reading();
        }
        loop.again.push_back(id);
    }

    // A large message is decoded on the lane; nothing more is read until its answer is back.
    void to_lane(RawMessage message) {
        decoding = true;
        release_room();
        std::shared_ptr<Mailbox> box = loop.box;
        const uint64_t conn = id;
        loop.owner.lane.submit(std::move(message), rules.message_limit, [box, conn](ReadResult r) {
            auto answer = std::make_shared<ReadResult>(std::move(r));
            box->post_task([conn, answer](Loop& on) { on.decoded(conn, std::move(*answer)); });
        });
    }

    void take_decoded(ReadResult r) {
        decoding = false;
        if (phase != Phase::Reading) return;
        if (!pacer->take(std::move(r))) return end_reading();
        read_messages();
    }

    // A waiting connection keeps at most a small buffer: a big one (the first, or one a large message
    // grew) is given back.
    void release_room() {
        if (reader->buffer_size() > kKeptRoom) reader->release_buffer();
    }

    // The read loop is over (what the client is to be told is queued): the hub hears of it.
    void end_reading() {
        (void)hub.send(ConnEvent{ConnEvent::Left{id}});
        begin_ending();
    }

    void begin_ending() {
        go_ahead.reset();
        slots.reset();
        counters.reset();
        pacer.reset();
        phase = Phase::Draining;
        drain_until = clock::monotonic_now() + timings().drain;
        arm(drain_until);
        drain();
    }

    void drain() {
        for (;;) {
            auto r = stream->read(std::span<uint8_t>(loop.scratch));
            if (r.ok()) {
                if (*r == 0) return drain_over();
                continue;
            }
            const auto k = r.error().kind;
            if (k == net::IoError::Kind::Interrupted) continue;
            if (k != net::IoError::Kind::WouldBlock) return drain_over();
            return;
        }
    }

    void drain_over() {
        phase = Phase::Over;
        drain_until = kNever;
        reader.reset();
        // The connection's own Writer goes: once the hub's is gone too, the queue closes.
        writer.reset();
    }

    void on_readable() {
        switch (phase) {
            case Phase::Sniff:
                return sniff();
            case Phase::Health:
                return read_health();
            case Phase::Handshake:
                return read_head();
            case Phase::Hello:
                return read_hello();
            case Phase::Reading:
                idle_deadline = clock::monotonic_now() + rules.idle_timeout;
                return read_messages();
            case Phase::Draining:
                return drain();
            case Phase::GoAhead:
            case Phase::Over:
                return;
        }
    }

    void on_timer(clock::Instant now) {
        switch (phase) {
            case Phase::Sniff:
            case Phase::Handshake:
                if (now >= start_deadline) {
                    if (phase == Phase::Sniff && !peer_address()) return finish();
                    phase = Phase::Handshake;
                    handshake(net::IoError{net::IoError::Kind::TimedOut, ETIMEDOUT, {}});
                }
                break;
            case Phase::Health:
                if (now >= start_deadline) answer_health();
                break;
            case Phase::Hello:
                if (now >= start_deadline) {
                    close_with(*writer, "no hello in time");
                    begin_ending();
                }
                break;
            case Phase::Reading:
                if (paused || decoding) idle_deadline = std::max(idle_deadline, now + rules.idle_timeout);
                if (now >= idle_deadline) {
                    (void)pacer->take(Nothing{});
                    end_reading();
                }
                break;
            case Phase::Draining:
                if (now >= drain_until) drain_over();
                break;
            case Phase::GoAhead:
            case Phase::Over:
                break;
        }
        if (finished) return;
        if (stall_deadline != kNever && now >= stall_deadline) write_failed();
        if (close_written && !write_done && now >= linger_until) end_writing();
    }

    // The next deadline of this connection, armed.
    void rearm() {
        if (finished) return;
        clock::Instant next = kNever;
        switch (phase) {
            case Phase::Sniff:
            case Phase::Health:
            case Phase::Handshake:
            case Phase::Hello:
                next = start_deadline;
                break;
            case Phase::Reading:
                next = idle_deadline;
                break;
            case Phase::Draining:
                next = drain_until;
                break;
            default:
                break;
        }
        next = std::min(next, stall_deadline);
        if (close_written && !write_done) next = std::min(next, linger_until);
        if (next != kNever) arm(next);
    }

    // ---- writing ----

    void pong(ByteSpan body) {
        if (close_taken || write_done) return;
        Frame f;
        f.own = net::ws::encode_frame(net::ws::Role::Server, net::ws::Opcode::Pong, true, body);
        out.push_back(std::move(f));
    }

    void take_close(uint16_t code, std::string_view reason) {
        Frame f;
        f.own = net::ws::encode_frame(net::ws::Role::Server, net::ws::Opcode::Close, true,
                                      net::ws::close_payload(code, cut_reason(reason)));
        f.is_close = true;
        out.push_back(std::move(f));
        close_taken = true;
    }

    // Takes queued items into `out` (after the close frame, only to discard them): in order, each once
    // the send gate lets it through. The first item that waits for the gate is kept in `held` and the
    // rest stay in the queue behind it, so the queue's bound still holds for what waits.
    void take_items() {
        if (!has_queue || write_done) return;
        // Read in this order: a failed flush's drop mark is set before that flush is released, so an
        // item the release lets through is seen with the mark that drops it.
        const uint64_t durable = loop.owner.gate->durable();
        const uint64_t drop = bell ? bell->dropping.load(std::memory_order_acquire) : 0;
        auto dropped = [drop](const Outgoing& o) { return drop != 0 && o.gate >= drop; };
        if (!held.empty() && (close_taken || dropped(held.front()))) held.clear();
        for (std::size_t n = 0;; ++n) {
            while (!held.empty() && (close_written || out.size() < kTakeItems) &&
                   held.front().gate <= durable) {
                take_one(std::move(held.front()));
                held.pop_front();
            }
            if (!held.empty()) break;
            if (!close_written && out.size() >= kTakeItems) break;
            if (!close_taken && n > 4 * kTakeItems) break;
            auto item = queue.try_recv();
            if (!item.ok()) {
                if (item.error() == RecvError::Disconnected) queue_over = true;
                break;
            }
            if (close_taken || dropped(*item)) continue;  // nothing goes out after a close frame
            held.push_back(std::move(*item));
        }
        if (!held.empty() && held.front().gate > durable && !in_gated) {
            in_gated = true;
            loop.gated.push_back(id);
        }
        if (queue_over && held.empty()) {
            // Every Writer is gone: close with 1000 unless a close is already on its way.
            if (close_written) return end_writing();
            if (!close_taken) take_close(1000, "");
        }
    }

    void take_one(Outgoing item) {
        if (close_taken) return;
        if (auto* bin = std::get_if<Outgoing::Binary>(&item.v)) {
            Frame f;
            const std::size_t len = bin->bytes ? bin->bytes->size() : 0;
            f.head_len = static_cast<uint8_t>(
                net::ws::server_frame_header(net::ws::Opcode::Binary, len, std::span<uint8_t, 10>(f.head)));
            f.body = std::move(bin->bytes);
            if (!f.body) f.body = std::make_shared<const Bytes>();
            f.charge = std::move(bin->charge);
            out.push_back(std::move(f));
        } else {
            auto& close = std::get<Outgoing::Close>(item.v);
            take_close(close.code, close.reason);
        }
    }

    void write_out() {
        if (!has_queue || write_turn_queued) return;
        std::size_t turn_bytes = 0;
        for (;;) {
            if (write_done) return;
            if (out.empty()) {
                take_items();
                if (out.empty() || write_done) {
                    stall_deadline = kNever;
                    if (!write_done) watch_out(false);
                    return;
                }
            }
            if (!writable) return;
            if (turn_bytes >= kTurnWriteBytes) {
                // The rest waits for the loop's next round, after the other connections' events.
                if (!write_turn_queued) {
                    write_turn_queued = true;
                    loop.writes.push_back(id);
                }
                return;
            }
            std::array<iovec, kMaxIov> iov;
            std::size_t count = 0;
            std::size_t skip = written;
            std::size_t room = kSendSlice;
            for (auto it = out.begin(); it != out.end() && count + 2 <= kMaxIov && room > 0; ++it) {
                const ByteSpan head(it->head.data(), it->head_len);
                const ByteSpan body = it->payload();
                for (ByteSpan part : {head, body}) {
                    if (skip >= part.size()) {
                        skip -= part.size();
                        continue;
                    }
                    if (room == 0) break;
                    part = part.subspan(skip, std::min(part.size() - skip, room));
                    skip = 0;
                    room -= part.size();
                    iov[count++] = iovec{const_cast<uint8_t*>(part.data()), part.size()};
                }
                if (it->is_close) break;
            }
            msghdr msg{};
            msg.msg_iov = iov.data();
            msg.msg_iovlen = count;
            const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    writable = false;
                    watch_out(true);
                    if (stall_deadline == kNever) {
                        stall_deadline = clock::monotonic_now() + send_timeout;
                        arm(stall_deadline);
                    }
                    return;
                }
                return write_failed();
            }
            turn_bytes += static_cast<std::size_t>(n);
            advance(static_cast<std::size_t>(n));
            if (write_done) return;
            // Progress: the send time-out starts again.
            stall_deadline = out.empty() ? kNever : clock::monotonic_now() + send_timeout;
        }
    }

    void watch_out(bool on) {
        if (on == watching_out) return;
        epoll_event ev{};
        ev.events = (reads_watched ? EPOLLIN | EPOLLRDHUP : 0u) | (on ? EPOLLOUT : 0u) | EPOLLET;
        ev.data.u64 = id;
        if (::epoll_ctl(loop.epoll, EPOLL_CTL_MOD, fd, &ev) == 0) watching_out = on;
    }

    void advance(std::size_t n) {
        while (n > 0 && !out.empty()) {
            Frame& f = out.front();
            const std::size_t left = f.size() - written;
            if (n < left) {
                written += n;
                return;
            }
            n -= left;
            written = 0;
            const bool was_close = f.is_close;
            // A large message (a welcome of a large file) written to its last recipient is freed in the
            // background: unmapping it here would hold up the loop's other connections.
            if (f.body && f.body->size() >= kGentleReleaseFrom && f.body.use_count() == 1)
                free_in_background(std::move(f.body));
            out.pop_front();  // its charges are given back
            if (was_close) return close_sent();
        }
    }

    void close_sent() {
        close_written = true;
        out.clear();
        ::shutdown(fd, SHUT_WR);
        linger_until = clock::monotonic_now() + timings().close_linger;
        arm(linger_until);
        take_items();
    }

    void write_failed() { end_writing(); }

    // The writing half is over: later items are dropped and the connection is shut down both ways, so
    // its reading ends too.
    void end_writing() {
        if (write_done) return;
        write_done = true;
        stall_deadline = kNever;
        out.clear();
        held.clear();
        queue = OutgoingReceiver();
        net::shutdown_both(socket);
        if (phase == Phase::Hello || phase == Phase::Reading || phase == Phase::Draining) {
            stream->readable();
            on_readable();
        }
    }

    // After every event: write what can be written, and end the connection once both halves are over.
    void settle() {
        if (finished) return;
        write_out();
        if (phase == Phase::Over && (write_done || !has_queue)) return finish();
        rearm();
    }
};

bool Loop::hub_caught_up() const {
    for (uint64_t id : paused) {
        auto it = conns.find(id);
        if (it != conns.end()) return it->second->sh->in_flight.load() <= kHubBehindBytes / 2;
    }
    return true;
}

Loop::~Loop() {
    conns.clear();
    if (epoll >= 0) ::close(epoll);
}

void Loop::settle(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    try {
        c.settle();
    } catch (...) {
        c.finish();
    }
    if (c.finished) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
        conns.erase(it);
    }
}

void Loop::adopt(net::Socket socket, uint64_t id, LiveGuard live, std::shared_ptr<const Shared> shared) {
    auto conn = std::make_unique<Conn>(*this, id, std::move(shared), std::move(socket), std::move(live));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, conn->fd, &ev) != 0) return;  // closed with its live count
    Conn& c = *conn;
    conns.emplace(id, std::move(conn));
    try {
        c.start();
    } catch (...) {
        c.finish();
    }
    settle(id);
}

void Loop::decoded(uint64_t id, ReadResult r) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    try {
        it->second->take_decoded(std::move(r));
    } catch (...) {
        it->second->finish();
    }
    settle(id);
}

void Loop::adopt_writer(std::unique_ptr<Conn> conn) {
    epoll_event ev{};
    ev.events = EPOLLET;
    ev.data.u64 = conn->id;
    conn->reads_watched = false;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, conn->fd, &ev) != 0) return;
    const uint64_t id = conn->id;
    conns.emplace(id, std::move(conn));
    settle(id);
}

void Loop::watch_listener(bool on) {
    if (!listening) return;
    if (on) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.u64 = kListenKey;
        (void)::epoll_ctl(epoll, EPOLL_CTL_ADD, listening->fd, &ev);
    } else {
        (void)::epoll_ctl(epoll, EPOLL_CTL_DEL, listening->fd, nullptr);
    }
}

void Loop::accept_ready() {
    if (!listening) return;
    const std::shared_ptr<Listening> l = listening;
    const Shared& sh = *l->shared;
    for (int turn = 0; turn < kTurnAccepts; ++turn) {
        const int fd = ::accept4(l->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        const int err = errno;
        if (fd < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return;
        if (fd < 0 && err == EINTR) continue;
        net::Socket socket(fd);
        if (l->stop->load()) {
            socket.close();
            watch_listener(false);
            listening.reset();
            l->end();
            return;
        }
        if (fd < 0) {
            CV_LOG_WARN(target::kConn, std::string("live session: accept failed: ") + std::strerror(err));
            watch_listener(false);
            accept_resume = clock::monotonic_now() + sh.timings.accept_pause;
            return;
        }
        if (sh.live.load() >= sh.limits.max_connections) {
            CV_LOG_INFO(target::kConn, "live session: too many connections; refusing one");
            continue;
        }
        net::SharedCounter live_count = sh.live;
        live_count.add(1);
        LiveGuard guard(live_count);
        const uint64_t id = ++l->next_id;
        Loop& target = *owner.loops[id % owner.loops.size()];
        if (&target == this) {
            adopt(std::move(socket), id, std::move(guard), l->shared);
            continue;
        }
        struct Start {
            net::Socket socket;
            LiveGuard guard;
        };
        auto start = std::make_shared<Start>(Start{std::move(socket), std::move(guard)});
        target.box->post_task([start, id, shared = l->shared](Loop& on) {
            on.adopt(std::move(start->socket), id, std::move(start->guard), shared);
        });
    }
}

void Loop::settle_listed(std::vector<uint64_t>& list, bool Conn::*listed) {
    std::vector<uint64_t> taken;
    taken.swap(list);
    for (uint64_t id : taken) {
        auto it = conns.find(id);
        if (it == conns.end()) continue;
        (*it->second).*listed = false;
        settle(id);
    }
}

void Loop::handle_mailbox() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(box->efd, &count, sizeof count);
    std::vector<uint64_t> ids;
    std::vector<std::function<void(Loop&)>> tasks;
    bool gate = false;
    {
        const std::lock_guard lock(box->mutex);
        ids.swap(box->ids);
        tasks.swap(box->tasks);
        gate = std::exchange(box->gate, false);
        box->signaled = false;
    }
    // The send gate let more through: the connections waiting for it write on.
    if (gate) settle_listed(gated, &Conn::in_gated);
    for (auto& task : tasks) {
        try {
            task(*this);
        } catch (...) {
        }
    }
    for (uint64_t id : ids) {
        auto it = conns.find(id);
        if (it == conns.end()) continue;
        Conn& c = *it->second;
        if (c.bell) c.bell->rung.store(false, std::memory_order_release);
        try {
            c.check_go_ahead();
        } catch (...) {
            c.finish();
        }
        settle(id);
    }
}

void Loop::end_all() {
    for (auto& [id, c] : conns) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, c->fd, nullptr);
        net::shutdown_both(c->socket);
    }
    conns.clear();
    if (listening) {
        watch_listener(false);
        auto l = std::move(listening);
        {
            const std::lock_guard lock(l->mutex);
            ++l->removed;
        }
        l->end();
    }
}

void Loop::run() {
    pthread_setname_np(pthread_self(), "live-loop");
    std::vector<epoll_event> events(kMaxEvents);
    while (!stopping) {
        bulk_left = kBulkBytesPerPass;
        int wait_ms = 0;
        if (again.empty() && writes.empty()) {
            auto now = clock::monotonic_now();
            clock::Instant next = now + (paused.empty() ? kLongestWait : std::chrono::milliseconds(1));
            if (!timers.empty()) next = std::min(next, timers.top().first);
            if (accept_resume) next = std::min(next, *accept_resume);
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now);
            wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kLongestWait.count()));
        }
        const int n = ::epoll_wait(epoll, events.data(), kMaxEvents, wait_ms);
        if (n < 0 && errno != EINTR) {
            CV_LOG_ERROR(target::kConn, "live session: an event loop can't wait for its connections");
            break;
        }
        for (int i = 0; i < n; ++i) {
            const epoll_event& ev = events[static_cast<std::size_t>(i)];
            const uint64_t key = ev.data.u64;
            if (key == kMailboxKey) {
                handle_mailbox();
                continue;
            }
            if (key == kListenKey) {
                try {
                    accept_ready();
                } catch (...) {
                    // Out of memory: the connection being accepted is dropped.
                }
                continue;
            }
            auto it = conns.find(key);
            if (it == conns.end()) continue;
            Conn& c = *it->second;
            try {
                if (ev.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c.writable = true;
                if (ev.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                    if (c.stream) c.stream->readable();
                    c.on_readable();
                }
            } catch (...) {
                c.finish();
            }
            settle(key);
        }
        // Connections that stopped writing at the end of their turn write on.
        settle_listed(writes, &Conn::write_turn_queued);
        // Connections that still had whole messages take another turn.
        std::vector<uint64_t> turn;
        turn.swap(again);
        for (uint64_t id : turn) {
            auto it = conns.find(id);
            if (it == conns.end()) continue;
            Conn& c = *it->second;
            try {
                if (c.phase == Phase::Reading) c.read_messages();
                if (c.phase == Phase::Hello) c.read_hello();
            } catch (...) {
                c.finish();
            }
            settle(id);
        }
        if (!paused.empty() && hub_caught_up()) {
            std::vector<uint64_t> resumed;
            resumed.swap(paused);
            for (uint64_t id : resumed) {
                auto it = conns.find(id);
                if (it == conns.end()) continue;
                Conn& c = *it->second;
                c.paused = false;
                try {
                    if (c.phase == Phase::Reading) {
                        c.idle_deadline = clock::monotonic_now() + c.rules.idle_timeout;
                        c.read_messages();
                    }
                } catch (...) {
                    c.finish();
                }
                settle(id);
            }
        }
        const auto now = clock::monotonic_now();
        while (!timers.empty() && timers.top().first <= now) {
            const auto [at, id] = timers.top();
            timers.pop();
            auto it = conns.find(id);
            if (it == conns.end() || it->second->armed != at) continue;
            Conn& c = *it->second;
            c.armed = kNever;
            try {
                c.on_timer(now);
            } catch (...) {
                c.finish();
            }
            settle(id);
        }
        if (accept_resume && now >= *accept_resume) {
            accept_resume.reset();
            watch_listener(true);
        }
    }
    end_all();
}

}  // namespace

std::size_t loop_threads() {
    return static_cast<std::size_t>(std::clamp(affinity_cpus(), 1, 16));
}

Loops::Loops(std::size_t threads) : impl_(std::make_unique<Impl>()) {
    threads = std::max<std::size_t>(threads, 1);
    for (std::size_t i = 0; i < threads; ++i) {
        auto loop = std::make_unique<Loop>(*impl_, i);
        loop->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (loop->epoll < 0 || efd < 0) {
            if (efd >= 0) ::close(efd);
            break;
        }
        loop->box = std::make_shared<Mailbox>(efd);
        impl_->gate->add_bell(std::make_shared<GateBell>(loop->box));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kMailboxKey;
        if (::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, efd, &ev) != 0) break;
        impl_->loops.push_back(std::move(loop));
    }
    // The threads start once the table of loops stands: a loop hands connections to the others.
    for (auto& loop : impl_->loops) {
        Loop* raw = loop.get();
        try {
            loop->thread = std::thread([raw] {
                try {
                    raw->run();
                } catch (...) {
                    // Whatever failed, this loop's connections are ended rather than left hanging.
                    try {
                        raw->end_all();
                    } catch (...) {
                    }
                }
            });
        } catch (...) {
            // Without its thread the loop takes no work: see below.
        }
    }
    std::erase_if(impl_->loops, [](const std::unique_ptr<Loop>& l) { return !l->thread.joinable(); });
}

Loops::~Loops() {
    for (auto& loop : impl_->loops)
        loop->box->post_task([](Loop& l) { l.stopping = true; });
    for (auto& loop : impl_->loops) {
        if (loop->thread.joinable()) loop->thread.join();
    }
}

std::size_t Loops::size() const {
    return impl_->loops.size();
}

std::shared_ptr<SendGate> Loops::gate() const {
    return impl_->gate;
}

void accept_loop(int listener, std::shared_ptr<std::atomic<bool>> stop, Shared shared) {
    std::shared_ptr<Loops> loops = shared.loops;
    if (!loops) loops = std::make_shared<Loops>(loop_threads());
    shared.loops.reset();  // the connections don't hold their loops
    auto l = std::make_shared<Listening>();
    l->fd = listener;
    l->stop = std::move(stop);
    l->shared = std::make_shared<const Shared>(std::move(shared));
    const int flags = ::fcntl(listener, F_GETFL);
    if (flags >= 0) (void)::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
    auto& all = loops->impl().loops;
    if (all.empty()) return;
    for (auto& loop : all) {
        loop->box->post_task([l](Loop& on) {
            on.listening = l;
            on.watch_listener(true);
        });
    }
    {
        std::unique_lock lock(l->mutex);
        l->changed.wait(lock, [&] { return l->ended; });
    }
    // Every loop lets go of the listener before it is closed.
    for (auto& loop : all) {
        loop->box->post_task([l](Loop& on) {
            if (on.listening == l) {
                on.watch_listener(false);
                on.listening.reset();
            }
            on.accept_resume.reset();
            {
                const std::lock_guard lock(l->mutex);
                ++l->removed;
            }
            l->changed.notify_all();
        });
    }
    std::unique_lock lock(l->mutex);
    l->changed.wait_for(lock, std::chrono::seconds(5), [&] { return l->removed >= all.size(); });
}

std::shared_ptr<Doorbell> write_on_loop(Loops& loops, net::Socket socket, OutgoingReceiver queue,
                                        const Timings& timings, std::chrono::milliseconds send_timeout) {
    auto& impl = loops.impl();
    const uint64_t id = ++impl.next_writer_id;
    Loop& loop = *impl.loops[id % impl.loops.size()];
    auto shared = std::make_shared<Shared>();
    shared->timings = timings;
    const int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags >= 0) (void)::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK);
    auto conn = std::make_unique<Conn>(loop, id, std::move(shared), std::move(socket), LiveGuard());
    conn->phase = Phase::Over;
    conn->send_timeout = send_timeout;
    conn->bell = std::make_shared<ConnBell>(loop.box, id);
    conn->queue = std::move(queue);
    conn->has_queue = true;
    std::shared_ptr<Doorbell> bell = conn->bell;
    struct Hold {
        std::unique_ptr<Conn> conn;
    };
    auto hold = std::make_shared<Hold>(Hold{std::move(conn)});
    loop.box->post_task([hold](Loop& on) { on.adopt_writer(std::move(hold->conn)); });
    return bell;
}

}  // namespace corvanta::live::conn
