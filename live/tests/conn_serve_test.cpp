/*
 * Runs a real server on loopback and checks what happens to a connection from accept to its hello,
 * and that what it held is given back when it goes. Some tests call the sniffing and
 * forwarded-address functions directly on tables of input; the others talk to a TestServer through
 * raw sockets or a TestClient and then read the test hub's counts and the server's shared
 * counters. The server works on its own threads, so a test waits with eventually() for a state to
 * be reached before it relies on plain comparisons.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conn_fixture.hpp"

using namespace corvanta;
using namespace corvanta::live;
using namespace corvanta::live::testing;
using conn::Sniffed;

namespace {

// Sends the request and collects bytes until the server closes, so it suits only exchanges that
// the server ends. A failed connect gives "no connection", which keeps it apart from "", a
// connection that was closed without an answer.
std::string raw_exchange(uint16_t port, std::string_view request) {
    const int fd = connect_loopback(port);
    if (fd < 0) return "no connection";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative result an error such as a reset; either way the
        // bytes already received are returned.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

// The count includes "." and "..", and for /proc/self/fd the descriptor that opendir itself holds.
// These extras are the same in each call, so only comparisons between two counts mean anything. A
// directory that can't be opened counts as 0.
std::size_t count_entries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (::readdir(d) != nullptr)
            ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace

TEST(ConnStart, SniffsHealthChecks) {
    struct Case {
        std::string bytes;
        Sniffed want;
    };
    // The method is matched with its case and exactly one space, and the path must end in /healthz
    // once any query is cut off: "/x/healthz?probe=1" passes, while "?/healthz" has an empty path
    // and fails. A prefix that could still become a health check asks for more, so "G" waits but
    // "GX" is settled at its second byte. Without CR LF the wait ends at 2048 bytes: 5 for "GET /"
    // plus 2043.
    const Case cases[] = {
        {"GET /healthz HTTP/1.1\r\n\r\n", Sniffed::Health},
        {"GET /x/healthz?probe=1 HTTP/1.1\r\n", Sniffed::Health},
        {"GET /healthz\r\n", Sniffed::Health},
        {"GET /healthz/ HTTP/1.1\r\n", Sniffed::NotHealth},
        {"GET /Healthz HTTP/1.1\r\n", Sniffed::NotHealth},
        {"get /healthz HTTP/1.1\r\n", Sniffed::NotHealth},
        {"POST /healthz HTTP/1.1\r\n", Sniffed::NotHealth},
        {"GET  /healthz HTTP/1.1\r\n", Sniffed::NotHealth},
        {"GET ?/healthz HTTP/1.1\r\n", Sniffed::NotHealth},
        {"GET /live HTTP/1.1\r\n", Sniffed::NotHealth},
        {"GET \r\n", Sniffed::NotHealth},
        {"\r\n", Sniffed::NotHealth},
        {"GE", Sniffed::NeedMore},
        {"G", Sniffed::NeedMore},
        {"GX", Sniffed::NotHealth},
        {"GET /healthz HTTP/1.1", Sniffed::NeedMore},
        {"GET /" + std::string(2043, 'a'), Sniffed::NotHealth},  // 2048 bytes without CR LF
    };
    // The label is cut to 40 characters so that a failure in the 2048-byte row stays readable.
    for (const auto& c : cases)
        EXPECT_EQ(conn::sniff_bytes(c.bytes), c.want) << c.bytes.substr(0, 40);
    EXPECT_EQ(conn::kHealthAnswer.size(), 111u);
}

TEST(ConnStart, AnswersHealthChecksAndSendsOthersToTheHandshake) {
    TestServer server(test_limits());
    struct Case {
        std::string request;
        bool health;
    };
    const Case cases[] = {
        {"GET /healthz HTTP/1.1\r\n\r\n", true},
        {"GET /x/healthz?probe=1 HTTP/1.1\r\nHost: a\r\n\r\n", true},
        {"GET /healthz/ HTTP/1.1\r\n\r\n", false},
        {"get /healthz HTTP/1.1\r\n\r\n", false},
        {"POST /healthz HTTP/1.1\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        const std::string got = raw_exchange(server.port(), c.request);
        if (c.health) {
            EXPECT_EQ(got, conn::kHealthAnswer) << c.request;
        } else {
            // rfind with position 0 looks only at the start, so this tests for a prefix: anything
            // that isn't a health check gets the handshake's 400.
            EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << c.request << " got " << got;
        }
    }
    // A health request whose head never ends is answered once 16 KiB have been read.
    std::string endless = "GET /healthz HTTP/1.1\r\nX-Pad: " + std::string(17000, 'a');
    // The request is 23 + 7 + 17000 = 17030 bytes with no blank line, which passes 16384, so the
    // size ends the reading and not the end of the head.
    EXPECT_EQ(raw_exchange(server.port(), endless), conn::kHealthAnswer);
    EXPECT_EQ(server.hub().hellos(), 0u);
    // The client can see the close before the server has finished with the connection, hence the
    // wait.
    EXPECT_TRUE(eventually([&] { return server.shared().live.load() == 0; }));
}

// A health request whose head trickles in a byte at a time is answered and closed at the deadline from
// accept, however often bytes come, like every other connection start.
TEST(ConnStart, ATricklingHealthCheckEndsAtTheDeadlineFromAccept) {
    HostingLimits limits = test_limits();
    limits.read_timeout = 600ms;
    TestServer server(limits);
    const int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    // This line is enough to be recognised as a health check, but the head stays open: each "X"
    // sent below only lengthens a header line that never ends.
    const std::string line = "GET /healthz HTTP/1.1\r\n";
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    // A byte every 150 ms for up to 6 s: far longer than the deadline, each byte well within it.
    std::string got;
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
        std::this_thread::sleep_for(150ms);
        (void)::send(fd, "X", 1, MSG_NOSIGNAL);
        char buf[512];
        for (;;) {
            // Takes what has arrived without blocking, so that the next byte of the trickle goes
            // out on time.
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            // EAGAIN only means that nothing has come yet. Zero is the server's close, and any
            // other error counts as closed too, since sending to a closed peer can bring a reset.
            closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
    }
    ::close(fd);
    EXPECT_TRUE(closed) << "the trickle kept the connection";
    EXPECT_EQ(got, conn::kHealthAnswer);
    EXPECT_TRUE(eventually([&] { return server.shared().live.load() == 0; }));
}

TEST(ConnStart, ForwardedForFromTheTrustedProxyOnly) {
    struct Case {
        std::vector<std::string> values;  // header lines in order
        bool via_proxy;
        const char* want;  // nullptr: no address
    };
    const Case cases[] = {
        {{"203.0.113.7, 10.0.0.2"}, true, "10.0.0.2"},
        {{"[2001:db8::1]:443"}, true, "2001:db8::1"},
        {{"192.0.2.1:8080"}, true, "192.0.2.1"},
        {{" 2001:db8::5 "}, true, "2001:db8::5"},
        {{"1.1.1.1", "2.2.2.2"}, true, "2.2.2.2"},
        {{"unknown"}, true, nullptr},
        {{"10.0.0.2,"}, true, nullptr},
        {{"10.0.0.2\x80"}, true, nullptr},
        {{}, true, nullptr},
        {{"203.0.113.7"}, false, nullptr},
    };
    for (const auto& c : cases) {
        net::ws::Request req;
        for (const auto& v : c.values)
            req.headers.emplace_back("x-forwarded-for", v);
        auto got = conn::forwarded_for(c.via_proxy, req);
        EXPECT_EQ(got.has_value(), c.want != nullptr) << (c.values.empty() ? "" : c.values[0]);
        if (got && c.want) {
            EXPECT_EQ(got->to_string(), c.want);
        }
    }
}

TEST(ConnStart, OnlyTheProxyItselfIsTrusted) {
    struct Case {
        const char* peer;
        const char* proxy;  // nullptr: none configured
        bool trusted;
    };
    // An IPv4 address and its ::ffff: mapped form are the same host, whichever side is written
    // that way. The match is on the whole address, not on the /64 used for counting clients.
    const Case cases[] = {
        {"10.0.0.1", "10.0.0.1", true},
        {"::ffff:10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "::ffff:10.0.0.1", true},
        {"10.0.0.2", "10.0.0.1", false},
        {"2001:db8::1", "2001:db8::1", true},
        {"2001:db8::2", "2001:db8::1", false},  // same /64, another host
        {"10.0.0.1", nullptr, false},
    };
    for (const auto& c : cases) {
        const auto proxy = c.proxy ? net::IpAddr::parse(c.proxy) : std::nullopt;
        EXPECT_EQ(conn::came_through_proxy(*net::IpAddr::parse(c.peer), proxy), c.trusted) << c.peer;
    }
}

TEST(ConnStart, ForwardedForCountsOnlyFromTheProxyItself) {
    struct Case {
        const char* proxy;
        const char* address;  // the client address the hub is given
    };
    // The client connects from ::1 in both rows and sends the same header; only the configured
    // proxy differs.
    const Case cases[] = {
        {"::1", "192.0.2.7"},
        {"::2", "::"},  // the proxy's /64 neighbour: the header is ignored, the peer's /64 counts
    };
    for (const auto& c : cases) {
        HostingLimits limits = test_limits();
        limits.trusted_proxy = net::IpAddr::parse(c.proxy);
        TestServer server(limits, TestServer::fast_timings(), true, true);
        // Skipping leaves the whole test, not just this row, as no row can run without IPv6.
        if (!server.listening()) GTEST_SKIP() << "no IPv6 loopback";
        TestClient client(server.port(), {{"X-Forwarded-For", "192.0.2.7"}}, true);
        ASSERT_TRUE(client.ok()) << c.proxy;
        ASSERT_TRUE(client.send(join_hello()));
        ASSERT_TRUE(eventually([&] { return server.hub().clients() == 1; })) << c.proxy;
        EXPECT_EQ(server.hub().addresses().back(), c.address) << c.proxy;
        client.close();
    }
}

TEST(ConnStart, HelloRules) {
    HostingLimits limits = test_limits();
    limits.read_timeout = 700ms;
    TestServer server(limits);
    struct Case {
        const char* name;
        std::function<void(TestClient&)> act;
        const char* refusal;
    };
    // Each row sends one thing in place of a hello and names the refusal it earns. The large
    // message is 65537 bytes, one over 64 KiB. The silent row sends a WebSocket ping, which is no
    // hello and doesn't hold off the deadline.
    const Case cases[] = {
        {"text frame",
         [](TestClient& c) {
             c.send_raw(net::ws::Opcode::Text, Bytes{'h', 'i'});
         },
         "only binary messages are spoken here"},
        {"unreadable",
         [](TestClient& c) {
             c.send_raw(net::ws::Opcode::Binary, Bytes{9, 9, 9});
         },
         "that message couldn't be read"},
        {"not a hello", [](TestClient& c) { c.send(doc::ClientMessage{doc::ClientMessage::Ping{}}); },
         "say hello first"},
        {"too large", [](TestClient& c) { c.send_raw(net::ws::Opcode::Binary, Bytes(65537, 1)); },
         "message too large: this server takes at most 64 KiB at once here"},
        {"silent", [](TestClient& c) { c.send_raw(net::ws::Opcode::Ping, Bytes{}); }, "no hello in time"},
    };
    for (const auto& c : cases) {
        TestClient client(server.port());
        ASSERT_TRUE(client.ok()) << c.name << ": " << client.error();
        c.act(client);
        EXPECT_EQ(client.refusal(), c.refusal) << c.name;
    }
    // All five were turned away before the hub was asked.
    EXPECT_EQ(server.hub().hellos(), 0u);
    // A peer that connects and sends nothing is dropped at the hello deadline.
    const int fd = connect_loopback(server.port());
    char b;
    // Blocks until the server closes; 0 means that it did so without sending a byte.
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
    ::close(fd);
}

TEST(ConnStart, HeadroomRefusesAuxiliaryHellosOnly) {
    HostingLimits limits = test_limits();
    limits.max_connections = 8;
    // 8 - 7 = 1. The library connection counts itself, so with the first one live it makes 2 and
    // is refused, while a join is still let in above that mark.
    limits.headroom = 7;  // other sessions need the live count at or below 1
    TestServer server(limits);
    TestClient first(server.port());
    ASSERT_TRUE(first.send(join_hello()));
    ASSERT_TRUE(eventually([&] { return server.hub().clients() == 1; }));
    TestClient library(server.port());
    ASSERT_TRUE(library.send(doc::ClientMessage{doc::ClientMessage::LibraryHello{}}));
    EXPECT_EQ(library.refusal(), "the server is busy: try again in a moment");
    TestClient join(server.port());
    ASSERT_TRUE(join.send(join_hello()));
    EXPECT_TRUE(eventually([&] { return server.hub().clients() == 2; }));
}

TEST(ConnStart, HubRefusalDrainsWithoutLeft) {
    TestServer server(test_limits());
    server.hub().mode = TestHub::Mode::Refuse;
    TestClient c(server.port());
    ASSERT_TRUE(c.send(join_hello()));
    EXPECT_EQ(c.refusal(), "refused by the test hub");
    c.close();
    // Once the live count is back at 0 the connection is finished, so the checks below can't run
    // too early.
    EXPECT_TRUE(eventually([&] { return server.shared().live.load() == 0; }));
    EXPECT_EQ(server.hub().hellos(), 1u);
    // The hub never took this connection in, so it must not be told that it left.
    EXPECT_EQ(server.hub().lefts(), 0u);
    EXPECT_EQ(server.shared().slots->entries(), 0u);
}

TEST(ConnLife, TwoThousandConnectionsComeAndGo) {
    HostingLimits limits = test_limits();
    // Above the 2000 opened in total, so the cap can't be met even if earlier rounds are slow to
    // go.
    limits.max_connections = 5000;
    TestServer server(limits);
    // Counted with the server already running, so its own descriptors and threads are part of the
    // baseline. The clients live in this process too, so their sockets must also be gone at the
    // end.
    const std::size_t fds_before = count_entries("/proc/self/fd");
    const std::size_t threads_before = count_entries("/proc/self/task");
    std::size_t opened = 0;
    for (int round = 0; round < 20; ++round) {
        std::vector<std::unique_ptr<TestClient>> batch;
        for (int i = 0; i < 100; ++i) {
            auto c = std::make_unique<TestClient>(server.port());
            if (c->ok() && c->send(join_hello())) ++opened;
            batch.push_back(std::move(c));
        }
        // Each hello must have reached the hub before the clients are destroyed, or the count of
        // those that left could fall short of 2000.
        ASSERT_TRUE(eventually([&] { return server.hub().hellos() == opened; }));
        batch.clear();
    }
    EXPECT_EQ(opened, 2000u);
    EXPECT_TRUE(eventually([&] { return server.hub().lefts() == 2000; }));
    EXPECT_TRUE(eventually([&] { return server.shared().live.load() == 0; }));
    EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/fd") <= fds_before; }))
        << count_entries("/proc/self/fd") << " vs " << fds_before;
    EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/task") <= threads_before; }));
    EXPECT_EQ(server.shared().registry->size(), 0u);
    EXPECT_EQ(server.shared().counters->get(net::IpAddr::v4(127, 0, 0, 1)).queued.load(), 0u);
}

TEST(ConnLife, ConnectionCapRefusesAtAccept) {
    HostingLimits limits = test_limits();
    limits.max_connections = 2;
    TestServer server(limits);
    TestClient a(server.port()), b(server.port());
    ASSERT_TRUE(a.send(join_hello()));
    ASSERT_TRUE(b.send(join_hello()));
    ASSERT_TRUE(eventually([&] { return server.hub().clients() == 2; }));
    // The third is closed at once without a byte, a health check too.
    EXPECT_EQ(raw_exchange(server.port(), "GET /healthz HTTP/1.1\r\n\r\n"), "");
    TestClient c(server.port());
    EXPECT_FALSE(c.ok());
}
