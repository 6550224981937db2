#include "corvanta/live/conn/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "corvanta/base/log.hpp"
#include "corvanta/live/conn/reactor.hpp"
#include "corvanta/net/wire/wire.hpp"
#include "corvanta/store/plugins/bundle.hpp"
#include "corvanta/store/plugins/module_check.hpp"

namespace corvanta::live::conn {

namespace {

constexpr std::string_view kTarget = "corvanta_collab_net::hub::conn";
constexpr std::string_view kBusy = "the server is busy: try again in a moment";
constexpr std::size_t kPeekBytes = 2048;

using std::chrono::duration_cast;
using std::chrono::microseconds;

void name_thread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

// Sends the whole buffer without the broken-pipe signal; stops quietly at an error or a zero send.
void send_all_quietly(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Peeks until the first bytes decide whether this is a health check.
bool sniff_health(int fd, clock::Instant deadline, std::chrono::milliseconds poll) {
    char buf[kPeekBytes];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        switch (sniff_bytes(std::string_view(buf, static_cast<std::size_t>(n)))) {
            case Sniffed::Health:
                return true;
            case Sniffed::NotHealth:
                return false;
            case Sniffed::NeedMore:
                break;
        }
        if (clock::monotonic_now() >= deadline) return false;
        std::this_thread::sleep_for(poll);
    }
}

// Reads the health request's head (bounded), then answers and closes the writing direction.
void answer_health(int fd) {
    std::string head;
    char chunk[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() <= 16383) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        head.append(chunk, static_cast<std::size_t>(n));
    }
    send_all_quietly(fd, kHealthAnswer);
    ::shutdown(fd, SHUT_WR);
}

bool is_hub_gone(const Result<void, SendError<ConnEvent>>& r) {
    return !r.ok();
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

Sniffed sniff_bytes(std::string_view peeked, std::size_t peek_size) {
    constexpr std::string_view get = "GET ";
    if (peeked.size() < 4)
        return get.substr(0, peeked.size()) == peeked ? Sniffed::NeedMore : Sniffed::NotHealth;
    if (peeked.substr(0, 4) != get) return Sniffed::NotHealth;
    const auto crlf = peeked.find("\r\n");
    if (crlf == 0) return Sniffed::NotHealth;
    if (crlf == std::string_view::npos)
        return peeked.size() >= peek_size ? Sniffed::NotHealth : Sniffed::NeedMore;
    const std::string_view line = peeked.substr(0, crlf);
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos || sp + 1 == line.size()) return Sniffed::NotHealth;
    std::string_view target = line.substr(sp + 1);
    target = target.substr(0, target.find(' '));
    if (target.empty()) return Sniffed::NotHealth;
    const std::string_view path = target.substr(0, target.find('?'));
    constexpr std::string_view suffix = "/healthz";
    if (path.size() >= 8 && path.substr(path.size() - suffix.size()) == suffix) return Sniffed::Health;
    return Sniffed::NotHealth;
}

bool came_through_proxy(const net::IpAddr& peer, const std::optional<net::IpAddr>& trusted_proxy) {
    if (!trusted_proxy) return false;
    const auto unmapped = [](const net::IpAddr& ip) {
        // The canonical form of an IPv4-mapped address is its IPv4 address; other IPv6 addresses stay whole.
        const net::IpAddr c = net::AddrKey::canonical_ip(ip);
        return c.is_v4() ? c : ip;
    };
    return unmapped(peer) == unmapped(*trusted_proxy);
}

std::optional<net::IpAddr> forwarded_for(bool via_proxy, const net::ws::Request& request) {
    if (!via_proxy) return std::nullopt;
    const auto value = request.header("X-Forwarded-For");
    if (!value) return std::nullopt;
    for (char c : *value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 32 || b > 126) && c != '\t') return std::nullopt;
    }
    std::string_view last = *value;
    if (const auto comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
    last = trim_ows(last);
    if (auto ip = net::IpAddr::parse(last)) return ip;
    if (auto ip = net::IpAddr::parse_socket_address(last)) return ip;
    return std::nullopt;
}

