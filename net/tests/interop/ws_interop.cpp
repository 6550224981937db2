// The C++ side of the WebSocket interoperability test (driven by ws_interop.py):
//   ws-interop serve          listens on a loopback port, prints it, serves one connection: echoes
//                             every binary message and answers the client's close with close 1000;
//   ws-interop client <port>  connects to an echo server, sends messages of several sizes whole and
//                             fragmented, pings, checks every echo and closes with 1000.
// Exit status 0 when everything went as expected.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvanta/net/websocket/websocket.hpp"

using namespace corvanta;
using namespace corvanta::net;

namespace {

// Returns 1 so that a caller can report and leave in one statement; the value travels through
// `main` to the exit status.
int fail(const std::string& what) {
    std::fprintf(stderr, "ws-interop: %s\n", what.c_str());
    return 1;
}

void set_timeouts(int fd) {
    // Thirty seconds for each direction, so that a silent peer ends the test with an error instead
    // of hanging it.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int serve() {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the system choose a free one; `getsockname` then reads back the
    // one it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4) != 0)
        return fail("can't listen");
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("%u\n", ntohs(a.sin_port));
    // Needed because stdout is buffered in full when it is a pipe: the driver would wait for the
    // port while this process waits in accept.
    std::fflush(stdout);
    Socket listener(lfd);
    Socket s(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!s.valid()) return fail("accept failed");
    set_timeouts(s.fd());
    auto d = dup_socket(std::move(s));
    if (!d.ok()) return fail("dup failed");
    auto shaken = ws::server_handshake(d->reader, {});
    if (!shaken.ok()) return fail("handshake: " + shaken.error().text);
    // The handshake may have read past its own end. Those bytes are the start of the first frames
    // and must go to the reader, or the stream would be out of step.
    ws::Reader reader(d->reader, ws::Role::Server, 4u << 20, std::move(shaken->leftover));
    std::size_t echoed = 0, pings = 0;
    for (;;) {
        auto m = reader.next();
        if (!m.ok()) {
            // A close arrives as an error of kind Closed, so it is the normal way out of this
            // loop; any other kind fails the test. The code is checked before the close is
            // answered.
            if (m.error().kind != ws::ReadError::Kind::Closed) return fail("read: " + m.error().text);
            if (m.error().close_code != 1000) return fail("the client closed with another code");
            (void)ws::write_close(d->writer, ws::Role::Server, 1000, "");
            ::shutdown(d->socket.fd(), SHUT_WR);
            break;
        }
        // Counted before the next line skips everything that isn't binary; the total is needed for
        // the final check.
        if (m->kind == ws::MessageKind::Ping) ++pings;
        if (m->kind != ws::MessageKind::Binary) continue;
        if (!ws::write_message(d->writer, ws::Role::Server, ws::Opcode::Binary, m->data).ok())
            return fail("write");
        ++echoed;
    }
    std::fprintf(stderr, "ws-interop: served %zu messages and %zu pings\n", echoed, pings);
    // The client in this program sends 10 binary messages, five sizes both whole and fragmented,
    // and a ping with each of the five fragmented ones.
    return echoed >= 10 && pings >= 1 ? 0 : fail("too few messages");
}

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    // Seed 1 gives 1, 32, 63 and so on, modulo 256. Neighbouring seeds differ at every position,
    // so the echo of an earlier message of the same length can't pass for this one, unless it is
    // empty.
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((i * 31 + seed) & 0xFF);
    return b;
}

int client(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("can't connect");
    set_timeouts(fd);
    auto d = dup_socket(Socket(fd));
    if (!d.ok()) return fail("dup failed");
    auto shaken = ws::client_handshake(d->reader, "127.0.0.1:" + std::to_string(port), "/echo");
    if (!shaken.ok()) return fail("handshake: " + shaken.error().text);
    ws::Reader reader(d->reader, ws::Role::Client, 1u << 30, std::move(shaken->leftover));

    // The sizes sit on the edges of the WebSocket length field: 125 is the last that fits the
    // short form, 126 the first that needs 16 more bits, and 65536 the first that needs 64. 0
    // tests an empty payload.
    const std::size_t sizes[] = {0, 125, 126, 65536, 1u << 20};
    unsigned seed = 0;
    for (bool fragmented : {false, true}) {
        for (std::size_t n : sizes) {
            const Bytes msg = pattern(n, ++seed);
            if (fragmented) {
                // Rounds down, so 125 splits into 62 and 63 bytes, and a size of 0 gives two empty
                // frames.
                const std::size_t half = n / 2;
                Bytes frames =
                    ws::encode_frame(ws::Role::Client, ws::Opcode::Binary, false, ByteSpan(msg).first(half));
                // Control frames may come between the fragments of a message but may not be
                // fragmented themselves, so the ping is marked final while the message around it
                // is still open.
                const Bytes ping = ws::encode_frame(ws::Role::Client, ws::Opcode::Ping, true, Bytes{'p'});
                frames.insert(frames.end(), ping.begin(), ping.end());
                // Later fragments carry the Continuation opcode, since only the first names the
                // type, and the final flag on this one ends the message.
                const Bytes rest = ws::encode_frame(ws::Role::Client, ws::Opcode::Continuation, true,
                                                    ByteSpan(msg).subspan(half));
                frames.insert(frames.end(), rest.begin(), rest.end());
                if (!d->writer.write(frames).ok()) return fail("write");
            } else if (!ws::write_message(d->writer, ws::Role::Client, ws::Opcode::Binary, msg).ok()) {
                return fail("write");
            }
            // A message sent whole has no ping with it, so there is no pong to wait for.
            bool ponged = !fragmented;
            for (;;) {
                auto m = reader.next();
                if (!m.ok()) return fail("read: " + m.error().text);
                if (m->kind == ws::MessageKind::Pong) {
                    ponged = true;
                    continue;
                }
                if (m->kind != ws::MessageKind::Binary) continue;
                if (m->data != msg) return fail("an echo of " + std::to_string(n) + " bytes differs");
                // The echo ends the wait, so the pong has to arrive before it. The ping was sent
                // ahead of the last fragment, and the echo can't start until that fragment is in.
                break;
            }
            if (!ponged) return fail("no pong");
        }
    }
    if (!ws::write_close(d->writer, ws::Role::Client, 1000, "done").ok()) return fail("close");
    auto end = reader.next();
    // Success here is an error of kind Closed; another message at this point counts as a failure.
    if (end.ok() || end.error().kind != ws::ReadError::Kind::Closed) return fail("no close answer");
    if (end.error().close_code != 1000) return fail("closed with another code");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return serve();
    if (argc >= 3 && std::strcmp(argv[1], "client") == 0)
        return client(static_cast<uint16_t>(std::atoi(argv[2])));
    return fail("usage: ws-interop serve | client <port>");
}
