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

void register_records_types(json::Registry& reg) {
    json::register_type<Comment>(reg, "Comment");
    json::register_type<std::vector<Comment>>(reg, "list<Comment>");
    json::register_type<Message>(reg, "Message");
    json::register_type<Reaction>(reg, "Reaction");
    json::register_type<Vote>(reg, "Vote");
    json::register_type<VoteScope>(reg, "VoteScope");
    json::register_type<VoteRecord>(reg, "VoteRecord");
    json::register_type<std::vector<VoteRecord>>(reg, "list<VoteRecord>");
    json::register_type<BallotMap>(reg, "BallotMap");
    json::register_type<BoardTimer>(reg, "BoardTimer");
    json::register_type<std::optional<BoardTimer>>(reg, "option<BoardTimer>");
    json::register_type<Libraries>(reg, "Libraries");
    json::register_type<LibraryLink>(reg, "LibraryLink");
    json::register_type<ImportedComponent>(reg, "ImportedComponent");
    json::register_type<ImportedRecord>(reg, "ImportedRecord");
    json::register_type<DetachCount>(reg, "DetachCount");
    json::register_type<AnnotationCategory>(reg, "AnnotationCategory");
    json::register_type<std::vector<AnnotationCategory>>(reg, "list<AnnotationCategory>");
    json::register_type<std::optional<std::vector<AnnotationCategory>>>(reg,
                                                                        "option<list<AnnotationCategory>>");
    json::register_type<ImagePreset>(reg, "ImagePreset");
    json::register_type<std::vector<ImagePreset>>(reg, "list<ImagePreset>");
}

}  // namespace corvanta::doc
