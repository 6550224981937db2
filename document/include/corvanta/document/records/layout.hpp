// A layer's layout: its constraints, corners, overflow and scroll position, the auto layout a frame
// gives its children and the child layout a layer keeps inside such a parent. The values are kept and
// passed on; nothing here computes a layout from them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "corvanta/document/records/color.hpp"
#include "corvanta/document/records/float_array.hpp"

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
