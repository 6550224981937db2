/*
 * Runs a simulated history step by step in a World and reports how it ended, with the steps also
 * available as text, as a hash and in shortened form. Drawn and given histories go through the
 * same play(), which differs only in where step i comes from, so a history drawn by one run can be
 * replayed by another. A broken promise travels as a Broken exception from wherever it is found up
 * to play(), which turns it into the Outcome. The wait hooks can't return a result to play(), so a
 * thread-local string holds the first wait until check_hub_waits() raises it.
 */
#include "sim.hpp"

#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <utility>

#include "corvanta/base/no_wait.hpp"
#include "corvanta/document/session/session.hpp"
#include "sim_world.hpp"

namespace corvanta::sim {

using Kind = Step::Kind;
using detail::kManageKinds;

// ---- steps ----

std::string describe(const Step& s) {
    std::ostringstream o;
    // There is no default label, so a kind added to Step without a case here is described by an
    // empty string. Each name table below follows the order of the numbers given beside the kinds
    // in the header.
    switch (s.kind) {
        case Kind::Join:
            o << "join #" << s.a << " to file " << s.b << " as "
              << (s.c == 0   ? "edit"
                  : s.c == 1 ? "comment"
                             : "view");
            // Zero stands for a new client, so a slot numbered 0 could not be shown as resumed.
            if (s.d != 0) o << ", resuming #" << s.d;
            break;
        case Kind::Batch: {
            static const char* kinds[] = {"new frame", "rename", "conflicting", "heavy delete", "stale base"};
            // The remainder keeps the index inside the table for a history given by hand: b = 7
            // reads entry 2, "conflicting".
            o << "batch of #" << s.a << ": " << kinds[s.b % 5];
            break;
        }
        case Kind::Ping:
            o << "ping from #" << s.a;
            break;
        case Kind::Flood:
            o << "flood of " << s.b << " messages from #" << s.a;
            break;
        case Kind::Leave:
            o << "#" << s.a << " leaves";
            break;
        case Kind::Round:
            o << "round of at most " << s.a << " events";
            break;
        case Kind::Job:
            o << "worker job " << s.a;
            break;
        case Kind::LaneJob: {
            static const char* lanes[] = {"welcome", "publish", "batch", "check", "answer"};
            o << "worker job: the " << s.b << "-th queued " << lanes[s.a % 5] << " job";
            break;
        }
        case Kind::StoreJob: {
            static const char* pools[] = {"log sync", "save or compaction", "reading"};
            o << "store job: the " << s.b << "-th queued " << pools[s.a % 3] << " job";
            break;
        }
        case Kind::Tick:
            o << "clock +" << s.a << " ms";
            break;
        case Kind::Fault:
            // Static storage is what lets the later case labels jump past this initialised array
            // without braces around the case.
            static const char* ops[] = {"write", "sync", "open", "rename", "ftruncate", "folder sync"};
            o << "disk: the " << s.c << "-th next " << ops[s.a % 6] << " fails with "
              << (s.b == 0 ? "ENOSPC" : "EIO");
            break;
        case Kind::Crash:
            o << "crash";
            if (s.a != 0) o << " (last write torn at " << s.a << "/1000)";
            break;
        case Kind::Stop:
            o << "clean stop";
            break;
        case Kind::Manage: {
            static const char* kinds[] = {"publish",     "remove file", "rename file",
                                          "create link", "list files",  "make a join code"};
            // The table must have at least kManageKinds names, as the remainder is taken by that
            // constant and not by the table's size.
            o << "manage session #" << s.a << ": " << kinds[s.b % kManageKinds] << " of file " << s.c;
            break;
        }
        case Kind::Settle:
            o << "settle";
            break;
        case Kind::Team:
            o << "team member #" << s.a << " asks for file " << s.b;
            break;
        case Kind::Library: {
            static const char* kinds[] = {"the next version", "the current version",
                                          "a version past the next"};
            o << "library session #" << s.a << " of file " << s.b << " publishes " << kinds[s.c % 3];
            if (s.d != 0) o << " (" << s.d << ")";
            break;
        }
        case Kind::Plugin:
            o << "plugin directory session #" << s.a << " publishes "
              << (s.b == 0 ? "a new version" : "the newest version again");
            break;
        case Kind::Say: {
            static const char* kinds[] = {"its presence", "a presence with numbers out of range", "a report"};
            o << "#" << s.a << " sends " << kinds[s.b % 3];
            break;
        }
        case Kind::Code:
            o << "session #" << s.a << " asks for file " << s.b << " by its join code";
            break;
        case Kind::Owner: {
            static const char* kinds[] = {"publishes a file", "renames its file", "removes its file",
                                          "renames another file"};
            o << "owner session #" << s.a << " " << kinds[s.b % 4] << " (file " << s.c << ")";
            break;
        }
    }
    return o.str();
}

// The number before each step counts from 0, as Outcome::failed_at does, so a failure can be
// looked up in this text directly.
std::string describe(const History& history) {
    std::string out;
    for (size_t i = 0; i < history.size(); ++i)
        out += "  " + std::to_string(i) + ": " + describe(history[i]) + "\n";
    return out;
}

// The kind goes in as its number, so reordering Step::Kind changes the hash of histories that use
// the moved kinds.
uint64_t history_hash(const History& history) {
    // FNV-1a over the steps' fields.
    uint64_t h = 1469598103934665603ull;
    // Takes the value's bytes from the lowest up by shifting, which gives the same hash whatever
    // the machine's byte order. A step adds five fields of 8 bytes, 40 in all; the multiplication
    // wraps modulo 2^64.
    auto mix = [&h](uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xff;
            h *= 1099511628211ull;
        }
    };
    for (const Step& s : history) {
        mix(static_cast<uint64_t>(s.kind));
        mix(s.a);
        mix(s.b);
        mix(s.c);
        mix(s.d);
    }
    return h;
}

