// The one way work is handed to another thread: a named pool of threads that runs jobs in the order they
// came. A job's answer goes back as an event to the inbox of the thread that owns the state it concerns
// (the hub's channel, a loop's mailbox); the job posts it there itself, the pool never hands anything
// back. Every thread of the process other than main, the signal watcher and the event loops is a thread
// of some pool (see the table in live/include/corvanta/live/hosting.hpp).
//
// A pool has a name (every thread of it carries it), a number of threads, started all at once (eager) or
// one by one as jobs find no idle thread (lazy, each ending after a while without work), a priority
// (background work gives way to the threads that serve people), and optionally an admission budget: a job
// costs what its submitter says, and starts only while what the started jobs still hold leaves room for it (a
// job starts anyway when nothing is held). A job's cost is held by its Charge, which the job may hand on with
// its answer; the cost is given back when the Charge goes, wherever that is.
//
// Destroying a pool drops the jobs not started (or runs them, for a pool made to finish what it was
// given), lets the running ones finish and joins its threads.
//
// A job that throws never leaves its owner waiting for its answer. A job whose failure has a place in
// its answer runs its work through run_caught, which catches what the work throws, logs it and says so:
// the job then puts its failure where its outcome goes (for a Completion, fail()) and ends as it ends
// otherwise, and its owner takes that in as the job's failure. A throw that leaves a job anyway has no
// answer to go to: the pool's thread (or a group's piece) ends the process with a line naming the job
// (end_after_throw), rather than leave whatever waits for the answer waiting for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvanta {

namespace detail {
// In a handler: logs at error level that `job` threw what is being handled, and ends as a failure.
void log_caught(std::string_view job) noexcept;
}  // namespace detail

// Runs `work` (a job's work, on the thread it was handed to): true when it returned; false when it threw,
// which is caught and logged at error level naming `job` ("a flush's writes"), for the job to end as
// a failure.
template <class F>
bool run_caught(std::string_view job, F&& work) noexcept {
    try {
        std::forward<F>(work)();
        return true;
    } catch (...) {
        detail::log_caught(job);
        return false;
    }
}

// In a handler: `job` threw, and its failure has nowhere to go; the process ends with a line at error
// level (in the log, and on standard error) naming the job and what it threw.
[[noreturn]] void end_after_throw(std::string_view job) noexcept;
// The same for what a job threw, kept for its owner (`error`).
[[noreturn]] void end_after_throw(std::string_view job, std::exception_ptr error) noexcept;

namespace detail {
struct PoolState;
}

// A budgeted job's cost, held against its pool's budget until this goes (or release()).
class Charge {
  public:
    Charge() = default;
    Charge(Charge&& o) noexcept : state_(std::move(o.state_)), cost_(std::exchange(o.cost_, 0)) {}
    Charge& operator=(Charge&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
            cost_ = std::exchange(o.cost_, 0);
        }
        return *this;
    }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { release(); }

    std::uint64_t cost() const { return cost_; }
    // Gives the cost back now; the pool may start a job that waited for it.
    void release() noexcept;

  private:
    friend struct detail::PoolState;
    Charge(std::weak_ptr<detail::PoolState> state, std::uint64_t cost)
        : state_(std::move(state)), cost_(cost) {}
    std::weak_ptr<detail::PoolState> state_;
    std::uint64_t cost_ = 0;
};

// A job: something to call once, which may own what can't be copied.
class Job {
  public:
    Job() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
    Job(F f)
        : call_(std::make_unique<Holder<std::decay_t<F>>>(std::move(f))) {}  // NOLINT: implicit on purpose
    Job(Job&&) noexcept = default;
    Job& operator=(Job&&) noexcept = default;

    explicit operator bool() const { return call_ != nullptr; }
    // Runs the job with its charge (a job without a budget gets an empty one).
    void operator()(Charge charge) { call_->run(std::move(charge)); }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void run(Charge charge) = 0;
    };
    template <class F>
    struct Holder final : Base {
        explicit Holder(F f) : f(std::move(f)) {}
        void run(Charge charge) override {
            if constexpr (std::is_invocable_v<F&, Charge>) {
                f(std::move(charge));
            } else {
                f();
            }
        }
        F f;
    };
    std::unique_ptr<Base> call_;
};

struct PoolOptions {
    const char* name = "worker";  // every thread's name (at most 15 characters show)
    std::size_t threads = 1;
    bool eager = false;          // every thread starts with the pool; else each when a job finds none idle
    bool background = true;      // bulk work: batch scheduling at a lower priority
    std::uint64_t budget = 0;    // what the started jobs may hold at once; 0: no budget
    bool finish_queued = false;  // going runs the jobs queued instead of dropping them
    bool leave_running = false;  // going doesn't wait: a running job's thread ends after it, on its own
    // The pool starts no thread: submit gives false, so its callers run every job themselves, in the order
    // they hand them over (a simulation that orders every step of the program itself).
    bool no_threads = false;
    // The pool starts no thread: submit hands every job to this, which queues it for a simulation that
    // runs it when it chooses, on its own thread (see RunWhileWaiting).
    std::function<void(Job)> hand_over{};
    // A thread of a lazy pool idle this long ends (the next job that finds none idle starts another), so
    // that work which comes in waves (joins, publishes) holds no threads between them; zero: never.
    std::chrono::milliseconds idle_end{10000};
};

