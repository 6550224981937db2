/*
 * Registers the prototype types for conformance cases, along with list forms for interactions and
 * flows. Each entry is built from the C++ type alone, so the three roads read the same type and a
 * case without a "road" compares all of them with one expected result. Nothing is read here; the
 * readers run when a case names the type.
 */
#include "corvanta/document/records/json/prototype.hpp"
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
#include "corvanta/document/records/json/layout.hpp"
#include "corvanta/document/records/json/library_links.hpp"
#include "corvanta/document/records/json/node.hpp"
#include "corvanta/document/records/json/node_kind.hpp"
#include "corvanta/document/records/json/paint.hpp"
#include "corvanta/document/records/json/stroke.hpp"
#include "corvanta/document/records/json/style.hpp"
#include "corvanta/document/records/json/text.hpp"
#include "corvanta/document/records/json/variable.hpp"
#include "corvanta/document/records/json/vector.hpp"
#include "registry.hpp"

namespace corvanta::doc {

void register_prototype_types(json::Registry& reg) {
    json::register_type<Interaction>(reg, "Interaction");
    // The element type has its own key above, so a fault in one interaction can be tested apart
    // from the list around it.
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
    // Expr and ExprOp are separate keys, and a case for one says nothing of the other unless the
    // input nests it.
    json::register_type<Expr>(reg, "Expr");
    json::register_type<ExprOp>(reg, "ExprOp");
    json::register_type<Flow>(reg, "Flow");
    // A plain "Flow" case takes one record, while this key takes a JSON array of them.
    json::register_type<std::vector<Flow>>(reg, "list<Flow>");
    json::register_type<PrototypeSettings>(reg, "PrototypeSettings");
    json::register_type<DeviceRotation>(reg, "DeviceRotation");
}

}  // namespace corvanta::doc
