// How the records of records/board/vote.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/board/json/json_enum.hpp"
#include "corvanta/document/records/board/vote.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

// The variants without data are empty records, so that the array form refuses elements after the tag.
template <>
struct Describe<doc::VoteAll> {
    static constexpr auto desc = record<doc::VoteAll>("VoteAll");
};
template <>
struct Describe<doc::VoteStickies> {
    static constexpr auto desc = record<doc::VoteStickies>("VoteStickies");
};
template <>
struct Describe<doc::VoteOnly> {
    static constexpr auto desc = record<doc::VoteOnly>("VoteOnly", field("ids", &doc::VoteOnly::ids));
};
template <>
struct Describe<doc::VoteScope> {
    static constexpr auto desc = tagged_enum<doc::VoteScope>(
        "VoteScope", "type", struct_variant<doc::VoteAll>("all", "VoteScope::All"),
        struct_variant<doc::VoteStickies>("stickies", "VoteScope::Stickies"),
        struct_variant<doc::VoteOnly>("only", "VoteScope::Only"));
};

template <>
struct Describe<doc::Vote> {
    static constexpr auto desc = record<doc::Vote>(
        "Vote", field("perPerson", &doc::Vote::per_person), field("scope", &doc::Vote::scope).def(),
        field("ended", &doc::Vote::ended).def(), field("by", &doc::Vote::by).def().skip_if(&is_empty));
};
CV_JSON_CODEC_ONCE(doc::Vote);

template <>
struct Describe<doc::VoteRecord> {
    static constexpr auto desc =
        record<doc::VoteRecord>("VoteRecord", field("vote", &doc::VoteRecord::vote),
                                field("ballots", &doc::VoteRecord::ballots).def(),
                                field("names", &doc::VoteRecord::names).def().skip_if(&is_empty),
                                field("ended", &doc::VoteRecord::ended).def());
};
CV_JSON_CODEC_ONCE(doc::VoteRecord);

template <>
struct Codec<doc::VoteScope> : doc::PositionedEnumCodec<doc::VoteScope> {};

}  // namespace corvanta::json
