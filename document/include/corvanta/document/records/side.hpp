// The side of a layer that a measurement or a connector attaches to.
#pragma once

#include <cstdint>

#include "corvanta/json/mapping.hpp"

namespace corvanta::doc {

enum class Side : std::uint8_t { Auto, Top, Right, Bottom, Left };

}  // namespace corvanta::doc

namespace corvanta::json {

template <>
struct Describe<doc::Side> {
    static constexpr auto desc = unit_enum<doc::Side>("Side", "auto", "top", "right", "bottom", "left");
};

}  // namespace corvanta::json
