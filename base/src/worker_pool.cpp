#include "corvanta/base/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "corvanta/base/background.hpp"
#include "corvanta/base/log.hpp"
#include "corvanta/base/log_targets.hpp"
#include "corvanta/base/no_wait.hpp"

namespace corvanta {

namespace detail {

struct PoolState : std::enable_shared_from_this<PoolState> {
    struct Queued {
        Job job;
        std::uint64_t cost = 0;
    };

    PoolOptions options;
    std::string name;
    std::string job_text;  // what a line naming one of its jobs calls it
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Queued> jobs;
    std::uint64_t held = 0;
    std::size_t idle = 0;
    bool stopping = false;
    std::vector<std::thread> threads;

    // Called with the lock held: whether the first job waiting may start now.
    bool may_start() const {
        if (jobs.empty()) return false;
        if (options.budget == 0 || held == 0) return true;
        const std::uint64_t want = jobs.front().cost;
        return held <= options.budget && want <= options.budget - held;
    }

    // Called with the lock held. False when the thread couldn't be made.
    bool start_thread() {
        try {
            threads.emplace_back([self = shared_from_this()] { self->work(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    void work() {
        if (options.background) {
            become_background_thread(name.c_str());
        } else {
            (void)pthread_setname_np(pthread_self(), name.c_str());
        }
        for (;;) {
            Queued next;
            {
                std::unique_lock lock(mutex);
                ++idle;
                const auto over = [&] { return stopping && (!options.finish_queued || jobs.empty()); };
                const auto ready = [&] { return over() || may_start(); };
                bool woken = true;
                if (options.eager || options.idle_end.count() == 0) {
                    wake.wait(lock, ready);
                } else {
                    woken = wake.wait_for(lock, options.idle_end, ready);
                }
                --idle;
                // A job that waits for room in the budget keeps its thread: nothing else would start
                // one when the room comes.
                if (!woken && !jobs.empty()) continue;
                if (!woken) {
                    // Idle too long: this thread ends, on its own (it holds the state until then).
                    const auto self = std::this_thread::get_id();
                    for (auto it = threads.begin(); it != threads.end(); ++it) {
                        if (it->get_id() != self) continue;
                        it->detach();
                        threads.erase(it);
                        break;
                    }
                    return;
                }
                if (over()) return;
                next = std::move(jobs.front());
                jobs.pop_front();
                held += next.cost;
            }
            try {
                next.job(Charge(weak_from_this(), next.cost));
            } catch (...) {
                // A job answers through its owner's inbox: one that threw past its own failure path
                // left its owner without an answer.
                end_after_throw(job_text);
            }
        }
    }

    void give_back(std::uint64_t cost) {
        {
            const std::lock_guard lock(mutex);
            held -= cost;
        }
        wake.notify_all();
    }
};

}  // namespace detail

void Charge::release() noexcept {
    if (cost_ == 0) {
        state_.reset();
        return;
    }
    if (auto s = state_.lock()) s->give_back(cost_);
    state_.reset();
    cost_ = 0;
}

WorkerPool::WorkerPool(PoolOptions options) : state_(std::make_shared<detail::PoolState>()) {
    if (options.threads == 0) options.threads = 1;
    state_->options = options;
    state_->name = options.name;
    if (state_->name.size() > 15) state_->name.resize(15);
    state_->job_text = std::string("a job of the ") + options.name + " threads";
    if (options.eager) {
        const std::lock_guard lock(state_->mutex);
        for (std::size_t i = 0; i < options.threads; ++i) {
            if (!state_->start_thread()) break;
        }
    }
}

WorkerPool::~WorkerPool() {
    std::deque<detail::PoolState::Queued> dropped;
    std::vector<std::thread> threads;
    {
        const std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        if (!state_->options.finish_queued) dropped.swap(state_->jobs);
        threads.swap(state_->threads);
    }
    state_->wake.notify_all();
    for (auto& t : threads) {
        if (!t.joinable()) continue;
        if (state_->options.leave_running) {
            t.detach();  // it holds the pool's state until it ends
        } else {
            t.join();
        }
    }
    // `dropped` goes here, outside the lock: what the jobs hold may itself hold pools.
}

bool WorkerPool::submit(Job& job, std::uint64_t cost) {
    detail::PoolState& s = *state_;
    if (s.options.hand_over) {
        s.options.hand_over(std::move(job));
        return true;
    }
    {
        const std::lock_guard lock(s.mutex);
        if (s.stopping || s.options.no_threads) return false;
        if (s.threads.size() < s.options.threads && s.jobs.size() >= s.idle) {
            if (!s.start_thread() && s.threads.empty()) return false;
        }
        s.jobs.push_back({std::move(job), cost});
    }
    if (s.options.budget == 0) {
        s.wake.notify_one();
    } else {
        // A thread waiting for room in the budget may not be the one that can start this job.
        s.wake.notify_all();
    }
    return true;
}

std::size_t WorkerPool::threads() const {
    const std::lock_guard lock(state_->mutex);
    return state_->threads.size();
}

std::uint64_t WorkerPool::held() const {
    const std::lock_guard lock(state_->mutex);
    return state_->held;
}

// ---- waits run instead ----

namespace {

thread_local std::function<bool()>* g_step = nullptr;

// Runs one step of what the calling thread runs instead of waiting, with `lock` let go meanwhile:
// whether it ran something.
bool step_instead(std::unique_lock<std::mutex>& lock) {
    if (!g_step) return false;
    lock.unlock();
    const bool ran = (*g_step)();
    lock.lock();
    return ran;
}

}  // namespace

RunWhileWaiting::RunWhileWaiting(std::function<bool()> step) : step_(std::move(step)), was_(g_step) {
    g_step = &step_;
}

RunWhileWaiting::~RunWhileWaiting() {
    g_step = was_;
}

// ---- completions ----

struct Completion::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool set = false;
    bool failed = false;
};

Completion::Completion(bool set) : s_(std::make_unique<State>()) {
    s_->set = set;
}

Completion::~Completion() = default;

void Completion::set() {
    {
        const std::lock_guard lock(s_->mutex);
        s_->set = true;
    }
    s_->changed.notify_all();
}

void Completion::fail() {
    {
        const std::lock_guard lock(s_->mutex);
        s_->set = true;
        s_->failed = true;
    }
    s_->changed.notify_all();
}

bool Completion::is_set() const {
    const std::lock_guard lock(s_->mutex);
    return s_->set;
}

bool Completion::failed() const {
    const std::lock_guard lock(s_->mutex);
    return s_->failed;
}

void Completion::wait() const {
    std::unique_lock lock(s_->mutex);
    if (!s_->set) no_wait::check("a job's completion waited for");
    while (!s_->set && step_instead(lock)) {
    }
    s_->changed.wait(lock, [&] { return s_->set; });
}

bool Completion::wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(s_->mutex);
    if (!s_->set) no_wait::check("a job's completion waited for");
    while (!s_->set && step_instead(lock)) {
    }
    return s_->changed.wait_until(lock, deadline, [&] { return s_->set; });
}

void Completion::reset() {
    const std::lock_guard lock(s_->mutex);
    s_->set = false;
    s_->failed = false;
}

// ---- jobs that throw ----

namespace {

// In a handler: what is being handled, as its text.
const char* thrown_text() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of no standard kind";
    }
}

}  // namespace

void detail::log_caught(std::string_view job) noexcept {
    try {
        log::error(target::kServer,
                   std::string(job) + " threw (" + thrown_text() + "): it ends as a failure");
    } catch (...) {  // no room even for the line
    }
}

void end_after_throw(std::string_view job) noexcept {
    // The line that ends the server, as its other such lines are written (log::ending).
    constexpr std::string_view kEnds = "nothing takes its failure in, and the server ends";
    const char* what = thrown_text();
    try {
        log::ending(std::string(job) + " threw (" + what + "): ", kEnds);
    } catch (...) {  // no room to put the line together: it goes without what was thrown
        log::ending(job, " threw: nothing takes its failure in, and the server ends");
    }
    std::abort();
}

void end_after_throw(std::string_view job, std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(std::move(error));
    } catch (...) {
        end_after_throw(job);
    }
}

// ---- groups ----

struct WorkerPool::Group::State {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t left = 0;
    bool done_returned = false;
    Job done;
    PieceFn pieces;
    std::atomic<std::size_t> next{0};
    std::size_t count = 0;

