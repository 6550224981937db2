// The event loops' own state, shared by the loop (loops.cpp), a connection's start from accept to
// admission (loop_conn_start.cpp) and a connection's reading, writing and deadlines (loop_conn_io.cpp).
//
// A connection is a state object owned by one loop; only that loop's thread touches it. Others reach a
// loop through its mailbox only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "conn/decode_lane.hpp"
#include "corvanta/base/worker_pool.hpp"
#include "corvanta/live/conn/connection.hpp"
#include "corvanta/live/conn/loops.hpp"

namespace corvanta::live::conn {

namespace detail {

// Bytes of messages handed to the hub and not yet taken past which the loops stop reading admitted
// connections (their peers wait in the sockets' buffers) until the hub has taken half of them: a hub
// that falls behind gets the processors instead of more work.
inline constexpr uint64_t kHubBehindBytes = 1u << 20;
inline constexpr clock::Instant kNever = clock::Instant::max();

// One count of the live-connection counter, given back when dropped; the last one given back sets
// `none_live`.
class LiveGuard {
  public:
    LiveGuard() = default;
    LiveGuard(net::SharedCounter live, std::shared_ptr<Completion> none_live)
        : live_(std::move(live)), none_live_(std::move(none_live)), held_(true) {}
    LiveGuard(LiveGuard&& o) noexcept
        : live_(o.live_), none_live_(o.none_live_), held_(std::exchange(o.held_, false)) {}
    LiveGuard& operator=(LiveGuard&&) = delete;
    LiveGuard(const LiveGuard&) = delete;
    ~LiveGuard() {
        if (held_ && live_.sub(1) == 0 && none_live_) none_live_->set();
    }

  private:
    net::SharedCounter live_;
    std::shared_ptr<Completion> none_live_;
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
    // The lowest mark holds: a later one (a removal handled after a failed flush drops from the flush
    // still to come) must not let through what waits for the flush that failed.
    void drop_from(uint64_t flight) noexcept override {
        if (flight == 0) return;
        uint64_t mark = dropping.load(std::memory_order_acquire);
        while ((mark == 0 || flight < mark) &&
               !dropping.compare_exchange_weak(mark, flight, std::memory_order_release,
                                               std::memory_order_acquire)) {
        }
    }
    void watch_drain(uint64_t mark) noexcept override { drain_mark.store(mark, std::memory_order_seq_cst); }
    // The loop, after writing: whether the hub's mark was reached since it was set (true once a mark).
    bool drained() noexcept {
        // Read after the writes that gave back their bytes: a mark set meanwhile is seen here, or the
        // hub's own reading after setting it sees the bytes given back.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        uint64_t mark = drain_mark.load(std::memory_order_seq_cst);
        if (mark == kNoMark || queued.load() > mark) return false;
        return drain_mark.compare_exchange_strong(mark, kNoMark, std::memory_order_acq_rel);
    }
    static constexpr uint64_t kNoMark = UINT64_MAX;
    std::shared_ptr<Mailbox> box;
    uint64_t id;
    std::atomic<bool> rung{false};
    std::atomic<uint64_t> dropping{0};
    net::SharedCounter queued;  // the connection's queued bytes (its Writer's connection counter)
    std::atomic<uint64_t> drain_mark{kNoMark};
};

// The listener the loops accept on (Loops::listen), its stop flag and what every connection accepted
// on it shares.
struct Listening {
    int fd = -1;
    std::atomic<bool> stop{false};  // a connection accepted from now on is closed at once
    std::shared_ptr<const Shared> shared;
    std::atomic<uint64_t> next_id{0};
    std::size_t loops = 0;  // the loops that watch the listener
    std::atomic<std::size_t> removed{0};
    Completion all_removed;  // set once every loop has let go of it

    // One more loop no longer watches the listener.
    void let_go() {
        if (removed.fetch_add(1) + 1 >= loops) all_removed.set();
    }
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
    std::shared_ptr<WrittenMark> written;  // set once the frame's last byte is written
    bool is_close = false;
    bool is_pong = false;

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

}  // namespace detail

struct Loops::Impl {
    // Outlives the loops: an answer it gives while they end finds only their mailboxes.
    DecodeLane lane;
    std::shared_ptr<SendGate> gate = std::make_shared<SendGate>();
    std::vector<std::unique_ptr<detail::Loop>> loops;
    std::atomic<uint64_t> next_writer_id{uint64_t{1} << 62};
    std::shared_ptr<detail::Listening> listening;  // while the loops accept
};

namespace detail {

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
    hub::EventSender hub;
    std::optional<Pacer> pacer;
    std::shared_ptr<MessageBudget> messages;  // the pacer's bucket, shared with the hub
    clock::Instant idle_deadline = kNever;
    clock::Instant drain_until = kNever;
    bool paused = false;                  // waiting for the hub to catch up
    clock::Instant owing_until = kNever;  // waiting for a charge to its message bucket to be paid back
    bool decoding = false;                // a message of this connection is on the decoding lane
    bool peer_gone = false;               // an edge said the peer ended its side (or reset)

    // Writing.
    std::chrono::milliseconds send_timeout{10000};
    std::shared_ptr<ConnBell> bell;
    OutgoingReceiver queue;
    std::optional<Writer> writer;  // the connection's own, while it reads
    // What the connection's end tells the client once admitted (a refusal and its close, or a close):
    // the pacer queues it here, and it follows everything the hub queued, once the hub has let go.
    std::optional<Writer> last_words;
    OutgoingReceiver last_queue;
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
        last_words.reset();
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

    // Starting: from accept to admission (loop_conn_start.cpp).
    void start();
    void sniff();
    void to_handshake();
    void read_health();
    void answer_health();
    bool peer_address();
    void read_head();
    void handshake(std::optional<net::IoError> tail);
    void flush_raw();
    void open(Bytes leftover);
    void read_hello();
    void check_go_ahead();

    // Reading, draining and deadlines (loop_conn_io.cpp).
    void read_messages();
    bool waits_for_payment();
    bool let_go_owing();
    void to_lane(RawMessage message);
    void take_decoded(ReadResult r);
    void release_room();
    void end_reading();
    void begin_ending();
    void drain();
    void drain_over();
    void on_readable();
    void peer_ended();
    void on_timer(clock::Instant now);
    void rearm();

    // Writing (loop_conn_io.cpp).
    void pong(ByteSpan body);
    void take_close(uint16_t code, std::string_view reason);
    void take_items();
    void take_one(Outgoing item);
    void write_out();
    void watch_out(bool on);
    void advance(std::size_t n);
    void close_sent();
    void end_writing();
    void settle();
    void write_failed() { end_writing(); }
};

}  // namespace detail

}  // namespace corvanta::live::conn
