// How the records of records/board/comment.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/board/comment.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::doc::detail {

inline bool is_zero_u64(const uint64_t& v) {
    return v == 0;
}
inline bool is_false(const bool& v) {
    return !v;
}

}  // namespace corvanta::doc::detail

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
