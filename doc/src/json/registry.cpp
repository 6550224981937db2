/*
 * Passes one json::Registry through the registration functions of the separate modules, so that a
 * caller has a single entry point. Each function receives the same registry by reference and adds
 * its own types to it; nothing is returned.
 */
#include "corvanta/doc/json_registry.hpp"

    register_color_types(reg);
    register_paint_types(reg);
    register_stroke_types(reg);
    register_effect_types(reg);
    register_vector_types(reg);
    register_text_types(reg);
    register_style_types(reg);
    register_variable_types(reg);
    register_image_types(reg);
    register_prototype_types(reg);
    register_records_types(reg);
    register_board_types(reg);
    register_layout_types(reg);
    register_annotation_types(reg);
    register_export_types(reg);
    register_node_kind_types(reg);
    register_node_types(reg);

namespace corvanta::doc {

// These two are defined in records.cpp and board.cpp. The declarations must match those
// definitions exactly: a differing parameter type would still compile here and fail only at link
// time.
void register_records_types(json::Registry& reg);
void register_board_types(json::Registry& reg);

// Each module of the document JSON form registers its types here.
void register_json_types(json::Registry& reg) {
<<<<<<< HEAD
    register_color_types(reg);
    register_paint_types(reg);
    register_stroke_types(reg);
    register_effect_types(reg);
    register_vector_types(reg);
    register_text_types(reg);
    register_style_types(reg);
    register_variable_types(reg);
    register_image_types(reg);
    register_prototype_types(reg);
    register_records_types(reg);
    register_board_types(reg);
=======
    register_layout_types(reg);
    register_annotation_types(reg);
    register_export_types(reg);
    register_node_kind_types(reg);
    register_node_types(reg);
    register_color_types(reg);
    register_paint_types(reg);
    register_prototype_types(reg);
>>>>>>> nodes
}

}  // namespace corvanta::doc
