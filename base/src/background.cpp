#include "corvanta/base/background.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "corvanta/base/worker_pool.hpp"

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

bool run_in_background(std::function<void()>& work) noexcept {
    // Lives as long as the process, with its thread.
    static auto* pool = new WorkerPool({.name = "background"});
    try {
        return pool->submit_taking(work, [](std::function<void()>& job) { job(); });
    } catch (...) {
        return false;  // no room for the work: it stays with the caller
    }
}

}  // namespace corvanta
