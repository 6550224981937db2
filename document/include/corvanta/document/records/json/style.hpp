// How the records of records/style.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/json/effect.hpp"
#include "corvanta/document/records/json/layout.hpp"
#include "corvanta/document/records/json/paint.hpp"
#include "corvanta/document/records/json/text.hpp"
#include "corvanta/document/records/style.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

template <>
struct Describe<doc::StylePaints> {
    static constexpr auto desc =
        record<doc::StylePaints>("StylePaints", field("paints", &doc::StylePaints::paints));
};
template <>
struct Describe<doc::StyleText> {
    static constexpr auto desc = record<doc::StyleText>("StyleText", field("style", &doc::StyleText::style));
};
template <>
struct Describe<doc::StyleEffects> {
    static constexpr auto desc =
        record<doc::StyleEffects>("StyleEffects", field("effects", &doc::StyleEffects::effects));
};
template <>
struct Describe<doc::StyleGrids> {
    static constexpr auto desc =
        record<doc::StyleGrids>("StyleGrids", field("grids", &doc::StyleGrids::grids));
};
// Internally tagged by "type"; its keys stand in the style's own object.
template <>
struct Describe<doc::StyleKind> {
    static constexpr auto desc = tagged_enum<doc::StyleKind>(
        "StyleKind", "type", struct_variant<doc::StylePaints>("paint", "StyleKind::Paint"),
        struct_variant<doc::StyleText>("text", "StyleKind::Text"),
        struct_variant<doc::StyleEffects>("effect", "StyleKind::Effect"),
        struct_variant<doc::StyleGrids>("grid", "StyleKind::Grid"));
};

// A style is an object only. Its own keys ("id", "name", "description", "bound") are read as they are
// met; every other key is buffered, and the kind is read from those after the last key, so the tag may
// also be given as the kind's index on every road.
template <>
struct Describe<doc::Style> {
    using S = doc::Style;
    static constexpr auto desc = record<S>(
        "Style", field("id", &S::id), field("name", &S::name), field("description", &S::description).def(),
        field("", &S::kind).flatten(), field("bound", &S::bound).def().skip_if(&is_empty));
};
CV_JSON_CODEC_ONCE(doc::Style);

template <>
struct Describe<doc::StyleRefs> {
    using R = doc::StyleRefs;
    static constexpr auto desc =
        record<R>("StyleRefs", field("fill", &R::fill), field("stroke", &R::stroke),
                  field("effect", &R::effect), field("grid", &R::grid), field("text", &R::text));
};
CV_JSON_CODEC_ONCE(doc::StyleRefs);

}  // namespace corvanta::json
