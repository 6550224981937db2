// A layer's layout: its constraints, corners, overflow and scroll position, the auto layout a frame
// gives its children and the child layout a layer keeps inside such a parent. The values are kept and
// passed on; nothing here computes a layout from them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "corvanta/document/records/color.hpp"
#include "corvanta/document/records/float_array.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::doc {

// ---------------------------------------------------------------- constraints, corners, scrolling

enum class HConstraint : std::uint8_t { Left, Right, LeftRight, Center, Scale };
enum class VConstraint : std::uint8_t { Top, Bottom, TopBottom, Center, Scale };
// In which directions a layer's content overflows and scrolls.
enum class Overflow : std::uint8_t { None, Horizontal, Vertical, Both };
enum class ScrollPosition : std::uint8_t { Scrolls, Fixed, Sticky };

// How a layer is tied to its parent, across and down.
struct Constraints {
    HConstraint horizontal = HConstraint::Left;
    VConstraint vertical = VConstraint::Top;
    bool operator==(const Constraints&) const = default;
};

// Four corner radii, in the order they were given, and the corner smoothing.
struct Corners {
    FloatArray<4> radii{};
    double smoothing = 0;
    bool operator==(const Corners&) const = default;
};

// ---------------------------------------------------------------- auto layout

enum class LayoutMode : std::uint8_t { Horizontal, Vertical, Grid };
enum class MainAlign : std::uint8_t { Min, Center, Max, SpaceBetween, SpaceAround, SpaceEvenly };
enum class CrossAlign : std::uint8_t { Min, Center, Max, Baseline };
enum class ContentAlign : std::uint8_t { Auto, SpaceBetween };
enum class Sizing : std::uint8_t { Fixed, Hug, Fill };
enum class CellAlign : std::uint8_t { Min, Center, Max };

// One column or row of a grid layout.
struct GridTrack {
    Sizing sizing = Sizing::Fill;
    double value = 1.0;
    bool operator==(const GridTrack&) const = default;
};

// How a frame arranges its children: in a row, a column or a grid.
struct AutoLayout {
    LayoutMode mode = LayoutMode::Horizontal;
    bool wrap = false;
    double gap = 10.0;
    double cross_gap = 10.0;
    FloatArray<4> padding{{10.0, 10.0, 10.0, 10.0}};
    MainAlign main_align = MainAlign::Min;
    CrossAlign cross_align = CrossAlign::Min;
    ContentAlign content_align = ContentAlign::Auto;
    std::uint32_t grid_columns = 2;
    std::uint32_t grid_rows = 2;
    std::vector<GridTrack> column_tracks;
    std::vector<GridTrack> row_tracks;
    bool strokes_included = true;
    bool reverse_z = false;
    bool operator==(const AutoLayout&) const = default;
};

// What a layer says about its own place inside a parent with an auto layout. The spans default to 0.
struct ChildLayout {
    Sizing sizing_h = Sizing::Fixed;
    Sizing sizing_v = Sizing::Fixed;
    bool absolute = false;
    std::optional<double> min_w;
    std::optional<double> max_w;
    std::optional<double> min_h;
    std::optional<double> max_h;
    std::optional<std::uint32_t> grid_column;
    std::optional<std::uint32_t> grid_row;
    std::uint32_t grid_column_span = 0;
    std::uint32_t grid_row_span = 0;
    std::optional<CellAlign> grid_align_h;
    std::optional<CellAlign> grid_align_v;
    bool operator==(const ChildLayout&) const = default;
};

// ---------------------------------------------------------------- layout grids

enum class GridKind : std::uint8_t { Grid, Columns, Rows };
enum class GridAlign : std::uint8_t { Stretch, Min, Center, Max };

// A guide pattern drawn over a frame: a square grid, or columns or rows with their gutter and offset.
struct LayoutGrid {
    GridKind kind = GridKind::Grid;
    double size = 10.0;
    std::uint32_t count = 5;
    double gutter = 20.0;
    double offset = 0.0;
    GridAlign align = GridAlign::Stretch;
    Color color{1.0f, 0.0f, 0.0f, 0.1f};
    bool visible = true;
    bool operator==(const LayoutGrid&) const = default;
};

}  // namespace corvanta::doc

namespace corvanta::json {

template <>
struct Describe<doc::HConstraint> {
    static constexpr auto desc =
        unit_enum<doc::HConstraint>("HConstraint", "left", "right", "leftRight", "center", "scale");
};
template <>
struct Describe<doc::VConstraint> {
    static constexpr auto desc =
        unit_enum<doc::VConstraint>("VConstraint", "top", "bottom", "topBottom", "center", "scale");
};
template <>
struct Describe<doc::Overflow> {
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
    static constexpr auto desc =
        record<doc::Constraints>("Constraints", field("horizontal", &doc::Constraints::horizontal).def(),
                                 field("vertical", &doc::Constraints::vertical).def());
};
CV_JSON_CODEC_ONCE(doc::Constraints);
template <>
struct Describe<doc::Corners> {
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
    static constexpr auto desc = unit_enum<doc::CellAlign>("CellAlign", "min", "center", "max");
};

template <>
struct Describe<doc::GridTrack> {
    static constexpr auto desc =
        record<doc::GridTrack>("GridTrack", field("sizing", &doc::GridTrack::sizing).def(),
                               field("value", &doc::GridTrack::value).def());
};

template <>
struct Describe<doc::AutoLayout> {
    using A = doc::AutoLayout;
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
    static constexpr auto desc = unit_enum<doc::GridAlign>("GridAlign", "stretch", "min", "center", "max");
};
template <>
struct Describe<doc::LayoutGrid> {
    using G = doc::LayoutGrid;
    static constexpr auto desc =
        record<G>("LayoutGrid", field("kind", &G::kind).def(), field("size", &G::size).def(),
                  field("count", &G::count).def(), field("gutter", &G::gutter).def(),
                  field("offset", &G::offset).def(), field("align", &G::align).def(),
                  field("color", &G::color).def(), field("visible", &G::visible).def());
};
CV_JSON_CODEC_ONCE(doc::LayoutGrid);

}  // namespace corvanta::json
