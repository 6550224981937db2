// Paints: one entry of a fill or stroke list. A paint is one flat JSON object holding its kind's tag
// `type`, the kind's own keys and the paint's `opacity`, `visible`, `blend` and `colorAlpha`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvanta/document/records/blend.hpp"
#include "corvanta/document/records/color.hpp"
#include "corvanta/document/records/pair.hpp"

namespace corvanta::doc {

// ---------------------------------------------------------------- gradients

enum class GradientKind { Linear, Radial, Angular, Diamond };

struct ColorStop {
    float position = 0;
    Color color;
    bool operator==(const ColorStop&) const = default;
};

// Stops stay in the order given: positions may repeat, lie outside 0..1 or go backwards.
struct Gradient {
    GradientKind kind = GradientKind::Linear;
    std::vector<ColorStop> stops;
    Pair from;
    Pair to;
    Pair width;
    bool operator==(const Gradient&) const = default;
};

// ---------------------------------------------------------------- images and patterns

enum class ScaleMode { Fill, Fit, Crop, Tile };

struct ImageFilters {
    float exposure = 0;
    float contrast = 0;
    float saturation = 0;
    float temperature = 0;
    float tint = 0;
    float highlights = 0;
    float shadows = 0;
    bool operator==(const ImageFilters&) const = default;
};

struct ImagePaint {
    std::string image;  // the key of one of the document's images
    ScaleMode scale_mode = ScaleMode::Fill;
    double scale = 1.0;
    int32_t rotation = 0;
    std::optional<std::array<double, 6>> crop;
    ImageFilters filters;
    bool operator==(const ImagePaint&) const = default;
};

enum class PatternTile { Grid, HorizontalHex, VerticalHex };
enum class PatternAlign { Start, Center, End };

struct PatternPaint {
    uint64_t source = 0;
    PatternTile tile = PatternTile::Grid;
    double scale = 1.0;
    Pair spacing;
    PatternAlign align = PatternAlign::Start;
    bool operator==(const PatternPaint&) const = default;
};

// ---------------------------------------------------------------- paints

struct Solid {
    Color color;
    bool operator==(const Solid&) const = default;
};

// The kind of a paint and what it carries, in the order of the tag's variant indices.
struct PaintKind : std::variant<Solid, Gradient, ImagePaint, PatternPaint> {
    using variant::variant;
    static constexpr std::array<std::string_view, 4> kNames = {"solid", "gradient", "image", "pattern"};
};

struct Paint {
    PaintKind kind;
    float opacity = 1.0f;
    bool visible = true;
    BlendMode blend = BlendMode::Normal;
    float color_alpha = 1.0f;  // kept with the paint, never applied to the colour
    bool operator==(const Paint&) const = default;
};

}  // namespace corvanta::doc
