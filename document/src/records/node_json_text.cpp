// The node's codec on the text road, and its writers.
#include "node_read.hpp"

namespace corvanta::doc::node_read {
namespace {

// ---------------------------------------------------------------- writing

template <class W>
void write_node(const Node& n, W& w) {
    const Node& defaults = default_node();
    w.begin_object();
    for_each_node_field([&](const auto& row) {
        if constexpr (kIsKindRow<decltype(row)>) {
            json::Codec<NodeKind>::write_fields(n.kind, w);
        } else {
            using M = typename std::remove_cvref_t<decltype(row)>::Type;
            const M& m = n.*(row.member);
            if (row.write == NodeWrite::UnlessDefault && m == defaults.*(row.member)) return;
            w.key(row.key);
            json::Codec<M>::write(m, w);
        }
    });
    w.end_object();
}

}  // namespace
}  // namespace corvanta::doc::node_read

namespace corvanta::json {

using doc::Node;
using doc::NodeKey;

// From text: one pass in the order of the text. Errors found once the object has ended (a missing
// member, the kind, the guides) point at its closing brace.
Res<Node> Codec<Node>::read(TextReader& r) {
    int c = r.peek_ws();
    if (c == -1) return Err{r.peek_error("EOF while parsing a value")};
    if (c != '{') return Err{r.invalid_type(doc::node_read::kExpected)};
    CV_CHECK(r.enter());
    r.eat();
    auto body = [&]() -> Res<Node> {
        Node n;
        doc::node_read::Seen seen{};
        Content::Map others;
        CV_CHECK(json::for_each_member(r, [&](const std::string& key) -> Res<void> {
            NodeKey k = Node::identify_key(key);
            if (k == NodeKey::Other) {
                CV_CHECK(r.parse_colon());
                others.emplace_back(key, CV_TRY(r.parse_content()));
                return {};
            }
            auto i = static_cast<std::size_t>(k);
            if (seen[i]) return Err{r.error(duplicate_field(doc::node_read::kKeys[i]).message)};
            seen[i] = true;
            CV_CHECK(r.parse_colon());
            return doc::node_read::read_member(n, k, doc::node_read::FromText{r});
        }));
        // The closing brace is consumed first, so that what follows points at it.
        CV_CHECK(r.end_map());
        CV_CHECK(doc::node_read::finish_node(n, seen, others));
        return n;
    };
    auto res = body();
    r.leave();
    if (!res.ok()) return Err{r.fix(std::move(res).error())};
    return res;
}

void Codec<Node>::write(const Node& n, ValueWriter& w) {
    doc::node_read::write_node(n, w);
}
void Codec<Node>::write(const Node& n, PrettyWriter& w) {
    doc::node_read::write_node(n, w);
}

}  // namespace corvanta::json
