/*
 * Registers the layout types, from single settings up to whole records, so that conformance cases
 * can read each one on its own. A case's input goes through the reader found under its type name,
 * and the value read is written back to JSON and compared with the expected one, so an entry
 * exercises reading and writing together. Two wrapped forms are registered beside their plain
 * types.
 */
#include "corvanta/document/records/json/layout.hpp"
#include "corvanta/document/records/board/json/board.hpp"
#include "corvanta/document/records/board/json/comment.hpp"
#include "corvanta/document/records/board/json/connector.hpp"
#include "corvanta/document/records/board/json/timer.hpp"
#include "corvanta/document/records/board/json/vote.hpp"
#include "corvanta/document/records/json/annotation.hpp"
#include "corvanta/document/records/json/color.hpp"
#include "corvanta/document/records/json/dev_snapshot.hpp"
#include "corvanta/document/records/json/effect.hpp"
#include "corvanta/document/records/json/export.hpp"
#include "corvanta/document/records/json/image.hpp"
#include "corvanta/document/records/json/image_preset.hpp"
#include "corvanta/document/records/json/library_links.hpp"
#include "corvanta/document/records/json/node.hpp"
#include "corvanta/document/records/json/node_kind.hpp"
#include "corvanta/document/records/json/paint.hpp"
#include "corvanta/document/records/json/prototype.hpp"
#include "corvanta/document/records/json/stroke.hpp"
#include "corvanta/document/records/json/style.hpp"
#include "corvanta/document/records/json/text.hpp"
#include "corvanta/document/records/json/variable.hpp"
#include "corvanta/document/records/json/vector.hpp"
#include "registry.hpp"

namespace corvanta::doc {

// A type needs a key here only if a case names it directly; types nested in a record are reached
// through that record's own reader.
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
    // This is a separate entry from "AutoLayout": a case picks the optional reader only by writing
    // the full name "option<AutoLayout>".
    json::register_type<std::optional<AutoLayout>>(reg, "option<AutoLayout>");
    json::register_type<ChildLayout>(reg, "ChildLayout");
    json::register_type<GridKind>(reg, "GridKind");
    json::register_type<GridAlign>(reg, "GridAlign");
    json::register_type<LayoutGrid>(reg, "LayoutGrid");
    // The key is free text that C++ never checks against the template argument, so the two have to
    // be kept in step by hand.
    json::register_type<std::vector<LayoutGrid>>(reg, "list<LayoutGrid>");
}

}  // namespace corvanta::doc
