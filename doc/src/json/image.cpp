/*
 * Adds the image value type to a JSON registry by name.
 */
#include "corvanta/doc/image.hpp"

#include "corvanta/json/registry.hpp"

namespace corvanta::doc {

void register_image_types(json::Registry& reg) {
    json::register_type<ImageValue>(reg, "ImageValue");
}

}  // namespace corvanta::doc
