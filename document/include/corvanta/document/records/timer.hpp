// The board timer: running until a time, or paused with a time left. A document has at most one; as
// a value that is `std::optional<BoardTimer>`, null when there is none.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "corvanta/document/records/json_enum.hpp"
#include "corvanta/json/mapping.hpp"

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

namespace corvanta::json {

template <>
struct Describe<doc::TimerRunning> {
    static constexpr auto desc =
        record<doc::TimerRunning>("TimerRunning", field("ends", &doc::TimerRunning::ends));
};
template <>
struct Describe<doc::TimerPaused> {
    static constexpr auto desc =
        record<doc::TimerPaused>("TimerPaused", field("left", &doc::TimerPaused::left));
};
template <>
struct Describe<doc::BoardTimer> {
    static constexpr auto desc = tagged_enum<doc::BoardTimer>(
        "BoardTimer", "state", struct_variant<doc::TimerRunning>("running", "BoardTimer::Running"),
        struct_variant<doc::TimerPaused>("paused", "BoardTimer::Paused"));
};

template <>
struct Codec<doc::BoardTimer> : doc::PositionedEnumCodec<doc::BoardTimer> {};

}  // namespace corvanta::json
