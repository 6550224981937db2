// Node properties as JSON values: what a SetProp carries, read into a node and written from one.
#include <cmath>
#include <string>

#include "corvanta/document/records/json/all.hpp"
#include "corvanta/document/records/json/node_fields.hpp"
#include "corvanta/document/tree/document.hpp"

namespace corvanta::doc {

namespace {

DocError field_error(std::string_view field, const json::Error& e) {
    return DocError::plain(std::string(field) + ": " + e.fmt());
}

template <class T>
Result<T, DocError> decode_as(const json::Value& v, std::string_view field) {
    auto r = json::from_value<T>(v);
    if (!r.ok()) return Err{field_error(field, r.error())};
    return std::move(r).value();
}

// Calls f(member, key) for the field that `prop` reads and sets; false when no field answers to it
// (Parent, Position and Kind).
template <class N, class F>
bool with_field(N& n, NodeProp prop, F&& f) {
    bool found = false;
    for_each_node_field([&](const auto& row) {
        if constexpr (!kIsKindRow<decltype(row)>) {
            if (found || !row.has_prop || row.prop != prop) return;
            found = true;
            f(n.*(row.member), row.key);
        }
    });
    return found;
}

DocError too_deep(std::string_view field) {
    return DocError::plain(std::string(field) + ": recursion limit exceeded");
}

DocError not_a_field(NodeProp p) {
    return DocError::plain(std::string(kNodePropNames[static_cast<std::size_t>(p)]) + " is not a field");
}

}  // namespace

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

Result<json::Value, DocError> Document::get_prop(const Node& n, NodeProp prop) {
    if (prop == NodeProp::Kind) return json::to_value(n.kind);
    json::Value out;
    if (!with_field(n, prop, [&out](const auto& m, std::string_view) { out = json::to_value(m); })) {
        return Err{not_a_field(prop)};
    }
    return out;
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

Result<Change, DocError> Document::diff_node(const Node& n, std::string position) {
    const Node fresh = Node::new_node(n.id, n.kind, {}, 0, 0);
    Change::CreateNode c;
    c.id = n.id;
    c.parent = n.parent;
    c.position = std::move(position);
    // The table's rows stand in the order of their properties: the changed fields come out in index order.
    for_each_node_field([&](const auto& row) {
        if constexpr (!kIsKindRow<decltype(row)>) {
            if (row.has_prop && !(n.*(row.member) == fresh.*(row.member)))
                c.props.emplace_back(row.prop, json::to_value(n.*(row.member)));
        }
    });
    c.kind = CV_TRY(get_prop(n, NodeProp::Kind));
    return Change(std::move(c));
}

std::uint64_t json_size(const json::Value& root) {
    auto add = [](std::uint64_t a, std::uint64_t b) {
        const std::uint64_t s = a + b;
        return s < a ? ~std::uint64_t{0} : s;
    };
    std::uint64_t total = 0;
    std::vector<const json::Value*> stack{&root};
    while (!stack.empty()) {
        const json::Value* v = stack.back();
        stack.pop_back();
        if (v->is_string()) {
            total = add(total, add(v->as_string().size(), 2));
        } else if (v->is_array()) {
            total = add(total, 2);
            for (const json::Value& e : v->as_array())
                stack.push_back(&e);
        } else if (v->is_object()) {
            total = add(total, 2);
            for (const auto& [k, e] : v->as_object()) {
                total = add(total, add(k.size(), 3));
                stack.push_back(&e);
            }
        } else {
            total = add(total, 8);
        }
    }
    return total;
}

}  // namespace corvanta::doc
