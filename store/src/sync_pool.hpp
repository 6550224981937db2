// The threads that run the log syncs of one flush concurrently.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvanta::store {

class SyncPool {
  public:
    explicit SyncPool(std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i) {
            workers_.emplace_back([this] { work(); });
        }
    }
    ~SyncPool() {
        wait();
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_)
            t.join();
    }
    SyncPool(const SyncPool&) = delete;
    SyncPool& operator=(const SyncPool&) = delete;

    std::size_t threads() const { return workers_.size(); }

    // Runs every job (the caller's thread takes a share) and returns once all have finished.
    void run(std::vector<std::function<void()>>& jobs) {
        wait();
        {
            std::lock_guard lock(mutex_);
            jobs_ = &jobs;
            next_ = 0;
            left_ = jobs.size();
        }
        // The caller takes one job itself.
        wake(jobs.size() - std::min<std::size_t>(jobs.size(), 1));
        for (;;) {
            std::function<void()>* job = nullptr;
            {
                std::lock_guard lock(mutex_);
                if (next_ < jobs_->size()) job = &(*jobs_)[next_++];
            }
            if (!job) break;
            run_one(*job);
        }
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return left_ == 0; });
        jobs_ = nullptr;
    }

    // Starts every job on the pool's threads and returns at once; `done` runs on the thread that
    // finishes the last job. The pool keeps the jobs until wait() or the next start or run.
    void start(std::vector<std::function<void()>> jobs, std::function<void()> done) {
        wait();
        if (jobs.empty()) {
            if (done) done();
            return;
        }
        {
            std::lock_guard lock(mutex_);
            started_ = std::move(jobs);
            then_ = std::move(done);
            jobs_ = &started_;
            next_ = 0;
            left_ = started_.size();
        }
        wake(started_.size());
    }

    // Until the jobs of the last start have finished and its `done` has returned.
    void wait() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return left_ == 0 && !calling_; });
        if (jobs_ == &started_) jobs_ = nullptr;
        started_.clear();
    }

  private:
    // Wakes as many threads as there are jobs to take, no more: a flush of a few files wakes a few.
    void wake(std::size_t jobs) {
        if (jobs >= workers_.size()) {
            wake_.notify_all();
            return;
        }
        for (std::size_t i = 0; i < jobs; ++i)
            wake_.notify_one();
    }

    void run_one(std::function<void()>& job) {
        try {
            job();
        } catch (...) {
            // A job reports through its own outcome slot; nothing may escape a thread.
        }
        std::function<void()> then;
        {
            std::lock_guard lock(mutex_);
            if (--left_ != 0) return;
            then = std::move(then_);
            then_ = nullptr;
            calling_ = static_cast<bool>(then);
            if (!calling_) done_.notify_all();
        }
        if (!then) return;
        try {
            then();
        } catch (...) {
        }
        std::lock_guard lock(mutex_);
        calling_ = false;
        done_.notify_all();
    }

    void work() {
        for (;;) {
            std::function<void()>* job = nullptr;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || (jobs_ && next_ < jobs_->size()); });
                if (stopping_) return;
                job = &(*jobs_)[next_++];
            }
            run_one(*job);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<std::function<void()>>* jobs_ = nullptr;
    std::vector<std::function<void()>> started_;
    std::function<void()> then_;
    bool calling_ = false;  // the last job's thread runs `then_`
    std::size_t next_ = 0;
    std::size_t left_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// Threads that run jobs handed over one by one, in the background; each job reports through its
// own state. Destroying the queue finishes every job already handed over.
class BackgroundQueue {
  public:
    explicit BackgroundQueue(std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i) {
            workers_.emplace_back([this] { work(); });
        }
    }
    ~BackgroundQueue() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_)
            t.join();
    }
    BackgroundQueue(const BackgroundQueue&) = delete;
    BackgroundQueue& operator=(const BackgroundQueue&) = delete;

    void submit(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                job();
            } catch (...) {
                // A job reports through its own state; nothing may escape a thread.
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace corvanta::store
