/*
 * Checks the bounded, unbounded and one-shot channels: what a send or receive returns when the
 * queue is full, empty, timed out or cut off from its other end. The tests steer this through
 * ownership: moving an end into a scoped local destroys it at the closing brace, and copied
 * senders keep a channel open until the last is gone. Failed sends carry the value back, while
 * receivers get queued items before they see Disconnected. Threads take their own end by copy or
 * move and are joined before the locals they refer to go away.
 */
#include "corvanta/base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvanta {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedTrySendReportsFullAndHandsTheValueBack) {
    auto [tx, rx] = bounded_channel<std::unique_ptr<int>>(2);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)).ok());
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)).ok());
    auto full = tx.try_send(std::make_unique<int>(3));
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().kind, TrySendErrorKind::Full);
    // The pointer was moved into the call, so the error has to carry it back or the 3 would be
    // lost.
    EXPECT_EQ(*full.error().value, 3);
    EXPECT_EQ(rx.queued(), 2u);
    EXPECT_EQ(**rx.try_recv(), 1);  // first in, first out
    EXPECT_EQ(**rx.try_recv(), 2);
    auto empty = rx.try_recv();
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), RecvError::Empty);
}

TEST(Channel, ZeroCapacityHoldsOneItem) {
    // Capacity 0 acts like 1: a send needs no receiver waiting to take the value, and the second
    // one finds the queue full.
    auto [tx, rx] = bounded_channel<int>(0);
    EXPECT_TRUE(tx.try_send(1).ok());
    EXPECT_EQ(tx.try_send(2).error().kind, TrySendErrorKind::Full);
}

TEST(Channel, BlockingSendWaitsForRoom) {
    auto [tx, rx] = bounded_channel<int>(1);
    ASSERT_TRUE(tx.send(1).ok());
    std::atomic<bool> sent{false};
    // The thread sends through its own copy of the sender but writes sent by reference, so it must
    // be joined before sent goes out of scope.
    std::thread producer([&, tx = tx]() mutable {
        EXPECT_TRUE(tx.send(2).ok());
        sent = true;
    });
    // The pause gives the producer time to reach the full queue. A slow start can't fail the
    // check, since sent is then still false.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sent.load());
    // Taking 1 frees the single slot, which lets the blocked send of 2 finish; the next recv waits
    // for that if needed.
    EXPECT_EQ(*rx.recv(), 1);
    EXPECT_EQ(*rx.recv(), 2);
    producer.join();
    // Checked after the join, because 2 can be received before the producer has stored true.
    EXPECT_TRUE(sent.load());
}

TEST(Channel, ReceiversDrainThenSeeDisconnected) {
    auto [tx, rx] = unbounded_channel<std::string>();
    ASSERT_TRUE(tx.send("a").ok());
    ASSERT_TRUE(tx.send("b").ok());
    { Sender<std::string> gone = std::move(tx); }
    EXPECT_EQ(*rx.recv(), "a");
    EXPECT_EQ(*rx.recv_for(1s), "b");
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
    EXPECT_EQ(rx.recv_for(1s).error(), RecvError::Disconnected);
}

TEST(Channel, LastSenderGoneWakesABlockedReceiver) {
    auto [tx, rx] = bounded_channel<int>(4);
    Sender<int> copy = tx;
    std::thread waiter(
        [rx = std::move(rx)]() mutable { EXPECT_EQ(rx.recv().error(), RecvError::Disconnected); });
    std::this_thread::sleep_for(10ms);
    { Sender<int> a = std::move(tx); }
    std::this_thread::sleep_for(10ms);
    { Sender<int> b = std::move(copy); }  // the last one
    waiter.join();
}

TEST(Channel, AReceiverMakesSendersOnlyWhileOneIsHeld) {
    auto [tx, rx] = unbounded_channel<int>();
    Sender<int> made = rx.sender();
    { Sender<int> gone = std::move(tx); }
    // The made sender keeps the channel open, and it is counted like any other.
    ASSERT_TRUE(made.send(1).ok());
    EXPECT_EQ(*rx.recv_for(1s), 1);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    { Sender<int> gone = std::move(made); }
    EXPECT_EQ(rx.recv_for(1s).error(), RecvError::Disconnected);
    // Closed for good: what it makes now fails to send and leaves the channel closed.
    Sender<int> late = rx.sender();
    EXPECT_TRUE(late.send(2).error().value == 2);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
}

TEST(Channel, ReceiverGoneFailsSendsWakesSendersAndReleasesQueuedItems) {
    auto [tx, rx] = bounded_channel<std::shared_ptr<int>>(1);
    auto item = std::make_shared<int>(5);
    ASSERT_TRUE(tx.send(item).ok());
    EXPECT_EQ(item.use_count(), 2);
    std::thread blocked([&, tx = tx]() mutable {
        auto r = tx.send(std::make_shared<int>(6));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(*r.error().value, 6);
    });
    std::this_thread::sleep_for(20ms);
    { Receiver<std::shared_ptr<int>> gone = std::move(rx); }
    blocked.join();
    EXPECT_EQ(item.use_count(), 1);  // the queued copy went with the receiver
    EXPECT_TRUE(tx.is_disconnected());
    EXPECT_EQ(tx.try_send(item).error().kind, TrySendErrorKind::Disconnected);
}

