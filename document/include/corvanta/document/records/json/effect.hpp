// How the records of records/effect.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/effect.hpp"
#include "corvanta/document/records/json/blend.hpp"
#include "corvanta/document/records/json/color.hpp"
#include "corvanta/document/records/json/pair.hpp"
#include "corvanta/json/mapping.hpp"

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
