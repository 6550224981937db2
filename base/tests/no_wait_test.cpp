#include "corvanta/base/no_wait.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "corvanta/base/log.hpp"
#include "corvanta/base/worker_pool.hpp"

namespace corvanta {
namespace {

using namespace std::chrono_literals;

// A wait planted on a thread that may not wait: a job's completion still to come, a group of jobs
// still running. Each ends the process at once, whatever the build, once the check is on; the same
// wait is let through on an unmarked thread, inside the stop's Allow, and when it has nothing to wait
// for.
TEST(NoWaitDeathTest, AWaitOnAThreadThatMayNotWaitEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    no_wait::enforce();
    EXPECT_DEATH(
        {
            const no_wait::Forbid hub;
            Completion never;
            (void)never.wait_until(std::chrono::steady_clock::now() + 5s);
        },
        "the hub's thread reached a wait: a job's completion");
    EXPECT_DEATH(
        {
            WorkerPool pool(PoolOptions{.name = "test", .threads = 1});
            Completion go;
            auto group = pool.start_all(
                1, [&](std::size_t) { (void)go.wait_until(std::chrono::steady_clock::now() + 5s); }, [] {});
            const no_wait::Forbid hub;
            group.wait();
        },
        "the hub's thread reached a wait: a group of jobs");

    const no_wait::Forbid hub;
    EXPECT_TRUE(no_wait::forbidden());
    Completion set(true);
    set.wait();
    {
        const no_wait::Allow stopping;
        Completion unset;
        EXPECT_FALSE(unset.wait_until(std::chrono::steady_clock::now() + 1ms));
    }
    EXPECT_TRUE(no_wait::forbidden());
    std::thread([] {
        EXPECT_FALSE(no_wait::forbidden());
        Completion unset;
        EXPECT_FALSE(unset.wait_until(std::chrono::steady_clock::now() + 1ms));
    }).join();
}

// A fault of the order of work ends the process with its line in the server's log when there is one, at
// ERROR whatever the log's filter, so that a search of the log for its errors finds it; with no log (a
// command, a test), on standard error.
TEST(NoWaitDeathTest, WorkTakenInBeforeItEndedIsALineOfTheLogWhenThereIsOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(no_wait::not_ended("a flush's syncs"),
                 "corvanta-server: work taken in before it ended: a flush's syncs\n");
    EXPECT_DEATH(
        {
            // Each death test runs in a process of its own: the process-wide logger is installed there.
            log::install(log::Logger(log::Filter(std::nullopt), false,
                                     [](std::string_view l) { (void)!::write(2, l.data(), l.size()); }));
            no_wait::not_ended("a flush's syncs");
        },
        "\\[[0-9TZ:-]+ ERROR corvanta_server\\] work taken in before it ended: a flush's syncs\n");
}

}  // namespace
}  // namespace corvanta
