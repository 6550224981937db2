#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "corvanta/live/conn/connection.hpp"
#include "corvanta/live/conn/loops.hpp"
#include "corvanta/live/conn/writer.hpp"
#include "corvanta/live/hub/event.hpp"
#include "corvanta/net/wire/wire.hpp"

using namespace corvanta;
using namespace corvanta::live::conn;
using namespace std::chrono_literals;

namespace {

bool testing_eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 5000 && !cond(); ++i)
        std::this_thread::sleep_for(2ms);
    return cond();
}

SharedBytes bytes_of(std::size_t n) {
    return std::make_shared<const Bytes>(n, uint8_t{7});
}

struct Conn {
    OutgoingReceiver rx;
    Writer writer;
};

Conn make_conn(net::SharedCounter address, net::SharedCounter server, uint64_t conn_cap, uint64_t addr_cap,
               uint64_t server_cap, std::size_t queue = 8) {
    auto [tx, rx] = bounded_channel<Outgoing>(queue);
    return Conn{std::move(rx), Writer(std::move(tx), net::SharedCounter(), std::move(address),
                                      std::move(server), conn_cap, addr_cap, server_cap)};
}

}  // namespace

TEST(ConnWriter, ConnectionCapExemptsAnEmptyQueue) {
    net::SharedCounter addr, server;
    auto c = make_conn(addr, server, 100, UINT64_MAX, UINT64_MAX);
    {
        DeliveryBudget b;
        EXPECT_EQ(c.writer.send_within_budget(bytes_of(150), b, false), SendOutcome::Queued);
    }
    EXPECT_EQ(c.writer.connection_counter().load(), 150u);
    {
        DeliveryBudget b;
        EXPECT_EQ(c.writer.send_within_budget(bytes_of(1), b, false), SendOutcome::OverCap);
    }
    // Writing (or dropping) the item gives every charge back.
    EXPECT_TRUE(c.rx.try_recv().ok());
    EXPECT_EQ(c.writer.connection_counter().load(), 0u);
    EXPECT_EQ(addr.load(), 0u);
    EXPECT_EQ(server.load(), 0u);
}

TEST(ConnWriter, OneDeliveryChargesAnAddressAndTheServerOnce) {
    net::SharedCounter addr, server;
    auto a = make_conn(addr, server, UINT64_MAX, 100, 1000);
    auto b = make_conn(addr, server, UINT64_MAX, 100, 1000);
    auto msg = bytes_of(300);  // larger than the address cap, but the address counter is at 0
    {
        DeliveryBudget budget;
        EXPECT_EQ(a.writer.send_within_budget(msg, budget, false), SendOutcome::Queued);
        EXPECT_EQ(b.writer.send_within_budget(msg, budget, false), SendOutcome::Queued);
        EXPECT_EQ(addr.load(), 300u);
        EXPECT_EQ(server.load(), 300u);
        EXPECT_EQ(budget.charged.size(), 1u);
    }
    // The delivery is over but both items still hold the guards.
    EXPECT_EQ(addr.load(), 300u);
    EXPECT_TRUE(a.rx.try_recv().ok());
    EXPECT_EQ(addr.load(), 300u);
    {
        // A second delivery to the busy address passes the cap.
        DeliveryBudget budget;
        EXPECT_EQ(a.writer.send_within_budget(bytes_of(10), budget, false), SendOutcome::OverCap);
        DeliveryBudget skip;
        skip.skip_addresses = true;
        EXPECT_EQ(a.writer.send_within_budget(bytes_of(10), skip, false), SendOutcome::Queued);
    }
    EXPECT_TRUE(b.rx.try_recv().ok());
    EXPECT_TRUE(a.rx.try_recv().ok());
    EXPECT_EQ(addr.load(), 0u);
    EXPECT_EQ(server.load(), 0u);
}