std::optional<KindRules> kind_rules(const doc::ClientMessage& hello, const HostingLimits& limits) {
    using M = doc::ClientMessage;
    if (hello.is<M::Join>()) return KindRules{limits.live_timeout, limits.max_message_bytes, false};
    if (hello.is<M::ManageHello>()) return KindRules{limits.manage_timeout, limits.max_message_bytes, false};
    if (hello.is<M::LibraryHello>()) return KindRules{limits.request_timeout, limits.max_message_bytes, true};
    if (const auto* d = hello.get_if<M::DirectoryHello>())
        return KindRules{limits.request_timeout,
                         d->key.empty() ? limits.keyless_directory_bytes : limits.max_message_bytes, true};
    if (hello.is<M::OwnerHello>()) return KindRules{limits.manage_timeout, limits.max_message_bytes, true};
    if (hello.is<M::CodeHello>()) return KindRules{limits.request_timeout, limits.max_message_bytes, true};
    if (hello.is<M::TeamHello>()) return KindRules{limits.request_timeout, limits.max_message_bytes, true};
    return std::nullopt;
}

std::string too_large_text(uint64_t limit) {
    if (limit < 1048576)
        return "message too large: this server takes at most " + std::to_string(limit / 1024) +
               " KiB at once here";
    return "message too large: this server takes at most " + std::to_string(limit / 1048576) +
           " MiB at once (a change that big can't be kept here)";
}

ReadResult read_message(net::ws::Reader& reader, net::NetStream& stream, uint64_t limit,
                        std::optional<clock::Instant> deadline) {
    using net::ws::MessageKind;
    using net::ws::ReadError;
    reader.set_limit(limit);
    for (;;) {
        auto next = reader.next();
        if (!next.ok()) {
            const ReadError& e = next.error();
            switch (e.kind) {
                case ReadError::Kind::TooLarge:
                    return Refusal{too_large_text(limit)};
                case ReadError::Kind::Io:
                    if (e.io && e.io->kind == net::IoError::Kind::WouldBlock && stream.nonblocking_reads())
                        return Pending{};
                    if (e.io && e.io->kind == net::IoError::Kind::Busy)
                        return Refusal{std::string(net::kBusyReading)};
                    if (deadline && clock::monotonic_now() >= *deadline) return Refusal{"no hello in time"};
                    return Nothing{};
                default:
                    return Nothing{};
            }
        }
        switch (next->kind) {
            case MessageKind::Ping:
            case MessageKind::Pong:
                if (deadline && clock::monotonic_now() >= *deadline) return Refusal{"no hello in time"};
                continue;
            case MessageKind::Text:
                return Refusal{"only binary messages are spoken here"};
            case MessageKind::Binary:
                break;
        }
        if (auto* account = stream.account()) account->consumed();
        const uint64_t size = next->data.size();
        auto decoded = net::wire::decode_client(next->data, limit);
        if (!decoded.ok()) return Refusal{"that message couldn't be read"};
        return ReadMessage{std::move(decoded).value(), size};
    }
}

Pacer::Pacer(uint64_t id, HubSender& hub, const HostingLimits& limits, const net::SharedCounter& in_flight,
             Writer& writer)
    : id_(id),
      hub_(hub),
      limits_(limits),
      in_flight_(in_flight),
      writer_(writer),
      messages_(limits.message_rate, limits.message_burst),
      signals_(20.0, 40.0) {}

bool Pacer::take(ReadResult result) {
    if (std::holds_alternative<Nothing>(result) || std::holds_alternative<Pending>(result)) {
        writer_.offer_close(1000, "");
        return false;
    }
    if (auto* refusal = std::get_if<Refusal>(&result)) {
        close_with(writer_, refusal->text);
        return false;
    }
    auto& msg = std::get<ReadMessage>(result);
    const auto now = clock::monotonic_now();
    if (!messages_.take(now, 1.0)) {
        CV_LOG_INFO(kTarget,
                    "live session: connection " + std::to_string(id_) + " sends too much; disconnecting it");
        close_with(writer_, "too many messages");
        return false;
    }
    if (msg.message.is<doc::ClientMessage::Signal>() && !signals_.take(now, 1.0)) {
        CV_LOG_DEBUG(kTarget, "live session: connection " + std::to_string(id_) +
                                  " sends signals too fast; dropping one");
        return true;
    }
    if (before_hub_) before_hub_(msg.message);
    if (in_flight_.add(msg.size) > limits_.in_flight_bytes) {
        in_flight_.sub(msg.size);
        CV_LOG_INFO(kTarget, "live session: the hub is behind; dropping connection " + std::to_string(id_));
        close_with(writer_, kBusy);
        return false;
    }
    const uint64_t size = msg.size;
    if (is_hub_gone(hub_.send(ConnEvent{ConnEvent::Message{id_, size, std::move(msg.message)}}))) {
        in_flight_.sub(size);
        return false;
    }
    return true;
}