// A counter added to Figures needs a line here too, or totals over several runs leave it at its
// old value.
void Figures::add(const Figures& o) {
    steps += o.steps;
    rounds += o.rounds;
    jobs += o.jobs;
    crashes += o.crashes;
    stops += o.stops;
    faults_armed += o.faults_armed;
    faults_hit += o.faults_hit;
    joins += o.joins;
    welcomes += o.welcomes;
    batches_sent += o.batches_sent;
    batches_seen += o.batches_seen;
    rejections += o.rejections;
    closes += o.closes;
    reopen_checks += o.reopen_checks;
    manage_answers += o.manage_answers;
    team_answers += o.team_answers;
    library_answers += o.library_answers;
    plugin_answers += o.plugin_answers;
    quiet_checks += o.quiet_checks;
    virtual_crashes += o.virtual_crashes;
    crowded_settles += o.crowded_settles;
    stale_flushes += o.stale_flushes;
    expired_files += o.expired_files;
}

Options ci_options() {
    // Every switch on, as the defaults: a wait the hub's thread reaches for the store's jobs (stepped by
    // the seed) is a broken promise too.
    Options o;
    return o;
}

namespace {

// The first wait the hub's thread reached during a step (see no_wait::report_to).
thread_local std::string t_hub_waited;
// Keeps the first wait only, since later ones in the same step may just follow from it.
void hub_waited(const char* what) {
    if (t_hub_waited.empty()) t_hub_waited = what;
}
// Takes the reports when Options::hub_waits is off: nothing is recorded, so check_hub_waits()
// finds nothing to raise.
void hub_waited_on(const char*) {}
// Work of the store taken in before it ended, where nothing may wait: the order that led there broke
// (see no_wait::not_ended); the step goes no further.
[[noreturn]] void taken_too_soon(const char* what) {
    detail::broken(std::string("work taken in before it ended: ") + what);
}

}  // namespace

namespace detail {

void check_hub_waits() {
    if (t_hub_waited.empty()) return;
    // The exchange empties the string before the failure is raised, so one wait isn't reported
    // twice.
    broken("the hub's thread reached a wait: " + std::exchange(t_hub_waited, {}));
}

}  // namespace detail

