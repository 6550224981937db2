#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <optional>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvanta/net/stream/stream.hpp"

using namespace corvanta;
using namespace corvanta::net;
using namespace std::chrono_literals;

namespace {

// A connected pair: the server's end is taken over by the streams, the peer's end stays here.
struct Pair {
    Socket peer;
    std::optional<DupStreams> streams;
};

Pair make_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Pair p;
    p.peer = Socket(fds[1]);
    auto d = dup_socket(Socket(fds[0]));
    EXPECT_TRUE(d.ok());
    p.streams.emplace(std::move(d).value());
    return p;
}

void send_bytes(const Socket& s, std::size_t n) {
    std::vector<uint8_t> b(n, 1);
    ASSERT_EQ(::send(s.fd(), b.data(), n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
}

// Reads exactly n bytes (or fails).
IoResult<std::size_t> read_n(NetStream& s, std::size_t n) {
    std::vector<uint8_t> b(n);
    std::size_t got = 0;
    while (got < n) {
        auto r = s.read(std::span<uint8_t>(b.data() + got, n - got));
        if (!r.ok()) return r;
        if (*r == 0) break;
        got += *r;
    }
    return got;
}

}  // namespace

TEST(NetStream, DuplicatesShareOneWriteHandle) {
    auto p = make_pair();
    auto& d = *p.streams;
    for (int fd : {d.reader.fd(), d.writer.fd(), d.socket.fd()}) {
        EXPECT_GE(fd, 3);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    // One descriptor however many parts hold the connection.
    EXPECT_EQ(d.reader.fd(), d.writer.fd());
    EXPECT_EQ(d.reader.fd(), d.socket.fd());
    const std::string a = "from the reader;", b = "from the writer";
    ASSERT_TRUE(d.reader.write(ByteSpan(reinterpret_cast<const uint8_t*>(a.data()), a.size())).ok());
    ASSERT_TRUE(d.writer.write(ByteSpan(reinterpret_cast<const uint8_t*>(b.data()), b.size())).ok());
    char buf[64] = {};
    ASSERT_EQ(::recv(p.peer.fd(), buf, a.size() + b.size(), MSG_WAITALL),
              static_cast<ssize_t>(a.size() + b.size()));
    EXPECT_EQ(std::string(buf), a + b);
    send_bytes(p.peer, 5);
    EXPECT_EQ(read_n(d.reader, 5).value(), 5u);
    // Writing to a peer that is gone fails without a signal.
    p.peer.close();
    EXPECT_FALSE(d.writer.write(Bytes(1 << 20, 0)).ok());
}

TEST(Socket, SharedHoldersKeepTheDescriptorUntilTheLastLetsGo) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Socket peer(fds[1]);
    std::optional<Socket> first(std::in_place, fds[0]);
    Socket second = first->share();
    std::optional<Socket> third(first->share());
    EXPECT_EQ(second.fd(), fds[0]);
    // Releasing a shared holder gives nothing and closes nothing.
    EXPECT_EQ(third->release(), -1);
    EXPECT_FALSE(third->valid());
    first.reset();
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
    send_bytes(second, 3);
    char buf[3];
    EXPECT_EQ(::recv(peer.fd(), buf, 3, MSG_WAITALL), 3);
    // The last holder closes it: the peer reads the end.
    second.close();
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(::recv(peer.fd(), buf, 3, 0), 0);
    // An unshared holder still gives its descriptor up without closing it.
    int more[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, more), 0);
    Socket only(more[0]);
    EXPECT_EQ(only.release(), more[0]);
    EXPECT_NE(::fcntl(more[0], F_GETFD), -1);
    ::close(more[0]);
    ::close(more[1]);
    EXPECT_FALSE(Socket().share().valid());
}

