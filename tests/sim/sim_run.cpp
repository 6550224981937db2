// Runs the simulation of the hub and the store under faults for more seeds than CI does:
//   sim_run [--seeds N] [--seconds S] [--seed X] [--first X] [--steps N] [--ci] [--with NAME]
//           [--without NAME] [--verbose] [--verbose-shortest]
// --seed runs one seed; --seeds and --seconds bound a run of consecutive seeds from --first (1); --ci
// takes the options of the CI test; --with and
// --without turn one switch of the options on or off (in the order given: --ci sets every switch).
// Prints each seed's history hash and figures, and for a failing seed its shortest failing history
// (run again printing every step with --verbose-shortest, as --verbose does for the seed's own history
// with --seed); exits 1 when any seed failed.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "sim.hpp"

using namespace corvanta::sim;

namespace {

void print_figures(const char* what, const Figures& f) {
    std::printf(
        "%s: steps %llu, rounds %llu, jobs %llu, crashes %llu, clean stops %llu, faults armed %llu, "
        "faults hit %llu, joins %llu, welcomes %llu, batches sent %llu, acknowledged or relayed %llu, "
        "rejections %llu, closes %llu, files checked on reopening %llu, manage answers %llu, team answers "
        "%llu, "
        "library publishes answered %llu, plugin publishes answered %llu, quiet checks %llu, virtual crashes "
        "%llu, crowded settles %llu, stale flush ends %llu, files expired %llu\n",
        what, (unsigned long long)f.steps, (unsigned long long)f.rounds, (unsigned long long)f.jobs,
        (unsigned long long)f.crashes, (unsigned long long)f.stops, (unsigned long long)f.faults_armed,
        (unsigned long long)f.faults_hit, (unsigned long long)f.joins, (unsigned long long)f.welcomes,
        (unsigned long long)f.batches_sent, (unsigned long long)f.batches_seen,
        (unsigned long long)f.rejections, (unsigned long long)f.closes, (unsigned long long)f.reopen_checks,
        (unsigned long long)f.manage_answers, (unsigned long long)f.team_answers,
        (unsigned long long)f.library_answers, (unsigned long long)f.plugin_answers,
        (unsigned long long)f.quiet_checks, (unsigned long long)f.virtual_crashes,
        (unsigned long long)f.crowded_settles, (unsigned long long)f.stale_flushes,
        (unsigned long long)f.expired_files);
}

// The options' switches by name.
bool* switch_named(Options& o, const std::string& name) {
    if (name == "disk_faults") return &o.disk_faults;
    if (name == "crashes") return &o.crashes;
    if (name == "stops") return &o.stops;
    if (name == "manage") return &o.manage;
    if (name == "libraries") return &o.libraries;
    if (name == "leave_in_failed_flush") return &o.leave_in_failed_flush;
    if (name == "faults_while_closing") return &o.faults_while_closing;
    if (name == "resume_after_shed") return &o.resume_after_shed;
    if (name == "resume_after_restart") return &o.resume_after_restart;
    if (name == "presence_reports_codes") return &o.presence_reports_codes;
    if (name == "owners") return &o.owners;
    if (name == "stop_with_pending_writes") return &o.stop_with_pending_writes;
    if (name == "floods") return &o.floods;
    if (name == "sync_faults") return &o.sync_faults;
    if (name == "file_op_faults") return &o.file_op_faults;
    if (name == "strict_names") return &o.strict_names;
    if (name == "liveness") return &o.liveness;
    if (name == "strict_deletes") return &o.strict_deletes;
    if (name == "step_store") return &o.step_store;
    if (name == "faults_while_removing") return &o.faults_while_removing;
    if (name == "hub_waits") return &o.hub_waits;
    if (name == "virtual_crashes") return &o.virtual_crashes;
    if (name == "crowded_gate") return &o.crowded_gate;
    if (name == "expiry") return &o.expiry;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<uint64_t> seeds, seed;
    std::optional<double> seconds;
    uint64_t first = 1;
    Options options;
    bool verbose = false, verbose_shortest = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> uint64_t {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return std::strtoull(argv[++i], nullptr, 10);
        };
        if (a == "--seeds") {
            seeds = value();
        } else if (a == "--seconds") {
            seconds = static_cast<double>(value());
        } else if (a == "--seed") {
            seed = value();
        } else if (a == "--first") {
            first = value();
        } else if (a == "--steps") {
            options.steps = static_cast<uint32_t>(value());
        } else if (a == "--ci") {
            const uint32_t steps = options.steps;
            options = ci_options();
            options.steps = steps;
        } else if (a == "--with" || a == "--without") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                return 2;
            }
            bool* on = switch_named(options, argv[++i]);
            if (!on) {
                std::fprintf(stderr, "no switch named %s\n", argv[i]);
                return 2;
            }
            *on = a == "--with";
        } else if (a == "--verbose") {
            verbose = true;
        } else if (a == "--verbose-shortest") {
            verbose_shortest = true;
        } else {
            std::fprintf(stderr,
                         "usage: sim_run [--seeds N] [--seconds S] [--seed X] [--first X] [--steps N] [--ci] "
                         "[--with NAME] [--without NAME] [--verbose] [--verbose-shortest]\n");
            return 2;
        }
    }
    if (seed) {
        first = *seed;
        seeds = 1;
    }
    if (!seeds && !seconds) seeds = 20;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    Figures total;
    uint64_t run = 0, failed = 0;
    for (uint64_t s = first;; ++s) {
        if (seeds && run >= *seeds) break;
        if (seconds && elapsed() >= *seconds) break;
        Options o = options;
        o.verbose = verbose && seed.has_value();
        const Outcome out = run_seed(s, o);
        ++run;
        total.add(out.figures);
        std::printf("seed %llu history %016llx %s\n", (unsigned long long)s, (unsigned long long)out.hash,
                    out.ok ? "ok" : "FAILED");
        if (!out.ok) {
            ++failed;
            std::printf("  after step %zu: %s\n", out.failed_at, out.failure.c_str());
            const History shortest = shrink(out.history, options, 400, out.seed);
            // With --verbose-shortest, or --verbose on one seed, the shortest history's run is printed
            // step by step.
            Options shown = options;
            shown.verbose = verbose_shortest || (verbose && seed.has_value());
            if (shown.verbose) std::cerr << "---- the shortest failing history ----\n";
            const Outcome again = run_history(shortest, shown, out.seed);
            std::printf("  shortest failing history (%zu steps), failing with: %s\n%s", shortest.size(),
                        again.failure.c_str(), describe(shortest).c_str());
        }
        if (seed) print_figures("  figures", out.figures);
        std::fflush(stdout);
    }
    std::printf("seeds run %llu, failed %llu, in %.1f s\n", (unsigned long long)run,
                (unsigned long long)failed, elapsed());
    print_figures("total", total);
    return failed == 0 ? 0 : 1;
}
