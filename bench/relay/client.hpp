// The pieces of a live-editing load client shared by the bench drivers: connecting (optionally from a
// chosen loopback source address), the WebSocket handshake, sending client messages, taking the server's
// frames out of a read buffer without blocking, and publishing rooms through the management connection.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvanta/document/session/session.hpp"
#include "corvanta/document/tree/document.hpp"
#include "corvanta/net/stream/stream.hpp"
#include "corvanta/net/websocket/websocket.hpp"
#include "corvanta/net/wire/wire.hpp"

namespace corvanta::bench {

using BenchClock = std::chrono::steady_clock;

inline int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(BenchClock::now().time_since_epoch()).count();
}

struct Endpoint {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
};

// "HOST:PORT" or "[V6]:PORT".
inline std::optional<Endpoint> parse_endpoint(const std::string& hp) {
    const auto colon = hp.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    Endpoint e;
    e.host = hp.substr(0, colon);
    if (e.host.size() > 2 && e.host.front() == '[') e.host = e.host.substr(1, e.host.size() - 2);
    try {
        e.port = static_cast<uint16_t>(std::stoi(hp.substr(colon + 1)));
    } catch (...) {
        return std::nullopt;
    }
    return e;
}

// Reads the options of a driver's command line, each a name and mostly a value: --connect HOST:PORT and
// --key KEY fill `server` and `key`; any other goes to `on(name, value)`, where `value()` takes the next
// argument ("" past the end) and `on` gives false for an option it doesn't know. False on an unknown
// option, a bad address, or a value that isn't a number where one is wanted (a throwing conversion).
template <class F>
bool parse_options(int argc, char** argv, Endpoint& server, std::string& key, F&& on) {
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
            if (a == "--connect") {
                auto e = parse_endpoint(value());
                if (!e) return false;
                server = *e;
            } else if (a == "--key") {
                key = value();
            } else if (!on(a, value)) {
                return false;
            }
        }
    } catch (...) {
        return false;
    }
    return true;
}

// Raises the soft descriptor limit to the hard one.
inline void raise_fd_limit() {
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
        nofile.rlim_cur = nofile.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &nofile);
    }
}

