#include "corvanta/document/records/layout.hpp"
#include "corvanta/document/records/annotation.hpp"
#include "corvanta/document/records/board.hpp"
#include "corvanta/document/records/color.hpp"
#include "corvanta/document/records/comment.hpp"
#include "corvanta/document/records/connector.hpp"
#include "corvanta/document/records/dev_snapshot.hpp"
#include "corvanta/document/records/effect.hpp"
#include "corvanta/document/records/export.hpp"
#include "corvanta/document/records/image.hpp"
#include "corvanta/document/records/image_preset.hpp"
#include "corvanta/document/records/library_links.hpp"
#include "corvanta/document/records/node.hpp"
#include "corvanta/document/records/node_kind.hpp"
#include "corvanta/document/records/paint.hpp"
#include "corvanta/document/records/prototype.hpp"
#include "corvanta/document/records/stroke.hpp"
#include "corvanta/document/records/style.hpp"
#include "corvanta/document/records/text.hpp"
#include "corvanta/document/records/timer.hpp"
#include "corvanta/document/records/variable.hpp"
#include "corvanta/document/records/vector.hpp"
#include "corvanta/document/records/vote.hpp"
#include "registry.hpp"

namespace corvanta::doc {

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
    json::register_type<std::optional<AutoLayout>>(reg, "option<AutoLayout>");
    json::register_type<ChildLayout>(reg, "ChildLayout");
    json::register_type<GridKind>(reg, "GridKind");
    json::register_type<GridAlign>(reg, "GridAlign");
    json::register_type<LayoutGrid>(reg, "LayoutGrid");
    json::register_type<std::vector<LayoutGrid>>(reg, "list<LayoutGrid>");
}

}  // namespace corvanta::doc
