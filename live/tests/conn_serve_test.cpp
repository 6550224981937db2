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

HostingLimits test_limits() {
    HostingLimits l;
    l.read_timeout = 5s;
    l.write_timeout = 5s;
    l.max_message_bytes = 2u << 20;
    return l;
}

std::string raw_exchange(uint16_t port, std::string_view request) {
    const int fd = connect_loopback(port);
    if (fd < 0) return "no connection";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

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
            EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << c.request << " got " << got;
        }
    }
    // A health request whose head never ends is answered once 16 KiB have been read.
    std::string endless = "GET /healthz HTTP/1.1\r\nX-Pad: " + std::string(17000, 'a');
    EXPECT_EQ(raw_exchange(server.port(), endless), conn::kHealthAnswer);
    EXPECT_EQ(server.hub().hellos(), 0u);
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
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
                continue;
            }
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
    const Case cases[] = {
        {"::1", "192.0.2.7"},
        {"::2", "::"},  // the proxy's /64 neighbour: the header is ignored, the peer's /64 counts
    };
    for (const auto& c : cases) {
        HostingLimits limits = test_limits();
        limits.trusted_proxy = net::IpAddr::parse(c.proxy);
        TestServer server(limits, TestServer::fast_timings(), true, true);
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
    EXPECT_EQ(server.hub().hellos(), 0u);
    // A peer that connects and sends nothing is dropped at the hello deadline.
    const int fd = connect_loopback(server.port());
    char b;
    EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
    ::close(fd);
}

TEST(ConnStart, HeadroomRefusesAuxiliaryHellosOnly) {
    HostingLimits limits = test_limits();
    limits.max_connections = 8;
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
    EXPECT_TRUE(eventually([&] { return server.shared().live.load() == 0; }));
    EXPECT_EQ(server.hub().hellos(), 1u);
    EXPECT_EQ(server.hub().lefts(), 0u);
    EXPECT_EQ(server.shared().slots->entries(), 0u);
}

TEST(ConnRead, FourHundredAndFirstMessageIsTooMany) {
    HostingLimits limits = test_limits();
    limits.message_rate = 0.001;  // no refill to speak of while the burst arrives
    TestServer server(limits);
    TestClient c(server.port());
    ASSERT_TRUE(c.send(join_hello()));
    ASSERT_TRUE(eventually([&] { return server.hub().clients() == 1; }));
    Bytes burst;
    const Bytes ping = *net::wire::encode_client(doc::ClientMessage{doc::ClientMessage::Ping{}});
    for (int i = 0; i < 401; ++i) {
        const Bytes f = net::ws::encode_frame(net::ws::Role::Client, net::ws::Opcode::Binary, true, ping);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(c.write_bytes(burst));
    auto got = c.read_until_close();
    ASSERT_TRUE(got.closed);
    EXPECT_EQ(got.close_code, 1008);
    EXPECT_EQ(got.close_reason, "too many messages");
    // The hub's pongs and the refusal arrive in the order they were queued; one refusal among them.
    std::vector<std::string> refusals;
    for (const auto& m : got.messages) {
        if (const auto* r = m.get_if<doc::ServerMessage::Refused>()) refusals.push_back(r->reason);
    }
    EXPECT_EQ(refusals, std::vector<std::string>{"too many messages"});
    EXPECT_TRUE(eventually([&] { return server.hub().lefts() == 1; }));
    EXPECT_EQ(server.hub().messages(), 400u);
}

TEST(ConnRead, KeylessDirectoryTakesSixtyFourKiB) {
    TestServer server(test_limits());
    TestClient c(server.port());
    ASSERT_TRUE(c.send(doc::ClientMessage{doc::ClientMessage::DirectoryHello{}}));
    ASSERT_TRUE(eventually([&] { return server.hub().clients() == 1; }));
    // A message of 64 KiB is taken (its pong comes back), one byte more is refused.
    doc::ClientMessage::Signal signal{"k", std::string(65536 - 8, 'x')};
    auto bytes = net::wire::encode_client(doc::ClientMessage{signal});
    ASSERT_TRUE(bytes.ok());
    ASSERT_LE(bytes->size(), 65536u);
    ASSERT_TRUE(c.send(doc::ClientMessage{signal}));
    ASSERT_TRUE(c.send(doc::ClientMessage{doc::ClientMessage::Ping{}}));
    auto pong = c.next_message();
    ASSERT_TRUE(pong.has_value());
    EXPECT_TRUE(pong->is<doc::ServerMessage::Pong>());
    EXPECT_EQ(server.hub().messages(), 2u);
    ASSERT_TRUE(c.send_raw(net::ws::Opcode::Binary, Bytes(65537, 1)));
    auto got = c.read_until_close();
    ASSERT_EQ(got.messages.size(), 1u);
    const auto* refused = got.messages[0].get_if<doc::ServerMessage::Refused>();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->reason, "message too large: this server takes at most 64 KiB at once here");
    EXPECT_EQ(got.close_code, 1008);
}

