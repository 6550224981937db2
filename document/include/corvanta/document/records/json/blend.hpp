// How the records of records/blend.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/blend.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

template <>
struct Describe<doc::BlendMode> {
    static constexpr auto desc = unit_enum<doc::BlendMode>(
        "BlendMode", "passThrough", "normal", "darken", "multiply", "plusDarker", "colorBurn", "lighten",
        "screen", "plusLighter", "colorDodge", "overlay", "softLight", "hardLight", "difference", "exclusion",
        "hue", "saturation", "color", "luminosity");
};

}  // namespace corvanta::json