TEST(Channel, RecvUntilTimesOut) {
    auto [tx, rx] = bounded_channel<int>(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_until(start + 30ms).error(), RecvError::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    // A deadline already past still takes what is queued.
    ASSERT_TRUE(tx.send(7).ok());
    // start is at least 30 ms in the past by now, so a call that tested the deadline before the
    // queue would report Timeout.
    EXPECT_EQ(*rx.recv_until(start), 7);
}

TEST(Channel, SendUntilGivesUpAtItsDeadlineAndHandsTheValueBack) {
    auto [tx, rx] = bounded_channel<std::unique_ptr<int>>(1);
    // The deadline is reached by the time it can be compared, but the queue has room, so no wait
    // is needed.
    ASSERT_TRUE(tx.send_until(std::make_unique<int>(1), std::chrono::steady_clock::now()).ok());
    auto full = tx.send_until(std::make_unique<int>(2), std::chrono::steady_clock::now() + 20ms);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().kind, TrySendErrorKind::Full);
    EXPECT_EQ(*full.error().value, 2);
    // A receiver taking an item lets a waiting send through before its deadline.
    std::thread consumer([rx = std::move(rx)]() mutable {
        // The 2 was handed back and never queued, so 3 follows 1. The lambda owns the receiver,
        // which is destroyed as the thread ends, and the later Disconnected check relies on that.
        EXPECT_EQ(**rx.recv(), 1);
        EXPECT_EQ(**rx.recv(), 3);
    });
    EXPECT_TRUE(tx.send_until(std::make_unique<int>(3), std::chrono::steady_clock::now() + 60s).ok());
    consumer.join();
    // With the receiver gone the send fails at once as Disconnected, whatever the deadline.
    auto gone = tx.send_until(std::make_unique<int>(4), std::chrono::steady_clock::now() + 60s);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind, TrySendErrorKind::Disconnected);
    EXPECT_EQ(*gone.error().value, 4);
}

TEST(Channel, QueuedItemsHoldingTheirOwnChannelDoNotDeadlock) {
    // An item holding a sender of the channel it sits in is released outside the channel's lock.
    struct Item {
        Sender<Item> back;
    };
    auto [tx, rx] = unbounded_channel<Item>();
    // The queued copy of tx makes the channel hold a sender to itself. Destroying the receiver
    // releases the item, and that sender's destructor works on the same channel again.
    ASSERT_TRUE(tx.send(Item{tx}).ok());
    { Receiver<Item> gone = std::move(rx); }
    EXPECT_TRUE(tx.is_disconnected());
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
    // Far fewer slots than the 20000 items, so a lost wake-up can show as a hang.
    auto [tx, rx] = bounded_channel<int>(8);
    constexpr int kProducers = 4;
    constexpr int kEach = 5000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // Producer p sends p * 5000 up to p * 5000 + 4999, so p = 2 covers 10000 to 14999. The
        // ranges don't overlap, and a failed insert below means an item was delivered twice.
        producers.emplace_back([p, tx = tx]() mutable {
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(tx.send(p * kEach + i).ok());
        });
    }
    { Sender<int> mine = std::move(tx); }
    std::mutex m;
    std::set<int> got;
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c) {
        consumers.emplace_back([&, rx = rx]() mutable {
            for (;;) {
                auto r = rx.recv();
                // Disconnected comes once the producers' copies and this test's own sender are
                // gone and the queue is empty. Had the test kept its sender, these loops would
                // never end.
                if (!r.ok()) {
                    EXPECT_EQ(r.error(), RecvError::Disconnected);
                    return;
                }
                const std::lock_guard lock(m);
                EXPECT_TRUE(got.insert(*r).second);
            }
        });
    }
    for (auto& t : producers)
        t.join();
    for (auto& t : consumers)
        t.join();
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
}

TEST(Oneshot, DeliversOneValue) {
    auto [tx, rx] = oneshot_channel<std::string>();
    std::thread sender([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send("go").ok()); });
    EXPECT_EQ(*rx.recv(), "go");
    sender.join();
    // Taking the value uses up the channel, so a further receive reports Disconnected and not
    // Empty.
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
}

TEST(Oneshot, DroppedSenderDisconnectsTheWaitingReceiver) {
    auto [tx, rx] = oneshot_channel<int>();
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10ms).error(), RecvError::Timeout);
    std::thread waiter(
        [rx = std::move(rx)]() mutable { EXPECT_EQ(rx.recv().error(), RecvError::Disconnected); });
    std::this_thread::sleep_for(10ms);
    { OneshotSender<int> gone = std::move(tx); }
    waiter.join();
}

TEST(Oneshot, RecvUntilTakesAValueSentBeforeItsDeadline) {
    auto [tx, rx] = oneshot_channel<int>();
    std::thread sender([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send(5).ok()); });
    EXPECT_EQ(*rx.recv_until(std::chrono::steady_clock::now() + 60s), 5);
    sender.join();
    // The value was taken and the sender is gone.
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 60s).error(), RecvError::Disconnected);
}

TEST(Oneshot, SendFailsWhenTheReceiverIsGone) {
    auto [tx, rx] = oneshot_channel<std::unique_ptr<int>>();
    { OneshotReceiver<std::unique_ptr<int>> gone = std::move(rx); }
    auto r = tx.send(std::make_unique<int>(9));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(*r.error().value, 9);
    // The end is used up.
    EXPECT_FALSE(tx.send(std::make_unique<int>(10)).ok());
}

}  // namespace
}  // namespace corvanta
