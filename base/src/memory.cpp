#include "corvanta/base/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include "corvanta/base/background.hpp"

namespace corvanta {

namespace {
// About a millisecond of the system's work per slice where page handling is slowest.
constexpr std::size_t kSliceBytes = std::size_t{2} << 20;
}  // namespace

void release_pages_gently(void* p, std::size_t n) noexcept {
    if (p == nullptr || n < kGentleReleaseFrom) return;
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const auto page = static_cast<uintptr_t>(page_size > 0 ? page_size : 4096);
    const auto start = reinterpret_cast<uintptr_t>(p);
    uintptr_t at = (start + page) & ~(page - 1);  // past the page the block starts in
    const uintptr_t end = (start + n) & ~(page - 1);
    while (at < end) {
        const uintptr_t slice_end = std::min<uintptr_t>(end, at + kSliceBytes);
        // Failing leaves the pages to the free that follows: nothing is lost.
        (void)::madvise(reinterpret_cast<void*>(at), slice_end - at, MADV_DONTNEED);
        at = slice_end;
    }
}

void free_in_background(std::shared_ptr<const Bytes> bytes) noexcept {
    if (!bytes) return;
    try {
        std::function<void()> work = [b = std::move(bytes)]() mutable {
            // Only a buffer nobody else holds has its pages given back.
            if (b.use_count() == 1) release_pages_gently(const_cast<uint8_t*>(b->data()), b->size());
            b.reset();
        };
        if (!run_in_background(work)) work();
    } catch (...) {
        // No room for the work: the buffer went with it, freed here.
    }
}

}  // namespace corvanta