    explicit State(PieceFn p) : pieces(std::move(p)) {}

    // Takes and runs pieces until none is left; counts each one down.
    void take_pieces() {
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                pieces(i);
            } catch (...) {
                // A piece reports through its own outcome: one that threw past it left nothing to take in.
                end_after_throw("a piece of a group of jobs");
            }
            piece_ended();
        }
    }

    void piece_ended() {
        Job then;
        {
            const std::lock_guard lock(mutex);
            if (--left != 0) return;
            then = std::move(done);
        }
        if (then) {
            try {
                then(Charge());
            } catch (...) {
                end_after_throw("the end of a group of jobs");
            }
        }
        {
            const std::lock_guard lock(mutex);
            done_returned = true;
        }
        ended.notify_all();
    }

    void wait() {
        std::unique_lock lock(mutex);
        if (!done_returned) no_wait::check("a group of jobs waited for");
        while (!done_returned && step_instead(lock)) {
        }
        ended.wait(lock, [&] { return done_returned; });
    }
};

// A job that takes pieces of a group; dropped unrun (its pool going), it takes them on the thread that
// drops it, so that the group still ends.
struct GroupTaker {
    std::shared_ptr<WorkerPool::Group::State> group;
    explicit GroupTaker(std::shared_ptr<WorkerPool::Group::State> g) : group(std::move(g)) {}
    GroupTaker(GroupTaker&&) noexcept = default;
    GroupTaker& operator=(GroupTaker&&) = delete;
    ~GroupTaker() {
        if (group) group->take_pieces();
    }
    void operator()() {
        auto g = std::move(group);
        g->take_pieces();
    }
};

