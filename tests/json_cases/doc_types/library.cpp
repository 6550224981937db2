// The records of a file's libraries, annotation categories and image presets.
#include "corvanta/document/records/json/image_preset.hpp"
#include "corvanta/document/records/json/library_links.hpp"
#include "registry.hpp"

namespace corvanta::doc {

// The keys are bare type names without the namespace, so a type registered elsewhere under one of
// them would replace or be replaced by the entry here, depending on which call runs last.
void register_library_types(json::Registry& reg) {
    json::register_type<Libraries>(reg, "Libraries");
    json::register_type<LibraryLink>(reg, "LibraryLink");
    json::register_type<ImportedComponent>(reg, "ImportedComponent");
    json::register_type<ImportedRecord>(reg, "ImportedRecord");
    json::register_type<DetachCount>(reg, "DetachCount");
    json::register_type<AnnotationCategory>(reg, "AnnotationCategory");
    json::register_type<std::vector<AnnotationCategory>>(reg, "list<AnnotationCategory>");
    // The key nests as the type does and has no spaces; a case that writes "option<
    // list<AnnotationCategory> >" finds nothing and fails as an unknown type.
    json::register_type<std::optional<std::vector<AnnotationCategory>>>(reg,
                                                                        "option<list<AnnotationCategory>>");
    json::register_type<ImagePreset>(reg, "ImagePreset");
    json::register_type<std::vector<ImagePreset>>(reg, "list<ImagePreset>");
}

}  // namespace corvanta::doc
