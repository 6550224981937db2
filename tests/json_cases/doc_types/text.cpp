/*
 * Registers the text types, from line height and letter spacing to whole text data, so that a
 * conformance case can name any of these and check what it reads and writes. The header for these
 * types is included first, so it has to compile without help from the headers below it.
 */
#include "corvanta/document/records/json/text.hpp"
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
#include "corvanta/document/records/json/paint.hpp"
#include "corvanta/document/records/json/prototype.hpp"
#include "corvanta/document/records/json/stroke.hpp"
#include "corvanta/document/records/json/style.hpp"
#include "corvanta/document/records/json/variable.hpp"
#include "corvanta/document/records/json/vector.hpp"
#include "registry.hpp"

namespace corvanta::doc {

// Renaming a C++ type here leaves the case files valid as long as the string stays the same;
// changing the string makes each case that uses it fail as an unknown type.
void register_text_types(json::Registry& reg) {
    json::register_type<LineHeight>(reg, "LineHeight");
    json::register_type<LetterSpacing>(reg, "LetterSpacing");
    json::register_type<DecorationLook>(reg, "DecorationLook");
    json::register_type<TextStyle>(reg, "TextStyle");
    json::register_type<StyleRun>(reg, "StyleRun");
    json::register_type<ParaList>(reg, "ParaList");
    json::register_type<SavedBreaks>(reg, "SavedBreaks");
    json::register_type<TextPath>(reg, "TextPath");
    json::register_type<TextData>(reg, "TextData");
    // It is registered apart from ParaList, so one can be tested without the other.
    json::register_type<ListKind>(reg, "ListKind");
    json::register_type<TextAlignH>(reg, "TextAlignH");
}

}  // namespace corvanta::doc
