// The bounded run of the simulation: a fixed list of seeds, each a history of a few hundred steps, with
// the kinds of history the server is known to get wrong left out (ci_options). A failing seed prints its
// shortest failing history.
#include <gtest/gtest.h>

#include "sim.hpp"

namespace corvanta::sim {
namespace {

void expect_passes(uint64_t seed, const Options& options) {
    const Outcome out = run_seed(seed, options);
    if (out.ok) return;
    const History shortest = shrink(out.history, options, 150);
    ADD_FAILURE() << "seed " << seed << " (history " << std::hex << out.hash << std::dec
                  << ") broke a promise after step " << out.failed_at << ": " << out.failure
                  << "\nshortest failing history (" << shortest.size() << " steps):\n"
                  << describe(shortest) << "which fails with: " << run_history(shortest, options).failure;
}

TEST(Simulation, SeedsKeepEveryPromise) {
    const Options options = ci_options();
    for (uint64_t seed = 1; seed <= 80; ++seed) {
        SCOPED_TRACE(seed);
        expect_passes(seed, options);
    }
}

// Histories without faults of the disk or crashes: the server's ordinary rounds, which every seed must
// pass whatever is known to go wrong under faults.
TEST(Simulation, SeedsWithoutFaults) {
    Options options = ci_options();
    options.disk_faults = false;
    options.crashes = false;
    for (uint64_t seed = 200; seed < 240; ++seed) {
        SCOPED_TRACE(seed);
        expect_passes(seed, options);
    }
}

TEST(Simulation, SameSeedSameHistory) {
    const Options options = ci_options();
    const Outcome a = run_seed(7, options);
    const Outcome b = run_seed(7, options);
    EXPECT_EQ(a.hash, b.hash);
    EXPECT_EQ(a.history, b.history);
    EXPECT_EQ(run_history(a.history, options).hash, a.hash);
}

}  // namespace
}  // namespace corvanta::sim
