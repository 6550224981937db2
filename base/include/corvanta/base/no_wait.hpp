// The check that the hub never waits. The hub's thread marks itself while it serves (Forbid); every
// primitive that blocks the calling thread until another thread has done something (a Completion or a
// Group waited for, the store's settling of its background work) calls check() first, which ends the
// process when the calling thread is marked: a wait reached on the hub's thread is a fault however
// briefly it would have waited. The stop, which waits for what is still running on purpose, marks its
// length with Allow.
//
// The check is on in builds without NDEBUG (debug and sanitizer builds); in others it is off unless
// turned on with enforce() (the simulation and the tests of the check turn it on).
#pragma once

namespace corvanta::no_wait {

// Whether a marked thread that reaches a wait ends the process.
bool enforced() noexcept;
// Turns the check on for the rest of the process's life.
void enforce() noexcept;

// The calling thread must not wait while this lives.
class Forbid {
  public:
    Forbid() noexcept;
    ~Forbid();
    Forbid(const Forbid&) = delete;
    Forbid& operator=(const Forbid&) = delete;

  private:
    bool was_;
};

// The calling thread may wait while this lives, marked or not (the stop).
class Allow {
  public:
    Allow() noexcept;
    ~Allow();
    Allow(const Allow&) = delete;
    Allow& operator=(const Allow&) = delete;

  private:
    bool was_;
};

// Whether the calling thread is marked as one that must not wait.
bool forbidden() noexcept;
// Before a wait: ends the process, naming `what`, when the calling thread must not wait and the check
// is on.
void check(const char* what) noexcept;
// From here on a wait that check() finds on a marked thread is told to `seen` (given `what`), and the wait
// goes on, instead of ending the process: a simulation, which runs what the wait waits for itself,
// reports it as a broken promise with the history that led there. Null: the process ends again.
void report_to(void (*seen)(const char* what)) noexcept;

// Where the hub's face takes in work of another thread that it was told had ended (a flush's syncs, a
// file's reading, a save, a compaction's step), it takes it in without waiting: work found still running
// there is a fault of the order that led there, and ends the process (named by `what`), in every build.
// A simulation gives it `fault` instead (set_fault), which reports it with its history and does not
// return; the process ends if it does.
[[noreturn]] void not_ended(const char* what);
void set_fault(void (*fault)(const char* what)) noexcept;

}  // namespace corvanta::no_wait
