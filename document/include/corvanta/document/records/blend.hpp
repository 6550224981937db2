// How a layer, a paint, a shadow or a noise effect blends with what lies below it.
#pragma once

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
