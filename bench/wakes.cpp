// What it costs to hand work from one thread to another that sleeps, as an edit's path does at every
// step (the loop that reads it, the hub, a sync thread, the loops that send it): a thread that slept
// 1 ms, as every thread of a lightly used server does between edits, then hands a token back and forth
// with a partner over eventfds, the partner on the same processor or on another.
// Counter: the process's processor time per round (both threads, the system's share included); the
// rounds of no round trip give the cost of the sleep's own wake.
// Args: 0 the partner on the same processor, 1 on another; round trips per round (each two wakes).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The processors this process may run on, in order.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) out.push_back(c);
    return out;
}

// Taken before any benchmark pins this thread.
const std::vector<int> kCpus = allowed_cpus();

void pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

void put(int fd) {
    const std::uint64_t one = 1;
    if (::write(fd, &one, sizeof one) != sizeof one) std::abort();
}

void take(int fd) {
    std::uint64_t n = 0;
    if (::read(fd, &n, sizeof n) != sizeof n) std::abort();
}

void BM_HandOver(benchmark::State& state) {
    const bool other = state.range(0) != 0;
    const auto hops = static_cast<int>(state.range(1));
    const std::vector<int>& cpus = kCpus;
    if (cpus.empty() || (other && cpus.size() < 2)) {
        state.SkipWithError("needs two processors");
        return;
    }
    const int there = other ? cpus[1] : cpus[0];
    const int to = ::eventfd(0, EFD_CLOEXEC);
    const int back = ::eventfd(0, EFD_CLOEXEC);
    // The partner answers every token until it is handed 2 at once: the end.
    std::thread partner([=] {
        pin(there);
        for (;;) {
            std::uint64_t n = 0;
            if (::read(to, &n, sizeof n) != sizeof n) std::abort();
            if (n > 1) return;
            put(back);
        }
    });
    pin(cpus[0]);
    const double cpu = cpu_seconds();
    for (auto _ : state) {
        const timespec nap{0, 1000000};
        ::nanosleep(&nap, nullptr);
        for (int i = 0; i < hops; ++i) {
            put(to);
            take(back);
        }
    }
    const double per_round = (cpu_seconds() - cpu) * 1e6 / static_cast<double>(state.iterations());
    const std::uint64_t stop = 2;
    if (::write(to, &stop, sizeof stop) != sizeof stop) std::abort();
    partner.join();
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int c : cpus)
        CPU_SET(c, &all);
    (void)::pthread_setaffinity_np(::pthread_self(), sizeof all, &all);
    ::close(to);
    ::close(back);
    state.counters["cpu_us/round"] = per_round;
}
BENCHMARK(BM_HandOver)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 4})
    ->Args({1, 4})
    ->Iterations(5000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
