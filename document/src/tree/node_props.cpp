// Node properties as JSON values: what a SetProp carries, read into a node.
#include <cmath>
#include <string>

#include "corvanta/document/records/json/node.hpp"
#include "node_props.hpp"

namespace corvanta::doc {

using namespace node_props;

std::string_view node_prop_name(NodeProp p) {
    return kNodePropNames[static_cast<std::size_t>(p)];
}

Result<std::vector<Paint>, DocError> decode_paints(const json::Value& v, std::string_view field) {
    return decode_as<std::vector<Paint>>(v, field);
}
Result<std::vector<std::string>, DocError> decode_id_list(const json::Value& v, std::string_view field) {
    return decode_as<std::vector<std::string>>(v, field);
}
Result<std::optional<NodeId>, DocError> decode_optional_id(const json::Value& v, std::string_view field) {
    if (v.is_null()) return std::optional<NodeId>();
    return std::optional<NodeId>(CV_TRY(decode_as<std::uint64_t>(v, field)));
}
Result<NodeKind, DocError> decode_kind(const json::Value& v, std::string_view field) {
    return decode_as<NodeKind>(v, field);
}
Result<std::string, DocError> decode_text(const json::Value& v, std::string_view field) {
    return decode_as<std::string>(v, field);
}

Result<void, DocError> Document::set_prop(Node& n, NodeProp prop, const json::Value& value) {
    if (prop == NodeProp::Kind) {
        n.kind = CV_TRY(decode_kind(value, "kind"));
        return {};
    }
    Result<void, DocError> res;
    const bool is_field = with_field(n, prop, [&](auto& m, std::string_view key) {
        using M = std::remove_cvref_t<decltype(m)>;
        auto r = decode_as<M>(value, key);
        if (!r.ok()) {
            res = Err{std::move(r).error()};
            return;
        }
        if constexpr (std::is_same_v<M, std::vector<Interaction>>) {
            // Written back (in a snapshot, a welcome) it must read again: a colour given as text at the
            // bottom of nested actions or expressions is written one level deeper.
            if (written_depth(*r) > kMaxWrittenDepth) {
                res = Err{too_deep(key)};
                return;
            }
        }
        m = std::move(r).value();
    });
    if (!is_field) return Err{not_a_field(prop)};
    return res;
}

}  // namespace corvanta::doc
