// One thread that runs jobs in the order they came, started with the first job: the hub's workers and
// the process's background thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "corvanta/base/background.hpp"

namespace corvanta {

template <class Job>
class JobThread {
  public:
    // `name`: the thread's name; `run`: what it does with each job (as background work).
    JobThread(const char* name, std::function<void(Job&)> run) : name_(name), run_(std::move(run)) {}
    // Jobs not started are dropped; the one running is finished first.
    ~JobThread() {
        std::deque<Job> dropped;
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(jobs_);
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    // Takes the job and gives true; false, and the job left as it is, when the thread couldn't start.
    bool submit(Job& job) {
        {
            const std::lock_guard lock(mutex_);
            if (!thread_.joinable()) {
                try {
                    thread_ = std::thread([this] {
                        become_background_thread(name_);
                        work();
                    });
                } catch (const std::system_error&) {
                    return false;
                }
            }
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        return true;
    }

  private:
    void work() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            run_(job);
        }
    }

    const char* name_;
    std::function<void(Job&)> run_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace corvanta
