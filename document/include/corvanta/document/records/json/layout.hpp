// How the records of records/layout.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/json/color.hpp"
#include "corvanta/document/records/json/float_array.hpp"
#include "corvanta/document/records/layout.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

// Maps layout data to and from JSON: constraints, corners, auto layout, the layout of a child
// inside its parent, and layout grids. Enums are described as lists of names and records as keys
// bound to members, with the descriptions a record relies on placed ahead of its codec. Most
// record members have a default for a missing key and are still written when they hold it, so
// stored objects spell out their values.
template <>
struct Describe<doc::HConstraint> {
    static constexpr auto desc =
        unit_enum<doc::HConstraint>("HConstraint", "left", "right", "leftRight", "center", "scale");
};
template <>
struct Describe<doc::VConstraint> {
    // Shares "center" and "scale" with the horizontal list, but the member being read decides
    // which list applies, so "left" is no name for a vertical constraint.
    static constexpr auto desc =
        unit_enum<doc::VConstraint>("VConstraint", "top", "bottom", "topBottom", "center", "scale");
};
template <>
struct Describe<doc::Overflow> {
    // Names are matched to enumerators by their place in the list, here as in the other enums of
    // this header: inserting a name in the middle shifts the ones after it.
    static constexpr auto desc =
        unit_enum<doc::Overflow>("Overflow", "none", "horizontal", "vertical", "both");
};
template <>
struct Describe<doc::ScrollPosition> {
    static constexpr auto desc =
        unit_enum<doc::ScrollPosition>("ScrollPosition", "scrolls", "fixed", "sticky");
};
template <>
struct Describe<doc::Constraints> {
    // The two axes default separately: an object with only "vertical" leaves the horizontal
    // constraint at its initializer.
    static constexpr auto desc =
        record<doc::Constraints>("Constraints", field("horizontal", &doc::Constraints::horizontal).def(),
                                 field("vertical", &doc::Constraints::vertical).def());
};
CV_JSON_CODEC_ONCE(doc::Constraints);
template <>
struct Describe<doc::Corners> {
    // Both keys are written even at their defaults, as neither field has a skip test.
    static constexpr auto desc = record<doc::Corners>("Corners", field("radii", &doc::Corners::radii).def(),
                                                      field("smoothing", &doc::Corners::smoothing).def());
};
CV_JSON_CODEC_ONCE(doc::Corners);

template <>
struct Describe<doc::LayoutMode> {
    static constexpr auto desc = unit_enum<doc::LayoutMode>("LayoutMode", "horizontal", "vertical", "grid");
};
template <>
struct Describe<doc::MainAlign> {
    static constexpr auto desc = unit_enum<doc::MainAlign>("MainAlign", "min", "center", "max",
                                                           "spaceBetween", "spaceAround", "spaceEvenly");
};
template <>
struct Describe<doc::CrossAlign> {
    // "baseline" is accepted here but not by the main-axis, content or cell alignment lists.
    static constexpr auto desc = unit_enum<doc::CrossAlign>("CrossAlign", "min", "center", "max", "baseline");
};
template <>
struct Describe<doc::ContentAlign> {
    static constexpr auto desc = unit_enum<doc::ContentAlign>("ContentAlign", "auto", "spaceBetween");
};
template <>
struct Describe<doc::Sizing> {
    static constexpr auto desc = unit_enum<doc::Sizing>("Sizing", "fixed", "hug", "fill");
};
template <>
struct Describe<doc::CellAlign> {
    // The same first three names as CrossAlign under a separate type, so each list can grow
    // without changing what the other accepts.
    static constexpr auto desc = unit_enum<doc::CellAlign>("CellAlign", "min", "center", "max");
};

template <>
struct Describe<doc::GridTrack> {
    // Has no codec line of its own, like the enums, and has to be described before the AutoLayout
    // codec that reaches it through the track members.
    static constexpr auto desc =
        record<doc::GridTrack>("GridTrack", field("sizing", &doc::GridTrack::sizing).def(),
                               field("value", &doc::GridTrack::value).def());
};

template <>
struct Describe<doc::AutoLayout> {
    using A = doc::AutoLayout;
    // The keys are the snake_case member names with no aliases, unlike the camelCase keys of
    // export settings. All fourteen members are written each time, while on reading,
    // {"mode":"grid","grid_columns":3} is enough and leaves the other twelve at their
    // initializers.
    static constexpr auto desc = record<A>(
        "AutoLayout", field("mode", &A::mode).def(), field("wrap", &A::wrap).def(),
        field("gap", &A::gap).def(), field("cross_gap", &A::cross_gap).def(),
        field("padding", &A::padding).def(), field("main_align", &A::main_align).def(),
        field("cross_align", &A::cross_align).def(), field("content_align", &A::content_align).def(),
        field("grid_columns", &A::grid_columns).def(), field("grid_rows", &A::grid_rows).def(),
        field("column_tracks", &A::column_tracks).def(), field("row_tracks", &A::row_tracks).def(),
        field("strokes_included", &A::strokes_included).def(), field("reverse_z", &A::reverse_z).def());
};
CV_JSON_CODEC_ONCE(doc::AutoLayout);

template <>
struct Describe<doc::ChildLayout> {
    using C = doc::ChildLayout;
    // The size limits and grid position carry no def() because they are optionals, whose empty
    // state stands for "not set". Eleven members are written in every case and the two cell
    // alignments only when set: a child with just max_w at 320 gets "min_w": null but no
    // grid_align_h key.
    static constexpr auto desc =
        record<C>("ChildLayout", field("sizing_h", &C::sizing_h).def(), field("sizing_v", &C::sizing_v).def(),
                  field("absolute", &C::absolute).def(), field("min_w", &C::min_w), field("max_w", &C::max_w),
                  field("min_h", &C::min_h), field("max_h", &C::max_h), field("grid_column", &C::grid_column),
                  field("grid_row", &C::grid_row), field("grid_column_span", &C::grid_column_span).def(),
                  field("grid_row_span", &C::grid_row_span).def(),
                  // An absent cell alignment is left out of the written object; the other optional members
                  // are written as null.
                  field("grid_align_h", &C::grid_align_h).skip_if(&is_none),
                  field("grid_align_v", &C::grid_align_v).skip_if(&is_none));
};
CV_JSON_CODEC_ONCE(doc::ChildLayout);

template <>
struct Describe<doc::GridKind> {
    static constexpr auto desc = unit_enum<doc::GridKind>("GridKind", "grid", "columns", "rows");
};
template <>
struct Describe<doc::GridAlign> {
    // "stretch" takes the first place, so "min" is at position 1 here and at 0 in the other
    // alignment lists; the lists are not interchangeable.
    static constexpr auto desc = unit_enum<doc::GridAlign>("GridAlign", "stretch", "min", "center", "max");
};
template <>
struct Describe<doc::LayoutGrid> {
    using G = doc::LayoutGrid;
    // Every member has a default, so an empty object reads as a default grid and
    // {"kind":"columns","count":12} changes two members only.
    static constexpr auto desc =
        record<G>("LayoutGrid", field("kind", &G::kind).def(), field("size", &G::size).def(),
                  field("count", &G::count).def(), field("gutter", &G::gutter).def(),
                  field("offset", &G::offset).def(), field("align", &G::align).def(),
                  field("color", &G::color).def(), field("visible", &G::visible).def());
};
CV_JSON_CODEC_ONCE(doc::LayoutGrid);

}  // namespace corvanta::json
