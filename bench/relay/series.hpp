// What the relay driver measures, shared by its modes: latency histograms, deliveries and latency by the
// second of receipt, the server process's CPU time and memory read from /proc, the printed summary and
// the per-second CSV.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace relay {

inline int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Latencies in nanoseconds, in buckets of at most 1/64 of their value (1.6 %), up to about 18 minutes.
class Histogram {
  public:
    static constexpr size_t kBuckets = 128 + 40 * 64;

    void add(int64_t ns) {
        if (counts_.empty()) counts_.assign(kBuckets, 0);
        ++counts_[index(ns)];
        ++total_;
    }
    void merge(const Histogram& o) {
        if (o.total_ == 0) return;
        if (counts_.empty()) counts_.assign(kBuckets, 0);
        for (size_t i = 0; i < kBuckets; ++i)
            counts_[i] += o.counts_[i];
        total_ += o.total_;
    }
    uint64_t total() const { return total_; }
    // The value below which a share `q` of the samples lie (the middle of its bucket); 0 when empty.
    int64_t percentile(double q) const {
        if (total_ == 0) return 0;
        const auto rank =
            std::min<uint64_t>(total_ - 1, static_cast<uint64_t>(q * static_cast<double>(total_)));
        uint64_t seen = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            seen += counts_[i];
            if (seen > rank) return middle(i);
        }
        return middle(kBuckets - 1);
    }

  private:
    static size_t index(int64_t ns) {
        const uint64_t v = ns < 0 ? 0 : static_cast<uint64_t>(ns);
        if (v < 128) return static_cast<size_t>(v);
        const int shift = std::bit_width(v) - 7;  // keeps the top seven bits: 64..127
        const size_t i = 128 + static_cast<size_t>(shift - 1) * 64 + static_cast<size_t>((v >> shift) - 64);
        return std::min(i, kBuckets - 1);
    }
    static int64_t middle(size_t i) {
        if (i < 128) return static_cast<int64_t>(i);
        const int shift = static_cast<int>((i - 128) / 64) + 1;
        const uint64_t m = 64 + (i - 128) % 64;
        return static_cast<int64_t>((m << shift) + (uint64_t{1} << (shift - 1)));
    }

    std::vector<uint64_t> counts_;
    uint64_t total_ = 0;
};

// Deliveries and their latencies by the whole second of receipt counted from `origin`.
class Series {
  public:
    explicit Series(int64_t origin = 0) : origin_(origin) {}

    void delivered(int64_t at, int64_t latency) {
        Histogram& h = slot(at);
        h.add(latency);
    }
    void delivered_unstamped(int64_t at) {
        slot(at);
        ++unstamped_[second(at)];
    }
    // An edit sent (queued for the server) at `at`.
    void sent(int64_t at) {
        slot(at);
        ++sent_[second(at)];
    }
    void merge(const Series& o) {
        grow(o.hist_.size());
        for (size_t s = 0; s < o.hist_.size(); ++s) {
            hist_[s].merge(o.hist_[s]);
            unstamped_[s] += o.unstamped_[s];
            sent_[s] += o.sent_[s];
        }
    }
    uint64_t sent_in(size_t s) const { return s < sent_.size() ? sent_[s] : 0; }
    size_t seconds() const { return hist_.size(); }
    uint64_t count(size_t s) const { return s < hist_.size() ? hist_[s].total() + unstamped_[s] : 0; }
    const Histogram& latency(size_t s) const { return hist_[s]; }
    // The seconds [from, to) together.
    Histogram latency_between(size_t from, size_t to) const {
        Histogram h;
        for (size_t s = from; s < std::min(to, hist_.size()); ++s)
            h.merge(hist_[s]);
        return h;
    }
    uint64_t count_between(size_t from, size_t to) const {
        uint64_t n = 0;
        for (size_t s = from; s < to; ++s)
            n += count(s);
        return n;
    }

