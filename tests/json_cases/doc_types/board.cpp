/*
 * Fills a registry with readers for the board item and connector types, so that a conformance case
 * can name one and have its JSON read and written back. Each entry covers the three roads of the
 * runner: a parsed value, buffered content and the text itself. The strings are the lookup keys
 * and must match a case's "type" exactly, letter case included.
 */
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
#include "corvanta/document/records/json/text.hpp"
#include "corvanta/document/records/json/variable.hpp"
#include "corvanta/document/records/json/vector.hpp"
#include "registry.hpp"

namespace corvanta::doc {

// The entries don't depend on one another, so their order is free while the names stay distinct; a
// name added twice keeps the later entry.
void register_board_types(json::Registry& reg) {
    json::register_type<BoardItem>(reg, "BoardItem");
    json::register_type<Connector>(reg, "Connector");
    json::register_type<End>(reg, "End");
    json::register_type<Side>(reg, "Side");
    json::register_type<Routing>(reg, "Routing");
    json::register_type<ConnectorPath>(reg, "ConnectorPath");
    json::register_type<ShapeKind>(reg, "ShapeKind");
    json::register_type<StampKind>(reg, "StampKind");
}

}  // namespace corvanta::doc
