/*
 * Supplies the default prototype background and adds the interaction, transition, expression and
 * flow types to a JSON registry. The two functions are independent and share no state.
 */
#include "corvanta/doc/prototype.hpp"

#include "corvanta/json/registry.hpp"

namespace corvanta::doc {

Color default_prototype_background() {
    // 30 of 255 is about 0.118, a dark grey once all three channels share it. The float literals
    // matter: 30 / 255 in integers would be 0.
    const float grey = 30.0f / 255.0f;
    return {grey, grey, grey, 1.0f};
}

void register_prototype_types(json::Registry& reg) {
    json::register_type<Interaction>(reg, "Interaction");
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
    json::register_type<PrototypeSettings>(reg, "PrototypeSettings");
    json::register_type<DeviceRotation>(reg, "DeviceRotation");
}

}  // namespace corvanta::doc