  private:
    size_t second(int64_t at) const {
        return at <= origin_ ? 0 : static_cast<size_t>((at - origin_) / 1'000'000'000);
    }
    Histogram& slot(int64_t at) {
        const size_t s = second(at);
        grow(s + 1);
        return hist_[s];
    }
    void grow(size_t n) {
        if (hist_.size() < n) {
            hist_.resize(n);
            unstamped_.resize(n, 0);
            sent_.resize(n, 0);
        }
    }

    int64_t origin_;
    std::vector<Histogram> hist_;
    std::vector<uint64_t> unstamped_;
    std::vector<uint64_t> sent_;
};

// A process's CPU time (user and system, every thread) and memory, from /proc/<pid>/stat and status.
struct ProcUsage {
    bool ok = false;
    double cpu_seconds = 0;
    uint64_t rss_kb = 0;       // VmRSS
    uint64_t peak_rss_kb = 0;  // VmHWM: the most it ever had resident
    double wait_seconds = 0;   // time its live threads spent ready to run but waiting for a processor
};

// The run-queue wait of every live thread of `pid`, from /proc/<pid>/task/*/schedstat (its second field).
inline double read_waits(int pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    uint64_t ns = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        uint64_t run = 0, wait = 0;
        if (in >> run >> wait) ns += wait;
    }
    ::closedir(d);
    return static_cast<double>(ns) / 1e9;
}

inline ProcUsage read_proc(int pid, bool waits = false) {
    ProcUsage u;
    if (pid <= 0) return u;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return u;
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return u;
    std::istringstream fields(line.substr(close + 2));
    std::string f;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    u.cpu_seconds = static_cast<double>(utime + stime) / tick;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) u.rss_kb = std::stoull(line.substr(6));
        if (line.starts_with("VmHWM:")) u.peak_rss_kb = std::stoull(line.substr(6));
    }
    if (waits) u.wait_seconds = read_waits(pid);
    u.ok = true;
    return u;
}

struct RunShape {
    std::string peer;
    int rooms = 0;
    int clients = 0;
    int interval_ms = 0;
    int warmup = 0;
    int seconds = 0;
    int server_pid = 0;
    std::string csv;
};

// The measured window: `warmup` seconds, then `seconds` counted, the server sampled once a second.
struct Window {
    int64_t origin = 0;              // when sending began: second 0 of the series
    std::vector<ProcUsage> samples;  // at the end of each second
    ProcUsage at_start, at_counted, at_end;
    double driver_wait = 0;  // the driver's own threads' run-queue wait while counted
    double driver_cpu = 0;   // the driver's own CPU time while counted
};

// Sleeps through the run, sampling the server once a second from `origin` on.
inline Window run_window(const RunShape& shape, int64_t origin) {
    Window w;
    w.origin = origin;
    const int self = static_cast<int>(::getpid());
    auto counting_starts = [&](const ProcUsage& server) {
        w.at_counted = server;
        w.driver_wait = -read_waits(self);
        w.driver_cpu = -read_proc(self).cpu_seconds;
    };
    w.at_start = read_proc(shape.server_pid, shape.warmup == 0);
    if (shape.warmup == 0) counting_starts(w.at_start);
    const int total = shape.warmup + shape.seconds;
    for (int s = 1; s <= total; ++s) {
        const int64_t until = origin + int64_t{s} * 1'000'000'000;
        const int64_t left = until - now_ns();
        if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
        const bool edge = s == shape.warmup || s == total;
        w.samples.push_back(read_proc(shape.server_pid, edge));
        if (s == shape.warmup) counting_starts(w.samples.back());
    }
    w.at_end = w.samples.empty() ? read_proc(shape.server_pid, true) : w.samples.back();
    w.driver_wait += read_waits(self);
    w.driver_cpu += read_proc(self).cpu_seconds;
    return w;
}

