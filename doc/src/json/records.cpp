// The document-level records: comment threads, votes, the board timer, the libraries record,
// annotation categories and image presets.
#include "corvanta/doc/comment.hpp"
#include "corvanta/doc/image_preset.hpp"
#include "corvanta/doc/library_links.hpp"
#include "corvanta/doc/timer.hpp"
#include "corvanta/doc/vote.hpp"
#include "corvanta/json/registry.hpp"

namespace corvanta::doc {

// One function covers the types of all five record headers included above. Nothing is picked up
// automatically: a type gets its name from an explicit line such as these. registry.cpp declares
// this function by hand, so a change of signature has to be made there as well, or the call no
// longer matches the definition.
void register_records_types(json::Registry& reg) {
    json::register_type<Comment>(reg, "Comment");
    json::register_type<Message>(reg, "Message");
    json::register_type<Reaction>(reg, "Reaction");
    json::register_type<Vote>(reg, "Vote");
    json::register_type<VoteScope>(reg, "VoteScope");
    json::register_type<VoteRecord>(reg, "VoteRecord");
    json::register_type<BallotMap>(reg, "BallotMap");
    json::register_type<BoardTimer>(reg, "BoardTimer");
    json::register_type<Libraries>(reg, "Libraries");
    json::register_type<LibraryLink>(reg, "LibraryLink");
    json::register_type<ImportedComponent>(reg, "ImportedComponent");
    json::register_type<ImportedRecord>(reg, "ImportedRecord");
    json::register_type<DetachCount>(reg, "DetachCount");
    json::register_type<AnnotationCategory>(reg, "AnnotationCategory");
    json::register_type<ImagePreset>(reg, "ImagePreset");
}

}  // namespace corvanta::doc
