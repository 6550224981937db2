/*
 * Tests the worker pool through what its jobs send back: channels carry results and charges to the
 * test, and shared atomic counters tell which jobs ran or were dropped. Waits for something
 * expected are mostly limited to five seconds, so a stuck pool tends to show as a failure rather
 * than a hang, while the short waits of 50 ms prove that a job has not started. The death tests
 * run their pools in a child process, since a job that throws ends the whole process.
 */
#include "corvanta/base/worker_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/base/channel.hpp"

namespace corvanta {
namespace {

using namespace std::chrono_literals;

// Linux thread names take at most 16 bytes with their terminator. The buffer starts zeroed, so a
// failed call gives an empty name.
std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Something a job holds whose end the test can see.
struct Token {
    std::shared_ptr<std::atomic<int>> ended;
    explicit Token(std::shared_ptr<std::atomic<int>> e) : ended(std::move(e)) {}
    Token(Token&& o) noexcept = default;
    ~Token() {
        // A moved-from Token has a null pointer and doesn't count, so however often the pool moves
        // the job, the counter goes up once, when the last holder ends.
        if (ended) ++*ended;
    }
};

TEST(WorkerPool, RunsJobsInOrderOnThreadsNamedForTheirPoolStartedAsWorkCame) {
    auto [tx, rx] = unbounded_channel<std::string>();
    {
        WorkerPool lazy({.name = "pool-test"});
        EXPECT_EQ(lazy.threads(), 0u);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(lazy.submit(
                [tx = tx, i]() mutable { (void)tx.send(std::to_string(i) + " " + thread_name()); }));
        }
        for (const char* want : {"0 pool-test", "1 pool-test", "2 pool-test"}) {
            EXPECT_EQ(*rx.recv_for(5s), want);
        }
        // One thread ran all three jobs, which is also why their messages arrive in the order of
        // submission.
        EXPECT_EQ(lazy.threads(), 1u);
    }
    WorkerPool eager({.name = "eager", .threads = 3, .eager = true});
    EXPECT_EQ(eager.threads(), 3u);
}

TEST(WorkerPool, ALazyThreadIdleForItsTimeEndsAndTheNextJobStartsAnother) {
    WorkerPool pool({.name = "idle", .idle_end = 20ms});
    auto [tx, rx] = unbounded_channel<int>();
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(pool.submit([tx = tx, round]() mutable { (void)tx.send(round); }));
        EXPECT_EQ(*rx.recv_for(5s), round);
        const auto until = std::chrono::steady_clock::now() + 5s;
        // Polls instead of sleeping for a fixed time, because the thread ends some time after its
        // 20 ms, when the scheduler lets it. The second round then needs a new thread to get its
        // answer.
        while (pool.threads() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(pool.threads(), 0u);
    }
}

TEST(WorkerPool, AJobStartsOnlyWhileWhatStartedJobsHoldLeavesRoomForIt) {
    // Two threads, so that a job left waiting is held back by the budget and not by the lack of a
    // free thread.
    WorkerPool pool({.name = "budget", .threads = 2, .budget = 100});
    auto [tx, rx] = unbounded_channel<Charge>();
    // Over the budget alone, but nothing is held: it starts.
    ASSERT_TRUE(pool.submit([tx = tx](Charge c) mutable { (void)tx.send(std::move(c)); }, 150));
    // The job has sent its charge away and ended, but the cost counts as held for as long as the
    // charge lives here.
    Charge big = *rx.recv_for(5s);
    EXPECT_EQ(big.cost(), 150u);
    EXPECT_EQ(pool.held(), 150u);
    // Held beyond the budget: the next waits, however small.
    ASSERT_TRUE(pool.submit([tx = tx](Charge c) mutable { (void)tx.send(std::move(c)); }, 10));
    EXPECT_EQ(rx.recv_for(50ms).error(), RecvError::Timeout);
    big.release();
    Charge small = *rx.recv_for(5s);
    EXPECT_EQ(pool.held(), 10u);
    // 10 held and 90 wanted fits; 91 more doesn't until the 10 go.
    ASSERT_TRUE(pool.submit([tx = tx](Charge c) mutable { (void)tx.send(std::move(c)); }, 90));
    Charge fits = *rx.recv_for(5s);
    ASSERT_TRUE(pool.submit([tx = tx](Charge c) mutable { (void)tx.send(std::move(c)); }, 1));
    EXPECT_EQ(rx.recv_for(50ms).error(), RecvError::Timeout);
    // Overwriting the charge gives back its 10. The last job would have made 10 + 90 + 1 = 101,
    // over the budget of 100; now it makes 91 and starts.
    small = Charge();
    EXPECT_TRUE(rx.recv_for(5s).ok());
}

TEST(WorkerPool, GoingDropsJobsNotStartedAndFinishesTheRunningOne) {
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto [started_tx, started_rx] = unbounded_channel<int>();
    auto [go_tx, go_rx] = oneshot_channel<int>();
    // Declared outside the block so that it can be joined after the pool has gone; destroying a
    // thread that is still joinable would end the process.
    std::thread release;
    {
        WorkerPool pool({.name = "going"});
        ASSERT_TRUE(
            pool.submit([started_tx = started_tx,
                         go = std::make_shared<OneshotReceiver<int>>(std::move(go_rx)), ran]() mutable {
                (void)started_tx.send(1);
                (void)go->recv();
                ++*ran;
            }));
        ASSERT_TRUE(pool.submit([t = Token(ended), ran] { ++*ran; }));
        // Makes sure that the first job is running and blocked, so the second is still waiting
        // when the pool goes.
        ASSERT_TRUE(started_rx.recv_for(5s).ok());
        // Lets the running job end once the pool is surely going.
        release = std::thread([go_tx = std::move(go_tx)]() mutable {
            std::this_thread::sleep_for(200ms);
            (void)go_tx.send(1);
        });
    }
    release.join();
    EXPECT_EQ(*ran, 1);    // the running job finished, the waiting one never ran
    EXPECT_EQ(*ended, 1);  // and what it held was let go
}

TEST(WorkerPool, PiecesRunOnceEachAndTheGroupEndsAfterItsLastPieceAndItsDone) {
    WorkerPool pool({.name = "pieces", .threads = 4, .background = false});
    // No pieces, fewer than the four threads, exactly as many, and far more.
    for (std::size_t count : {0u, 1u, 3u, 4u, 50u}) {
        std::vector<std::atomic<int>> runs(count);
        pool.run_all(count, [&](std::size_t i) { ++runs[i]; });
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_EQ(runs[i], 1) << count << " pieces, piece " << i;

        std::vector<std::atomic<int>> started(count);
        // Starts at -1, so an end callback that never ran can't be mistaken for one that saw 0
        // pieces.
        auto done_saw = std::make_shared<std::atomic<int>>(-1);
        WorkerPool::Group g = pool.start_all(
            count, [&started](std::size_t i) { ++started[i]; },
            [&started, done_saw] {
                int n = 0;
                for (auto& s : started)
                    n += s;
                *done_saw = n;
            });
        // The callbacks hold a reference to `started`, so the group must be over before this
        // round's vector goes.
        g.wait();
        EXPECT_EQ(*done_saw, static_cast<int>(count)) << count << " pieces";
    }
}

// A throw that leaves a job (past its own failure path) would leave whatever waits for the job's answer
// waiting for ever: the process ends instead, with a line naming the job and what it threw, for a pool's
// job, a group's piece and a group's end alike.
TEST(WorkerPoolDeathTest, AThrowThatLeavesAJobEndsTheProcessNamingIt) {
    // Runs each death test in a freshly started copy of the test program rather than a bare fork,
    // which matters for code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            WorkerPool pool({.name = "thrower"});
            auto answered = std::make_shared<Completion>();
            (void)pool.submit(Job([answered] {
                // Not yet set when the job runs, so it throws. The wait after the submit keeps the
                // pool alive until then; without it the pool could go and drop the job unstarted.
                if (!answered->is_set()) throw std::runtime_error("boom");
                answered->set();
            }));
            (void)answered->wait_until(std::chrono::steady_clock::now() + 5s);
        },
        "a job of the thrower threads threw \\(boom\\)");
    EXPECT_DEATH(
        {
            WorkerPool pool({.name = "pieces", .threads = 2});
            pool.run_all(3, [](std::size_t i) {
                if (i == 2) throw std::runtime_error("boom");
            });
        },
        "a piece of a group of jobs threw \\(boom\\)");
    // Both pieces succeed here, so the throw can only come from the end callback.
    EXPECT_DEATH(
        {
            WorkerPool pool({.name = "pieces", .threads = 2});
            WorkerPool::Group g = pool.start_all(
                2, [](std::size_t) {}, [] { throw std::runtime_error("boom"); });
            g.wait();
        },
        "the end of a group of jobs threw \\(boom\\)");
}

}  // namespace
}  // namespace corvanta
