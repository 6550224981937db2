// Hostile bytes from several connections at once into the event loops, over loopback: each input is cut
// into the byte streams of up to four connections (some starting with a well-formed upgrade request, so
// that frames and hellos are reached), written interleaved in pieces, then the connections are closed.
// Whatever came, the loops never crash, and once every connection is over everything it held is given
// back: the live count, the address slots, the read registry and its bytes, the queued bytes.
//
// A small hub admits Join hellos, refuses the others, answers pings and relays every signal to every
// admitted connection, so that queued items meet closing connections from the hub's side too. What it
// queues waits at the loops' send gate as a real hub's does: each event's items are let through after
// the next event (or a moment of quiet), as if a flush had synced them meanwhile; a signal whose text
// starts with "X" closes its connection as a failed flush does, dropping what waits for that flush.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/live/conn/connection.hpp"
#include "corvanta/live/conn/loops.hpp"
#include "corvanta/net/wire/wire.hpp"
#include "target.hpp"

using namespace corvanta;
using namespace std::chrono_literals;

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_conn_loops: %s\n", what);
        std::abort();
    }
}

class Hub {
  public:
    Hub(live::hub::EventReceiver rx, net::SharedCounter in_flight, std::shared_ptr<live::conn::SendGate> gate)
        : in_flight_(std::move(in_flight)),
          gate_(std::move(gate)),
          thread_([this, rx = std::move(rx)]() mutable { run(rx); }) {}
    ~Hub() { thread_.join(); }

  private:
    void run(live::hub::EventReceiver& rx) {
        std::map<uint64_t, live::conn::Writer> admitted;
        uint64_t flight = 0;  // the "flush" under way
        for (;;) {
            auto ev = rx.recv_until(std::chrono::steady_clock::now() + 5ms);
            if (!ev.ok() && ev.error() == RecvError::Timeout) {
                if (flight != 0) gate_->release(std::exchange(flight, 0));
                continue;
            }
            if (!ev.ok() || ev->is<live::hub::Event::Stop>()) break;
            handle(*ev, admitted, flight);
            if (flight != 0) gate_->release(std::exchange(flight, 0));
            if (gate_->used()) flight = gate_->begin_flush();
        }
        gate_->open();
    }

    // `flight`: the flush still holding what the last event queued (0: none).
    void handle(live::hub::Event& ev, std::map<uint64_t, live::conn::Writer>& admitted, uint64_t flight) {
        if (auto* h = ev.get_if<live::hub::Event::Hello>()) {
            in_flight_.sub(h->size);
            h->writer.use_gate(gate_);
            if (!h->message.is<doc::ClientMessage::Join>()) {
                live::conn::close_with(h->writer, "refused here");
                return;
            }
            (void)h->go_ahead.send(live::conn::GoAhead{});
            admitted.insert_or_assign(h->conn, std::move(h->writer));
        } else if (auto* m = ev.get_if<live::hub::Event::Message>()) {
            in_flight_.sub(m->size);
            auto it = admitted.find(m->conn);
            if (it == admitted.end()) return;
            if (m->message.is<doc::ClientMessage::Ping>()) {
                live::conn::DeliveryBudget budget;
                (void)it->second.send_within_budget(
                    live::conn::encode(doc::ServerMessage{doc::ServerMessage::Pong{}}), budget, false);
            } else if (auto* s = m->message.get_if<doc::ClientMessage::Signal>()) {
                if (flight != 0 && s->text.starts_with("X")) {
                    (void)it->second.offer_close_dropping(1012, "saving failed", flight);
                    admitted.erase(it);
                    return;
                }
                auto bytes =
                    live::conn::encode(doc::ServerMessage{doc::ServerMessage::Signal{1, s->kind, s->text}});
                live::conn::DeliveryBudget budget;
                for (auto& [id, w] : admitted)
                    (void)w.send_within_budget(bytes, budget, false);
            }
        } else if (auto* left = ev.get_if<live::hub::Event::Left>()) {
            admitted.erase(left->conn);
        }
    }

    net::SharedCounter in_flight_;
    std::shared_ptr<live::conn::SendGate> gate_;
    std::thread thread_;
};

struct Server {
    live::conn::Shared shared;
    live::hub::EventSender hub_tx;
    std::unique_ptr<Hub> hub;
    int listener = -1;
    uint16_t port = 0;