TEST(ConnWriter, ServerCapQueueFullAndClosed) {
    net::SharedCounter addr, server;
    {
        auto c = make_conn(addr, server, UINT64_MAX, UINT64_MAX, 100);
        DeliveryBudget b;
        // No exemption for an empty server counter, unless the caller skips the server cap.
        EXPECT_EQ(c.writer.send_within_budget(bytes_of(101), b, false), SendOutcome::OverServerCap);
        EXPECT_EQ(c.writer.send_within_budget(bytes_of(101), b, true), SendOutcome::Queued);
    }
    EXPECT_EQ(server.load(), 0u);
    auto c = make_conn(addr, server, UINT64_MAX, UINT64_MAX, UINT64_MAX, 4);
    for (int i = 0; i < 4; ++i) {
        DeliveryBudget b;
        ASSERT_EQ(c.writer.send_within_budget(bytes_of(10), b, false), SendOutcome::Queued);
    }
    {
        DeliveryBudget b;
        EXPECT_EQ(c.writer.send_within_budget(bytes_of(10), b, false), SendOutcome::OverCap);
    }
    EXPECT_EQ(c.writer.connection_counter().load(), 40u);
    EXPECT_FALSE(close_with(c.writer, "full"));
    c.rx = OutgoingReceiver();  // the writer thread is gone: queued items are dropped
    EXPECT_EQ(c.writer.connection_counter().load(), 0u);
    EXPECT_EQ(addr.load(), 0u);
    DeliveryBudget b;
    EXPECT_EQ(c.writer.send_within_budget(bytes_of(10), b, false), SendOutcome::Closed);
    EXPECT_EQ(c.writer.connection_counter().load(), 0u);
}

TEST(ConnWriter, CloseWithQueuesTheWholeRefusalAndACutReason) {
    struct Case {
        std::string text;
        std::size_t reason_len;
    };
    std::string two_byte_at_123(122, 'a');
    two_byte_at_123 += "\xC3\xA9tail";  // bytes 123 and 124 form one character
    const Case cases[] = {
        {"too many messages", 17},
        {std::string(200, 'x'), 123},
        {std::string(123, 'x'), 123},
        {two_byte_at_123, 122},
        {"", 0},
    };
    for (const auto& c : cases) {
        net::SharedCounter addr, server;
        auto conn = make_conn(addr, server, 1, 1, 1);
        EXPECT_TRUE(close_with(conn.writer, c.text));
        auto first = conn.rx.try_recv();
        ASSERT_TRUE(first.ok());
        auto* bin = std::get_if<Outgoing::Binary>(&first->v);
        ASSERT_NE(bin, nullptr);
        EXPECT_FALSE(bin->charge.has_value());
        auto decoded = net::wire::decode_server(*bin->bytes, UINT64_MAX);
        ASSERT_TRUE(decoded.ok());
        auto* refused = decoded->get_if<doc::ServerMessage::Refused>();
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->reason, c.text);
        auto second = conn.rx.try_recv();
        ASSERT_TRUE(second.ok());
        auto* close = std::get_if<Outgoing::Close>(&second->v);
        ASSERT_NE(close, nullptr);
        EXPECT_EQ(close->code, 1008);
        EXPECT_EQ(close->reason, c.text.substr(0, c.reason_len));
    }
}

TEST(ConnChannel, SendUntilWaitsForRoomUpToItsDeadline) {
    auto [tx, rx] = bounded_channel<int>(1);
    ASSERT_TRUE(tx.send_until(1, std::chrono::steady_clock::now()).ok());
    auto full = tx.send_until(2, std::chrono::steady_clock::now() + 20ms);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().kind, TrySendErrorKind::Full);
    EXPECT_EQ(full.error().value, 2);
    EXPECT_EQ(rx.recv().value(), 1);
    EXPECT_TRUE(tx.send_until(3, std::chrono::steady_clock::now() + 1s).ok());
    rx = Receiver<int>();
    auto gone = tx.send_until(4, std::chrono::steady_clock::now() + 1s);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind, TrySendErrorKind::Disconnected);
    // The go-ahead channel: a timed wait ends when the hub drops its end unsent.
    auto [go, wait] = oneshot_channel<GoAhead>();
    EXPECT_EQ(wait.recv_until(std::chrono::steady_clock::now() + 1ms).error(), RecvError::Timeout);
    go = GoAheadSender();
    EXPECT_EQ(wait.recv().error(), RecvError::Disconnected);
}

