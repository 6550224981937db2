// How the records of records/paint.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/json/blend.hpp"
#include "corvanta/document/records/json/color.hpp"
#include "corvanta/document/records/json/pair.hpp"
#include "corvanta/document/records/paint.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

template <>
struct Describe<doc::GradientKind> {
    static constexpr auto desc =
        unit_enum<doc::GradientKind>("GradientKind", "linear", "radial", "angular", "diamond");
};
template <>
struct Describe<doc::ColorStop> {
    static constexpr auto desc = record<doc::ColorStop>(
        "ColorStop", field("position", &doc::ColorStop::position), field("color", &doc::ColorStop::color));
};
template <>
struct Describe<doc::Gradient> {
    static constexpr auto desc =
        record<doc::Gradient>("Gradient", field("kind", &doc::Gradient::kind),
                              field("stops", &doc::Gradient::stops), field("from", &doc::Gradient::from),
                              field("to", &doc::Gradient::to), field("width", &doc::Gradient::width))
            .objects_only();
};
template <>
struct Describe<doc::ScaleMode> {
    static constexpr auto desc = unit_enum<doc::ScaleMode>("ScaleMode", "fill", "fit", "crop", "tile");
};
template <>
struct Describe<doc::ImageFilters> {
    using F = doc::ImageFilters;
    static constexpr auto desc =
        record<F>("ImageFilters", field("exposure", &F::exposure).def(),
                  field("contrast", &F::contrast).def(), field("saturation", &F::saturation).def(),
                  field("temperature", &F::temperature).def(), field("tint", &F::tint).def(),
                  field("highlights", &F::highlights).def(), field("shadows", &F::shadows).def());
};
template <>
struct Describe<doc::ImagePaint> {
    using P = doc::ImagePaint;
    static constexpr auto desc =
        record<P>("ImagePaint", field("image", &P::image), field("scale_mode", &P::scale_mode).def(),
                  field("scale", &P::scale).def(), field("rotation", &P::rotation).def(),
                  field("crop", &P::crop), field("filters", &P::filters).def())
            .objects_only();
};
template <>
struct Describe<doc::PatternTile> {
    static constexpr auto desc =
        unit_enum<doc::PatternTile>("PatternTile", "grid", "horizontalHex", "verticalHex");
};
template <>
struct Describe<doc::PatternAlign> {
    static constexpr auto desc = unit_enum<doc::PatternAlign>("PatternAlign", "start", "center", "end");
};
template <>
struct Describe<doc::PatternPaint> {
    using P = doc::PatternPaint;
    static constexpr auto desc =
        record<P>("PatternPaint", field("source", &P::source), field("tile", &P::tile).def(),
                  field("scale", &P::scale).def(), field("spacing", &P::spacing).def(),
                  field("align", &P::align).def())
            .objects_only();
};
template <>
struct Describe<doc::Solid> {
    static constexpr auto desc =
        record<doc::Solid>("Solid", field("color", &doc::Solid::color)).objects_only();
};

// The kind of a paint: internally tagged by "type", flattened into the paint's object. The tag is a name
// or, in buffered members, a variant index 0..3.
template <>
struct Describe<doc::PaintKind> {
    static constexpr auto desc = tagged_enum<doc::PaintKind>(
        "PaintKind", "type", struct_variant<doc::Solid>("solid", "PaintKind::Solid"),
        struct_variant<doc::Gradient>("gradient", "PaintKind::Gradient"),
        struct_variant<doc::ImagePaint>("image", "PaintKind::Image"),
        struct_variant<doc::PatternPaint>("pattern", "PaintKind::Pattern"));
};

// A paint is read from an object only. Its own four keys are read as they come; every other entry is
// kept, in order, and the kind is read from those once the object has ended: first `type`, then the
// kind's payload from the remaining entries.
template <>
struct Describe<doc::Paint> {
    using P = doc::Paint;
    static bool is_one(const float& a) { return a == 1.0f; }
    static constexpr auto desc =
        record<P>("Paint", field("", &P::kind).flatten(), field("opacity", &P::opacity).def(),
                  field("visible", &P::visible).def(), field("blend", &P::blend).def(),
                  field("colorAlpha", &P::color_alpha).def().skip_if(&is_one));
};
CV_JSON_CODEC_ONCE(doc::Paint);

}  // namespace corvanta::json