// Prints the summary (a readable part and one `result` line of key=value pairs for scripts) and writes
// the per-second CSV when asked.
inline void report(const RunShape& shape, const Series& series, const Window& w, uint64_t sent,
                   uint64_t rejected, uint64_t closed, uint64_t joined) {
    const size_t from = static_cast<size_t>(shape.warmup);
    const size_t to = from + static_cast<size_t>(shape.seconds);
    const double secs = std::max(1, shape.seconds);
    const Histogram lat = series.latency_between(from, to);
    const uint64_t delivered = series.count_between(from, to);
    auto ms = [](int64_t ns) { return static_cast<double>(ns) / 1e6; };
    const double cpu = w.at_end.ok && w.at_counted.ok ? w.at_end.cpu_seconds - w.at_counted.cpu_seconds : 0;
    const double wait =
        w.at_end.ok && w.at_counted.ok ? w.at_end.wait_seconds - w.at_counted.wait_seconds : 0;
    std::printf("peer=%s rooms=%d clients/room=%d interval=%dms warmup=%ds counted=%ds\n", shape.peer.c_str(),
                shape.rooms, shape.clients, shape.interval_ms, shape.warmup, shape.seconds);
    std::printf(
        "edits sent: %llu (%.0f/s over the whole run), rejected: %llu, connections lost: %llu, clients "
        "joined: %llu of %d\n",
        static_cast<unsigned long long>(sent),
        static_cast<double>(sent) / std::max(1, shape.warmup + shape.seconds),
        static_cast<unsigned long long>(rejected), static_cast<unsigned long long>(closed),
        static_cast<unsigned long long>(joined), shape.rooms * shape.clients);
    std::printf("delivered messages: %llu (%.0f/s)\n", static_cast<unsigned long long>(delivered),
                static_cast<double>(delivered) / secs);
    std::printf("send-to-receipt latency: p50 %.2f ms, p99 %.2f ms, p99.9 %.2f ms\n",
                ms(lat.percentile(0.50)), ms(lat.percentile(0.99)), ms(lat.percentile(0.999)));
    if (w.at_end.ok) {
        std::printf("server: %.2f CPU seconds while counted (%.2f in all), peak RSS %.1f MiB\n", cpu,
                    w.at_end.cpu_seconds, static_cast<double>(w.at_end.peak_rss_kb) / 1024.0);
        std::printf("waiting for a processor while counted: server threads %.2f s, driver threads %.2f s\n",
                    wait, w.driver_wait);
    }
    std::printf(
        "result peer=%s rooms=%d clients=%d sent_per_s=%.0f delivered_per_s=%.0f p50_ms=%.3f p99_ms=%.3f "
        "p999_ms=%.3f server_cpu_s=%.2f server_cpu_total_s=%.2f server_peak_rss_mb=%.1f lost=%llu "
        "server_wait_s=%.2f driver_wait_s=%.2f driver_cpu_s=%.2f joined=%llu\n",
        shape.peer.c_str(), shape.rooms, shape.clients,
        static_cast<double>(sent) / std::max(1, shape.warmup + shape.seconds),
        static_cast<double>(delivered) / secs, ms(lat.percentile(0.50)), ms(lat.percentile(0.99)),
        ms(lat.percentile(0.999)), cpu, w.at_end.cpu_seconds,
        static_cast<double>(w.at_end.peak_rss_kb) / 1024.0, static_cast<unsigned long long>(closed), wait,
        w.driver_wait, w.driver_cpu, static_cast<unsigned long long>(joined));
    std::fflush(stdout);
    if (shape.csv.empty()) return;
    std::ofstream csv(shape.csv);
    csv << "second,counted,delivered,p50_ms,p99_ms,p999_ms,server_cpu,server_rss_mb,sent\n";
    const size_t n = std::max(series.seconds(), w.samples.size());
    double last_cpu = w.at_start.cpu_seconds;
    for (size_t s = 0; s < n && s < w.samples.size(); ++s) {
        const ProcUsage& p = w.samples[s];
        const Histogram none;
        const Histogram& h = s < series.seconds() ? series.latency(s) : none;
        char row[256];
        std::snprintf(row, sizeof row, "%zu,%d,%llu,%.3f,%.3f,%.3f,%.2f,%.1f,%llu\n", s, s >= from && s < to,
                      static_cast<unsigned long long>(series.count(s)), ms(h.percentile(0.50)),
                      ms(h.percentile(0.99)), ms(h.percentile(0.999)), p.ok ? p.cpu_seconds - last_cpu : 0.0,
                      static_cast<double>(p.rss_kb) / 1024.0,
                      static_cast<unsigned long long>(series.sent_in(s)));
        csv << row;
        if (p.ok) last_cpu = p.cpu_seconds;
    }
}

}  // namespace relay