namespace {

// A connected pair of loopback TCP sockets with small buffers (TCP takes part of a send when its buffer
// is nearly full, which a local socket pair doesn't).
void tcp_pair(int fds[2]) {
    const int small = 4096;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    fds[1] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_EQ(::connect(fds[1], reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fds[0] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fds[0], 0);
    ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ::close(listener);
}

// Writes a queue's items to one end of a socket pair on an event loop; the test reads the other end.
struct WriterRig {
    std::shared_ptr<Loops> loops;
    net::Socket peer;
    Writer writer;
    net::SharedCounter server;

    // With `small_buffers`, a loopback TCP pair with small buffers: some messages then go out only in
    // part, the rest when the peer has read. The rig runs on `on` when given, else on a loop of its own.
    explicit WriterRig(std::size_t queue = 8, bool small_buffers = false, std::shared_ptr<Loops> on = {})
        : loops(on ? std::move(on) : std::make_shared<Loops>(1)) {
        int fds[2];
        if (small_buffers) {
            tcp_pair(fds);
        } else {
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        }
        peer = net::Socket(fds[1]);
        auto [tx, r] = bounded_channel<Outgoing>(queue);
        Timings t;
        t.close_linger = 300ms;
        auto bell = write_on_loop(*loops, net::Socket(fds[0]), std::move(r), t, 10s);
        writer = Writer(std::move(tx), net::SharedCounter(), net::SharedCounter(), server, UINT64_MAX,
                        UINT64_MAX, UINT64_MAX, std::move(bell));
    }
    ~WriterRig() { writer = Writer(); }
    // Everything the peer receives until the writer shuts the connection down (at most `most`
    // messages), pausing 3 ms before every `pause_every`-th read when set.
    std::vector<net::ws::Message> received(std::optional<uint16_t>& close_code, std::string& reason,
                                           int most = 100, int pause_every = 0) {
        std::vector<net::ws::Message> out;
        auto d = net::dup_socket(net::Socket(net::dup_fd(peer.fd())));
        net::ws::Reader r(d->reader, net::ws::Role::Client, UINT64_MAX);
        for (int i = 0; i < most; ++i) {
            if (pause_every > 0 && i % pause_every == 0) std::this_thread::sleep_for(3ms);
            auto m = r.next();
            if (!m.ok()) {
                close_code = m.error().close_code;
                reason = m.error().close_reason;
                break;
            }
            out.push_back(std::move(m).value());
        }
        return out;
    }
};

}  // namespace

TEST(ConnWriteLoop, SendsInOrderThenClosesAndDiscardsLateItems) {
    WriterRig rig;
    DeliveryBudget b1, b2;
    ASSERT_EQ(rig.writer.send_within_budget(bytes_of(3), b1, false), SendOutcome::Queued);
    ASSERT_TRUE(close_with(rig.writer, "bye"));
    std::optional<uint16_t> code;
    std::string reason;
    auto got = rig.received(code, reason);
    ASSERT_EQ(got.size(), 2u);  // the message, then the refusal
    EXPECT_EQ(got[0].data.size(), 3u);
    EXPECT_EQ(code, 1008);
    EXPECT_EQ(reason, "bye");
    // An item queued after the close frame is dropped unsent and its bytes given back.
    (void)rig.writer.send_within_budget(bytes_of(1000), b2, false);
    b1 = DeliveryBudget();
    b2 = DeliveryBudget();
    EXPECT_TRUE(testing_eventually([&] { return rig.server.load() == 0; }));
    EXPECT_EQ(rig.writer.connection_counter().load(), 0u);
}

TEST(ConnWriteLoop, ClosesWith1000WhenEveryWriterIsGone) {
    WriterRig rig;
    rig.writer = Writer();
    std::optional<uint16_t> code;
    std::string reason;
    auto got = rig.received(code, reason);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(code, 1000);
    EXPECT_EQ(reason, "");
}

TEST(ConnWriteLoop, MessagesWrittenStraightOrInPartArriveWholeAndInOrder) {
    WriterRig rig(1024, true);
    constexpr int kCount = 400;
    auto size_of = [](int i) { return 1 + static_cast<std::size_t>(i * 7919 % 3000); };
    // The peer reads at its own pace, pausing now and then: sends go straight out while the thread is
    // idle, in part when the small socket buffer fills (the rest owed and finished by the thread), or
    // through the queue behind those.
    std::optional<uint16_t> code;
    std::string reason;
    std::vector<net::ws::Message> got;
    std::thread reader([&] { got = rig.received(code, reason, kCount + 10, 40); });
    for (int i = 0; i < kCount; ++i) {
        DeliveryBudget b;
        auto body = std::make_shared<const Bytes>(size_of(i), static_cast<uint8_t>(i));
        ASSERT_EQ(rig.writer.send_within_budget(body, b, false), SendOutcome::Queued) << i;
        if (i % 5 == 4) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(close_with(rig.writer, "done"));
    reader.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount) + 1);  // every message, then the refusal
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(got[i].data.size(), size_of(i)) << i;
        EXPECT_EQ(got[i].data.front(), static_cast<uint8_t>(i));
        EXPECT_EQ(got[i].data.back(), static_cast<uint8_t>(i));
    }
    EXPECT_EQ(code, 1008);
    EXPECT_EQ(reason, "done");
    // Nothing goes out after the close, neither straight nor queued, and every charge comes back.
    DeliveryBudget late;
    (void)rig.writer.send_within_budget(bytes_of(10), late, false);
    late = DeliveryBudget();
    EXPECT_TRUE(testing_eventually([&] { return rig.writer.connection_counter().load() == 0; }));
    EXPECT_TRUE(testing_eventually([&] { return rig.server.load() == 0; }));
}