// A connected TCP socket (TCP_NODELAY), bound first to the IPv4 `source` address when one is given;
// -1 on failure. With `io_timeout_s` above 0 a blocking read or write that waits longer fails (a server
// that stops answering, out of descriptors say, fails the run instead of hanging it).
inline int connect_tcp(const Endpoint& to, const std::string& source = {}, int io_timeout_s = 0) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    if (!source.empty()) hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (::getaddrinfo(to.host.c_str(), std::to_string(to.port).c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    for (auto* a = res; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (!source.empty()) {
            const int one = 1;
            // The port is chosen at connect time, per (source, destination) pair, so thousands of
            // connections from one source address don't run out of ports at bind time.
            ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            sockaddr_in src{};
            src.sin_family = AF_INET;
            if (::inet_pton(AF_INET, source.c_str(), &src.sin_addr) != 1 ||
                ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
                ::close(fd);
                fd = -1;
                continue;
            }
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd >= 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (io_timeout_s > 0) {
            const timeval limit{io_timeout_s, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        }
    }
    return fd;
}

// Writes all of `b`, waiting (bounded) while the socket is full.
inline bool write_all(int fd, ByteSpan b) {
    size_t off = 0;
    for (int spins = 0; off < b.size() && spins < 100000; ++spins) {
        const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        return false;
    }
    return off == b.size();
}

inline bool send_message(int fd, const doc::ClientMessage& m) {
    auto bytes = net::wire::encode_client(m);
    if (!bytes.ok()) return false;
    Bytes frame = net::ws::encode_frame(net::ws::Role::Client, net::ws::Opcode::Binary, true, *bytes);
    return write_all(fd, frame);
}

// How `open_client` connects.
struct ClientOptions {
    std::string source;         // the local IPv4 address to connect from (empty: the system's choice)
    std::string host;           // the Host header (empty: the endpoint's host)
    std::string path = "/";     // the request path
    Bytes* leftover = nullptr;  // where bytes sent right after the server's answer go (none: they fail)
    int io_timeout_s = 0;       // see connect_tcp
};

// A handshaken socket (blocking); -1 on failure. Bytes the server sent right after its answer (a close
// frame refusing the connection, or its first messages) go to `opts.leftover` when given; without it
// they fail the handshake.
inline int open_client(const Endpoint& to, const ClientOptions& opts) {
    const int fd = connect_tcp(to, opts.source, opts.io_timeout_s);
    if (fd < 0) return -1;
    auto streams = net::dup_socket(net::Socket(fd));
    if (!streams.ok()) return -1;
    auto shaken =
        net::ws::client_handshake(streams->reader, opts.host.empty() ? to.host : opts.host, opts.path);
    if (!shaken.ok()) return -1;
    if (!shaken->leftover.empty()) {
        if (!opts.leftover) return -1;
        *opts.leftover = std::move(shaken->leftover);
    }
    // Keep one descriptor; the others close with the streams.
    return ::dup(streams->socket.fd());
}

inline int open_client(const Endpoint& to, const std::string& source = {}, Bytes* leftover = nullptr) {
    ClientOptions opts;
    opts.source = source;
    opts.leftover = leftover;
    return open_client(to, opts);
}

inline doc::ClientMessage join_message(const std::string& file, const std::string& token, std::string name,
                                       std::string client) {
    doc::ClientMessage::Join j;
    j.protocol = doc::PROTOCOL;
    j.file = file;
    j.token = token;
    j.name = std::move(name);
    j.client = std::move(client);
    return doc::ClientMessage{std::move(j)};
}

// Takes whole frames out of `in` and calls `on(opcode, payload)` for each; a masked frame's payload (a
// client's) is unmasked in place first. False once a close frame was taken.
template <class F>
bool take_frames(Bytes& in, F&& on) {
    size_t pos = 0;
    bool open = true;
    for (;;) {
        if (in.size() - pos < 2) break;
        const uint8_t* p = in.data() + pos;
        const uint8_t op = p[0] & 0x0F;
        uint64_t len = p[1] & 0x7F;
        size_t head = 2;
        if (len == 126) {
            if (in.size() - pos < 4) break;
            len = (uint64_t{p[2]} << 8) | p[3];
            head = 4;
        } else if (len == 127) {
            if (in.size() - pos < 10) break;
            len = 0;
            for (int i = 0; i < 8; ++i)
                len = (len << 8) | p[2 + i];
            head = 10;
        }
        const size_t key = (p[1] & 0x80) ? 4 : 0;
        if (in.size() - pos < head + key + len) break;
        uint8_t* payload = in.data() + pos + head + key;
        if (key) net::ws::apply_mask(payload, len, p + head);
        on(op, ByteSpan(payload, len));
        if (op == 8) open = false;
        pos += head + key + len;
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
    return open;
}

// Reads what the socket holds without blocking: at most `max_reads` reads into `buf`, each appended to
// `in` and followed by `took()` (false: the connection ended, a close frame say). False once the
// connection ended (closed, reset, or `took` said so).
template <class F>
bool read_available(int fd, Bytes& in, Bytes& buf, int max_reads, F&& took) {
    for (int reads = 0; reads < max_reads; ++reads) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        in.insert(in.end(), buf.begin(), buf.begin() + n);
        if (!took()) return false;
        if (static_cast<size_t>(n) < buf.size()) return true;
    }
    return true;
}

// The reason text of a close frame's payload.
inline std::string close_reason(ByteSpan payload) {
    return payload.size() > 2
               ? std::string(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2)
               : std::string();
}

// How `publish_rooms` names and connects.
struct PublishOptions {
    std::string source;              // see ClientOptions
    int first = 0;                   // the number in the first file's name
    std::string client = "bench/1";  // the client named in the management hello
    int io_timeout_s = 0;            // see connect_tcp
};

// Publishes `count` files holding `document` through the management connection with the server key;
// named `name_prefix` and their number (from `opts.first` on); their (file id, edit token) pairs appended
// to `out` (fewer on failure, with the reason on standard error).
inline void publish_rooms(const Endpoint& to, const std::string& key, const doc::Document& document,
                          int count, const std::string& name_prefix, const PublishOptions& opts,
                          std::vector<std::pair<std::string, std::string>>& out) {
    using CM = doc::ClientMessage;
    using SM = doc::ServerMessage;
    ClientOptions connect;
    connect.source = opts.source;
    connect.io_timeout_s = opts.io_timeout_s;
    const int fd = open_client(to, connect);
    if (fd < 0) return;
    auto changes = doc::Session::create(document, {}).full_state();
    if (!changes.ok()) return;
    auto streams = net::dup_socket(net::Socket(fd));
    if (!streams.ok()) return;
    net::ws::Reader reader(streams->reader, net::ws::Role::Client, 1u << 30);
    auto next = [&]() -> std::optional<SM> {
        for (int i = 0; i < 100; ++i) {
            auto m = reader.next();
            if (!m.ok()) return std::nullopt;
            if (m->kind != net::ws::MessageKind::Binary) continue;
            auto d = net::wire::decode_server(m->data, UINT64_MAX);
            if (d.ok()) return std::move(d).value();
        }
        return std::nullopt;
    };
    const int wfd = streams->socket.fd();
    if (!send_message(wfd, CM{CM::ManageHello{doc::PROTOCOL, key, opts.client}}) || !next()) {
        std::fprintf(stderr, "the management connection failed\n");
        return;
    }
    for (int r = opts.first; r < opts.first + count; ++r) {
        doc::ManageRequest req{doc::ManageRequest::Publish{name_prefix + std::to_string(r), *changes}};
        if (!send_message(wfd, CM{CM::Manage{req}})) break;
        auto reply = next();
        if (!reply) break;
        auto* m = reply->get_if<SM::Manage>();
        auto* p = m ? m->reply.get_if<doc::ManageReply::Published>() : nullptr;
        if (!p) {
            auto* f = m ? m->reply.get_if<doc::ManageReply::Failed>() : nullptr;
            std::fprintf(stderr, "publishing failed%s%s\n", f ? ": " : "", f ? f->reason.c_str() : "");
            break;
        }
        out.emplace_back(p->file.id, p->edit.token);
    }
}

inline std::vector<std::pair<std::string, std::string>> publish_rooms(
    const Endpoint& to, const std::string& key, const doc::Document& document, int count,
    const std::string& name_prefix, const std::string& source = {}) {
    std::vector<std::pair<std::string, std::string>> out;
    PublishOptions opts;
    opts.source = source;
    publish_rooms(to, key, document, count, name_prefix, opts, out);
    return out;
}

}  // namespace corvanta::bench
