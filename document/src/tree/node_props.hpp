// Reaching a node's fields by property, shared by the sources that read and write node properties as
// JSON values.
#pragma once

#include <string>
#include <string_view>

#include "corvanta/document/records/json/node/node_fields.hpp"
#include "corvanta/document/tree/document.hpp"

namespace corvanta::doc::node_props {

inline DocError field_error(std::string_view field, const json::Error& e) {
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

inline DocError too_deep(std::string_view field) {
    return DocError::plain(std::string(field) + ": recursion limit exceeded");
}

inline DocError not_a_field(NodeProp p) {
    return DocError::plain(std::string(kNodePropNames[static_cast<std::size_t>(p)]) + " is not a field");
}

}  // namespace corvanta::doc::node_props
