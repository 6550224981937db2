// Stroke properties, brushes and width profiles.
#include "corvanta/doc/stroke.hpp"

#include "corvanta/json/registry.hpp"

namespace corvanta::doc {

// Covers both the small enums, such as caps and joins, and the larger types that describe a
// stroke. Each literal is the registered name, independent of the C++ spelling.
void register_stroke_types(json::Registry& reg) {
    json::register_type<Brush>(reg, "Brush");
    json::register_type<WidthPoint>(reg, "WidthPoint");
    json::register_type<WidthProfile>(reg, "WidthProfile");
    json::register_type<StrokeCap>(reg, "StrokeCap");
    json::register_type<StrokeJoin>(reg, "StrokeJoin");
    json::register_type<StrokeAlign>(reg, "StrokeAlign");
    json::register_type<StrokeProps>(reg, "StrokeProps");
}

}  // namespace corvanta::doc
