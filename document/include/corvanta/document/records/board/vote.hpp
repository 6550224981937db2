// Votes: the running vote with its scope, the finished votes with their ballots, and the ballot map.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "corvanta/document/tree/ids.hpp"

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
