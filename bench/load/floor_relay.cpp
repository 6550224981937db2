// A bare relay for the load driver's y-websocket dialect, as a yardstick beside the two servers: one
// thread, one epoll set; each edit is read once and written, as it came, to the other members of its
// room, with one send for each member per wake however many edits the wake brought it, and nothing held
// back to be sent with later ones. Nothing is checked, applied, kept or synced, and nobody is answered
// but by the relay of others' edits. What this costs in processor time per delivery is what the
// machine's own reads, sends and wakes cost when every edit goes out as soon as it came; a relay only
// goes under it by sending several edits to a member at once (holding some back, or rounds that gather
// them).
//
//   corvanta_floor_relay HOST PORT [--sync DIR]
//                                      listens at HOST:PORT (PORT 0: any), prints "running at HOST:PORT"
//
// With --sync, each room's updates are also appended to a file of its own in DIR, and the files a wake
// wrote to are fdatasync'ed, on this one thread, before anything of that wake is sent: the least a relay
// can do that keeps every edit on disk before it leaves, with no thread to hand the sync to.
//
// A client joins a room by its request path (/room-N); on connecting it is asked for its state (an empty
// sync step 1), which the driver answers and counts as joined. Binary messages of the update kind
// (0, 2, ...) are relayed; every other message is dropped; a close frame ends the connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../relay/client.hpp"
#include "corvanta/net/websocket/websocket.hpp"

namespace {

namespace bench = corvanta::bench;
namespace ws = corvanta::net::ws;
using corvanta::Bytes;
using corvanta::ByteSpan;

constexpr size_t kMaxRequest = 8192;
constexpr size_t kMaxMessage = 1 << 20;
// A member with this much waiting for its socket is let go (it doesn't read).
constexpr size_t kMaxQueued = 16 << 20;

struct Conn {
    int fd = -1;
    bool open = false;     // handshake answered
    bool queued = false;   // in the list of those to send to at the end of this wake
    bool blocked = false;  // the socket was full: waiting for it to take more
    bool overrun = false;  // past kMaxQueued: let go at the end of this wake
    std::string room;
    Bytes in, out;
};

struct Room {
    std::vector<Conn*> members;
    int log = -1;   // with --sync: the room's file
    Bytes pending;  // updates of this wake, not yet written
};

struct Relay {
    int ep = -1;
    std::string sync_dir;  // empty: nothing is written
    std::unordered_map<int, std::unique_ptr<Conn>> conns;
    std::unordered_map<std::string, Room> rooms;
    std::vector<Room*> to_write;  // rooms with updates this wake
    std::vector<int> to_send;     // descriptors with bytes queued this wake
    Bytes buf = Bytes(65536);     // what a read takes

    void watch(Conn& c, bool want_out) {
        epoll_event e{};
        e.events = EPOLLIN | (want_out ? EPOLLOUT : 0u);
        e.data.fd = c.fd;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &e);
    }

    void drop(Conn& c) {
        if (c.open) {
            auto room = rooms.find(c.room);
            auto& members = room->second.members;
            for (size_t i = 0; i < members.size(); ++i)
                if (members[i] == &c) {
                    members[i] = members.back();
                    members.pop_back();
                    break;
                }
            if (members.empty() && room->second.pending.empty()) {
                if (room->second.log >= 0) ::close(room->second.log);
                rooms.erase(room);
            }
        }
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        conns.erase(c.fd);
    }

    // Queued for the end of this wake, when each connection gets one send of all that came for it.
    void queue(Conn& c, const uint8_t* data, size_t len) {
        if (c.overrun) return;
        if (c.out.size() + len > kMaxQueued) {
            c.overrun = true;
        } else {
            c.out.insert(c.out.end(), data, data + len);
        }
        if (!c.queued && (!c.blocked || c.overrun)) {
            c.queued = true;
            to_send.push_back(c.fd);
        }
    }