WorkerPool::Group& WorkerPool::Group::operator=(Group&& o) noexcept {
    if (this != &o) {
        wait();
        s_ = std::move(o.s_);
    }
    return *this;
}

WorkerPool::Group::~Group() {
    wait();
}

void WorkerPool::Group::wait() {
    if (!s_) return;
    s_->wait();
    s_.reset();
}

WorkerPool::Group WorkerPool::start_pieces(std::size_t count, PieceFn pieces, Job done) {
    Group g;
    g.s_ = std::make_shared<Group::State>(std::move(pieces));
    g.s_->count = count;
    g.s_->left = count;
    g.s_->done = std::move(done);
    if (count == 0) {
        g.s_->left = 1;
        g.s_->piece_ended();
        return g;
    }
    // As many takers as pieces and threads allow, no more: a group of a few pieces wakes a few threads.
    const std::size_t takers = std::min(count, state_->options.threads);
    for (std::size_t i = 0; i < takers; ++i) {
        // A taker no thread would take takes its pieces here, as it goes.
        if (!submit(Job(GroupTaker(g.s_)))) break;
    }
    return g;
}

void WorkerPool::run_pieces(std::size_t count, PieceFn pieces) {
    if (count == 0) return;
    auto s = std::make_shared<Group::State>(std::move(pieces));
    s->count = count;
    s->left = count;
    // The caller takes a share: one taker fewer.
    const std::size_t takers = std::min(count - 1, state_->options.threads);
    for (std::size_t i = 0; i < takers; ++i) {
        if (!submit(Job(GroupTaker(s)))) break;
    }
    s->take_pieces();
    s->wait();
}

}  // namespace corvanta
