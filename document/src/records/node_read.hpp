// Reading a node's members, shared by the sources of the node's codec (node_json.cpp: the value and
// content roads; node_json_text.cpp: the text road and the writers).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "corvanta/document/records/json/node.hpp"
#include "corvanta/document/records/json/node/node_fields.hpp"

namespace corvanta::doc::node_read {

using corvanta::Err;
using json::Content;
using json::Ctx;
using json::Res;

// ---------------------------------------------------------------- reading one member

// The three sources a member is read from, with one reading call for each.
struct FromValue {
    const json::Value& v;
    template <class M>
    Res<M> read() const {
        return json::Codec<M>::read(v);
    }
};
struct FromContent {
    const Content& c;
    Ctx ctx;
    template <class M>
    Res<M> read() const {
        return json::Codec<M>::read(c, ctx);
    }
};
struct FromText {
    json::TextReader& r;
    template <class M>
    Res<M> read() const {
        return json::Codec<M>::read(r);
    }
};

template <std::size_t Row, class Src>
Res<void> read_row(Node& n, const Src& src) {
    const auto& row = json::pack_get<Row>(kNodeFields);
    using M = typename std::remove_cvref_t<decltype(row)>::Type;
    n.*(row.member) = CV_TRY(src.template read<M>());
    return {};
}

template <class Src, std::size_t... K>
constexpr auto member_readers(std::index_sequence<K...>) {
    using Fn = Res<void> (*)(Node&, const Src&);
    return std::array<Fn, kNodeKeyCount>{&read_row<kNodeKeyRows[K], Src>...};
}

// Reads the member of node key k.
template <class Src>
Res<void> read_member(Node& n, NodeKey k, const Src& src) {
    static constexpr auto readers = member_readers<Src>(std::make_index_sequence<kNodeKeyCount>());
    return readers[static_cast<std::size_t>(k)](n, src);
}

constexpr std::array<std::string_view, kNodeKeyCount> node_keys() {
    std::array<std::string_view, kNodeKeyCount> out{};
    std::size_t i = 0;
    for_each_node_field([&](const auto& row) {
        if constexpr (!kIsKindRow<decltype(row)>) {
            if (node_table::is_node_key(row)) out[i++] = row.key;
        }
    });
    return out;
}
inline constexpr std::array<std::string_view, kNodeKeyCount> kKeys = node_keys();

using Seen = std::array<bool, kNodeKeyCount>;

// After the object: the required members in the table's order; then the kind from the members that
// are not node fields; then each set-aside field from every entry of its key among them, in order.
json::Res<void> finish_node(Node& n, const Seen& seen, const json::Content::Map& others);

inline const std::string kExpected = "struct Node";

}  // namespace corvanta::doc::node_read
