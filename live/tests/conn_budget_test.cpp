#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvanta/base/clock.hpp"
#include "corvanta/live/conn/admission.hpp"
#include "corvanta/live/limits.hpp"

using namespace corvanta;
using namespace corvanta::live::conn;
using namespace std::chrono_literals;

namespace {

// A charge to a message bucket, `after` the start.
struct BudgetCharge {
    std::chrono::milliseconds after;
    double cost;
};

struct BudgetCase {
    std::string name;
    double rate;
    double burst;
    std::vector<BudgetCharge> charges;
    // What is owed right after the last charge.
    double owed;
};

}  // namespace

// However much a refusal's corrections cost, the connection owes at most two full buckets: a 6 MB
// refusal (some 3,000 messages) or one of a 64 MiB file (some 32,000) leaves it reading again within
// about 8 s with the default bucket, not minutes later. A charge within the bound is owed whole.
TEST(ConnBudget, AChargeLeavesADebtOfAtMostTwoFullBuckets) {
    const std::vector<BudgetCase> cases = {
        {"within the bucket", 100, 400, {{0ms, 150}}, 0},
        {"the whole bucket", 100, 400, {{0ms, 400}}, 0},
        {"a bucket into debt", 100, 400, {{0ms, 700}}, 300},
        {"exactly two buckets owed", 100, 400, {{0ms, 1200}}, 800},
        {"a 6 MB refusal", 100, 400, {{0ms, 3000}}, 800},
        {"a 64 MiB refusal", 100, 400, {{0ms, 32768}}, 800},
        {"charged in steps", 100, 400, {{0ms, 500}, {0ms, 500}, {0ms, 500}, {0ms, 20000}}, 800},
        {"charged again while paying back", 100, 400, {{0ms, 1200}, {2000ms, 100}}, 700},
        {"charged past the bound while paying back", 100, 400, {{0ms, 1200}, {2000ms, 5000}}, 800},
        {"a small bucket", 1, 5, {{0ms, 1000}}, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageBudget budget(c.rate, c.burst);
        const clock::Instant start = clock::monotonic_now();
        clock::Instant at = start;
        for (const auto& charge : c.charges) {
            at = start + charge.after;
            budget.charge(at, charge.cost);
        }
        EXPECT_NEAR(budget.owed(at), c.owed, 1e-6);
        // The reading waits until the debt is paid and the bucket holds a message again.
        const double wait = (c.owed + 1.0) / c.rate;
        if (c.owed > 0) {
            const auto owing = std::chrono::duration<double>(budget.owing(at)).count();
            EXPECT_NEAR(owing, wait, 1e-3);
        }
        // Once that is paid back the connection reads again, and is charged only what it takes.
        const auto paid = at + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::duration<double>(wait + 0.001));
        EXPECT_EQ(budget.owing(paid), 0ns);
        EXPECT_EQ(budget.owed(paid), 0.0);
        EXPECT_TRUE(budget.take(paid, 1.0));
    }
}

// The default bucket of a connection: 100 messages a second, 400 at once, so at most 800 owed, paid
// back in 8 s.
TEST(ConnBudget, TheDefaultBucketOwesAtMostEightSeconds) {
    const live::HostingLimits limits;
    MessageBudget budget(limits.message_rate, limits.message_burst);
    const clock::Instant now = clock::monotonic_now();
    budget.charge(now, 1e9);
    EXPECT_DOUBLE_EQ(budget.owed(now), 2 * limits.message_burst);
    EXPECT_LE(budget.owing(now), 8s + 20ms);
    EXPECT_GE(budget.owing(now), 8s);
}
