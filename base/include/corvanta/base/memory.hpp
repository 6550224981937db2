// Giving very large blocks of memory back without holding up the rest of the process.
#pragma once

#include <cstddef>
#include <memory>

#include "corvanta/base/bytes.hpp"

namespace corvanta {

// Blocks from this size on are given back a slice at a time by release_pages_gently().
inline constexpr std::size_t kGentleReleaseFrom = std::size_t{8} << 20;

// Hands the whole pages inside [p, p + n) back to the system, a slice at a time, for a block that is
// freed right after (its contents are gone; the pages read as zeros until then). Freeing a very large
// block unmaps all of its pages in one call, and while the system does that, every other thread of
// the process that needs to map memory (to grow its heap, say) waits for it; slice by slice, such a
// thread waits for one slice at most. The block's first and last partial pages are left alone (the
// allocator's own bookkeeping may lie there). Blocks under kGentleReleaseFrom are left as they are.
void release_pages_gently(void* p, std::size_t n) noexcept;

// Lets go of a buffer on a background thread, its pages given back gently, so that the thread that held
// it last (one that serves many connections, say) isn't held while the system unmaps it. The caller
// passes its only reference. Without that thread the buffer is freed here.
void free_in_background(std::shared_ptr<const Bytes> bytes) noexcept;

}  // namespace corvanta
