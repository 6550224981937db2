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
#include "corvanta/json/mapping.hpp"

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
