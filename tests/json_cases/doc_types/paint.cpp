/*
 * Registers the paint types for conformance cases, choosing for each how its input is read.
 * Entries made with register_type read a value, buffered content or text through separate readers,
 * while those made with via_content buffer the input on each road and then call the codec. Both
 * kinds sit in the same table, so a case line looks the same for either.
 */
#include "corvanta/document/records/json/paint.hpp"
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
#include "corvanta/document/records/json/prototype.hpp"
#include "corvanta/document/records/json/stroke.hpp"
#include "corvanta/document/records/json/style.hpp"
#include "corvanta/document/records/json/text.hpp"
#include "corvanta/document/records/json/variable.hpp"
#include "corvanta/document/records/json/vector.hpp"
#include "registry.hpp"

namespace corvanta::doc {

void register_paint_types(json::Registry& reg) {
    json::register_type<BlendMode>(reg, "BlendMode");
    json::register_type<Pair>(reg, "Pair");
    json::register_type<GradientKind>(reg, "GradientKind");
    json::register_type<ColorStop>(reg, "ColorStop");
    // With via_content the text road checks for leftover input only after the codec has succeeded,
    // so for input with both faults the codec's error is the one reported.
    reg.add("Gradient", json::via_content<Gradient>());
    json::register_type<ScaleMode>(reg, "ScaleMode");
    json::register_type<ImageFilters>(reg, "ImageFilters");
    reg.add("ImagePaint", json::via_content<ImagePaint>());
    json::register_type<PatternTile>(reg, "PatternTile");
    json::register_type<PatternAlign>(reg, "PatternAlign");
    reg.add("PatternPaint", json::via_content<PatternPaint>());
    reg.add("Solid", json::via_content<Solid>());
    // PaintKind is buffered on each road, while Paint below is read directly, so the two names
    // exercise different paths.
    reg.add("PaintKind", json::via_content<PaintKind>());
    json::register_type<Paint>(reg, "Paint");
    json::register_type<std::vector<Paint>>(reg, "list<Paint>");
}

}  // namespace corvanta::doc