void precheck_plugin(const doc::ClientMessage& message, uint64_t limit) {
    const auto* d = message.get_if<doc::ClientMessage::Directory>();
    if (!d) return;
    const auto* publish = d->request.get_if<doc::DirectoryRequest::PublishPlugin>();
    if (!publish) return;
    auto bundle = store::plugins::Bundle::read(publish->bundle, limit);
    if (!bundle.ok()) return;
    (void)store::plugins::Validator().validate(bundle->code);
}

void read_loop(net::ws::Reader& reader, net::NetStream& stream, uint64_t limit, Pacer& pacer) {
    while (pacer.take(read_message(reader, stream, limit, std::nullopt))) {
    }
}

void write_loop(OutgoingReceiver queue, net::NetStream stream, net::Socket socket, Timings timings,
                std::shared_ptr<WriteGate> gate) {
    using net::ws::Opcode;
    using net::ws::Role;
    uint16_t code = 1000;
    std::string reason;
    bool failed = false;
    for (;;) {
        auto item = next_outgoing(queue, gate.get());
        if (!item.ok()) break;  // every Writer is gone: close with 1000
        if (auto* owed = std::get_if<Outgoing::Owed>(&item->v)) {
            // What the socket didn't take of a message written from outside goes out first.
            auto sent = stream.write(ByteSpan());
            owed->charge.reset();
            if (!sent.ok()) {
                failed = true;
                break;
            }
            continue;
        }
        if (auto* bin = std::get_if<Outgoing::Binary>(&item->v)) {
            const ByteSpan payload = bin->bytes ? ByteSpan(*bin->bytes) : ByteSpan();
            auto sent = net::ws::write_message(stream, Role::Server, Opcode::Binary, payload);
            bin->charge.reset();
            if (!sent.ok()) {
                failed = true;
                break;
            }
            continue;
        }
        if (auto* pong = std::get_if<Outgoing::Pong>(&item->v)) {
            if (!net::ws::write_message(stream, Role::Server, Opcode::Pong, pong->payload).ok()) {
                failed = true;
                break;
            }
            continue;
        }
        auto& close = std::get<Outgoing::Close>(item->v);
        code = close.code;
        reason = std::move(close.reason);
        break;
    }
    gate_closed(gate.get());
    if (!failed) {
        (void)net::ws::write_close(stream, Role::Server, code, cut_reason(reason));
        ::shutdown(socket.fd(), SHUT_WR);
        // Nothing is sent after the close frame: later items are dropped, their charges given back.
        const auto until = clock::monotonic_now() + timings.close_linger;
        for (;;) {
            auto late = queue.recv_until(until);
            if (!late.ok()) break;
        }
    }
    net::shutdown_both(socket);
}

Result<std::thread, std::string> spawn_writer(OutgoingReceiver queue, net::NetStream stream,
                                              net::Socket socket, Timings timings,
                                              std::shared_ptr<WriteGate> gate) {
    try {
        return std::thread([q = std::move(queue), s = std::move(stream), sock = std::move(socket), timings,
                            g = std::move(gate)]() mutable {
            name_thread("live-write");
            try {
                write_loop(std::move(q), std::move(s), std::move(sock), timings, std::move(g));
            } catch (...) {
            }
        });
    } catch (const std::system_error& e) {
        return Err{std::string(e.what())};
    }
}

void drain(net::NetStream& stream, const Timings& timings) {
    const auto until = clock::monotonic_now() + timings.drain;
    uint8_t buf[4096];
    while (clock::monotonic_now() < until) {
        if (!net::set_receive_timeout(stream.fd(), duration_cast<microseconds>(timings.drain_poll)).ok())
            return;
        auto r = stream.read(buf);
        if (r.ok()) {
            if (*r == 0) return;
            continue;
        }
        const auto k = r.error().kind;
        if (k != net::IoError::Kind::WouldBlock && k != net::IoError::Kind::TimedOut &&
            k != net::IoError::Kind::Interrupted)
            return;
    }
}