TEST(ConnRead, AnOwnerSessionNamingNothingTakesMessagesUpToItsOwnLimit) {
    HostingLimits limits = test_limits();
    limits.unnamed_owner_bytes = 100000;
    const std::string too_large = "message too large: this server takes at most 97 KiB at once here";
    struct Case {
        const char* name;
        doc::ClientMessage::OwnerHello hello;
        std::size_t size;
        const char* refusal;  // none: the message is taken
    };
    const Case cases[] = {
        {"naming nothing, at its limit", {2, "app/1", "", ""}, 100000, nullptr},
        {"naming nothing, one byte over", {2, "app/1", "", ""}, 100001, too_large.c_str()},
        {"naming a file", {2, "app/1", "f1", "owner-f1"}, 1000000, nullptr},
        {"naming only a file", {2, "app/1", "f1", ""}, 1000000, nullptr},
    };
    for (const auto& c : cases) {
        TestServer server(limits);
        TestClient client(server.port());
        ASSERT_TRUE(client.send(doc::ClientMessage{c.hello})) << c.name;
        ASSERT_TRUE(eventually([&] { return server.hub().clients() == 1; })) << c.name;
        // A signal whose text fills the message to the size wanted.
        doc::ClientMessage::Signal signal{"k", std::string(c.size, 'x')};
        const std::size_t over = net::wire::encode_client(doc::ClientMessage{signal})->size() - c.size;
        signal.text.resize(c.size - over);
        ASSERT_EQ(net::wire::encode_client(doc::ClientMessage{signal})->size(), c.size) << c.name;
        ASSERT_TRUE(client.send(doc::ClientMessage{signal})) << c.name;
        if (c.refusal) {
            auto got = client.read_until_close();
            ASSERT_EQ(got.messages.size(), 1u) << c.name;
            const auto* refused = got.messages[0].get_if<doc::ServerMessage::Refused>();
            ASSERT_NE(refused, nullptr) << c.name;
            EXPECT_EQ(refused->reason, c.refusal) << c.name;
            EXPECT_EQ(got.close_code, 1008) << c.name;
            EXPECT_EQ(server.hub().messages(), 0u) << c.name;
        } else {
            EXPECT_TRUE(eventually([&] { return server.hub().messages() == 1; })) << c.name;
        }
    }
}

