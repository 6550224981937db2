// How a layer's outline is stroked: weight, alignment, caps, join, dashes, and an optional width
// profile and brush. The stroke's paints are the layer's `strokes`, a list of paints.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/json/mapping.hpp"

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

namespace detail {
inline bool is_zero(const double& v) {
    return v == 0.0;
}
}  // namespace detail

}  // namespace corvanta::doc

namespace corvanta::json {

template <>
struct Describe<doc::Brush> {
    using B = doc::Brush;
    static constexpr auto desc = record<B>(
        "Brush", field("preset", &B::preset).def(), field("spacing", &B::spacing).def(),
        field("size_jitter", &B::size_jitter).def(), field("rotation_jitter", &B::rotation_jitter).def(),
        field("scatter", &B::scatter).def(), field("seed", &B::seed).def());
};
template <>
struct Describe<doc::WidthPoint> {
    using P = doc::WidthPoint;
    static constexpr auto desc = record<P>("WidthPoint", field("t", &P::t), field("scale", &P::scale),
                                           field("bias", &P::bias).def().skip_if(&doc::detail::is_zero));
};
template <>
struct Describe<doc::WidthProfile> {
    static constexpr auto desc =
        record<doc::WidthProfile>("WidthProfile", field("points", &doc::WidthProfile::points).def());
};
CV_JSON_CODEC_ONCE(doc::WidthProfile);
template <>
struct Describe<doc::StrokeCap> {
    static constexpr auto desc =
        unit_enum<doc::StrokeCap>("StrokeCap", "none", "round", "square", "lineArrow", "triangleArrow",
                                  "reversedTriangle", "circleFilled", "diamondFilled");
};
template <>
struct Describe<doc::StrokeJoin> {
    static constexpr auto desc = unit_enum<doc::StrokeJoin>("StrokeJoin", "miter", "bevel", "round");
};
template <>
struct Describe<doc::StrokeAlign> {
    static constexpr auto desc = unit_enum<doc::StrokeAlign>("StrokeAlign", "inside", "center", "outside");
};
template <>
struct Describe<doc::StrokeProps> {
    using S = doc::StrokeProps;
    static constexpr auto desc =
        record<S>("StrokeProps", field("weight", &S::weight).def(), field("align", &S::align).def(),
                  field("sides", &S::sides), field("cap_start", &S::cap_start).def(),
                  field("cap_end", &S::cap_end).def(), field("join", &S::join).def(),
                  field("miter_limit", &S::miter_limit).def(), field("dashes", &S::dashes).def(),
                  field("dash_cap", &S::dash_cap).skip_if(&is_none<doc::StrokeCap>),
                  field("width_profile", &S::width_profile).skip_if(&is_none<doc::WidthProfile>),
                  field("brush", &S::brush).skip_if(&is_none<doc::Brush>));
};
CV_JSON_CODEC_ONCE(doc::StrokeProps);

}  // namespace corvanta::json
