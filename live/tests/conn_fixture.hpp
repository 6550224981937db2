// A small live-session server for the connection tests: the accept loop on a loopback port and a test
// hub thread that admits or refuses hellos, answers pings with pongs and records what it saw.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/live/conn/connection.hpp"
#include "corvanta/live/conn/loops.hpp"
#include "corvanta/net/wire/wire.hpp"

namespace corvanta::live::testing {

using namespace std::chrono_literals;

// Waits (bounded) until `cond` holds; false when it never did.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The loopback address (127.0.0.1, or ::1 with `v6`) with a port.
inline sockaddr_storage loopback_address(uint16_t port, bool v6, socklen_t& len) {
    sockaddr_storage a{};
    if (v6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        a6->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a4->sin_port = htons(port);
        len = sizeof(sockaddr_in);
    }
    return a;
}

inline int listen_loopback(uint16_t& port, bool v6 = false) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    sockaddr_storage a = loopback_address(0, v6, len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 512) != 0) {
        ::close(fd);
        return -1;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return fd;
}

inline int connect_loopback(uint16_t port, bool v6 = false) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    const sockaddr_storage a = loopback_address(port, v6, len);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), len) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// The test hub: one thread handling the hub's events.
class TestHub {
  public:
    enum class Mode { Admit, Refuse };

    // `gate`: rung after each event taken in, as the server's hub does (the loops that stopped reading
    // while it was behind go on once it has caught up).
    TestHub(hub::EventReceiver rx, net::SharedCounter in_flight, std::shared_ptr<conn::SendGate> gate)
        : in_flight_(std::move(in_flight)), gate_(std::move(gate)) {
        thread_ = std::thread([this, rx = std::move(rx)]() mutable { run(rx); });
    }
    ~TestHub() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    std::atomic<Mode> mode{Mode::Admit};
    // When set, every admitted connection is sent this many bytes as fast as the queue takes them.
    std::atomic<std::size_t> flood_bytes{0};
    // Charged to a connection's message bucket for each of its pings, before the pong (as the hub charges
    // what a message makes it build).
    std::atomic<double> charge_per_ping{0};
    // When set, every pong is followed by this many bytes as fast as the queue takes them (queued after
    // the ping's charge).
    std::atomic<std::size_t> flood_after_ping{0};
    // When set, the hub asks to be told once each flooded connection's queue has emptied.
    std::atomic<bool> watch_drain{false};

    std::size_t hellos() const { return hellos_.load(); }
    std::size_t messages() const { return messages_.load(); }
    std::size_t lefts() const { return lefts_.load(); }
    std::size_t flooded() const { return flooded_.load(); }  // messages queued by the flood
    std::size_t drained() const { return drained_.load(); }  // emptied queues the hub was told of
    std::size_t clients() const {
        std::lock_guard l(mutex_);
        return writers_.size();
    }
    std::vector<std::string> addresses() const {
        std::lock_guard l(mutex_);
        return addresses_;
    }
    // (connection, message kind) of every message, in the order the hub took them.
    std::vector<std::pair<uint64_t, std::size_t>> order() const {
        std::lock_guard l(mutex_);
        return order_;
    }

