#include "corvanta/base/owner_thread.hpp"

#ifndef NDEBUG
#include <cstdio>
#include <cstdlib>

namespace corvanta {

void OwnerThread::check(const char* where) const noexcept {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id expected{};
    if (owner_.compare_exchange_strong(expected, self, std::memory_order_relaxed) || expected == self) {
        return;
    }
    std::fprintf(stderr, "corvanta-server: %s used off its owner thread\n", where);
    std::abort();
}

}  // namespace corvanta
#endif
