/*
 * Makes the image value type available to conformance cases by name, with one reader for each road
 * and the result written back as JSON for comparison.
 */
#include "corvanta/document/records/json/image.hpp"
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
#include "corvanta/document/records/json/image_preset.hpp"
#include "corvanta/document/records/json/layout.hpp"
#include "corvanta/document/records/json/library_links.hpp"
#include "corvanta/document/records/json/node.hpp"
#include "corvanta/document/records/json/node_kind.hpp"
#include "corvanta/document/records/json/paint.hpp"
#include "corvanta/document/records/json/prototype.hpp"
#include "corvanta/document/records/json/stroke.hpp"
#include "corvanta/document/records/json/style.hpp"
#include "corvanta/document/records/json/text.hpp"
#include "corvanta/document/records/json/variable.hpp"
#include "corvanta/document/records/json/vector.hpp"
#include "registry.hpp"

namespace corvanta::doc {

// There is one key only. A case that reads a list or an optional image value needs a further
// register_type line with its own name, as the lookup doesn't take a name like "list<ImageValue>"
// apart to find the element type.
void register_image_types(json::Registry& reg) {
    json::register_type<ImageValue>(reg, "ImageValue");
}

}  // namespace corvanta::doc