namespace {

// Everything a connection holds once its writer thread runs, dropped in the fixed order of ending.
struct Live {
    std::optional<GoAheadReceiver> go_ahead;
    std::optional<net::SlotGuard> slots;
    std::optional<net::AddressCounters::Pair> counters;
    std::optional<Writer> writer;
    std::thread writer_thread;

    Live() = default;
    Live(const Live&) = delete;
    ~Live() {
        writer.reset();
        if (writer_thread.joinable()) writer_thread.join();
    }

    void end(net::NetStream& reader_stream, net::Socket& socket, const Timings& timings) {
        go_ahead.reset();
        slots.reset();
        counters.reset();
        reader_stream.set_deadline(std::nullopt);
        drain(reader_stream, timings);
        writer.reset();
        if (writer_thread.joinable()) writer_thread.join();
        net::shutdown_both(socket);
    }
};

void serve(StartRecord& start) {
    const Shared& sh = start.shared;
    const HostingLimits& limits = sh.limits;
    const int fd = start.socket.fd();
    const uint64_t id = start.id;

    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto hello_deadline = clock::monotonic_now() + limits.read_timeout;
    if (!net::set_receive_timeout(fd, duration_cast<microseconds>(limits.read_timeout)).ok()) return;
    if (!net::set_send_timeout(fd, duration_cast<microseconds>(limits.write_timeout)).ok()) return;

    if (sniff_health(fd, clock::monotonic_now() + limits.read_timeout, sh.timings.sniff_poll)) {
        answer_health(fd);
        return;
    }

    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return;
    const auto peer_ip = net::IpAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer));
    if (!peer_ip) return;
    const net::IpAddr peer_canonical = net::AddrKey::canonical_ip(*peer_ip);
    // Only the proxy's own address may speak for clients, not every host of its IPv6 network.
    const bool via_proxy = came_through_proxy(*peer_ip, limits.trusted_proxy);

    auto dup = net::dup_socket(std::move(start.socket));
    if (!dup.ok()) return;
    net::NetStream& rstream = dup->reader;
    net::Socket& socket = dup->socket;
    rstream.set_deadline(hello_deadline);

    std::optional<net::IpAddr> forwarded;
    auto shaken = net::ws::server_handshake(
        rstream, [&](const net::ws::Request& req) { forwarded = forwarded_for(via_proxy, req); });
    if (!shaken.ok()) {
        CV_LOG_DEBUG(kTarget, "live session: handshake failed: " + shaken.error().fmt());
        net::shutdown_both(socket);
        return;
    }
    net::ws::Reader reader(rstream, net::ws::Role::Server, limits.hello_bytes, std::move(shaken->leftover));

    net::IpAddr address = peer_canonical;
    if (forwarded) {
        address = *forwarded;
    } else if (via_proxy) {
        CV_LOG_DEBUG(kTarget, "live session: connection " + std::to_string(id) +
                                  " came through the proxy without X-Forwarded-For");
    }
    address = net::AddrKey::canonical_ip(address);

    Live live;
    live.slots = sh.slots->take(address, limits.connections_per_address, limits.max_connections);
    const bool slots_refused = !live.slots.has_value();

    live.counters = sh.counters->get(net::AddrKey::widest(address));
    rstream.set_account(net::open_stream(id, socket.share(), sh.registry, live.counters->read, sh.read_total,
                                         limits.reading_per_address, limits.reading_total));

    auto [queue_tx, queue_rx] = bounded_channel<Outgoing>(std::max<uint64_t>(limits.queue_len, 4));
    auto gate = std::make_shared<WriteGate>(dup->writer.plain_write_handle());
    live.writer.emplace(std::move(queue_tx), net::SharedCounter(), live.counters->queued, sh.queued_total,
                        limits.queued_per_connection, limits.queued_per_address, limits.queued_total, gate);

    net::Socket writer_socket = socket.share();
    if (!writer_socket.valid()) {
        live.writer.reset();
        net::shutdown_both(socket);
        return;
    }
    auto spawned =
        spawn_writer(std::move(queue_rx), std::move(dup->writer), std::move(writer_socket), sh.timings, gate);
    if (!spawned.ok()) {
        live.writer.reset();
        net::shutdown_both(socket);
        return;
    }
    live.writer_thread = std::move(spawned).value();
    Writer& writer = *live.writer;

    // From here on every path ends through `live.end`.
    [&] {
        if (slots_refused) {
            CV_LOG_INFO(kTarget,
                        "event=refused ip=" + address.to_string() + " reason=connections_per_address");
            close_with(writer, "too many connections from your address: close some and try again");
            return;
        }
        auto hello = read_message(reader, rstream, limits.hello_bytes, hello_deadline);
        if (std::holds_alternative<Nothing>(hello)) return;
        if (auto* refusal = std::get_if<Refusal>(&hello)) {
            close_with(writer, refusal->text);
            return;
        }
        rstream.set_deadline(std::nullopt);
        auto& msg = std::get<ReadMessage>(hello);
        // A publisher's plugins are validated on this thread before the hub sees them: the hub's
        // check then finds them validated instead of holding up every room while the validator runs.
        const auto* directory = msg.message.get_if<doc::ClientMessage::DirectoryHello>();
        const bool publishes = directory && !directory->key.empty();
        const auto rules = kind_rules(msg.message, limits);
        if (!rules) {
            close_with(writer, "say hello first");
            return;
        }
        if (rules->headroom_check) {
            const uint64_t allowed =
                limits.max_connections > limits.headroom ? limits.max_connections - limits.headroom : 0;
            if (sh.live.load() > allowed) {
                close_with(writer, kBusy);
                return;
            }
        }
        if (sh.in_flight.add(msg.size) > limits.in_flight_bytes) {
            sh.in_flight.sub(msg.size);
            close_with(writer, kBusy);
            return;
        }
        auto [go_tx, go_rx] = oneshot_channel<GoAhead>();
        live.go_ahead.emplace(std::move(go_rx));
        net::Socket hub_socket = socket.share();
        if (!hub_socket.valid()) {
            sh.in_flight.sub(msg.size);
            return;
        }
        HubSender hub = sh.hub;
        ConnEvent::Hello event{writer,  std::move(go_tx),      id, msg.size, std::move(hub_socket),
                               address, std::move(msg.message)};
        const uint64_t size = event.size;
        if (!hub.send(ConnEvent{std::move(event)}).ok()) {
            sh.in_flight.sub(size);
            return;
        }
        if (!live.go_ahead->recv().ok()) return;  // not admitted: the hub queued its refusal

        const bool timeout_set =
            net::set_receive_timeout(fd, duration_cast<microseconds>(rules->idle_timeout)).ok();
        if (timeout_set) {
            Pacer pacer(id, hub, limits, sh.in_flight, writer);
            const uint64_t limit = rules->message_limit;
            if (publishes)
                pacer.set_before_hub([limit](const doc::ClientMessage& m) { precheck_plugin(m, limit); });
            ReadSession session{reader, rstream, limit, rules->idle_timeout, pacer, writer};
            if (publishes || !sh.reactor || !sh.reactor->run(session))
                read_loop(reader, rstream, limit, pacer);
        }
        (void)hub.send(ConnEvent{ConnEvent::Left{id}});
    }();
    live.end(rstream, socket, sh.timings);
}

}  // namespace

