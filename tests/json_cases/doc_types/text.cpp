#include "corvanta/document/records/text.hpp"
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
#include "corvanta/document/records/paint.hpp"
#include "corvanta/document/records/prototype.hpp"
#include "corvanta/document/records/stroke.hpp"
#include "corvanta/document/records/style.hpp"
#include "corvanta/document/records/timer.hpp"
#include "corvanta/document/records/variable.hpp"
#include "corvanta/document/records/vector.hpp"
#include "corvanta/document/records/vote.hpp"
#include "registry.hpp"

namespace corvanta::doc {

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
    json::register_type<ListKind>(reg, "ListKind");
    json::register_type<TextAlignH>(reg, "TextAlignH");
}

}  // namespace corvanta::doc