    Server() {
        shared.loops = std::make_shared<live::conn::Loops>(2);
        shared.limits.read_timeout = 300ms;
        shared.limits.write_timeout = 300ms;
        shared.limits.live_timeout = 300ms;
        shared.limits.max_connections = 64;
        shared.limits.connections_per_address = 3;  // slots refused now and then
        shared.limits.max_message_bytes = 1 << 20;
        shared.limits.reading_per_address = 256 << 10;
        shared.limits.reading_total = 512 << 10;
        shared.limits.queue_len = 16;
        shared.timings.drain = 30ms;
        shared.timings.close_linger = 30ms;
        auto [tx, rx] = unbounded_channel<live::hub::Event>();
        shared.hub = tx;
        hub_tx = std::move(tx);
        hub = std::make_unique<Hub>(std::move(rx), shared.in_flight, shared.loops->gate());
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        require(::bind(listener, reinterpret_cast<sockaddr*>(&a), len) == 0, "bind");
        require(::listen(listener, 128) == 0, "listen");
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        shared.loops->listen(listener, shared);
    }
};

Server& server() {
    // Lives until the process ends: the fuzzer never returns from its loop.
    static Server* s = new Server();
    return *s;
}

int connect_to(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

void discard_input(int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

const std::string kUpgrade =
    "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

}  // namespace

CORVANTA_FUZZ_TARGET(data, size) {
    Server& s = server();
    if (size < 1) return 0;
    // The first byte: how many connections (1 to 4), which of the first three start with an upgrade
    // request, and whether the first two then say a Join hello.
    const std::size_t conns = 1 + (data[0] & 3);
    const unsigned upgraded = (data[0] >> 2) & 7;
    const unsigned hello = data[0] >> 5;
    const Bytes join = *net::wire::encode_client(doc::ClientMessage{doc::ClientMessage::Join{}});
    const Bytes ping = *net::wire::encode_client(doc::ClientMessage{doc::ClientMessage::Ping{}});
    auto frame = [](ByteSpan payload, net::ws::Opcode op = net::ws::Opcode::Binary) {
        return net::ws::encode_frame(net::ws::Role::Client, op, true, payload);
    };
    std::vector<int> fds;
    for (std::size_t i = 0; i < conns; ++i) {
        const int fd = connect_to(s.port);
        if (fd < 0) continue;
        if (upgraded & (1u << i)) {
            (void)::send(fd, kUpgrade.data(), kUpgrade.size(), MSG_NOSIGNAL);
            if (hello & (1u << i)) {
                const Bytes f = frame(join);
                (void)::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
            }
        }
        fds.push_back(fd);
    }
    // Then pieces, each a byte and its bytes: the connection (bits 0-1), the kind (bits 2-3: the bytes
    // as they are, as a binary frame, a Ping message, the bytes as a Signal's text) and the length
    // (bits 4-7: 1 to 121 bytes).
    std::size_t at = 1;
    while (at < size && !fds.empty()) {
        const uint8_t head = data[at++];
        const int fd = fds[(head & 3) % fds.size()];
        const std::size_t len = std::min<std::size_t>(size - at, 1 + (head >> 4) * 8);
        const ByteSpan piece(data + at, len);
        Bytes bytes;
        switch ((head >> 2) & 3) {
            case 0:
                bytes.assign(piece.begin(), piece.end());
                at += len;
                break;
            case 1:
                bytes = frame(piece);
                at += len;
                break;
            case 2:
                bytes = frame(ping);
                break;
            default:
                bytes = frame(*net::wire::encode_client(doc::ClientMessage{
                    doc::ClientMessage::Signal{"k", std::string(piece.begin(), piece.end())}}));
                at += len;
                break;
        }
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        discard_input(fd);
    }
    std::this_thread::sleep_for(2ms);
    for (int fd : fds) {
        discard_input(fd);
        ::shutdown(fd, SHUT_WR);
    }
    // Every connection ends once its peer has closed (drain and linger are short here).
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto settled = [&] {
        for (int fd : fds)
            discard_input(fd);
        return s.shared.live.load() == 0 && s.shared.registry->size() == 0 &&
               s.shared.slots->entries() == 0 && s.shared.read_total.load() == 0 &&
               s.shared.queued_total.load() == 0;
    };
    while (!settled()) {
        require(std::chrono::steady_clock::now() < until, "a connection outlived its peer");
        std::this_thread::sleep_for(1ms);
    }
    for (int fd : fds)
        ::close(fd);
    return 0;
}
