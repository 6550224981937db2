/*
 * Passes a presence on once the interval has gone by, else holds just the newest.
 */
#include "corvanta/live/hub/throttle.hpp"

#include <utility>

namespace corvanta::live::hub {

std::optional<doc::Presence> Throttle::offer(doc::Presence item, clock::Instant now) {
    if (last) {
        // A clock that went backwards counts as no time passed.
        const auto elapsed = now > *last ? now - *last : clock::Instant::duration::zero();
        if (elapsed < interval) {
            pending = std::move(item);
            return std::nullopt;
        }
    }
    last = now;
    // What was held is older than `item` and must not follow it.
    pending.reset();
    return item;
}

std::optional<clock::Instant> Throttle::due() const {
    if (!pending || !last) return std::nullopt;
    // Counted from the last pass, so further held offers don't postpone it.
    return *last + std::chrono::duration_cast<clock::Instant::duration>(interval);
}

}  // namespace corvanta::live::hub