  private:
    void run(hub::EventReceiver& rx) {
        for (;;) {
            auto ev = rx.recv();
            if (!ev.ok()) break;
            if (ev->is<hub::Event::Stop>()) break;
            if (auto* h = ev->get_if<hub::Event::Hello>()) {
                in_flight_.sub(h->size);
                gate_->taken_in(in_flight_);
                ++hellos_;
                {
                    std::lock_guard l(mutex_);
                    addresses_.push_back(h->address.to_string());
                }
                if (mode.load() == Mode::Refuse) {
                    conn::close_with(h->writer, "refused by the test hub");
                    continue;  // the go-ahead end is dropped unsent
                }
                (void)h->go_ahead.send(conn::GoAhead{});
                if (const std::size_t n = flood_bytes.load()) {
                    flood(h->writer, n);
                    if (watch_drain.load() && h->writer.drained_to(0)) ++drained_;
                }
                std::lock_guard l(mutex_);
                writers_.emplace(h->conn, std::move(h->writer));
                sockets_.emplace(h->conn, std::move(h->socket));
                budgets_.emplace(h->conn, std::move(h->budget));
            } else if (auto* m = ev->get_if<hub::Event::Message>()) {
                in_flight_.sub(m->size);
                gate_->taken_in(in_flight_);
                ++messages_;
                std::lock_guard l(mutex_);
                order_.emplace_back(m->conn, m->message.index());
                auto it = writers_.find(m->conn);
                if (it != writers_.end() && m->message.is<doc::ClientMessage::Ping>()) {
                    if (const double charge = charge_per_ping.load(); charge > 0) {
                        if (auto b = budgets_.find(m->conn); b != budgets_.end() && b->second)
                            b->second->charge(clock::monotonic_now(), charge);
                    }
                    conn::DeliveryBudget budget;
                    auto pong = conn::encode(doc::ServerMessage{doc::ServerMessage::Pong{}});
                    (void)it->second.send_within_budget(pong, budget, false);
                    if (const std::size_t n = flood_after_ping.load()) flood(it->second, n);
                }
            } else if (ev->is<hub::Event::Drained>()) {
                ++drained_;
            } else if (auto* left = ev->get_if<hub::Event::Left>()) {
                ++lefts_;
                std::lock_guard l(mutex_);
                writers_.erase(left->conn);
                sockets_.erase(left->conn);
                budgets_.erase(left->conn);
            }
        }
        std::lock_guard l(mutex_);
        writers_.clear();
        sockets_.clear();
        budgets_.clear();
    }

    // Queues up to 64 messages of `n` bytes, as many as the writer takes.
    void flood(conn::Writer& writer, std::size_t n) {
        auto big = std::make_shared<const Bytes>(n, uint8_t{1});
        for (int i = 0; i < 64; ++i) {
            conn::DeliveryBudget budget;
            if (writer.send_within_budget(big, budget, false) != conn::SendOutcome::Queued) break;
            ++flooded_;
        }
    }

    net::SharedCounter in_flight_;
    std::shared_ptr<conn::SendGate> gate_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<uint64_t, conn::Writer> writers_;
    std::map<uint64_t, net::Socket> sockets_;
    std::map<uint64_t, std::shared_ptr<conn::MessageBudget>> budgets_;
    std::vector<std::string> addresses_;
    std::vector<std::pair<uint64_t, std::size_t>> order_;
    std::atomic<std::size_t> hellos_{0}, messages_{0}, lefts_{0}, flooded_{0}, drained_{0};
};

// The event loops accepting on a loopback port, and the test hub.
class TestServer {
  public:
    // The connections run on two event loops, or with `reactor` false on one.
    // With `v6`, it listens on ::1 instead of 127.0.0.1.
    explicit TestServer(HostingLimits limits, conn::Timings timings = fast_timings(), bool reactor = true,
                        bool v6 = false)
        : v6_(v6) {
        shared_.loops = std::make_shared<conn::Loops>(reactor ? 2 : 1);
        auto [tx, rx] = unbounded_channel<hub::Event>();
        shared_.hub = tx;
        hub_tx_ = std::move(tx);
        shared_.limits = limits;
        shared_.timings = timings;
        hub_.emplace(std::move(rx), shared_.in_flight, shared_.loops->gate());
        listener_ = listen_loopback(port_, v6_);
        shared_.loops->listen(listener_, shared_);
    }
    ~TestServer() {
        shared_.loops->stop_listening();
        ::close(listener_);
        // The connections end when the hub lets go of them.
        (void)hub_tx_.send(hub::Event{hub::Event::Stop{}});
        hub_->join();
        eventually([this] { return shared_.live.load() == 0; });
    }

    static conn::Timings fast_timings() {
        conn::Timings t;
        t.drain = 300ms;
        t.close_linger = 300ms;
        return t;
    }

    uint16_t port() const { return port_; }
    bool listening() const { return listener_ >= 0; }
    TestHub& hub() { return *hub_; }
    conn::Shared& shared() { return shared_; }

