/*
 * Catches a wait reached on a thread that is marked as not allowed to wait. The mark is per thread
 * and kept by scoped guards, while the switch and the two handlers are shared by the whole
 * process.
 */
#include "corvanta/base/no_wait.hpp"

#include <atomic>
#include <cstdlib>

#include "corvanta/base/log.hpp"

namespace corvanta::no_wait {

namespace {

#ifndef NDEBUG
std::atomic<bool> checking{true};
#else
std::atomic<bool> checking{false};
#endif

thread_local bool hub_marked = false;
std::atomic<void (*)(const char*)> reporter{nullptr};
std::atomic<void (*)(const char*)> faulted{nullptr};

}  // namespace

bool enforced() noexcept {
    return checking.load(std::memory_order_relaxed);
}

void enforce() noexcept {
    checking.store(true, std::memory_order_relaxed);
}

// Keeps the earlier mark for the destructor, so Forbid and Allow can nest and each restores what
// it found.
Forbid::Forbid() noexcept : was_(hub_marked) {
    hub_marked = true;
}

Forbid::~Forbid() {
    hub_marked = was_;
}

Allow::Allow() noexcept : was_(hub_marked) {
    hub_marked = false;
}

Allow::~Allow() {
    hub_marked = was_;
}

bool forbidden() noexcept {
    return hub_marked;
}

// With a reporter set, check returns after calling it and the wait goes ahead; without one, the
// process aborts.
void check(const char* what) noexcept {
    if (!hub_marked || !enforced()) return;
    if (auto* seen = reporter.load(std::memory_order_relaxed)) return seen(what);
    log::ending("the hub's thread reached a wait: ", what);
    std::abort();
}

void report_to(void (*seen)(const char* what)) noexcept {
    reporter.store(seen, std::memory_order_relaxed);
}

// The handler runs first, but its return doesn't prevent the abort.
void not_ended(const char* what) {
    if (auto* fault = faulted.load(std::memory_order_relaxed)) fault(what);
    log::ending("work taken in before it ended: ", what);
    std::abort();
}

void set_fault(void (*fault)(const char* what)) noexcept {
    faulted.store(fault, std::memory_order_relaxed);
}

}  // namespace corvanta::no_wait