    // Sends what the socket takes; the rest waits for it to take more. False when the peer is gone.
    bool flush(Conn& c) {
        const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n > 0) c.out.erase(c.out.begin(), c.out.begin() + n);
        if (c.out.empty() == c.blocked) {
            c.blocked = !c.out.empty();
            watch(c, c.blocked);
        }
        return true;
    }

    // With --sync: this wake's updates written and synced, each room's in its file, before any is sent.
    void write_logs() {
        for (Room* room : to_write) {
            const uint8_t* p = room->pending.data();
            size_t left = room->pending.size();
            while (left > 0) {
                const ssize_t n = ::write(room->log, p, left);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    std::perror("corvanta_floor_relay: write");
                    std::exit(1);
                }
                p += n;
                left -= static_cast<size_t>(n);
            }
            if (::fdatasync(room->log) != 0) {
                std::perror("corvanta_floor_relay: fdatasync");
                std::exit(1);
            }
            room->pending.clear();
        }
        to_write.clear();
    }

    void send_queued() {
        for (const int fd : to_send) {
            auto it = conns.find(fd);
            if (it == conns.end() || !it->second->queued) continue;
            Conn& c = *it->second;
            c.queued = false;
            if (c.overrun || !flush(c)) drop(c);
        }
        to_send.clear();
    }

    // The request line's path and the client's key; the answer, then the question of its state.
    bool handshake(Conn& c) {
        const std::string_view req(reinterpret_cast<const char*>(c.in.data()), c.in.size());
        const size_t end = req.find("\r\n\r\n");
        if (end == std::string_view::npos) return c.in.size() <= kMaxRequest;
        const size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
        if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp2 > end) return false;
        c.room = std::string(req.substr(sp1 + 1, sp2 - sp1 - 1));
        std::string key;
        for (size_t at = req.find("\r\n"); at < end;) {
            const size_t next = req.find("\r\n", at + 2);
            const std::string_view line = req.substr(at + 2, next - at - 2);
            const size_t colon = line.find(':');
            if (colon != std::string_view::npos && line.size() > colon) {
                std::string name(line.substr(0, colon));
                for (auto& ch : name)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (name == "sec-websocket-key") {
                    std::string_view v = line.substr(colon + 1);
                    while (!v.empty() && v.front() == ' ')
                        v.remove_prefix(1);
                    while (!v.empty() && v.back() == ' ')
                        v.remove_suffix(1);
                    key = std::string(v);
                }
            }
            at = next;
        }
        if (key.empty()) return false;
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(end + 4));
        std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            ws::accept_key(key) + "\r\n\r\n";
        static const uint8_t step1[] = {0x82, 4, 0, 0, 1, 0};
        answer.append(reinterpret_cast<const char*>(step1), sizeof step1);
        c.open = true;
        Room& room = rooms[c.room];
        room.members.push_back(&c);
        if (!sync_dir.empty() && room.log < 0) {
            std::string name = c.room;
            for (auto& ch : name)
                if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-') ch = '_';
            room.log = ::open((sync_dir + "/" + name + ".log").c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (room.log < 0) return false;
        }
        queue(c, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
        return true;
    }

    // Whole frames out of `c.in`; an update is relayed to the room's other members. False: drop `c`.
    bool frames(Conn& c) {
        Room& room = rooms[c.room];
        const bool open = bench::take_frames(c.in, [&](uint8_t op, ByteSpan payload) {
            if (op != 2 || payload.size() < 2 || payload[0] != 0 || payload[1] != 2) return;
            uint8_t header[10];
            const size_t h =
                ws::server_frame_header(ws::Opcode::Binary, payload.size(), std::span<uint8_t, 10>(header));
            Bytes frame(header, header + h);
            frame.insert(frame.end(), payload.begin(), payload.end());
            if (room.log >= 0) {
                if (room.pending.empty()) to_write.push_back(&room);
                room.pending.insert(room.pending.end(), payload.begin(), payload.end());
            }
            for (Conn* m : room.members)
                if (m != &c) queue(*m, frame.data(), frame.size());
        });
        // What is left is a frame not whole yet: one longer than any update is not the driver's.
        return open && c.in.size() <= kMaxMessage + 14;
    }

    bool readable(Conn& c) {
        return bench::read_available(c.fd, c.in, buf, 1, [&] {
            if (!c.open && !handshake(c)) return false;
            return !c.open || frames(c);
        });
    }
};

}  // namespace

int main(int argc, char** argv) {
    const bool sync = argc == 5 && std::string_view(argv[3]) == "--sync";
    if (argc != 3 && !sync) {
        std::fprintf(stderr, "usage: corvanta_floor_relay HOST PORT [--sync DIR]\n");
        return 2;
    }
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &a.sin_addr) != 1 ||
        ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4096) != 0) {
        std::perror("corvanta_floor_relay: listen");
        return 1;
    }
    socklen_t alen = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
    std::printf("running at %s:%u\n", argv[1], ntohs(a.sin_port));
    std::fflush(stdout);

    Relay r;
    if (sync) r.sync_dir = argv[4];
    r.ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event le{};
    le.events = EPOLLIN;
    le.data.fd = lfd;
    ::epoll_ctl(r.ep, EPOLL_CTL_ADD, lfd, &le);
    epoll_event ev[256];
    for (;;) {
        const int n = ::epoll_wait(r.ep, ev, 256, -1);
        if (n < 0 && errno != EINTR) return 1;
        for (int i = 0; i < n; ++i) {
            if (ev[i].data.fd == lfd) {
                for (int k = 0; k < 64; ++k) {
                    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) break;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    auto c = std::make_unique<Conn>();
                    c->fd = fd;
                    epoll_event e{};
                    e.events = EPOLLIN;
                    e.data.fd = fd;
                    ::epoll_ctl(r.ep, EPOLL_CTL_ADD, fd, &e);
                    r.conns.emplace(fd, std::move(c));
                }
                continue;
            }
            auto it = r.conns.find(ev[i].data.fd);
            if (it == r.conns.end()) continue;
            Conn& c = *it->second;
            bool ok = true;
            if (ev[i].events & EPOLLOUT) ok = r.flush(c);
            if (ok && (ev[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) ok = r.readable(c);
            if (!ok) r.drop(c);
        }
        r.write_logs();
        r.send_queued();
    }
}