void serve_connection(StartRecord start) {
    name_thread("live-conn");
    try {
        serve(start);
    } catch (...) {
        // Ends the connection; the start record gives back its socket and live count.
    }
}

void accept_loop(int listener, std::shared_ptr<std::atomic<bool>> stop, Shared shared) {
    name_thread("live-accept");
    uint64_t next_id = 0;
    for (;;) {
        try {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int err = errno;
            net::Socket socket(fd);
            if (stop->load()) return;
            if (fd < 0) {
                CV_LOG_WARN(kTarget, std::string("live session: accept failed: ") + std::strerror(err));
                std::this_thread::sleep_for(shared.timings.accept_pause);
                continue;
            }
            if (shared.live.load() >= shared.limits.max_connections) {
                CV_LOG_INFO(kTarget, "live session: too many connections; refusing one");
                continue;
            }
            shared.live.add(1);
            StartRecord record{shared, LiveGuard(shared.live), ++next_id, std::move(socket)};
            try {
                std::thread(serve_connection, std::move(record)).detach();
            } catch (const std::system_error& e) {
                CV_LOG_WARN(kTarget,
                            std::string("live session: can't start a connection thread: ") + e.what());
            }
        } catch (...) {
            // A failure here (memory) drops this connection only.
        }
    }
}

}  // namespace corvanta::live::conn
