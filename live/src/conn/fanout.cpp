#include "corvanta/live/conn/fanout.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

namespace corvanta::live::conn {

namespace {

// Below this many connections a batch is written on the caller's thread: waking a thread costs more.
constexpr std::size_t kInlineBatch = 4;
// Connections a thread takes from the batch at once.
constexpr std::size_t kChunk = 16;

}  // namespace

std::size_t worker_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return static_cast<std::size_t>(std::clamp(cpus / 2, 1, 4));
}

Fanout::Fanout(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    try {
        for (std::size_t i = 0; i < threads; ++i)
            workers_.emplace_back([this] { work(); });
    } catch (...) {
        // With fewer threads than asked (even none) batches are still written: see uncork.
    }
}

Fanout::~Fanout() {
    {
        std::unique_lock lock(mutex_);
        wait_idle_locked(lock);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_)
        t.join();
}

void Fanout::wait_idle_locked(std::unique_lock<std::mutex>& lock) {
    done_.wait(lock, [this] { return left_ == 0; });
    batch_.clear();
}

void Fanout::wait_idle() {
    std::unique_lock lock(mutex_);
    wait_idle_locked(lock);
}

void Fanout::uncork(std::vector<Writer> writers) {
    if (writers.empty()) return;
    if (writers.size() <= kInlineBatch || workers_.empty()) {
        for (auto& w : writers)
            w.uncork();
        return;
    }
    {
        std::unique_lock lock(mutex_);
        wait_idle_locked(lock);
        batch_ = std::move(writers);
        next_ = 0;
        left_ = batch_.size();
    }
    wake_.notify_all();
}

void Fanout::work() {
    pthread_setname_np(pthread_self(), "live-fanout");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || next_ < batch_.size(); });
        if (stopping_) return;
        const std::size_t from = next_;
        const std::size_t to = std::min(batch_.size(), from + kChunk);
        next_ = to;
        lock.unlock();
        for (std::size_t i = from; i < to; ++i) {
            try {
                batch_[i].uncork();
            } catch (...) {
                // A failed write ends that connection through its own gate; the batch goes on.
            }
        }
        lock.lock();
        left_ -= to - from;
        if (left_ == 0) {
            // The copies go now: a connection's queue closes only when its last Writer is gone.
            batch_.clear();
            next_ = 0;
            done_.notify_all();
        }
    }
}

}  // namespace corvanta::live::conn
