/*
 * In builds without NDEBUG, gives an unowned object to the first thread that checks it and aborts
 * when another thread checks it.
 */
#include "corvanta/base/owner_thread.hpp"

#ifndef NDEBUG
#include <cstdlib>

#include "corvanta/base/log.hpp"

namespace corvanta {

void OwnerThread::check(const char* where) const noexcept {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id expected{};
    if (owner_.compare_exchange_strong(expected, self, std::memory_order_relaxed) || expected == self) {
        return;
    }
    log::ending(where, " used off its owner thread");
    std::abort();
}

}  // namespace corvanta
#endif
