// Node properties as JSON values, written from a node: a property's value and a node as the change
// that creates it.
#include <string>

#include "corvanta/document/records/json/node.hpp"
#include "node_props.hpp"

namespace corvanta::doc {

using namespace node_props;

Result<json::Value, DocError> Document::get_prop(const Node& n, NodeProp prop) {
    if (prop == NodeProp::Kind) return json::to_value(n.kind);
    json::Value out;
    if (!with_field(n, prop, [&out](const auto& m, std::string_view) { out = json::to_value(m); })) {
        return Err{not_a_field(prop)};
    }
    return out;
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
