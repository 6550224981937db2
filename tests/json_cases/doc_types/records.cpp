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
#include "corvanta/document/records/text.hpp"
#include "corvanta/document/records/timer.hpp"
#include "corvanta/document/records/variable.hpp"
#include "corvanta/document/records/vector.hpp"
#include "corvanta/document/records/vote.hpp"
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
