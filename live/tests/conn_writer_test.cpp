#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "corvanta/live/conn/event.hpp"
#include "corvanta/live/conn/writer.hpp"
#include "corvanta/net/wire/wire.hpp"

using namespace corvanta;
using namespace corvanta::live::conn;
using namespace std::chrono_literals;

namespace {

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
