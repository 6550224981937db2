// The WebSocket layer: framing and reading messages in memory, and one connection's round trip over
// loopback (a message sent by a client, echoed by a server thread).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "corvanta/net/websocket/websocket.hpp"

using namespace corvanta;
using namespace corvanta::net;

namespace {

// Serves a prepared buffer as a connection's input, so that reading frames involves no system
// call. It keeps a reference, not a copy: the buffer must outlive it. The position only moves
// forward, so a second pass over the same bytes needs a new object.
class Memory : public ByteStream {
  public:
    explicit Memory(const Bytes& in) : in_(in) {}
    IoResult<std::size_t> read(std::span<uint8_t> out) override {
        // Hands out the smaller of what is asked for and what is left: with 10 bytes left and room
        // for 4096 it gives 10, and at the end of the buffer it gives 0.
        const std::size_t k = std::min(out.size(), in_.size() - pos_);
        std::memcpy(out.data(), in_.data() + pos_, k);
        pos_ += k;
        return k;
    }
    IoResult<void> write(ByteSpan) override { return {}; }

  private:
    const Bytes& in_;
    std::size_t pos_ = 0;
};

void BM_EncodeServerFrame(benchmark::State& state) {
    const Bytes payload(static_cast<std::size_t>(state.range(0)), 7);
    for (auto _ : state)
        benchmark::DoNotOptimize(ws::encode_frame(ws::Role::Server, ws::Opcode::Binary, true, payload));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// 125 is the longest payload whose length fits in a frame's short header; 64 << 10 is 65536, one
// more than the 16-bit length can hold, so it and the largest size use the 64-bit form.
BENCHMARK(BM_EncodeServerFrame)->Arg(125)->Arg(64 << 10)->Arg(1 << 20);

// Client frames are masked under the WebSocket protocol, so the difference from
// BM_EncodeServerFrame at the same size shows what masking costs.
void BM_EncodeClientFrame(benchmark::State& state) {
    const Bytes payload(static_cast<std::size_t>(state.range(0)), 7);
    for (auto _ : state)
        benchmark::DoNotOptimize(ws::encode_frame(ws::Role::Client, ws::Opcode::Binary, true, payload));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncodeClientFrame)->Arg(125)->Arg(64 << 10)->Arg(1 << 20);

void BM_ReadMaskedFrames(benchmark::State& state) {
    const Bytes payload(static_cast<std::size_t>(state.range(0)), 7);
    Bytes input;
    // The frames are encoded as a client's because the reader below takes the server's role and so
    // expects masked input.
    for (int i = 0; i < 16; ++i) {
        const Bytes f = ws::encode_frame(ws::Role::Client, ws::Opcode::Binary, true, payload);
        input.insert(input.end(), f.begin(), f.end());
    }
    for (auto _ : state) {
        Memory m(input);
        ws::Reader r(m, ws::Role::Server, 1u << 30);
        // One call for each of the 16 frames in the buffer; the count must match the loop that
        // built the input.
        for (int i = 0; i < 16; ++i)
            benchmark::DoNotOptimize(r.next());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16 * state.range(0));
}
BENCHMARK(BM_ReadMaskedFrames)->Arg(125)->Arg(64 << 10)->Arg(1 << 20);

void BM_LoopbackRoundTrip(benchmark::State& state) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 1);
    // No port was set, so bind picks a free one; getsockname writes it back into a, which the
    // client then connects to.
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    // The socket is already listening when the thread starts, so the client's connect can succeed
    // before accept4 is reached.
    std::thread server([lfd] {
        Socket s(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
        const int one = 1;
        ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto d = dup_socket(std::move(s));
        if (!d.ok()) return;
        auto shaken = ws::server_handshake(d->reader, {});
        if (!shaken.ok()) return;
        // The handshake may have read past its own end; those bytes go to the reader first, or the
        // start of the first frame would be lost.
        ws::Reader r(d->reader, ws::Role::Server, 1u << 30, std::move(shaken->leftover));
        for (;;) {
            auto m = r.next();
            if (!m.ok()) break;
            if (m->kind != ws::MessageKind::Binary) continue;
            if (!ws::write_message(d->writer, ws::Role::Server, ws::Opcode::Binary, m->data).ok()) break;
        }
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        // This block ends the life of the client's connection before server.join(), which waits
        // for the echo loop to stop.
        auto d = dup_socket(Socket(fd));
        auto shaken = ws::client_handshake(d->reader, "127.0.0.1", "/");
        ws::Reader r(d->reader, ws::Role::Client, 1u << 30, std::move(shaken->leftover));
        const Bytes payload(static_cast<std::size_t>(state.range(0)), 7);
        // Only one message is in flight at a time: the next is written after the echo of the last
        // has been read.
        for (auto _ : state) {
            (void)ws::write_message(d->writer, ws::Role::Client, ws::Opcode::Binary, payload);
            benchmark::DoNotOptimize(r.next());
        }
        // The factor 2 counts the payload once in each direction.
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * state.range(0));
        (void)ws::write_close(d->writer, ws::Role::Client, 1000, "");
    }
    server.join();
    ::close(lfd);
}
BENCHMARK(BM_LoopbackRoundTrip)->Arg(64)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
