// Votes: the running vote with its scope, the finished votes with their ballots, and the ballot map.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "corvanta/document/records/json_enum.hpp"
#include "corvanta/document/tree/ids.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::doc {

// One voter's picks under a text key, in the order given, repeats kept.
using BallotMap = std::map<std::string, std::vector<NodeId>>;
// The names that go with ballot keys.
using NameMap = std::map<std::string, std::string>;

struct VoteAll {
    bool operator==(const VoteAll&) const = default;
};
struct VoteStickies {
    bool operator==(const VoteStickies&) const = default;
};
struct VoteOnly {
    std::vector<NodeId> ids;
    bool operator==(const VoteOnly&) const = default;
};

// What a vote covers: every item, the sticky notes, or the listed items.
struct VoteScope : std::variant<VoteAll, VoteStickies, VoteOnly> {
    using variant::variant;
};

struct Vote {
    uint32_t per_person = 0;  // picks per person
    VoteScope scope;
    bool ended = false;
    std::string by;  // who started the vote, as the client gave it
    bool operator==(const Vote&) const = default;
};

// A vote that is over.
struct VoteRecord {
    Vote vote;
    BallotMap ballots;
    NameMap names;
    uint64_t ended = 0;  // when it ended
    bool operator==(const VoteRecord&) const = default;
};

}  // namespace corvanta::doc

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
