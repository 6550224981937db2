// A check that an object owned by one thread is only used on that thread. The first `check` binds the
// object to the calling thread; a `check` from any other thread afterwards aborts the process, naming
// the place. `release` hands the object on: the next `check` binds it again (a store opened on the main
// thread and then run by the hub thread, say). The check runs in builds without NDEBUG (debug and
// sanitizer builds); in release builds it compiles to nothing.
#pragma once

#ifndef NDEBUG
#include <atomic>
#include <thread>
#endif

namespace corvanta {

class OwnerThread {
  public:
    OwnerThread() = default;
    // A copy or a moved-to object starts unbound: it is a new object for whoever uses it next.
    OwnerThread(const OwnerThread&) noexcept {}
    OwnerThread& operator=(const OwnerThread&) noexcept {
        release();
        return *this;
    }

#ifndef NDEBUG
    // Aborts when called from a thread other than the owner; binds the object on first use.
    void check(const char* where) const noexcept;
    void release() noexcept {
        owner_.store(std::thread::id{}, std::memory_order_relaxed);
    }

  private:
    mutable std::atomic<std::thread::id> owner_{};
#else
    void check(const char*) const noexcept {}
    void release() noexcept {}
#endif
};

}  // namespace corvanta
