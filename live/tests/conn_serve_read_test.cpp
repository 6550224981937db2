#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conn_fixture.hpp"

using namespace corvanta;
using namespace corvanta::live;
using namespace corvanta::live::testing;
using conn::Sniffed;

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
    // The big connection is the one that sent the large messages (the other's ping may come first).
    uint64_t big_conn = 0;
    for (const auto& [conn, kind] : server.hub().order())
        if (big_conn == 0 && kind == large.index()) big_conn = conn;
    std::vector<std::size_t> kinds;
    for (const auto& [conn, kind] : server.hub().order())
        if (conn == big_conn) kinds.push_back(kind);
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

// The hub that asks to hear when a connection's queue has emptied is told once, by the connection's
// loop, after the client has read the last byte queued, and not before.
TEST(ConnWrite, TheLoopTellsTheHubOnceAConnectionsQueueHasEmptied) {
    TestServer server(test_limits());
    server.hub().flood_bytes = 64u << 10;
    server.hub().watch_drain = true;
    TestClient c(server.port());
    ASSERT_TRUE(c.send(join_hello()));
    ASSERT_TRUE(eventually([&] { return server.hub().clients() == 1; }));
    const std::size_t flooded = server.hub().flooded();
    ASSERT_GT(flooded, 1u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.hub().drained(), 0u) << "the queue still holds what the client hasn't read";
    for (std::size_t i = 0; i < flooded;) {
        auto frame = c.next_frame();
        ASSERT_TRUE(frame.has_value()) << i;
        if (frame->kind == net::ws::MessageKind::Binary) ++i;
    }
    EXPECT_TRUE(eventually([&] { return server.hub().drained() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.hub().drained(), 1u) << "told once";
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
    server.shared().loops->gate()->taken_in(server.shared().in_flight);
    for (int i = 0; i < 3; ++i) {
        auto pong = c.next_message();
        ASSERT_TRUE(pong.has_value()) << i;
        EXPECT_TRUE(pong->is<doc::ServerMessage::Pong>());
    }
    EXPECT_EQ(server.hub().messages(), 3u);
}

// A connection charged more than its message bucket holds (for what a message made the hub build) reads
// nothing more until the charge is paid back: its messages wait in the socket, its idle time-out doesn't
// run, and then they are read and answered as usual (not refused as too many).
TEST(ConnRead, ReadingWaitsWhileAChargeIsPaidBack) {
    HostingLimits limits = test_limits();
    limits.live_timeout = 400ms;
    limits.message_rate = 20.0;
    limits.message_burst = 20.0;
    TestServer server(limits);
    server.hub().charge_per_ping = 50.0;  // 30 owed past the bucket: 1.5 s at 20 a second
    TestClient c(server.port());
    ASSERT_TRUE(c.send(join_hello()));
    ASSERT_TRUE(eventually([&] { return server.hub().clients() == 1; }));
    ASSERT_TRUE(c.send(doc::ClientMessage{doc::ClientMessage::Ping{}}));
    auto first = c.next_message();
    ASSERT_TRUE(first.has_value());
    server.hub().charge_per_ping = 0.0;
    const auto sent = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(c.send(doc::ClientMessage{doc::ClientMessage::Ping{}}));
    std::this_thread::sleep_for(800ms);  // twice the idle time-out
    EXPECT_EQ(server.hub().messages(), 1u);
    for (int i = 0; i < 3; ++i) {
        auto pong = c.next_message();
        ASSERT_TRUE(pong.has_value()) << i;
        EXPECT_TRUE(pong->is<doc::ServerMessage::Pong>()) << i;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 1400ms);
    EXPECT_EQ(server.hub().messages(), 4u);
    EXPECT_EQ(server.hub().lefts(), 0u);
}

// A connection whose reading waits for its debt to be paid back is still let go by its send time-out:
// a client that reads nothing of what it was sent goes once the time-out has passed, not once its
// debt is paid (here some 20 s later). What it sent meanwhile is never read.
TEST(ConnWrite, TheSendTimeOutRunsWhileAConnectionOwes) {
    HostingLimits limits = test_limits();
    limits.write_timeout = 300ms;
    limits.message_rate = 1.0;  // at most 20 owed: a 21 s wait
    limits.message_burst = 10.0;
    TestServer server(limits);
    server.hub().charge_per_ping = 1000.0;
    server.hub().flood_after_ping = 1u << 20;
    TestClient c(server.port());
    int small = 4096;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(c.send(join_hello()));
    ASSERT_TRUE(eventually([&] { return server.hub().clients() == 1; }));
    ASSERT_TRUE(c.send(doc::ClientMessage{doc::ClientMessage::Ping{}}));
    // Charged before its pong: from now on the connection owes, and the flood behind the pong fills
    // the socket the client no longer reads.
    auto pong = c.next_message();
    ASSERT_TRUE(pong.has_value());
    ASSERT_TRUE(pong->is<doc::ServerMessage::Pong>());
    ASSERT_TRUE(c.send(doc::ClientMessage{doc::ClientMessage::Ping{}}));
    EXPECT_TRUE(eventually([&] { return server.hub().lefts() == 1; }, 3s));
    EXPECT_TRUE(eventually([&] { return server.shared().live.load() == 0; }, 3s));
    EXPECT_EQ(server.hub().messages(), 1u);
}

// A peer that resets its connection, or ends its side of it, while the connection's reading waits for
// its debt to be paid back is let go at once: the hub hears that it left, and the connection is
// gone, long before the debt (some 20 s here) would have been paid. What it sent meanwhile is never
// read; a peer that only ended its side is told close 1000.
TEST(ConnRead, APeerThatGoesWhileItsReadingWaitsForItsDebtIsLetGo) {
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "ended its side");
        HostingLimits limits = test_limits();
        limits.message_rate = 1.0;  // at most 20 owed: a 21 s wait
        limits.message_burst = 10.0;
        TestServer server(limits);
        server.hub().charge_per_ping = 1000.0;
        TestClient c(server.port());
        ASSERT_TRUE(c.send(join_hello()));
        ASSERT_TRUE(eventually([&] { return server.hub().clients() == 1; }));
        ASSERT_TRUE(c.send(doc::ClientMessage{doc::ClientMessage::Ping{}}));
        auto pong = c.next_message();  // charged before it
        ASSERT_TRUE(pong.has_value());
        ASSERT_TRUE(pong->is<doc::ServerMessage::Pong>());
        // A message the loop finds while the connection owes: it waits in the socket.
        ASSERT_TRUE(c.send(doc::ClientMessage{doc::ClientMessage::Ping{}}));
        std::this_thread::sleep_for(50ms);
        if (reset) {
            const linger abort{1, 0};
            ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
            c.close();
        } else {
            ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
        }
        EXPECT_TRUE(eventually([&] { return server.hub().lefts() == 1; }, 3s));
        if (!reset) {
            const auto got = c.read_until_close();
            EXPECT_TRUE(got.closed);
            EXPECT_EQ(got.close_code, 1000);
            EXPECT_TRUE(got.messages.empty());
            c.close();
        }
        EXPECT_TRUE(eventually([&] { return server.shared().live.load() == 0; }, 3s));
        EXPECT_EQ(server.hub().messages(), 1u);
    }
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