TEST(NetStream, DeadlineEndsReads) {
    auto p = make_pair();
    auto& r = p.streams->reader;
    // Already passed: fails at once, before receiving anything.
    send_bytes(p.peer, 3);
    r.set_deadline(std::chrono::steady_clock::now() - 1ms);
    auto late = read_n(r, 3);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind, IoError::Kind::TimedOut);
    // Receive time-outs before the deadline are retried until it passes.
    ASSERT_TRUE(set_receive_timeout(r.fd(), 5ms).ok());
    r.set_deadline(std::chrono::steady_clock::now() + 60ms);
    EXPECT_EQ(read_n(r, 3).value(), 3u);
    auto waited = read_n(r, 1);
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().kind, IoError::Kind::TimedOut);
    // Without a deadline the receive time-out itself is the error.
    r.set_deadline(std::nullopt);
    auto plain = read_n(r, 1);
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().kind, IoError::Kind::WouldBlock);
    EXPECT_FALSE(set_receive_timeout(r.fd(), 0us).ok());
}

TEST(ReadBudgets, AddressBudgetRefusesTheReadThatPassesIt) {
    auto registry = ReadRegistry::create();
    SharedCounter address, server;
    auto a = make_pair();
    auto b = make_pair();
    a.streams->reader.set_account(
        open_stream(1, a.streams->socket.fd(), registry, address, server, 100, UINT64_MAX));
    b.streams->reader.set_account(
        open_stream(2, b.streams->socket.fd(), registry, address, server, 100, UINT64_MAX));
    EXPECT_EQ(registry->size(), 2u);
    send_bytes(a.peer, 60);
    send_bytes(b.peer, 60);
    EXPECT_EQ(read_n(a.streams->reader, 60).value(), 60u);
    auto refused = read_n(b.streams->reader, 60);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, IoError::Kind::Busy);
    EXPECT_EQ(refused.error().fmt(), "the server is busy reading from others: try again in a moment");
    EXPECT_EQ(address.load(), 120u);  // the refused bytes stay counted until the stream goes
    a.streams->reader.account()->consumed();
    EXPECT_EQ(address.load(), 60u);
    EXPECT_EQ(server.load(), 60u);
    b.streams.reset();
    EXPECT_EQ(address.load(), 0u);
    EXPECT_EQ(server.load(), 0u);
    EXPECT_EQ(registry->size(), 1u);
    a.streams.reset();
    EXPECT_EQ(registry->size(), 0u);
}

TEST(ReadBudgets, ServerBudgetShedsTheBiggestOtherReader) {
    auto registry = ReadRegistry::create();
    SharedCounter server;
    std::vector<Pair> conns;
    std::vector<SharedCounter> addresses(3);
    for (uint64_t id = 0; id < 3; ++id) {
        conns.push_back(make_pair());
        conns[id].streams->reader.set_account(open_stream(id + 1, conns[id].streams->socket.fd(), registry,
                                                          addresses[id], server, UINT64_MAX, 100));
    }
    auto& big = conns[0];
    auto& mid = conns[1];
    auto& reading = conns[2];
    send_bytes(big.peer, 50);
    send_bytes(mid.peer, 30);
    ASSERT_TRUE(read_n(big.streams->reader, 50).ok());
    ASSERT_TRUE(read_n(mid.streams->reader, 30).ok());
    // 40 more bring the server to 120: the biggest other reader (50) is shed and this read goes on.
    send_bytes(reading.peer, 40);
    EXPECT_EQ(read_n(reading.streams->reader, 40).value(), 40u);
    EXPECT_TRUE(big.streams->reader.account()->shed());
    EXPECT_EQ(big.streams->reader.account()->connection().load(), 0u);
    EXPECT_EQ(addresses[0].load(), 0u);
    EXPECT_EQ(server.load(), 70u);
    // The shed connection's socket is shut down; data that still arrives fails uncounted.
    char c;
    EXPECT_EQ(::recv(big.streams->reader.fd(), &c, 1, MSG_DONTWAIT), 0);
    EXPECT_EQ(big.streams->reader.read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&c), 1)).error().kind,
              IoError::Kind::Busy);
    EXPECT_EQ(server.load(), 70u);
    // Now the reading connection is itself the biggest: it gets the busy error and nobody is shed.
    send_bytes(reading.peer, 40);
    auto busy = read_n(reading.streams->reader, 40);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().kind, IoError::Kind::Busy);
    EXPECT_FALSE(mid.streams->reader.account()->shed());
    EXPECT_EQ(registry->size(), 3u);  // a shed entry stays until its stream goes
    conns.clear();
    EXPECT_EQ(registry->size(), 0u);
    EXPECT_EQ(server.load(), 0u);
}
