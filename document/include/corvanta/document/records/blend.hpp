// How a layer, a paint, a shadow or a noise effect blends with what lies below it.
#pragma once

#include "corvanta/json/mapping.hpp"

namespace corvanta::doc {

enum class BlendMode {
    PassThrough,
    Normal,
    Darken,
    Multiply,
    PlusDarker,
    ColorBurn,
    Lighten,
    Screen,
    PlusLighter,
    ColorDodge,
    Overlay,
    SoftLight,
    HardLight,
    Difference,
    Exclusion,
    Hue,
    Saturation,
    Color,
    Luminosity,
};

}  // namespace corvanta::doc

namespace corvanta::json {

template <>
struct Describe<doc::BlendMode> {
    static constexpr auto desc = unit_enum<doc::BlendMode>(
        "BlendMode", "passThrough", "normal", "darken", "multiply", "plusDarker", "colorBurn", "lighten",
        "screen", "plusLighter", "colorDodge", "overlay", "softLight", "hardLight", "difference", "exclusion",
        "hue", "saturation", "color", "luminosity");
};

}  // namespace corvanta::json
