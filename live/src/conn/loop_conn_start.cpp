// A connection's start on its event loop: from accept to admission. The loop sniffs for a health
// check and answers it, runs the WebSocket handshake, takes the connection's slots and queues, reads
// the hello and hands it to the hub, and waits for the hub's answer; every step is bounded by the
// deadline from accept.
#include "conn/loop_conn.hpp"
#include "corvanta/base/log_targets.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "corvanta/base/log.hpp"

namespace corvanta::live::conn::detail {

namespace {

constexpr std::size_t kPeekBytes = 2048;
// The size is checked before each read of up to 1024 bytes, so a head of exactly 16383 bytes still
// gets one more read and can end at 17407.
constexpr std::size_t kHealthHead = 16383;

// A byte stream over bytes already read, for the handshake; what it writes is kept.
class MemoryStream : public net::ByteStream {
  public:
    // The stream keeps only a view of the bytes, so the string behind it must stay unchanged while
    // the handshake reads.
    MemoryStream(std::string_view in, std::optional<net::IoError> tail) : in_(in), tail_(std::move(tail)) {}
    net::IoResult<std::size_t> read(std::span<uint8_t> out) override {
        if (pos_ < in_.size()) {
            const std::size_t n = std::min(out.size(), in_.size() - pos_);
            std::memcpy(out.data(), in_.data() + pos_, n);
            pos_ += n;
            return n;
        }
        // The tail comes up only once the bytes are used up: an error if recv failed, otherwise a
        // read of zero, which stands for the end of the stream.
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

}  // namespace

void Conn::start() {
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (limits().read_timeout.count() <= 0 || limits().write_timeout.count() <= 0) return finish();
    send_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits().write_timeout);
    // One deadline covers sniffing, handshake, hello and the wait for the hub. Progress in these
    // steps doesn't extend it; check_go_ahead replaces it with the idle deadline on admission.
    start_deadline = clock::monotonic_now() + limits().read_timeout;
    arm(start_deadline);
    sniff();
}

void Conn::sniff() {
    char buf[kPeekBytes];
    ssize_t n;
    do {
        // Peeking leaves the bytes in the socket, so read_health or read_head, whichever is
        // chosen, still receives the head from its first byte.
        n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n > 0) {
        switch (sniff_bytes(std::string_view(buf, static_cast<std::size_t>(n)))) {
            case Sniffed::NeedMore:
                // A peer that ended (or reset) after its first bytes sends no more: it is no health
                // check, and the handshake finds the end.
                if (!peer_gone) return;
                break;
            case Sniffed::Health:
                phase = Phase::Health;
                return read_health();
            case Sniffed::NotHealth:
                break;
        }
    }
    to_handshake();
}

void Conn::to_handshake() {
    // The peer's address is settled before the head is read, because the handshake's callback
    // needs via_proxy to decide about a forwarded address.
    if (!peer_address()) return finish();
    phase = Phase::Handshake;
    read_head();
}

// The health check's head, bounded in size and by the deadline from accept; then the answer.
void Conn::read_health() {
    char chunk[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() <= kHealthHead) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // An end or an error stops the reading but not the answer, which is attempted even for an
        // incomplete head.
        if (n <= 0) break;
        head.append(chunk, static_cast<std::size_t>(n));
    }
    answer_health();
}

void Conn::answer_health() {
    std::string_view rest = kHealthAnswer;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // A full send buffer is treated like an error: the rest of the answer is dropped instead
        // of waiting for the socket to become writable.
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    // Loop::settle sees this flag, takes the socket out of epoll and destroys the connection.
    finished = true;
}

bool Conn::peer_address() {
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

void Conn::read_head() {
    char chunk[2048];
    for (;;) {
        // The whole head is searched each time, so a blank line split across two reads is found.
        // Bytes received past it stay in head and come back from the handshake as leftover.
        if (head.find("\r\n\r\n") != std::string::npos || head.size() >= net::ws::kMaxHeadBytes)
            return handshake({});
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // What has arrived stays in head, and the next call appends to it. With edge-triggered
        // epoll the socket has to be read until it reports this, or no further event may come.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0) return handshake(net::IoError::from_errno(errno));
        if (n == 0) return handshake({});
        head.append(chunk, static_cast<std::size_t>(n));
    }
}

void Conn::handshake(std::optional<net::IoError> tail) {
    MemoryStream mem(head, std::move(tail));
    std::optional<net::IpAddr> forwarded;
    auto shaken = net::ws::server_handshake(
        mem, [&](const net::ws::Request& req) { forwarded = forwarded_for(via_proxy, req); });
    // Sent before the result is looked at, so that an answer written by a failing handshake also
    // gets its chance to go out.
    if (!mem.written.empty()) {
        Frame f;
        f.own = std::move(mem.written);
        out.push_back(std::move(f));
        flush_raw();
    }
    // The stream above still views this string, so nothing may read from it after this point.
    head.clear();
    head.shrink_to_fit();
    if (!shaken.ok()) {
        CV_LOG_DEBUG(target::kConn, "live session: handshake failed: " + shaken.error().fmt());
        out.clear();
        return finish();
    }
    address = peer_ip;
    // A proxied connection without a forwarded address keeps the proxy's own, so all such
    // connections count against the same per-address limits.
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
void Conn::flush_raw() {
    while (!out.empty()) {
        // The count of sent bytes belongs to the front frame. If 100 bytes of a 129-byte answer
        // are taken, the next send offers the last 29; if the socket takes no more, frame and
        // count stay as they are.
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
void Conn::open(Bytes leftover) {
    const HostingLimits& l = limits();
    slots = sh->slots->take(address, l.connections_per_address, l.max_connections);
    // A refusal is only remembered here, since telling the peer needs the writer that is built
    // further down.
    const bool refused = !slots.has_value();
    counters = sh->counters->get(net::AddrKey::widest(address));
    stream.emplace(socket.share(), nullptr, nullptr);
    stream->set_nonblocking_reads(true);
    // The loop may have noted the peer's end before there was a stream to tell, so it is passed on
    // now.
    if (peer_gone) stream->peer_ended();
    stream->set_account(net::open_stream(id, socket.share(), sh->registry, counters->read, sh->read_total,
                                         l.reading_per_address, l.reading_total));
    bell = std::make_shared<ConnBell>(loop.box, id);
    // At least four places, whatever the setting: a queue_len of 0 gives 4, one of 100 gives 100.
    auto [tx, rx] = bounded_channel<Outgoing>(std::max<uint64_t>(l.queue_len, 4));
    queue = std::move(rx);
    has_queue = true;
    writer.emplace(std::move(tx), bell->queued, counters->queued, sh->queued_total, l.queued_per_connection,
                   l.queued_per_address, l.queued_total, bell);
    turns.emplace(*stream);
    // The leftover has already left the socket and may hold the start of the hello, or all of it,
    // so the reader must begin with it. The hello's size limit applies until check_go_ahead sets
    // the session kind's own.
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
    // Tried at once, because a hello that arrived whole with the handshake causes no further
    // socket event.
    read_hello();
}

void Conn::read_hello() {
    const HostingLimits& l = limits();
    turns->start_turn(kTurnBytes);
    auto hello = read_message(*reader, *stream, l.hello_bytes, std::nullopt);
    if (std::holds_alternative<Pending>(hello)) {
        // A turn cut short may leave bytes waiting that epoll won't announce again, so the
        // connection is listed for the loop's next pass, which then doesn't sleep. Otherwise the
        // next readiness resumes the read.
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
        // The comparison keeps the unsigned subtraction from wrapping: 1000 connections with a
        // headroom of 100 allow 900, a headroom of 1200 allows 0. The live count already includes
        // this connection.
        const uint64_t allowed = l.max_connections > l.headroom ? l.max_connections - l.headroom : 0;
        if (sh->live.load() > allowed) {
            close_with(*writer, kBusy);
            return begin_ending();
        }
    }
    // Added first and weighed afterwards, so that loops admitting at the same time can't each pass
    // on the same free bytes. Each failure from here to the hub's acceptance takes the size back.
    if (sh->in_flight.add(msg.size) > l.in_flight_bytes) {
        sh->in_flight.sub(msg.size);
        close_with(*writer, kBusy);
        return begin_ending();
    }
    auto [go_tx, go_rx] = oneshot_channel<GoAhead>();
    // The receiving end is in place before the event goes out. The hub's end carries the bell,
    // whose ring brings the loop back to check_go_ahead.
    go_ahead.emplace(std::move(go_rx));
    const uint64_t size = msg.size;
    messages = std::make_shared<MessageBudget>(l.message_rate, l.message_burst);
    hub::Event::Hello event{*writer,
                            GoAheadHandle(std::move(go_tx), bell),
                            id,
                            size,
                            socket.share(),
                            address,
                            std::move(msg.message),
                            messages};
    phase = Phase::GoAhead;
    if (!hub.send(hub::Event{std::move(event)}).ok()) {
        sh->in_flight.sub(size);
        return begin_ending();
    }
    // The hub may have answered already; if not, this returns and the bell leads here again.
    check_go_ahead();
}

void Conn::check_go_ahead() {
    // The mailbox calls this for every ring, including those for queued output, so other phases
    // must pass through untouched.
    if (phase != Phase::GoAhead) return;
    auto answer = go_ahead->try_recv();
    if (!answer.ok() && answer.error() == RecvError::Empty) return;
    go_ahead.reset();
    if (!answer.ok()) return begin_ending();  // not admitted: the hub queued its refusal
    if (rules.idle_timeout.count() <= 0) return end_reading();
    reader->set_limit(rules.message_limit);
    // A second small queue with fresh counters and no byte limits, so what is sent through it
    // isn't held back by the bytes counted for the main queue.
    auto [last_tx, last_rx] = bounded_channel<Outgoing>(4);
    last_queue = std::move(last_rx);
    last_words.emplace(std::move(last_tx), net::SharedCounter(), net::SharedCounter(), net::SharedCounter(),
                       UINT64_MAX, UINT64_MAX, UINT64_MAX);
    pacer.emplace(id, hub, limits(), sh->in_flight, *last_words, messages);
    phase = Phase::Reading;
    idle_deadline = clock::monotonic_now() + rules.idle_timeout;
    arm(idle_deadline);
    // Messages sent right behind the hello may already be in the reader, with no new event to
    // announce them.
    read_messages();
}

}  // namespace corvanta::live::conn::detail
