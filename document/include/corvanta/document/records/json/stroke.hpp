// How the records of records/stroke.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/stroke.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::doc::detail {

// Exact test used as the skip_if predicate of WidthPoint's bias. It takes a reference so that its
// address can be passed to skip_if. Negative zero also counts as zero, NaN does not, and a tiny
// value such as 1e-300 is kept.
inline bool is_zero(const double& v) {
    return v == 0.0;
}

}  // namespace corvanta::doc::detail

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
    // A bias left out by skip_if has to come back through def(), so keep the two together.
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
    // The names carry no enumerator, so they are matched by position: "none" is the first
    // StrokeCap, "round" the second. Inserting or reordering on one side only would silently
    // change the meaning of stored strokes.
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
    // The last three fields hold optional values and are left out when empty, while "sides" has
    // neither def() nor skip_if.
    static constexpr auto desc =
        record<S>("StrokeProps", field("weight", &S::weight).def(), field("align", &S::align).def(),
                  field("sides", &S::sides), field("cap_start", &S::cap_start).def(),
                  field("cap_end", &S::cap_end).def(), field("join", &S::join).def(),
                  field("miter_limit", &S::miter_limit).def(), field("dashes", &S::dashes).def(),
                  field("dash_cap", &S::dash_cap).skip_if(&is_none<doc::StrokeCap>),
                  field("width_profile", &S::width_profile).skip_if(&is_none<doc::WidthProfile>),
                  field("brush", &S::brush).skip_if(&is_none<doc::Brush>));
};
// Keep this below the descriptions it uses, since a template specialization must be declared
// before anything instantiates it.
CV_JSON_CODEC_ONCE(doc::StrokeProps);

}  // namespace corvanta::json
