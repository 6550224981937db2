#include "corvanta/document/records/board.hpp"
#include "corvanta/document/records/annotation.hpp"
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
#include "corvanta/document/records/text.hpp"
#include "corvanta/document/records/timer.hpp"
#include "corvanta/document/records/variable.hpp"
#include "corvanta/document/records/vector.hpp"
#include "corvanta/document/records/vote.hpp"
#include "registry.hpp"

namespace corvanta::doc {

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
