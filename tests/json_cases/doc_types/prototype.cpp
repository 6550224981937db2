#include "corvanta/document/records/prototype.hpp"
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
#include "corvanta/document/records/layout.hpp"
#include "corvanta/document/records/library_links.hpp"
#include "corvanta/document/records/node.hpp"
#include "corvanta/document/records/node_kind.hpp"
#include "corvanta/document/records/paint.hpp"
#include "corvanta/document/records/stroke.hpp"
#include "corvanta/document/records/style.hpp"
#include "corvanta/document/records/text.hpp"
#include "corvanta/document/records/timer.hpp"
#include "corvanta/document/records/variable.hpp"
#include "corvanta/document/records/vector.hpp"
#include "corvanta/document/records/vote.hpp"
#include "registry.hpp"

namespace corvanta::doc {

void register_prototype_types(json::Registry& reg) {
    json::register_type<Interaction>(reg, "Interaction");
    json::register_type<std::vector<Interaction>>(reg, "list<Interaction>");
    json::register_type<Trigger>(reg, "Trigger");
    json::register_type<Transition>(reg, "Transition");
    json::register_type<Direction>(reg, "Direction");
    json::register_type<Easing>(reg, "Easing");
    // "Action" names a type of the layer's own conformance cases.
    json::register_type<Action>(reg, "Action");
    json::register_type<ConditionalBlock>(reg, "ConditionalBlock");
    json::register_type<OverlayPosition>(reg, "OverlayPosition");
    json::register_type<OverlayAnchor>(reg, "OverlayAnchor");
    json::register_type<Expr>(reg, "Expr");
    json::register_type<ExprOp>(reg, "ExprOp");
    json::register_type<Flow>(reg, "Flow");
    json::register_type<std::vector<Flow>>(reg, "list<Flow>");
    json::register_type<PrototypeSettings>(reg, "PrototypeSettings");
    json::register_type<DeviceRotation>(reg, "DeviceRotation");
}

}  // namespace corvanta::doc
