// Registers the document's JSON types by name for the conformance runner; each module's types are
// registered in their own source under doc_types/.
#include "doc_registry.hpp"

namespace corvanta::doc {

// These functions are defined in other sources, so the declarations here must match them in
// namespace and signature. A mismatch still compiles and shows up only when linking.
void register_annotation_types(json::Registry& reg);
void register_board_types(json::Registry& reg);
void register_color_types(json::Registry& reg);
void register_dev_snapshot_types(json::Registry& reg);
void register_effect_types(json::Registry& reg);
void register_export_types(json::Registry& reg);
void register_image_types(json::Registry& reg);
void register_layout_types(json::Registry& reg);
void register_library_types(json::Registry& reg);
void register_node_types(json::Registry& reg);
void register_node_kind_types(json::Registry& reg);
void register_paint_types(json::Registry& reg);
void register_prototype_types(json::Registry& reg);
void register_records_types(json::Registry& reg);
void register_stroke_types(json::Registry& reg);
void register_style_types(json::Registry& reg);
void register_text_types(json::Registry& reg);
void register_variable_types(json::Registry& reg);
void register_vector_types(json::Registry& reg);

// Calls the functions declared above one by one, all on the same registry. Nothing here registers
// itself: a new module needs both a declaration and a call. With the call left out the program
// still builds, but this function doesn't add that module's types, so the runner can't find them
// by name through it. Keeping both lists in the same order makes a missing call easy to spot.
void register_json_types(json::Registry& reg) {
    register_annotation_types(reg);
    register_board_types(reg);
    register_color_types(reg);
    register_dev_snapshot_types(reg);
    register_effect_types(reg);
    register_export_types(reg);
    register_image_types(reg);
    register_layout_types(reg);
    register_library_types(reg);
    register_node_types(reg);
    register_node_kind_types(reg);
    register_paint_types(reg);
    register_prototype_types(reg);
    register_records_types(reg);
    register_stroke_types(reg);
    register_style_types(reg);
    register_text_types(reg);
    register_variable_types(reg);
    register_vector_types(reg);
}

}  // namespace corvanta::doc