TEST(ConnWriteLoop, BytesTheSocketDidNotTakeCountAgainstTheAddressAndServerCaps) {
    WriterRig rig(1024, true);
    // Far more than the small socket buffers take while the peer doesn't read: the rest is owed.
    constexpr std::size_t kSize = 4 << 20;
    DeliveryBudget b;
    ASSERT_EQ(rig.writer.send_within_budget(std::make_shared<const Bytes>(kSize, uint8_t{7}), b, false),
              SendOutcome::Queued);
    b = DeliveryBudget();
    // The writing thread may still be filling the socket buffers: read the charges once they hold still
    // (the peer reads nothing, so the thread soon waits for room).
    uint64_t owed = rig.writer.connection_counter().load();
    ASSERT_TRUE(testing_eventually([&] {
        std::this_thread::sleep_for(20ms);
        const uint64_t now = rig.writer.connection_counter().load();
        const bool still = now == owed;
        owed = now;
        return still;
    }));
    ASSERT_GT(owed, 0u);
    EXPECT_EQ(rig.writer.address_counter().load(), owed);
    EXPECT_EQ(rig.server.load(), owed);
    std::optional<uint16_t> code;
    std::string reason;
    std::vector<net::ws::Message> got;
    std::thread reader([&] { got = rig.received(code, reason, 5); });
    // The three charges come back one after another, not at one instant.
    ASSERT_TRUE(testing_eventually([&] {
        return rig.server.load() == 0 && rig.writer.address_counter().load() == 0 &&
               rig.writer.connection_counter().load() == 0;
    }));
    rig.writer = Writer();
    reader.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data.size(), kSize);
}

TEST(ConnWriteLoop, MessagesOfManyRoundsGoOutInOrderBeforeAnythingQueuedLater) {
    WriterRig rig(1024, true);
    constexpr int kCount = 300;
    auto size_of = [](int i) { return 1 + static_cast<std::size_t>(i * 7919 % 2500); };
    std::vector<net::ws::Message> got;
    std::optional<uint16_t> code;
    std::string reason;
    std::thread reader([&] { got = rig.received(code, reason, kCount + 10, 60); });
    // Rounds of messages with pauses between them; the refusal queued after the last round must still
    // come after its messages.
    for (int i = 0; i < kCount; ++i) {
        DeliveryBudget b;
        auto body = std::make_shared<const Bytes>(size_of(i), static_cast<uint8_t>(i));
        ASSERT_EQ(rig.writer.send_within_budget(body, b, false), SendOutcome::Queued) << i;
        if (i % 20 == 19 && i < kCount - 20) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(close_with(rig.writer, "done"));
    reader.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount) + 1);
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(got[i].data.size(), size_of(i)) << i;
        EXPECT_EQ(got[i].data.front(), static_cast<uint8_t>(i));
    }
    EXPECT_EQ(code, 1008);
    EXPECT_EQ(reason, "done");
    EXPECT_TRUE(testing_eventually([&] { return rig.writer.connection_counter().load() == 0; }));
}

TEST(ConnWriteLoop, MessagesQueuedWhileTheLoopIsIdleKeepTheirOrder) {
    WriterRig rig(64, true);
    // One message first; then the loop has nothing to write for a while.
    {
        DeliveryBudget first;
        ASSERT_EQ(rig.writer.send_within_budget(bytes_of(1), first, false), SendOutcome::Queued);
    }
    std::this_thread::sleep_for(20ms);
    for (uint8_t i = 1; i <= 3; ++i) {
        DeliveryBudget b;
        ASSERT_EQ(rig.writer.send_within_budget(std::make_shared<const Bytes>(2, i), b, false),
                  SendOutcome::Queued);
    }
    DeliveryBudget b;
    ASSERT_EQ(rig.writer.send_within_budget(std::make_shared<const Bytes>(2, uint8_t{4}), b, false),
              SendOutcome::Queued);
    ASSERT_TRUE(close_with(rig.writer, "done"));
    std::optional<uint16_t> code;
    std::string reason;
    auto got = rig.received(code, reason);
    ASSERT_EQ(got.size(), 6u);  // the first message, four more, the refusal
    for (uint8_t i = 1; i <= 4; ++i)
        EXPECT_EQ(got[i].data, Bytes(2, i));
    EXPECT_EQ(code, 1008);
}