TEST(ConnRead, LargeMessagesAreDecodedAsideAndKeepTheirPlace) {
    TestServer server(test_limits());
    TestClient big(server.port());
    TestClient small(server.port());
    ASSERT_TRUE(big.send(join_hello()));
    ASSERT_TRUE(small.send(join_hello()));
    ASSERT_TRUE(eventually([&] { return server.hub().clients() == 2; }));
    // Two large messages between pings, in one write: the hub takes them in the order sent.
    const doc::ClientMessage ping{doc::ClientMessage::Ping{}};
    const doc::ClientMessage large{doc::ClientMessage::Signal{"k", std::string(1536 * 1024, 'x')}};
    Bytes burst;
    for (const auto* m : {&ping, &large, &ping, &large, &ping}) {
        const Bytes f = net::ws::encode_frame(net::ws::Role::Client, net::ws::Opcode::Binary, true,
                                              *net::wire::encode_client(*m));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(big.write_bytes(burst));
    // The other connection is answered meanwhile.
    ASSERT_TRUE(small.send(ping));
    auto pong = small.next_message();
    ASSERT_TRUE(pong.has_value());
    EXPECT_TRUE(pong->is<doc::ServerMessage::Pong>());
    ASSERT_TRUE(eventually([&] { return server.hub().messages() == 6; }));
    std::vector<std::size_t> kinds;
    uint64_t big_conn = 0;
    for (const auto& [conn, kind] : server.hub().order()) {
        if (big_conn == 0 && kind == ping.index()) big_conn = conn;
        if (conn == big_conn) kinds.push_back(kind);
    }
    const std::vector<std::size_t> want{ping.index(), large.index(), ping.index(), large.index(),
                                        ping.index()};
    EXPECT_EQ(kinds, want);
    // An undecodable large message is refused as any unreadable message is.
    Bytes junk(1536 * 1024, 0xFF);
    junk[0] = net::wire::WIRE_VERSION;
    ASSERT_TRUE(big.send_raw(net::ws::Opcode::Binary, junk));
    auto got = big.read_until_close();
    ASSERT_FALSE(got.messages.empty());
    const auto* refused = got.messages.back().get_if<doc::ServerMessage::Refused>();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->reason, "that message couldn't be read");
    EXPECT_EQ(got.close_code, 1008);
}

TEST(ConnRead, PeerCloseEndsWithCode1000AndLeft) {
    TestServer server(test_limits());
    TestClient c(server.port());
    ASSERT_TRUE(c.send(join_hello()));
    ASSERT_TRUE(eventually([&] { return server.hub().clients() == 1; }));
    ASSERT_TRUE(c.send_raw(net::ws::Opcode::Close, net::ws::close_payload(1000, "")));
    auto got = c.read_until_close();
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.close_code, 1000);
    EXPECT_EQ(got.close_reason, "");
    EXPECT_TRUE(eventually([&] { return server.hub().lefts() == 1; }));
}

TEST(ConnSlots, PerAddressWeightsThroughTheTrustedProxy) {
    HostingLimits limits = test_limits();
    limits.connections_per_address = 1;
    limits.max_connections = 1000;  // /56 allowance 2, /48 allowance 4
    limits.trusted_proxy = net::IpAddr::parse("127.0.0.1");
    TestServer server(limits);
    struct Step {
        const char* forwarded;
        bool admitted;
    };
    const Step steps[] = {
        {"192.0.2.7", true},         {"192.0.2.7", false},         {"::ffff:192.0.2.7", false},
        {"192.0.2.8", true},         {"2001:db8:1:1::1", true},    {"2001:db8:1:1::2", false},
        {"2001:db8:1:2::1", true},   {"2001:db8:1:3::1", false},   {"2001:db8:1:100::1", true},
        {"2001:db8:1:200::1", true}, {"2001:db8:1:300::1", false}, {"2001:db8:2::1", true},
    };
    std::vector<std::unique_ptr<TestClient>> held;
    std::size_t admitted = 0;
    for (const auto& s : steps) {
        auto c = std::make_unique<TestClient>(server.port(), std::vector<std::pair<std::string, std::string>>{
                                                                 {"X-Forwarded-For", s.forwarded}});
        ASSERT_TRUE(c->ok()) << s.forwarded;
        if (s.admitted) {
            ASSERT_TRUE(c->send(join_hello()));
            ++admitted;
            ASSERT_TRUE(eventually([&] { return server.hub().clients() == admitted; })) << s.forwarded;
        } else {
            // Refused after the handshake, before any hello.
            EXPECT_EQ(c->refusal(), "too many connections from your address: close some and try again")
                << s.forwarded;
        }
        held.push_back(std::move(c));
    }
    const auto addresses = server.hub().addresses();
    ASSERT_EQ(addresses.size(), admitted);
    EXPECT_EQ(addresses[0], "192.0.2.7");
    EXPECT_EQ(addresses[2], "2001:db8:1:1::");  // the /64 of the client
    // Without the header, a proxy connection is the proxy's own address.
    TestClient direct(server.port());
    ASSERT_TRUE(direct.send(join_hello()));
    ASSERT_TRUE(eventually([&] { return server.hub().clients() == admitted + 1; }));
    EXPECT_EQ(server.hub().addresses().back(), "127.0.0.1");
    held.clear();
    direct.close();
    EXPECT_TRUE(eventually([&] { return server.shared().slots->entries() == 0; }));
}

