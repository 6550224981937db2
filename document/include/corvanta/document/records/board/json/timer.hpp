// How the records of records/board/timer.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/board/json/json_enum.hpp"
#include "corvanta/document/records/board/timer.hpp"
#include "corvanta/json/mapping.hpp"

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
