// Layer effects: shadows, blurs, noise, texture and glass. An effect is one flat JSON object holding
// its kind's tag `type`, the kind's own keys and `visible`.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <variant>

#include "corvanta/document/records/blend.hpp"
#include "corvanta/document/records/color.hpp"
#include "corvanta/document/records/pair.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::doc {

enum class BlurType { Uniform, Progressive };

struct Shadow {
    Color color{0, 0, 0, 0.25f};
    Pair offset{0, 4};
    double radius = 4;
    double spread = 0;
    BlendMode blend = BlendMode::Normal;
    bool show_behind = false;
    bool operator==(const Shadow&) const = default;
};

struct Blur {
    double radius = 4;
    BlurType blur_type = BlurType::Uniform;
    double start_radius = 0;
    Pair start{0.5, 0};
    Pair end{0.5, 1};
    bool operator==(const Blur&) const = default;
};

enum class NoiseMode { Mono, Duo, Multi };

struct Noise {
    NoiseMode mode = NoiseMode::Mono;
    double size = 0.5;
    std::optional<double> size_y;
    double density = 0.5;
    Color color{0, 0, 0, 0.25f};
    Color secondary{1, 1, 1, 0.25f};
    float opacity = 0.25f;
    BlendMode blend = BlendMode::Normal;
    bool operator==(const Noise&) const = default;
};

struct Texture {
    double size = 0.5;
    std::optional<double> size_y;
    double radius = 4;
    bool clip_to_shape = false;
    bool operator==(const Texture&) const = default;
};

struct Glass {
    double light_angle = -45;
    double light_intensity = 0.8;
    double refraction = 0.8;
    double depth = 20;
    double dispersion = 0.5;
    double frost = 4;
    double splay = 0;
    bool operator==(const Glass&) const = default;
};

// The kind of an effect, in the order of the tag's variant indices. Drop and inner shadows share
// their payload, and so do layer and background blurs: only the index tells them apart.
struct EffectKind : std::variant<Shadow, Shadow, Blur, Blur, Noise, Texture, Glass> {
    using variant::variant;
    static constexpr std::array<std::string_view, 7> kNames = {
        "dropShadow", "innerShadow", "layerBlur", "backgroundBlur", "noise", "texture", "glass"};
    static constexpr size_t kDropShadow = 0, kInnerShadow = 1, kLayerBlur = 2, kBackgroundBlur = 3,
                            kNoise = 4, kTexture = 5, kGlass = 6;
};

struct Effect {
    EffectKind kind;
    bool visible = true;
    bool operator==(const Effect&) const = default;
};

}  // namespace corvanta::doc

namespace corvanta::json {

// A blur's type: written "uniform" or "progressive"; read also from "normal" and the upper-case names.
template <>
struct Codec<doc::BlurType> {
    static constexpr std::array<std::string_view, 6> kAccepted = {"NORMAL",  "UNIFORM",     "normal",
                                                                  "uniform", "PROGRESSIVE", "progressive"};
    static Res<doc::BlurType> read(const Value& v);
    static Res<doc::BlurType> read(const Content& c, Ctx ctx);
    static Res<doc::BlurType> read(TextReader& r);
    template <class W>
    static void write(doc::BlurType t, W& w) {
        w.string(t == doc::BlurType::Uniform ? "uniform" : "progressive");
    }
};

template <>
struct Describe<doc::Shadow> {
    using S = doc::Shadow;
    static constexpr auto desc =
        record<S>("Shadow", field("color", &S::color).def(), field("offset", &S::offset).def(),
                  field("radius", &S::radius).def(), field("spread", &S::spread).def(),
                  field("blend", &S::blend).def(),
                  field("show_behind", &S::show_behind).def().alias("showBehind"))
            .objects_only();
};
template <>
struct Describe<doc::Blur> {
    using B = doc::Blur;
    static constexpr auto desc = record<B>("Blur", field("radius", &B::radius).def(),
                                           field("blur_type", &B::blur_type).def().alias("blurType"),
                                           field("start_radius", &B::start_radius).def().alias("startRadius"),
                                           field("start", &B::start).def().alias("startOffset"),
                                           field("end", &B::end).def().alias("endOffset"))
                                     .objects_only();
};
template <>
struct Describe<doc::NoiseMode> {
    static constexpr auto desc = unit_enum<doc::NoiseMode>("NoiseMode", "mono", "duo", "multi");
};
template <>
struct Describe<doc::Noise> {
    using N = doc::Noise;
    static constexpr auto desc =
        record<N>("Noise", field("mode", &N::mode).def(), field("size", &N::size).def(),
                  field("size_y", &N::size_y).alias("sizeY").skip_if(&is_none<double>),
                  field("density", &N::density).def(), field("color", &N::color).def(),
                  field("secondary", &N::secondary).def(), field("opacity", &N::opacity).def(),
                  field("blend", &N::blend).def())
            .objects_only();
};
template <>
struct Describe<doc::Texture> {
    using T = doc::Texture;
    static constexpr auto desc =
        record<T>("Texture", field("size", &T::size).def(),
                  field("size_y", &T::size_y).alias("sizeY").skip_if(&is_none<double>),
                  field("radius", &T::radius).def(),
                  field("clip_to_shape", &T::clip_to_shape).def().alias("clipToShape"))
            .objects_only();
};
template <>
struct Describe<doc::Glass> {
    using G = doc::Glass;
    static constexpr auto desc =
        record<G>("Glass", field("light_angle", &G::light_angle).def().alias("lightAngle"),
                  field("light_intensity", &G::light_intensity).def().alias("lightIntensity"),
                  field("refraction", &G::refraction).def(), field("depth", &G::depth).def(),
                  field("dispersion", &G::dispersion).def(), field("frost", &G::frost).def(),
                  field("splay", &G::splay).def())
            .objects_only();
};

// The kind of an effect: internally tagged by "type", flattened into the effect's object. The tag is a
// name or, in buffered members, a variant index 0..6.
template <>
struct Describe<doc::EffectKind> {
    static constexpr auto desc = tagged_enum<doc::EffectKind>(
        "EffectKind", "type", struct_variant<doc::Shadow>("dropShadow", "EffectKind::DropShadow"),
        struct_variant<doc::Shadow>("innerShadow", "EffectKind::InnerShadow"),
        struct_variant<doc::Blur>("layerBlur", "EffectKind::LayerBlur"),
        struct_variant<doc::Blur>("backgroundBlur", "EffectKind::BackgroundBlur"),
        struct_variant<doc::Noise>("noise", "EffectKind::Noise"),
        struct_variant<doc::Texture>("texture", "EffectKind::Texture"),
        struct_variant<doc::Glass>("glass", "EffectKind::Glass"));
};

// An effect is read from an object only: `visible` as it comes, every other entry kept in order; then
// `type` and the kind's payload from the kept entries.
template <>
struct Describe<doc::Effect> {
    static constexpr auto desc = record<doc::Effect>("Effect", field("", &doc::Effect::kind).flatten(),
                                                     field("visible", &doc::Effect::visible).def());
};
CV_JSON_CODEC_ONCE(doc::Effect);

}  // namespace corvanta::json
