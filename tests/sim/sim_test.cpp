// The bounded run of the simulation: a fixed list of seeds, each a history of a few hundred steps, with
// the kinds of history the server is known to get wrong left out (ci_options). A failing seed prints its
// shortest failing history.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "sim.hpp"

namespace corvanta::sim {
namespace {

void expect_passes(uint64_t seed, const Options& options) {
    const Outcome out = run_seed(seed, options);
    if (out.ok) return;
    const History shortest = shrink(out.history, options, 150, seed);
    ADD_FAILURE() << "seed " << seed << " (history " << std::hex << out.hash << std::dec
                  << ") broke a promise after step " << out.failed_at << ": " << out.failure
                  << "\nshortest failing history (" << shortest.size() << " steps):\n"
                  << describe(shortest)
                  << "which fails with: " << run_history(shortest, options, seed).failure;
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

// A seed runs the same way every time: the same steps, and the same run of them (what the figures count,
// the broken promise if any), however the store names its files; its history run again given its seed
// does too. Seeds whose files, named by the kernel's random source, were torn or failed differently
// from run to run, with the CI's options and with the defaults.
TEST(Simulation, SameSeedSameHistory) {
    Options defaults;
    const std::pair<const char*, Options> option_sets[] = {{"ci", ci_options()}, {"defaults", defaults}};
    for (const auto& [name, options] : option_sets) {
        for (const uint64_t seed : {3, 7, 13, 15, 17, 22}) {
            SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed));
            const Outcome a = run_seed(seed, options);
            const Outcome b = run_seed(seed, options);
            EXPECT_EQ(a.hash, b.hash);
            EXPECT_EQ(a.history, b.history);
            EXPECT_EQ(a.figures, b.figures);
            EXPECT_EQ(a.ok, b.ok);
            EXPECT_EQ(a.failure, b.failure);
            EXPECT_EQ(a.failed_at, b.failed_at);
            const Outcome again = run_history(a.history, options, seed);
            EXPECT_EQ(again.hash, a.hash);
            EXPECT_EQ(again.figures, a.figures);
            EXPECT_EQ(again.failure, a.failure);
        }
    }
}

}  // namespace
}  // namespace corvanta::sim
