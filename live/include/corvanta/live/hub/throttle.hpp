// The presence throttle of one sender in one room: one presence passed on per 33 ms, a sooner one held
// back and replaced by any newer one until it is due.
#pragma once

#include <chrono>
#include <optional>

#include "corvanta/base/clock.hpp"
#include "corvanta/document/messages/messages.hpp"

namespace corvanta::live::hub {

inline constexpr std::chrono::nanoseconds kPresenceInterval{33'000'000};

struct Throttle {
    std::optional<doc::Presence> pending;
    std::chrono::nanoseconds interval = kPresenceInterval;
    std::optional<clock::Instant> last;

    // The presence to pass on now, or nothing when it is held (a presence already held is dropped).
    std::optional<doc::Presence> offer(doc::Presence item, clock::Instant now);
    // When the held presence is due; nothing when none is held.
    std::optional<clock::Instant> due() const;
};

}  // namespace corvanta::live::hub