  private:
    conn::Shared shared_;
    hub::EventSender hub_tx_;
    std::optional<TestHub> hub_;
    bool v6_ = false;
    uint16_t port_ = 0;
    int listener_ = -1;
};

// A WebSocket client of this layer over a loopback connection.
class TestClient {
  public:
    explicit TestClient(uint16_t port, std::vector<std::pair<std::string, std::string>> headers = {},
                        bool v6 = false) {
        net::Socket s(connect_loopback(port, v6));
        if (!s.valid()) return;
        auto d = net::dup_socket(std::move(s));
        if (!d.ok()) return;
        streams_.emplace(std::move(d).value());
        auto shaken = net::ws::client_handshake(streams_->reader, "127.0.0.1", "/", headers);
        if (!shaken.ok()) {
            error_ = shaken.error().text;
            return;
        }
        reader_.emplace(streams_->reader, net::ws::Role::Client, 1u << 30, std::move(shaken->leftover));
    }
    bool ok() const { return reader_.has_value(); }
    const std::string& error() const { return error_; }
    int fd() const { return streams_->reader.fd(); }

    bool send(const doc::ClientMessage& m) {
        auto bytes = net::wire::encode_client(m);
        return bytes.ok() && send_raw(net::ws::Opcode::Binary, *bytes);
    }
    bool send_raw(net::ws::Opcode op, ByteSpan payload) {
        return net::ws::write_message(streams_->writer, net::ws::Role::Client, op, payload).ok();
    }
    bool write_bytes(ByteSpan b) { return streams_->writer.write(b).ok(); }

    struct Received {
        std::vector<doc::ServerMessage> messages;
        std::optional<uint16_t> close_code;
        std::string close_reason;
        bool closed = false;  // a close frame came
    };
    // Reads until the server's close frame or the end of the stream.
    Received read_until_close() {
        Received r;
        for (int i = 0; i < 100000; ++i) {
            auto m = reader_->next();
            if (!m.ok()) {
                if (m.error().kind == net::ws::ReadError::Kind::Closed) {
                    r.closed = true;
                    r.close_code = m.error().close_code;
                    r.close_reason = m.error().close_reason;
                }
                break;
            }
            if (m->kind != net::ws::MessageKind::Binary) continue;
            auto decoded = net::wire::decode_server(m->data, UINT64_MAX);
            if (decoded.ok()) r.messages.push_back(std::move(decoded).value());
        }
        return r;
    }
    // The next binary message, decoded; nothing when the connection ends first.
    std::optional<doc::ServerMessage> next_message() {
        for (int i = 0; i < 1000; ++i) {
            auto m = reader_->next();
            if (!m.ok()) return std::nullopt;
            if (m->kind != net::ws::MessageKind::Binary) continue;
            auto decoded = net::wire::decode_server(m->data, UINT64_MAX);
            if (!decoded.ok()) return std::nullopt;
            return std::move(decoded).value();
        }
        return std::nullopt;
    }
    // The next message of any kind (pongs included); nothing when the connection ends first.
    std::optional<net::ws::Message> next_frame() {
        auto m = reader_->next();
        if (!m.ok()) return std::nullopt;
        return std::move(m).value();
    }
    // The one refusal text before a close 1008, or "" when that is not what came.
    std::string refusal() {
        auto r = read_until_close();
        if (!r.closed || r.close_code != 1008 || r.messages.empty()) return "";
        const auto* refused = r.messages.back().get_if<doc::ServerMessage::Refused>();
        return refused ? refused->reason : "";
    }
    void close() {
        reader_.reset();
        streams_.reset();
    }

  private:
    std::optional<net::DupStreams> streams_;
    std::optional<net::ws::Reader> reader_;
    std::string error_;
};

// Limits of the serving tests: short time-outs, messages up to 2 MiB.
inline HostingLimits test_limits() {
    HostingLimits l;
    l.read_timeout = 5s;
    l.write_timeout = 5s;
    l.max_message_bytes = 2u << 20;
    return l;
}

inline doc::ClientMessage join_hello() {
    return doc::ClientMessage{doc::ClientMessage::Join{}};
}

}  // namespace corvanta::live::testing
