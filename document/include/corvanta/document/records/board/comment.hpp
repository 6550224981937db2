// Comment threads: a thread on a page at a position, opened by one message whose members stand in the
// thread's own object, with replies, reactions and a read list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::doc {

struct Reaction {
    std::string emoji;
    std::vector<std::string> users;  // who reacted, in order
    bool operator==(const Reaction&) const = default;
};

struct Message {
    std::string author;
    std::string text;
    uint64_t created = 0;
    uint64_t edited = 0;  // 0: never edited
    std::vector<Reaction> reactions;
    bool agent = false;  // written by an agent
    bool operator==(const Message&) const = default;
};

struct Comment {
    uint64_t id = 0;
    uint64_t page = 0;
    double x = 0;
    double y = 0;
    std::optional<uint64_t> anchor;
    Message opening;  // its members stand in the thread's object
    bool resolved = false;
    std::vector<Message> replies;
    // None is not written; an empty list is written as [].
    std::optional<std::vector<std::string>> read_by;
    bool operator==(const Comment&) const = default;
};

}  // namespace corvanta::doc
