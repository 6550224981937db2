// How late this machine wakes a sleeping thread: the load runs start it on a processor that neither
// server nor driver uses, for as long as a row runs. It sleeps 1 ms at a time and counts how much later
// than asked it woke. On an otherwise idle processor that lateness is the machine's own (a virtual
// machine's host running something else, interrupts), and every thread of a server meets it at each
// wake: a row's latency percentiles can't be better than the machine lets them be.
//
//   corvanta_wake_probe SECONDS           runs SECONDS, or until SIGTERM or SIGINT, then prints one line:
//                                         wake_probe wakes=N late_p50_ms=.. late_p99_ms=.. late_p999_ms=..
//                                         late_max_ms=.. over_1ms=N
//   corvanta_wake_probe SECONDS --spin    never sleeps: reads the clock over and over and counts the
//                                         pauses over 1 ms between two reads, and those of them that the
//                                         thread's own processor-time clock counted as its own (no other
//                                         thread of this machine ran there: the host took the processor):
//                                         spin_probe pauses_over_1ms=N longest_ms=.. counted_as_own=N
//                                         longest_counted_ms=..
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile sig_atomic_t stopping = 0;

void stop(int) {
    stopping = 1;
}

double clock_of(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Lateness in steps of 10 us up to 100 ms (the last step holds everything later); the longest exactly.
struct Histogram {
    static constexpr std::size_t kSteps = 10000;
    std::array<std::uint64_t, kSteps> counts{};
    std::uint64_t total = 0;
    double longest = 0;
    void add(double late) {
        const auto step = static_cast<std::size_t>(late * 1e5);
        ++counts[std::min(step, kSteps - 1)];
        ++total;
        longest = std::max(longest, late);
    }
    // The lateness under which a share q of the wakes came, in ms (to the step above).
    double ms_at(double q) const {
        const auto want = static_cast<std::uint64_t>(q * static_cast<double>(total));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < kSteps; ++i) {
            seen += counts[i];
            if (seen > want) return static_cast<double>(i + 1) * 0.01;
        }
        return longest * 1e3;
    }
    std::uint64_t over_ms() const {
        std::uint64_t n = 0;
        for (std::size_t i = 100; i < kSteps; ++i)
            n += counts[i];
        return n;
    }
};

void sleeping(double seconds) {
    constexpr long kSleepNs = 1000000;
    Histogram late;
    const double start = clock_of(CLOCK_MONOTONIC);
    for (double t0 = start; t0 - start < seconds && !stopping;) {
        const timespec d{0, kSleepNs};
        const bool slept = clock_nanosleep(CLOCK_MONOTONIC, 0, &d, nullptr) == 0;
        const double t1 = clock_of(CLOCK_MONOTONIC);
        if (!slept) break;  // a signal cut the sleep short: not a wake to count
        late.add(std::max(0.0, t1 - t0 - static_cast<double>(kSleepNs) / 1e9));
        t0 = t1;
    }
    std::printf(
        "wake_probe wakes=%llu late_p50_ms=%.2f late_p99_ms=%.2f late_p999_ms=%.2f late_max_ms=%.3f "
        "over_1ms=%llu\n",
        static_cast<unsigned long long>(late.total), late.ms_at(0.5), late.ms_at(0.99), late.ms_at(0.999),
        late.longest * 1e3, static_cast<unsigned long long>(late.over_ms()));
}

void spinning(double seconds) {
    std::uint64_t pauses = 0;
    std::uint64_t counted = 0;
    double longest = 0;
    double longest_counted = 0;
    const double start = clock_of(CLOCK_MONOTONIC);
    double prev = start;
    double prev_own = clock_of(CLOCK_THREAD_CPUTIME_ID);
    while (prev - start < seconds && !stopping) {
        const double t = clock_of(CLOCK_MONOTONIC);
        const double own = clock_of(CLOCK_THREAD_CPUTIME_ID);
        const double gap = t - prev;
        if (gap > 0.001) {
            ++pauses;
            longest = std::max(longest, gap);
            // Counted as this thread's own time nearly all through: no other thread of the machine ran.
            if (own - prev_own > 0.9 * gap) {
                ++counted;
                longest_counted = std::max(longest_counted, gap);
            }
        }
        prev = t;
        prev_own = own;
    }
    std::printf(
        "spin_probe pauses_over_1ms=%llu longest_ms=%.3f counted_as_own=%llu longest_counted_ms=%.3f\n",
        static_cast<unsigned long long>(pauses), longest * 1e3, static_cast<unsigned long long>(counted),
        longest_counted * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    const double seconds = argc >= 2 ? std::strtod(argv[1], &end) : 0;
    const bool spin = argc == 3 && std::strcmp(argv[2], "--spin") == 0;
    if (argc < 2 || argc > 3 || (argc == 3 && !spin) || end == argv[1] || *end != '\0' ||
        !(seconds > 0 && seconds <= 86400)) {
        std::fprintf(stderr,
                     "usage: corvanta_wake_probe SECONDS [--spin] (SECONDS more than 0, at most 86400)\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (spin) {
        spinning(seconds);
    } else {
        sleeping(seconds);
    }
    return 0;
}
