/*
 * Adds the annotation, measurement and dev-resource types to a JSON registry, each under a fixed
 * text name.
 */
#include "corvanta/doc/annotation.hpp"

#include "corvanta/json/registry.hpp"

namespace corvanta::doc {

void register_annotation_types(json::Registry& reg) {
    // register_board_types adds Side under this same name, so a rename concerns both places.
    json::register_type<Side>(reg, "Side");
    json::register_type<Guide>(reg, "Guide");
    json::register_type<Measurement>(reg, "Measurement");
    json::register_type<Annotation>(reg, "Annotation");
    json::register_type<CodeLink>(reg, "CodeLink");
    json::register_type<DevResource>(reg, "DevResource");
}

}  // namespace corvanta::doc
