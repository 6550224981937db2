// The board timer: running until a time, or paused with a time left. A document has at most one; as
// a value that is `std::optional<BoardTimer>`, null when there is none.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

namespace corvanta::doc {

struct TimerRunning {
    uint64_t ends = 0;
    bool operator==(const TimerRunning&) const = default;
};
struct TimerPaused {
    uint64_t left = 0;
    bool operator==(const TimerPaused&) const = default;
};

struct BoardTimer : std::variant<TimerRunning, TimerPaused> {
    using variant::variant;
};

}  // namespace corvanta::doc