TEST(ConnLoops, WriteEachConnectionsMessagesInOrderAndLetGoOfItsWriters) {
    constexpr int kConns = 12;
    constexpr int kRounds = 5;
    constexpr int kPerRound = 7;
    auto loops = std::make_shared<Loops>(2);
    std::vector<std::unique_ptr<WriterRig>> rigs;
    for (int c = 0; c < kConns; ++c) {
        rigs.push_back(std::make_unique<WriterRig>(1024, true, loops));
        // A connection left open by a forgotten Writer fails the test instead of hanging it.
        const timeval limit{20, 0};
        ::setsockopt(rigs.back()->peer.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    std::vector<std::vector<net::ws::Message>> got(kConns);
    std::vector<std::optional<uint16_t>> codes(kConns);
    std::vector<std::thread> readers;
    for (int c = 0; c < kConns; ++c) {
        readers.emplace_back([&, c] {
            std::string reason;
            got[c] = rigs[c]->received(codes[c], reason, kRounds * kPerRound + 5);
        });
    }
    {
        for (int r = 0; r < kRounds; ++r) {
            for (int c = 0; c < kConns; ++c) {
                for (int k = 0; k < kPerRound; ++k) {
                    DeliveryBudget b;
                    auto body =
                        std::make_shared<const Bytes>(100 + c, static_cast<uint8_t>(r * kPerRound + k));
                    ASSERT_EQ(rigs[c]->writer.send_within_budget(body, b, false), SendOutcome::Queued);
                }
            }
        }
        // The loops hold no Writer: dropping ours closes each connection (with 1000).
        ASSERT_TRUE(testing_eventually([&] {
            for (auto& rig : rigs) {
                if (rig->writer.connection_counter().load() != 0) return false;
            }
            return true;
        }));
        for (auto& rig : rigs)
            rig->writer = Writer();
        for (auto& t : readers)
            t.join();
    }
    for (int c = 0; c < kConns; ++c) {
        ASSERT_EQ(got[c].size(), static_cast<std::size_t>(kRounds * kPerRound)) << c;
        for (int i = 0; i < kRounds * kPerRound; ++i) {
            EXPECT_EQ(got[c][i].data.size(), static_cast<std::size_t>(100 + c));
            EXPECT_EQ(got[c][i].data.front(), static_cast<uint8_t>(i));
        }
        EXPECT_EQ(codes[c], 1000);
    }
}

TEST(ConnRead, PacerDropsFastSignalsAndRefusesWhenTheHubIsBehind) {
    auto [hub_tx, hub_rx] = unbounded_channel<live::hub::Event>();
    live::HostingLimits limits;
    limits.in_flight_bytes = 1000;
    net::SharedCounter in_flight, addr, server;
    auto conn = make_conn(addr, server, UINT64_MAX, UINT64_MAX, UINT64_MAX);
    Pacer pacer(7, hub_tx, limits, in_flight, conn.writer);
    const auto hub_events = [&rx = hub_rx] {
        std::size_t n = 0;
        while (rx.try_recv().ok())
            ++n;
        return n;
    };
    const auto message = [](bool signal, uint64_t size) {
        if (signal) return ReadMessage{doc::ClientMessage{doc::ClientMessage::Signal{"k", "x"}}, size};
        return ReadMessage{doc::ClientMessage{doc::ClientMessage::Join{}}, size};
    };

    // 41 signals at once: the first 40 reach the hub, the 41st is dropped and the connection stays.
    for (int i = 0; i < 41; ++i)
        EXPECT_TRUE(pacer.take(message(true, 10))) << i;
    EXPECT_EQ(hub_events(), 40u);
    EXPECT_EQ(in_flight.load(), 400u);
    EXPECT_FALSE(conn.rx.try_recv().ok());

    // Other messages still pass; one that would take bytes in flight over the cap ends the connection.
    EXPECT_TRUE(pacer.take(message(false, 600)));
    EXPECT_FALSE(pacer.take(message(false, 1)));
    EXPECT_EQ(hub_events(), 1u);
    EXPECT_EQ(in_flight.load(), 1000u);
    auto refused = conn.rx.try_recv();
    ASSERT_TRUE(refused.ok());
    auto* bin = std::get_if<Outgoing::Binary>(&refused->v);
    ASSERT_NE(bin, nullptr);
    auto decoded = net::wire::decode_server(*bin->bytes, UINT64_MAX);
    ASSERT_TRUE(decoded.ok());
    ASSERT_NE(decoded->get_if<doc::ServerMessage::Refused>(), nullptr);
    EXPECT_EQ(decoded->get_if<doc::ServerMessage::Refused>()->reason,
              "the server is busy: try again in a moment");
    auto close = conn.rx.try_recv();
    ASSERT_TRUE(close.ok());
    ASSERT_NE(std::get_if<Outgoing::Close>(&close->v), nullptr);
    EXPECT_EQ(std::get<Outgoing::Close>(close->v).code, 1008);

    // The end of the stream closes with 1000 and no reason.
    EXPECT_FALSE(pacer.take(Nothing{}));
    auto ended = conn.rx.try_recv();
    ASSERT_TRUE(ended.ok());
    ASSERT_NE(std::get_if<Outgoing::Close>(&ended->v), nullptr);
    EXPECT_EQ(std::get<Outgoing::Close>(ended->v).code, 1000);
    EXPECT_EQ(std::get<Outgoing::Close>(ended->v).reason, "");
}

namespace {

// Waits until the connection's queued bytes hold still (the peer reads nothing, so the loop soon waits for
// room in the socket's buffers); what they hold then.
uint64_t queued_once_still(const Writer& writer) {
    uint64_t queued = writer.connection_counter().load();
    EXPECT_TRUE(testing_eventually([&] {
        std::this_thread::sleep_for(20ms);
        const uint64_t now = writer.connection_counter().load();
        const bool still = now == queued;
        queued = now;
        return still;
    }));
    return queued;
}

}  // namespace

// A message's mark is set once the connection has written its last byte: not while the socket has taken
// only part of it, and never when the connection ends first, although its queued bytes are given back
// either way.
TEST(ConnWriteLoop, AMessagesMarkIsSetOnceItsLastByteIsWrittenAndNeverWhenItIsDropped) {
    constexpr std::size_t kSize = 4 << 20;
    {
        WriterRig rig(1024, true);
        auto small = std::make_shared<WrittenMark>();
        auto large = std::make_shared<WrittenMark>();
        DeliveryBudget b1, b2;
        ASSERT_EQ(rig.writer.send_within_budget(bytes_of(10), b1, false, small), SendOutcome::Queued);
        ASSERT_EQ(
            rig.writer.send_within_budget(std::make_shared<const Bytes>(kSize, uint8_t{7}), b2, false, large),
            SendOutcome::Queued);
        b1 = DeliveryBudget();
        b2 = DeliveryBudget();
        ASSERT_GT(queued_once_still(rig.writer), 0u);
        EXPECT_TRUE(small->written());
        EXPECT_FALSE(large->written());
        std::optional<uint16_t> code;
        std::string reason;
        std::vector<net::ws::Message> got;
        std::thread reader([&] { got = rig.received(code, reason, 5); });
        EXPECT_TRUE(testing_eventually([&] { return large->written(); }));
        rig.writer = Writer();
        reader.join();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].data.size(), kSize);
    }
    {
        WriterRig rig(1024, true);
        auto large = std::make_shared<WrittenMark>();
        DeliveryBudget b;
        ASSERT_EQ(
            rig.writer.send_within_budget(std::make_shared<const Bytes>(kSize, uint8_t{7}), b, false, large),
            SendOutcome::Queued);
        b = DeliveryBudget();
        ASSERT_GT(queued_once_still(rig.writer), 0u);
        // The peer goes without reading: the rest is dropped unwritten.
        rig.peer = net::Socket();
        ASSERT_TRUE(testing_eventually([&] { return rig.writer.connection_counter().load() == 0; }));
        EXPECT_FALSE(large->written());
    }
}

