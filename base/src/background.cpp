#include "corvanta/base/background.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace corvanta {

namespace {

constexpr int kBackgroundNice = 10;
constexpr uint64_t kTurnNanoseconds = 500000;

// The system's scheduling attributes, as its sched_setattr call takes them (the first version of the
// structure; the system reads the size it is given).
struct SchedAttr {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime;  // for a fair policy: the length of a turn it asks for
    uint64_t sched_deadline;
    uint64_t sched_period;
};

}  // namespace

void become_background_thread(const char* name) noexcept {
    (void)pthread_setname_np(pthread_self(), name);
    SchedAttr attr{};
    attr.size = sizeof attr;
    attr.sched_policy = SCHED_BATCH;
    attr.sched_nice = kBackgroundNice;
    attr.sched_runtime = kTurnNanoseconds;
#ifdef SYS_sched_setattr
    if (::syscall(SYS_sched_setattr, 0, &attr, 0u) == 0) return;
#endif
    // A system without that call: the policy and niceness alone.
    sched_param batch{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBackgroundNice);
}

namespace {

class BackgroundThread {
  public:
    bool take(std::function<void()>& work) noexcept {
        const std::lock_guard lock(mu_);
        if (!started_) {
            try {
                std::thread([this] { run(); }).detach();
                started_ = true;
            } catch (...) {
                return false;
            }
        }
        try {
            queue_.push_back(std::move(work));
        } catch (...) {
            return false;
        }
        changed_.notify_one();
        return true;
    }

  private:
    void run() {
        become_background_thread("background");
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mu_);
                changed_.wait(lock, [&] { return !queue_.empty(); });
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
    }
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    bool started_ = false;
};

}  // namespace

bool run_in_background(std::function<void()>& work) noexcept {
    static BackgroundThread* thread = new BackgroundThread;  // lives as long as the process
    return thread->take(work);
}

}  // namespace corvanta
