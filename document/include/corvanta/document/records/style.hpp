// Shared styles of a document and a layer's references to them, with their JSON form.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvanta/document/records/effect.hpp"
#include "corvanta/document/records/layout.hpp"
#include "corvanta/document/records/paint.hpp"
#include "corvanta/document/records/text.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::doc {

// One layout grid of a grid style: the record of a node's layout grids, read from the style's buffered
// members (so a kind or alignment given as {"name": {}} reads, and a repeated key is refused in text).
using StyleGrid = LayoutGrid;

struct StylePaints {
    std::vector<Paint> paints;
    bool operator==(const StylePaints&) const = default;
};
struct StyleText {
    TextStyle style;
    bool operator==(const StyleText&) const = default;
};
struct StyleEffects {
    std::vector<Effect> effects;
    bool operator==(const StyleEffects&) const = default;
};
struct StyleGrids {
    std::vector<StyleGrid> grids;
    bool operator==(const StyleGrids&) const = default;
};

// What a style formats, with its payload; the variants stand in the order of their JSON names
// "paint", "text", "effect", "grid".
struct StyleKind : std::variant<StylePaints, StyleText, StyleEffects, StyleGrids> {
    using variant::variant;
    using Paint = StylePaints;
    using Text = StyleText;
    using Effect = StyleEffects;
    using Grid = StyleGrids;
};

// A named bundle of one kind of formatting that layers refer to by id ("S:" and a number; not checked
// here).
struct Style {
    std::string id;
    std::string name;
    std::string description;
    StyleKind kind;
    std::map<std::string, std::string> bound;
    bool operator==(const Style&) const = default;
};

// A layer's five style slots, each a style id or nothing.
struct StyleRefs {
    std::optional<std::string> fill;
    std::optional<std::string> stroke;
    std::optional<std::string> effect;
    std::optional<std::string> grid;
    std::optional<std::string> text;
    bool operator==(const StyleRefs&) const = default;
    bool all_absent() const { return !fill && !stroke && !effect && !grid && !text; }
};

}  // namespace corvanta::doc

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
