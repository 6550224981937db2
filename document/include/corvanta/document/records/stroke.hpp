// How a layer's outline is stroked: weight, alignment, caps, join, dashes, and an optional width
// profile and brush. The stroke's paints are the layer's `strokes`, a list of paints.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::doc {

struct Brush {
    std::string preset;
    double spacing = 1.5;
    double size_jitter = 0;
    double rotation_jitter = 0;
    double scatter = 0;
    uint32_t seed = 0;
    bool operator==(const Brush&) const = default;
};

struct WidthPoint {
    double t = 0;
    double scale = 0;
    double bias = 0;
    bool operator==(const WidthPoint&) const = default;
};

// Points stay in the order given; they are neither sorted nor deduplicated.
struct WidthProfile {
    std::vector<WidthPoint> points;
    bool operator==(const WidthProfile&) const = default;
};

enum class StrokeCap {
    None,
    Round,
    Square,
    LineArrow,
    TriangleArrow,
    ReversedTriangle,
    CircleFilled,
    DiamondFilled
};
enum class StrokeJoin { Miter, Bevel, Round };
enum class StrokeAlign { Inside, Center, Outside };

// A default-constructed record is the default stroke: a layer whose stroke equals it (numerically:
// -0 equals 0, a NaN equals nothing) leaves `stroke` out of its JSON.
struct StrokeProps {
    double weight = 1.0;
    StrokeAlign align = StrokeAlign::Inside;
    std::optional<std::array<double, 4>> sides;  // unset is not four zeros
    StrokeCap cap_start = StrokeCap::None;
    StrokeCap cap_end = StrokeCap::None;
    StrokeJoin join = StrokeJoin::Miter;
    double miter_limit = 4.0;
    std::vector<double> dashes;
    std::optional<StrokeCap> dash_cap;  // unset is not the cap `none`
    std::optional<WidthProfile> width_profile;
    std::optional<Brush> brush;
    bool operator==(const StrokeProps&) const = default;
    bool is_default() const { return *this == StrokeProps{}; }
};

}  // namespace corvanta::doc