// The send gate: what the hub queues goes out once the flush of its round has ended, in order with
// what the connection's own loop queued behind it; a close for a failed flush drops what waits for it
// (and anything later) but not what an earlier flush made durable.
TEST(ConnWriteLoop, WhatTheHubQueuesWaitsAtTheGateForItsFlush) {
    WriterRig rig;
    const std::shared_ptr<SendGate> gate = rig.loops->gate();
    Writer hub = rig.writer;
    hub.use_gate(gate);
    auto send = [](Writer& w, std::size_t n) {
        DeliveryBudget b;
        return w.send_within_budget(bytes_of(n), b, false);
    };
    auto nothing_arrives = [&] {
        pollfd p{rig.peer.fd(), POLLIN, 0};
        return ::poll(&p, 1, 50) == 0;
    };
    std::optional<uint16_t> code;
    std::string reason;

    ASSERT_EQ(send(hub, 1), SendOutcome::Queued);         // round 1
    ASSERT_EQ(send(rig.writer, 2), SendOutcome::Queued);  // the loop's own, behind it
    EXPECT_TRUE(gate->used());
    EXPECT_TRUE(nothing_arrives());
    EXPECT_EQ(gate->begin_flush(), 1u);  // round 1's flush begins; what is queued now waits for flush 2
    ASSERT_EQ(send(hub, 3), SendOutcome::Queued);
    gate->release(1);
    auto got = rig.received(code, reason, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data.size(), 1u);
    EXPECT_EQ(got[1].data.size(), 2u);
    EXPECT_TRUE(nothing_arrives());
    EXPECT_EQ(gate->begin_flush(), 2u);
    gate->release(2);
    got = rig.received(code, reason, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data.size(), 3u);

    // Flush 3 fails: its message and the one queued after it for flush 4 are dropped with the close.
    ASSERT_EQ(send(hub, 4), SendOutcome::Queued);
    EXPECT_EQ(gate->begin_flush(), 3u);
    ASSERT_EQ(send(hub, 5), SendOutcome::Queued);
    ASSERT_TRUE(hub.offer_close_dropping(1012, "saving failed", 3));
    gate->release(3);
    got = rig.received(code, reason);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(code, 1012);
    EXPECT_EQ(reason, "saving failed");
    EXPECT_TRUE(testing_eventually([&] { return rig.server.load() == 0; }));
    EXPECT_EQ(hub.connection_counter().load(), 0u);
}

