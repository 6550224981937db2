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
    pending.reset();
    return item;
}

std::optional<clock::Instant> Throttle::due() const {
    if (!pending || !last) return std::nullopt;
    return *last + std::chrono::duration_cast<clock::Instant::duration>(interval);
}

namespace throttle {

std::optional<clock::Instant> next_due(const std::map<doc::ClientId, Throttle>& throttles,
                                       std::optional<clock::Instant> earliest) {
    for (const auto& [client, t] : throttles) {
        if (auto due = t.due(); due && (!earliest || *due < *earliest)) earliest = due;
    }
    return earliest;
}

}  // namespace throttle

}  // namespace corvanta::live::hub
