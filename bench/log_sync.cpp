// The ways a flush could write and sync the logs of the files a round touched, each round on the
// machine's disk (a folder beside the program, or CORVANTA_BENCH_DIR): a pool of sync threads fed one
// round at a time, one file to a thread or a run of files to each (as the store does), and one io_uring
// ring, each write linked to its file's fdatasync, submitted and waited for by one thread (where the
// system has io_uring and the build has liburing).
// Counters: context switches and processor time per round, and the process's threads at the end (the
// ring's kernel workers are threads of the process too).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifdef CORVANTA_BENCH_URING
#include <liburing.h>
#endif

#include "corvanta/base/worker_pool.hpp"

namespace {

namespace fs = std::filesystem;

// One log per file, opened for appending; removed at the end.
struct Logs {
    fs::path dir;
    std::vector<int> fds;
    explicit Logs(std::size_t files) {
        const char* base = std::getenv("CORVANTA_BENCH_DIR");
        dir = fs::path(base ? base : ".") / ("log-sync-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        for (std::size_t i = 0; i < files; ++i) {
            const std::string name = (dir / ("log-" + std::to_string(i))).string();
            fds.push_back(::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        }
    }
    ~Logs() {
        for (int fd : fds)
            ::close(fd);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// A round's record: a batch of a few changes.
const std::string kRecord(160, 'r');

void append_and_sync(int fd) {
    if (::write(fd, kRecord.data(), kRecord.size()) < 0) std::abort();
    if (::fdatasync(fd) != 0) std::abort();
}

long switches() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::size_t tasks() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

void report(benchmark::State& state, long sw, double cpu) {
    const auto rounds = static_cast<double>(state.iterations());
    state.counters["switches/round"] = static_cast<double>(switches() - sw) / rounds;
    state.counters["cpu_us/round"] = (cpu_seconds() - cpu) * 1e6 / rounds;
    state.counters["threads"] = static_cast<double>(tasks());
}

// Args: files per round, threads of the pool.
void BM_SyncPool(benchmark::State& state) {
    Logs logs(static_cast<std::size_t>(state.range(0)));
    corvanta::WorkerPool pool({.name = "store-sync",
                               .threads = static_cast<std::size_t>(state.range(1)),
                               .eager = true,
                               .background = false});
    const long sw = switches();
    const double cpu = cpu_seconds();
    for (auto _ : state) {
        auto group = pool.start_all(
            logs.fds.size(), [&logs](std::size_t i) { append_and_sync(logs.fds[i]); }, [] {});
        group.wait();
    }
    report(state, sw, cpu);
}
BENCHMARK(BM_SyncPool)
    ->ArgsProduct({{1, 10, 100, 1000}, {4, 8, 16, 32, 64}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// Args: files per round, threads of the pool. Each thread takes a share of the files: it writes each
// and starts its writeback (sync_file_range), then syncs each in turn; the syncs after the first mostly
// find their data on its way and their metadata in the journal commit another sync made.
void BM_SyncBatched(benchmark::State& state) {
    Logs logs(static_cast<std::size_t>(state.range(0)));
    const auto threads = static_cast<std::size_t>(state.range(1));
    corvanta::WorkerPool pool({.name = "store-sync", .threads = threads, .eager = true, .background = false});
    const std::size_t shares = std::min(threads, logs.fds.size());
    const long sw = switches();
    const double cpu = cpu_seconds();
    for (auto _ : state) {
        auto group = pool.start_all(
            shares,
            [&logs, shares](std::size_t share) {
                const std::size_t n = logs.fds.size();
                const std::size_t from = n * share / shares;
                const std::size_t to = n * (share + 1) / shares;
                for (std::size_t i = from; i < to; ++i) {
                    if (::write(logs.fds[i], kRecord.data(), kRecord.size()) < 0) std::abort();
                    (void)::sync_file_range(logs.fds[i], 0, 0, SYNC_FILE_RANGE_WRITE);
                }
                for (std::size_t i = from; i < to; ++i) {
                    if (::fdatasync(logs.fds[i]) != 0) std::abort();
                }
            },
            [] {});
        group.wait();
    }
    report(state, sw, cpu);
}
BENCHMARK(BM_SyncBatched)
    ->ArgsProduct({{1, 3, 6, 12, 100, 1000}, {1, 2, 4, 8, 16, 32}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

#ifdef CORVANTA_BENCH_URING
// Args: files per round, the ring's most kernel workers for blocking work (0: the system's choice).
void BM_SyncUring(benchmark::State& state) {
    Logs logs(static_cast<std::size_t>(state.range(0)));
    io_uring ring{};
    if (io_uring_queue_init(4096, &ring, 0) != 0) {
        state.SkipWithError("io_uring refused");
        return;
    }
    if (state.range(1) > 0) {
        unsigned most[2] = {static_cast<unsigned>(state.range(1)), static_cast<unsigned>(state.range(1))};
        (void)io_uring_register_iowq_max_workers(&ring, most);
    }
    const long sw = switches();
    const double cpu = cpu_seconds();
    for (auto _ : state) {
        std::size_t queued = 0;
        for (int fd : logs.fds) {
            io_uring_sqe* w = io_uring_get_sqe(&ring);
            if (!w) {
                (void)io_uring_submit(&ring);
                w = io_uring_get_sqe(&ring);
            }
            io_uring_prep_write(w, fd, kRecord.data(), static_cast<unsigned>(kRecord.size()), -1);
            w->flags |= IOSQE_IO_LINK;
            io_uring_sqe* s = io_uring_get_sqe(&ring);
            if (!s) {
                (void)io_uring_submit(&ring);
                s = io_uring_get_sqe(&ring);
            }
            io_uring_prep_fsync(s, fd, IORING_FSYNC_DATASYNC);
            queued += 2;
        }
        (void)io_uring_submit_and_wait(&ring, 1);
        while (queued > 0) {
            io_uring_cqe* cqe = nullptr;
            if (io_uring_wait_cqe(&ring, &cqe) != 0) std::abort();
            if (cqe->res < 0) std::abort();
            io_uring_cqe_seen(&ring, cqe);
            --queued;
        }
    }
    report(state, sw, cpu);
    io_uring_queue_exit(&ring);
}
BENCHMARK(BM_SyncUring)
    ->ArgsProduct({{1, 10, 100, 1000}, {0, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
#endif

}  // namespace

BENCHMARK_MAIN();