// A connection's drop mark only ever comes down: once a flush failed, a later mark (a removal of the
// file handled right after, which drops from the flush still to come) doesn't let through what waits
// for the failed one. Told in either order, the lowest mark holds.
TEST(ConnWriteLoop, ALaterDropMarkDoesNotRaiseAFailedFlushsMark) {
    for (const bool failed_first : {true, false}) {
        SCOPED_TRACE(failed_first ? "the failed flush's mark first" : "the later mark first");
        WriterRig rig;
        const std::shared_ptr<SendGate> gate = rig.loops->gate();
        Writer hub = rig.writer;
        hub.use_gate(gate);
        DeliveryBudget b;
        ASSERT_EQ(hub.send_within_budget(bytes_of(1), b, false), SendOutcome::Queued);  // for flush 1
        ASSERT_EQ(gate->begin_flush(), 1u);
        b = DeliveryBudget();
        ASSERT_EQ(hub.send_within_budget(bytes_of(2), b, false), SendOutcome::Queued);  // for flush 2
        const std::shared_ptr<Doorbell> bell = hub.doorbell();
        ASSERT_NE(bell, nullptr);
        // Flush 1 fails; the file is removed in the next round, dropping from flush 2 on.
        bell->drop_from(failed_first ? 1 : 2);
        bell->drop_from(failed_first ? 2 : 1);
        gate->release(1);
        // The member had left: its writers go, and the loop ends the connection once it has written
        // what it may.
        hub = Writer();
        rig.writer = Writer();
        std::optional<uint16_t> code;
        std::string reason;
        const auto got = rig.received(code, reason);
        EXPECT_TRUE(got.empty()) << got.size() << " message(s) of a failed flush went out";
        EXPECT_EQ(code, 1000);
    }
}

// A close the hub offers while its messages wait at the gate leaves after them, and when their flush
// fails and they are dropped, the close and its reason still go out.
TEST(ConnWriteLoop, ACloseBehindMessagesOfAFailedFlushStillGoesOut) {
    WriterRig rig;
    const std::shared_ptr<SendGate> gate = rig.loops->gate();
    Writer hub = rig.writer;
    hub.use_gate(gate);
    DeliveryBudget b;
    ASSERT_EQ(hub.send_within_budget(bytes_of(4), b, false), SendOutcome::Queued);
    ASSERT_TRUE(hub.offer_close(1001, "the file was removed"));
    pollfd p{rig.peer.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 50), 0);  // the close doesn't overtake what waits ahead of it
    ASSERT_EQ(gate->begin_flush(), 1u);
    ASSERT_NE(hub.doorbell(), nullptr);
    hub.doorbell()->drop_from(1);
    gate->release(1);
    // Every writer let go: without the close, the loop would end the connection with 1000 and no reason.
    hub = Writer();
    rig.writer = Writer();
    std::optional<uint16_t> code;
    std::string reason;
    auto got = rig.received(code, reason);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(code, 1001);
    EXPECT_EQ(reason, "the file was removed");
}