// The mark a job sets once its answer is in place, for the owner that must have it before going on (a
// stop that finishes what runs, a file wanted while it is still being read). The owner learns of the
// answer from an event on its inbox; this is only for waiting when it can't go on without it.
class Completion {
  public:
    explicit Completion(bool set = false);
    ~Completion();
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

    // Any thread: the answer is in place; whoever waits goes on.
    void set();
    // Any thread: the job ended by a throw (run_caught), its answer not in place: set, and failed().
    void fail();
    // Whether set() or fail() was called (since the last reset()).
    bool is_set() const;
    // Whether fail() was (since the last reset()): the owner takes the job in as failed.
    bool failed() const;
    // Waits until set() is called.
    void wait() const;
    // Waits until set() is called or `deadline` passes: whether it was set.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;
    // The owner, before handing the record to another job: unset.
    void reset();

  private:
    struct State;
    std::unique_ptr<State> s_;
};

// While this lives, a wait of the calling thread for a Completion or a Group runs `step` until what it
// waits for is there or `step` finds nothing to run (it gives false): a simulation whose queued jobs
// (PoolOptions::hand_over) are what the wait waits for.
class RunWhileWaiting {
  public:
    explicit RunWhileWaiting(std::function<bool()> step);
    ~RunWhileWaiting();
    RunWhileWaiting(const RunWhileWaiting&) = delete;
    RunWhileWaiting& operator=(const RunWhileWaiting&) = delete;

  private:
    std::function<bool()> step_;
    std::function<bool()>* was_;
};

class WorkerPool {
  public:
    explicit WorkerPool(PoolOptions options);
    // Drops the jobs not started (runs them, with `finish_queued`), waits for the running ones and joins
    // the threads (with `leave_running`, lets them end on their own).
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job` (a callable taking nothing or a Charge) at `cost` against the budget. Gives true, or
    // false with `job` left as it is when the pool has no thread and none could be started: the caller
    // does the work itself or answers that it couldn't.
    bool submit(Job& job, std::uint64_t cost = 0);
    bool submit(Job&& job, std::uint64_t cost = 0) { return submit(job, cost); }

    // Queues `job`, or runs it on the calling thread when no thread can be had.
    void submit_or_run(Job job, std::uint64_t cost = 0) {
        if (!submit(job, cost)) job(Charge());
    }

    // Queues `run(item)`, taking `item` only when the job is taken: false, `item` left with the caller.
    template <class T, class F>
    bool submit_taking(T& item, F run) {
        auto box = std::make_shared<T>(std::move(item));
        if (submit(Job([box, run = std::move(run)]() mutable { run(*box); }))) return true;
        item = std::move(*box);
        return false;
    }

    // Runs `pieces(i)` for i in [0, count) on the pool's threads, the calling thread taking a share, and
    // returns once every piece has ended. Only one such call runs at a time on a pool, and only on a pool
    // whose other work is of the same kind (the pieces queue behind the jobs before them).
    template <class F>
    void run_all(std::size_t count, F&& pieces) {
        run_pieces(count, PieceFn(std::ref(pieces)));
    }

    // Jobs of `count` pieces started together and followed: `done` runs on the thread that ends the last
    // piece (there, not on the owner: it posts the answer to the owner's inbox). wait() waits until every
    // piece has ended and `done` has returned; destroying the group waits as well.
    class Group {
      public:
        Group() = default;
        Group(Group&&) noexcept = default;
        Group& operator=(Group&& o) noexcept;
        ~Group();
        void wait();
        // Lets go of the group without waiting for its `done` to return: for an owner told by that
        // `done` itself that every piece has ended, and whose `done` touches nothing the owner frees
        // once it has told.
        void let_go() { s_.reset(); }
        bool active() const { return s_ != nullptr; }

        struct State;

      private:
        friend class WorkerPool;
        std::shared_ptr<State> s_;
    };
    template <class F, class D>
    Group start_all(std::size_t count, F pieces, D done) {
        return start_pieces(count, PieceFn(std::move(pieces)), Job(std::move(done)));
    }

    std::size_t threads() const;
    // Bytes (or whatever the costs count) held by started jobs (for tests).
    std::uint64_t held() const;

  private:
    class PieceFn {
      public:
        template <class F>
        explicit PieceFn(F f) : call_(std::make_shared<Holder<F>>(std::move(f))) {}
        void operator()(std::size_t i) const { call_->run(i); }

      private:
        struct Base {
            virtual ~Base() = default;
            virtual void run(std::size_t i) = 0;
        };
        template <class F>
        struct Holder final : Base {
            explicit Holder(F f) : f(std::move(f)) {}
            void run(std::size_t i) override { f(i); }
            F f;
        };
        std::shared_ptr<Base> call_;
    };
    void run_pieces(std::size_t count, PieceFn pieces);
    Group start_pieces(std::size_t count, PieceFn pieces, Job done);

    std::shared_ptr<detail::PoolState> state_;
};

}  // namespace corvanta
