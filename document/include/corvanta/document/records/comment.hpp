// Comment threads: a thread on a page at a position, opened by one message whose members stand in the
// thread's own object, with replies, reactions and a read list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/json/mapping.hpp"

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

namespace detail {
inline bool is_zero_u64(const uint64_t& v) {
    return v == 0;
}
inline bool is_false(const bool& v) {
    return !v;
}
}  // namespace detail

}  // namespace corvanta::doc

namespace corvanta::json {

template <>
struct Describe<doc::Reaction> {
    static constexpr auto desc = record<doc::Reaction>("Reaction", field("emoji", &doc::Reaction::emoji),
                                                       field("users", &doc::Reaction::users));
};

template <>
struct Describe<doc::Message> {
    static constexpr auto desc = record<doc::Message>(
        "Message", field("author", &doc::Message::author), field("text", &doc::Message::text),
        field("created", &doc::Message::created).def(),
        field("edited", &doc::Message::edited).def().skip_if(&doc::detail::is_zero_u64),
        field("reactions", &doc::Message::reactions).def().skip_if(&is_empty),
        field("agent", &doc::Message::agent).def().skip_if(&doc::detail::is_false));
};

// A thread is read from an object only: the opening message's members share it.
template <>
struct Describe<doc::Comment> {
    static constexpr auto desc = record<doc::Comment>(
        "Comment", field("id", &doc::Comment::id), field("page", &doc::Comment::page),
        field("x", &doc::Comment::x), field("y", &doc::Comment::y), field("anchor", &doc::Comment::anchor),
        field("", &doc::Comment::opening).flatten(), field("resolved", &doc::Comment::resolved).def(),
        field("replies", &doc::Comment::replies).def(),
        field("read_by", &doc::Comment::read_by).skip_if(&is_none));
};
CV_JSON_CODEC_ONCE(doc::Comment);

}  // namespace corvanta::json
