// The records of a board's comments, votes and timer.
#include "corvanta/document/records/board/json/comment.hpp"
#include "corvanta/document/records/board/json/timer.hpp"
#include "corvanta/document/records/board/json/vote.hpp"
#include "registry.hpp"

namespace corvanta::doc {

// Cases reach comments, votes and the timer by these keys. Vote and VoteRecord are different types
// with similar names, and "list<VoteRecord>" reads the latter; a case that names the wrong one
// runs the wrong reader rather than failing the lookup.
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
    // BoardTimer above has no optional layer, so cases for an absent timer belong under this key.
    json::register_type<std::optional<BoardTimer>>(reg, "option<BoardTimer>");
}

}  // namespace corvanta::doc
