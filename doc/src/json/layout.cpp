/*
 * Adds the types for constraints, auto layout, scrolling and layout grids to a JSON registry. The
 * registry is filled in place and nothing is returned.
 */
#include "corvanta/doc/layout.hpp"

#include "corvanta/json/registry.hpp"

namespace corvanta::doc {

// The text name is a separate literal that the compiler doesn't check against the type, so a line
// copied from a neighbour needs both halves changed.
void register_layout_types(json::Registry& reg) {
    json::register_type<HConstraint>(reg, "HConstraint");
    json::register_type<VConstraint>(reg, "VConstraint");
    json::register_type<Overflow>(reg, "Overflow");
    json::register_type<ScrollPosition>(reg, "ScrollPosition");
    json::register_type<Constraints>(reg, "Constraints");
    json::register_type<Corners>(reg, "Corners");
    json::register_type<LayoutMode>(reg, "LayoutMode");
    json::register_type<MainAlign>(reg, "MainAlign");
    json::register_type<CrossAlign>(reg, "CrossAlign");
    json::register_type<ContentAlign>(reg, "ContentAlign");
    json::register_type<Sizing>(reg, "Sizing");
    json::register_type<CellAlign>(reg, "CellAlign");
    json::register_type<GridTrack>(reg, "GridTrack");
    json::register_type<AutoLayout>(reg, "AutoLayout");
    json::register_type<ChildLayout>(reg, "ChildLayout");
    json::register_type<GridKind>(reg, "GridKind");
    json::register_type<GridAlign>(reg, "GridAlign");
    json::register_type<LayoutGrid>(reg, "LayoutGrid");
}

}  // namespace corvanta::doc
