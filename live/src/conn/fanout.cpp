#include "corvanta/live/conn/fanout.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <iterator>

namespace corvanta::live::conn {

namespace {

// Below this many connections a batch is written on the caller's thread: waking a thread costs more.
constexpr std::size_t kInlineBatch = 4;
// Connections a thread takes from the batch at once.
constexpr std::size_t kChunk = 16;

int affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return cpus;
}

}  // namespace

std::size_t worker_threads() {
    return static_cast<std::size_t>(std::clamp(affinity_cpus() / 2, 1, 4));
}

std::size_t fanout_threads() {
    return static_cast<std::size_t>(std::clamp(affinity_cpus(), 1, 4));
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
    done_.wait(lock, [this] { return batches_.empty(); });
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
        done_.wait(lock, [this] { return batches_.size() < kMaxBatches; });
        const std::size_t n = writers.size();
        batches_.push_back(Batch{std::move(writers), 0, n});
    }
    wake_.notify_all();
}

void Fanout::work() {
    pthread_setname_np(pthread_self(), "live-fanout");
    std::unique_lock lock(mutex_);
    for (;;) {
        Batch* batch = nullptr;
        wake_.wait(lock, [this, &batch] {
            if (stopping_) return true;
            for (Batch& b : batches_) {
                if (b.next < b.writers.size()) {
                    batch = &b;
                    return true;
                }
            }
            return false;
        });
        if (stopping_) return;
        const std::size_t from = batch->next;
        const std::size_t to = std::min(batch->writers.size(), from + kChunk);
        batch->next = to;
        // Taken out of the batch: the copies go with this chunk, since a connection's queue closes
        // only when its last Writer is gone.
        std::vector<Writer> chunk(
            std::make_move_iterator(batch->writers.begin() + static_cast<std::ptrdiff_t>(from)),
            std::make_move_iterator(batch->writers.begin() + static_cast<std::ptrdiff_t>(to)));
        lock.unlock();
        for (Writer& w : chunk) {
            try {
                w.uncork();
            } catch (...) {
                // A failed write ends that connection through its own gate; the batch goes on.
            }
        }
        chunk.clear();
        lock.lock();
        // A deque keeps its other elements in place when the front goes, so `batch` still stands.
        batch->left -= to - from;
        bool gone = false;
        while (!batches_.empty() && batches_.front().left == 0) {
            batches_.pop_front();
            gone = true;
        }
        if (gone) done_.notify_all();
    }
}

}  // namespace corvanta::live::conn