TEST(ConnWrite, StalledReaderIsCutOffBySendTimeout) {
    HostingLimits limits = test_limits();
    limits.write_timeout = 300ms;
    TestServer server(limits);
    server.hub().flood_bytes = 1u << 20;
    net::SharedCounter& queued_total = server.shared().queued_total;
    {
        TestClient c(server.port());
        int small = 4096;
        ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(c.send(join_hello()));
        // The client never reads: the writer's send times out, it shuts the connection down, the read
        // loop ends, and the hub hears that the connection left.
        ASSERT_TRUE(eventually([&] { return server.hub().lefts() == 1; }));
        EXPECT_TRUE(eventually([&] { return server.shared().live.load() == 0; }));
        EXPECT_TRUE(eventually([&] { return queued_total.load() == 0; }));
        EXPECT_EQ(server.shared().slots->entries(), 0u);
        EXPECT_EQ(server.shared().registry->size(), 0u);
        EXPECT_EQ(server.shared().read_total.load(), 0u);
    }
}

// A client that never reads: the hub floods it until its socket and queue are full, and it keeps
// sending messages the hub answers and pings the server answers. The hub goes on at once, answering
// every message and another client, and nothing waits for the stalled one's send time-out.
TEST(ConnWrite, TheHubNeverWaitsOnAStalledConnection) {
    HostingLimits limits = test_limits();
    limits.write_timeout = 60s;
    TestServer server(limits);
    TestClient other(server.port());
    ASSERT_TRUE(other.send(join_hello()));
    ASSERT_TRUE(eventually([&] { return server.hub().clients() == 1; }));
    server.hub().flood_bytes = 1u << 20;  // only connections admitted from now on
    TestClient stalled(server.port());
    int small = 4096;
    ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(stalled.send(join_hello()));
    ASSERT_TRUE(eventually([&] { return server.hub().clients() == 2; }));

    const Bytes ping = *net::wire::encode_client(doc::ClientMessage{doc::ClientMessage::Ping{}});
    const Bytes message = net::ws::encode_frame(net::ws::Role::Client, net::ws::Opcode::Binary, true, ping);
    const Bytes ws_ping =
        net::ws::encode_frame(net::ws::Role::Client, net::ws::Opcode::Ping, true, Bytes(125, 'p'));
    Bytes burst;
    constexpr int kMessages = 200;
    for (int i = 0; i < kMessages; ++i) {
        burst.insert(burst.end(), message.begin(), message.end());
        burst.insert(burst.end(), ws_ping.begin(), ws_ping.end());
    }
    ASSERT_TRUE(stalled.write_bytes(burst));
    // Every message of the stalled client reaches the hub and is answered (or refused for a full
    // queue) without waiting, and the other client is served meanwhile.
    EXPECT_TRUE(eventually([&] { return server.hub().messages() >= static_cast<std::size_t>(kMessages); }));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(other.send(doc::ClientMessage{doc::ClientMessage::Ping{}}));
        auto pong = other.next_message();
        ASSERT_TRUE(pong.has_value()) << i;
        EXPECT_TRUE(pong->is<doc::ServerMessage::Pong>());
    }
    EXPECT_EQ(server.hub().clients(), 2u);
}