namespace {

using detail::Broken;
using detail::World;

// Plays `count` steps in a world made with `rng` (`step(world, i)` gives step i, after which it is run),
// then the clean end; a broken promise ends the play and is written in `out` with where it broke.
template <class StepAt>
void play(Outcome& out, const Options& options, std::mt19937_64& rng, size_t count, StepAt step) {
    // A wait reached on the hub's thread outside its stop ends the run, in every build (the check is off
    // by default in release builds), from a seed's first run on.
    no_wait::enforce();
    no_wait::report_to(options.hub_waits ? &hub_waited : &hub_waited_on);
    no_wait::set_fault(&taken_too_soon);
    // A run that ended early may have left a wait recorded on this thread, which would otherwise
    // fail this run.
    t_hub_waited.clear();
    try {
        World w(options, &rng, out.seed);
        size_t i = 0;
        try {
            for (; i < count; ++i) {
                const Step s = step(w, i);
                // Printed before the step runs, so if the process dies inside it, the last line
                // shown names that step.
                if (options.verbose) std::cerr << i << ": " << describe(s) << "\n";
                w.run(s);
            }
            w.finish();
        } catch (const Broken& b) {
            out.ok = false;
            out.failure = b.what;
            // When finish() is what failed, i equals count, one past the last step.
            out.failed_at = i;
        }
        // Reached after a failure as well, so the figures cover the work done up to it.
        out.figures = w.figures;
    } catch (const Broken& b) {
        // Catches a promise broken while the World is being built: failed_at stays 0 and the
        // figures stay zero.
        out.ok = false;
        out.failure = b.what;
    }
}

}  // namespace

Outcome run_history(const History& history, const Options& options, uint64_t seed) {
    Outcome out;
    out.seed = seed;
    out.history = history;
    // Covers the whole history given, even when the run breaks off before its end.
    out.hash = history_hash(history);
    std::mt19937_64 unused(0);
    play(out, options, unused, history.size(), [&](World&, size_t i) { return history[i]; });
    return out;
}

Outcome run_seed(uint64_t seed, const Options& options) {
    Outcome out;
    out.seed = seed;
    std::mt19937_64 rng(seed);
    // Each step is drawn from the world as the earlier steps left it, and recorded before it runs.
    // A failure at step 12 therefore leaves 13 steps in the history, the failing one last.
    play(out, options, rng, options.steps, [&](World& w, size_t) {
        Step s = w.draw();
        out.history.push_back(s);
        return s;
    });
    out.hash = history_hash(out.history);
    return out;
}

// Any failure counts, so the result may break another promise than the original did. A history of
// 10 steps is tried with chunks of 5, 2 and 1. With a budget of 0 it comes back unchanged.
History shrink(const History& failing, const Options& options, uint32_t budget, uint64_t seed) {
    History best = failing;
    uint32_t runs = 0;
    // Chunks of halving size, then single steps, removed while the history still fails.
    for (size_t chunk = std::max<size_t>(1, best.size() / 2); chunk >= 1 && runs < budget; chunk /= 2) {
        bool removed = true;
        while (removed && runs < budget) {
            removed = false;
            // A tail shorter than the chunk is left for smaller sizes: with 7 steps and chunks of
            // 3, the last step is first tried alone.
            for (size_t at = 0; at + chunk <= best.size() && runs < budget;) {
                History trial = best;
                trial.erase(trial.begin() + static_cast<std::ptrdiff_t>(at),
                            trial.begin() + static_cast<std::ptrdiff_t>(at + chunk));
                ++runs;
                if (!run_history(trial, options, seed).ok) {
                    // The position stays where it is, because the steps after the removed chunk
                    // have moved down into its place.
                    best = std::move(trial);
                    removed = true;
                } else {
                    at += chunk;
                }
            }
        }
        // Single steps are repeated until a whole pass removes none, so unless the budget ran out,
        // no one step can be dropped without the failure going away.
        if (chunk == 1) break;
    }
    return best;
}

}  // namespace corvanta::sim