// A flush's release wakes only the connections that had something held for it, each once however many
// items it held; the loops' own bells ring only when a Writer without a doorbell had items held (its loop
// looks at everything it holds back).
TEST(ConnWriter, AReleaseRingsOnlyTheConnectionsItLetsThrough) {
    struct CountingBell final : Doorbell {
        void ring() noexcept override { ++rings; }
        int rings = 0;
    };
    for (const bool belled : {true, false}) {
        SCOPED_TRACE(belled ? "with a doorbell" : "without one");
        auto gate = std::make_shared<SendGate>();
        auto loop = std::make_shared<CountingBell>();
        gate->add_bell(loop);
        auto a_bell = std::make_shared<CountingBell>();
        auto idle_bell = std::make_shared<CountingBell>();
        auto [tx, rx] = bounded_channel<Outgoing>(16);
        auto [idle_tx, idle_rx] = bounded_channel<Outgoing>(16);
        Writer a(std::move(tx), net::SharedCounter(), net::SharedCounter(), net::SharedCounter(), UINT64_MAX,
                 UINT64_MAX, UINT64_MAX, belled ? a_bell : nullptr);
        Writer idle(std::move(idle_tx), net::SharedCounter(), net::SharedCounter(), net::SharedCounter(),
                    UINT64_MAX, UINT64_MAX, UINT64_MAX, idle_bell);
        a.use_gate(gate);
        idle.use_gate(gate);
        for (std::size_t n = 1; n <= 3; ++n) {
            DeliveryBudget b;
            ASSERT_EQ(a.send_within_budget(bytes_of(n), b, false), SendOutcome::Queued);
        }
        EXPECT_EQ(gate->begin_flush(), 1u);
        gate->release(1);
        EXPECT_EQ(a_bell->rings, belled ? 1 : 0);
        EXPECT_EQ(idle_bell->rings, 0);
        EXPECT_EQ(loop->rings, belled ? 0 : 1);
        // A round that queued nothing wakes nobody.
        EXPECT_EQ(gate->begin_flush(), 2u);
        gate->release(2);
        EXPECT_EQ(a_bell->rings, belled ? 1 : 0);
        EXPECT_EQ(loop->rings, belled ? 0 : 1);
    }
}

// The thread whose sync ends a flush lets its items go itself: told while the hub is still beginning
// it, the release waits for the beginning (the rings it takes are made then); told twice (the sync
// thread, then the hub taking the flush in), it rings once; and what is queued for the next flush
// stays held.
TEST(ConnWriter, AFlushIsReleasedOnceByWhicheverThreadTellsItFirst) {
    struct CountingBell final : Doorbell {
        void ring() noexcept override { rings.fetch_add(1); }
        std::atomic<int> rings{0};
    };
    for (const bool early : {false, true}) {
        SCOPED_TRACE(early ? "told before it was begun" : "told after it was begun");
        auto gate = std::make_shared<SendGate>();
        auto bell = std::make_shared<CountingBell>();
        auto [tx, rx] = bounded_channel<Outgoing>(16);
        Writer w(std::move(tx), net::SharedCounter(), net::SharedCounter(), net::SharedCounter(), UINT64_MAX,
                 UINT64_MAX, UINT64_MAX, bell);
        w.use_gate(gate);
        DeliveryBudget b;
        ASSERT_EQ(w.send_within_budget(bytes_of(1), b, false), SendOutcome::Queued);
        const uint64_t tag = gate->tag();
        if (early) {
            std::thread([&] { gate->release_flight(tag); }).join();
            EXPECT_EQ(gate->durable(), 0u);  // not begun: nothing goes yet
            EXPECT_EQ(bell->rings.load(), 0);
            EXPECT_EQ(gate->begin_flush(), tag);
        } else {
            EXPECT_EQ(gate->begin_flush(), tag);
            std::thread([&] { gate->release_flight(tag); }).join();
        }
        EXPECT_EQ(gate->durable(), tag);
        EXPECT_EQ(bell->rings.load(), 1);
        // The next round's item waits for the next flush; the hub's own release of the first changes
        // nothing.
        DeliveryBudget b2;
        ASSERT_EQ(w.send_within_budget(bytes_of(2), b2, false), SendOutcome::Queued);
        gate->release(tag);
        EXPECT_EQ(gate->durable(), tag);
        EXPECT_EQ(bell->rings.load(), 1);
        EXPECT_EQ(gate->begin_flush(), tag + 1);
        gate->release(tag + 1);
        EXPECT_EQ(gate->durable(), tag + 1);
        EXPECT_EQ(bell->rings.load(), 2);
    }
}
