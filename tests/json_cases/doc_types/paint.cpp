#include "corvanta/document/records/paint.hpp"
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

void register_paint_types(json::Registry& reg) {
    json::register_type<BlendMode>(reg, "BlendMode");
    json::register_type<Pair>(reg, "Pair");
    json::register_type<GradientKind>(reg, "GradientKind");
    json::register_type<ColorStop>(reg, "ColorStop");
    reg.add("Gradient", json::via_content<Gradient>());
    json::register_type<ScaleMode>(reg, "ScaleMode");
    json::register_type<ImageFilters>(reg, "ImageFilters");
    reg.add("ImagePaint", json::via_content<ImagePaint>());
    json::register_type<PatternTile>(reg, "PatternTile");
    json::register_type<PatternAlign>(reg, "PatternAlign");
    reg.add("PatternPaint", json::via_content<PatternPaint>());
    reg.add("Solid", json::via_content<Solid>());
    reg.add("PaintKind", json::via_content<PaintKind>());
    json::register_type<Paint>(reg, "Paint");
    json::register_type<std::vector<Paint>>(reg, "list<Paint>");
}

}  // namespace corvanta::doc