TEST(ConnLife, TwoThousandConnectionsComeAndGo) {
    HostingLimits limits = test_limits();
    limits.max_connections = 5000;
    TestServer server(limits);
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

TEST(ConnRead, AddressReadBudgetRefusesTheReaderThatPassesIt) {
    HostingLimits limits = test_limits();
    limits.reading_per_address = 100 * 1024;
    TestServer server(limits);
    TestClient a(server.port()), b(server.port());
    ASSERT_TRUE(a.send(join_hello()));
    ASSERT_TRUE(b.send(join_hello()));
    ASSERT_TRUE(eventually([&] { return server.hub().clients() == 2; }));
    // Each starts an 80 KiB message and sends 60 KiB of it: together they pass the address's budget.
    const auto signal = net::wire::encode_client(
        doc::ClientMessage{doc::ClientMessage::Signal{"k", std::string(80 * 1024, 'x')}});
    ASSERT_TRUE(signal.ok());
    const Bytes frame = net::ws::encode_frame(net::ws::Role::Client, net::ws::Opcode::Binary, true, *signal);
    const ByteSpan part = ByteSpan(frame).first(60 * 1024);
    ASSERT_TRUE(a.write_bytes(part));
    ASSERT_TRUE(eventually([&] { return server.shared().read_total.load() >= 60 * 1024 - 14; }));
    ASSERT_TRUE(b.write_bytes(part));
    EXPECT_EQ(b.refusal(), "the server is busy reading from others: try again in a moment");
    // Once the refused connection is gone (its bytes with it), the first finishes its message; its
    // bytes are given back once the message is whole.
    b.close();
    ASSERT_TRUE(eventually([&] { return server.shared().registry->size() == 1; }));
    ASSERT_TRUE(a.write_bytes(ByteSpan(frame).subspan(60 * 1024)));
    EXPECT_TRUE(eventually([&] { return server.hub().messages() == 1; }));
    EXPECT_TRUE(eventually([&] { return server.shared().read_total.load() == 0; }));
}

// While the hub holds more than a megabyte of messages it hasn't taken, admitted connections aren't
// read (their messages wait in the sockets, and their idle time-out doesn't run); once it has caught up,
// reading goes on where it stopped.
TEST(ConnRead, ReadingWaitsWhileTheHubIsBehind) {
    HostingLimits limits = test_limits();
    limits.live_timeout = 400ms;
    TestServer server(limits);
    TestClient c(server.port());
    ASSERT_TRUE(c.send(join_hello()));
    ASSERT_TRUE(eventually([&] { return server.hub().clients() == 1; }));
    server.shared().in_flight.add(2u << 20);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(c.send(doc::ClientMessage{doc::ClientMessage::Ping{}}));
    std::this_thread::sleep_for(800ms);  // twice the idle time-out
    EXPECT_EQ(server.hub().messages(), 0u);
    server.shared().in_flight.sub(2u << 20);
    for (int i = 0; i < 3; ++i) {
        auto pong = c.next_message();
        ASSERT_TRUE(pong.has_value()) << i;
        EXPECT_TRUE(pong->is<doc::ServerMessage::Pong>());
    }
    EXPECT_EQ(server.hub().messages(), 3u);
}

// What a reading thread owes each of its connections, with the reading threads and with a thread per
// connection: pings answered, messages that came with the hello, a frame that trickles in, the idle
// time-out.
TEST(ConnReactor, AdmittedConnectionsAreReadTheSameWithOrWithoutReadingThreads) {
    for (const bool reactor : {true, false}) {
        SCOPED_TRACE(reactor ? "reading threads" : "a thread per connection");
        HostingLimits limits = test_limits();
        limits.live_timeout = 400ms;
        TestServer server(limits, TestServer::fast_timings(), reactor);

        // A message in the same write as the hello is read although no more bytes come.
        TestClient a(server.port());
        const Bytes hello = *net::wire::encode_client(join_hello());
        const Bytes ping = *net::wire::encode_client(doc::ClientMessage{doc::ClientMessage::Ping{}});
        Bytes both = net::ws::encode_frame(net::ws::Role::Client, net::ws::Opcode::Binary, true, hello);
        const Bytes second =
            net::ws::encode_frame(net::ws::Role::Client, net::ws::Opcode::Binary, true, ping);
        both.insert(both.end(), second.begin(), second.end());
        ASSERT_TRUE(a.write_bytes(both));
        auto pong = a.next_message();
        ASSERT_TRUE(pong.has_value());
        EXPECT_TRUE(pong->is<doc::ServerMessage::Pong>());

        // A WebSocket ping is answered with its payload.
        ASSERT_TRUE(a.send_raw(net::ws::Opcode::Ping, Bytes{'h', 'i'}));
        auto frame = a.next_frame();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->kind, net::ws::MessageKind::Pong);
        EXPECT_EQ(frame->data, (Bytes{'h', 'i'}));

        // A frame that arrives a byte at a time is taken whole.
        TestClient b(server.port());
        ASSERT_TRUE(b.send(join_hello()));
        ASSERT_TRUE(eventually([&] { return server.hub().clients() == 2; }));
        for (uint8_t byte : second) {
            ASSERT_TRUE(b.write_bytes(ByteSpan(&byte, 1)));
            std::this_thread::sleep_for(1ms);
        }
        pong = b.next_message();
        ASSERT_TRUE(pong.has_value());
        EXPECT_TRUE(pong->is<doc::ServerMessage::Pong>());

        // Silence past the time-out ends both with 1000, and the hub hears that they left.
        for (TestClient* c : {&a, &b}) {
            auto got = c->read_until_close();
            EXPECT_TRUE(got.closed);
            EXPECT_EQ(got.close_code, 1000);
        }
        EXPECT_TRUE(eventually([&] { return server.hub().lefts() == 2; }));
        EXPECT_EQ(server.hub().messages(), 2u);
    }
}

