/*
 * Registers the colour type under two names, with its list and optional forms, for cases that pick
 * a reader by name.
 */
#include "corvanta/document/records/color.hpp"
#include "corvanta/document/records/annotation.hpp"
#include "corvanta/document/records/board.hpp"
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
#include "corvanta/document/records/paint.hpp"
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

void register_color_types(json::Registry& reg) {
    json::register_type<Color>(reg, "Color");
    // The same C++ type under a second key: both entries get identical readers, so a case gives
    // the same result under "Color" and "ColorRepr".
    json::register_type<Color>(reg, "ColorRepr");
    json::register_type<std::vector<Color>>(reg, "list<Color>");
    // The brackets in a key mean nothing to the registry, which compares whole strings; a list of
    // optional colours, say, would need a line of its own.
    json::register_type<std::optional<Color>>(reg, "option<Color>");
}

}  // namespace corvanta::doc