TEST(ConnReactor, ManyBusyConnectionsOnTwoReadingThreadsAreAllServed) {
    HostingLimits limits = test_limits();
    limits.max_connections = 1000;
    limits.connections_per_address = 1000;
    TestServer server(limits);
    constexpr int kClients = 60;
    constexpr int kPings = 30;
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TestClient>(server.port()));
        ASSERT_TRUE(clients.back()->send(join_hello()));
    }
    ASSERT_TRUE(eventually([&] { return server.hub().clients() == kClients; }));
    // Every client writes all its pings in one go; each gets every pong back.
    const Bytes ping = *net::wire::encode_client(doc::ClientMessage{doc::ClientMessage::Ping{}});
    const Bytes frame = net::ws::encode_frame(net::ws::Role::Client, net::ws::Opcode::Binary, true, ping);
    Bytes burst;
    for (int k = 0; k < kPings; ++k)
        burst.insert(burst.end(), frame.begin(), frame.end());
    for (auto& c : clients)
        ASSERT_TRUE(c->write_bytes(burst));
    for (auto& c : clients) {
        for (int k = 0; k < kPings; ++k) {
            auto pong = c->next_message();
            ASSERT_TRUE(pong.has_value()) << k;
            ASSERT_TRUE(pong->is<doc::ServerMessage::Pong>());
        }
    }
    EXPECT_EQ(server.hub().messages(), static_cast<std::size_t>(kClients * kPings));
    clients.clear();
    EXPECT_TRUE(eventually([&] { return server.hub().lefts() == kClients; }));
}
