// Typed access to the parts of a node that the document model looks inside (a text layer's data, a
// vector's network, the style references), whichever form the node keeps them in.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "corvanta/document/records/node.hpp"
#include "corvanta/document/records/style.hpp"
#include "corvanta/document/records/text.hpp"
#include "corvanta/document/records/vector.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::doc::payload {

// Reads a stored part by the form it has: a copy when it is already Typed, else decoded from the
// JSON in its fields or its value, with nullopt when that fails. The branches are if constexpr
// because a form lacks the members that the others name.
template <class Stored, class Typed>
std::optional<Typed> typed(const Stored& s) {
    if constexpr (std::is_same_v<Stored, Typed>) {
        return s;
    } else if constexpr (requires { s.fields; }) {
        auto r = json::from_value<Typed>(json::Value(s.fields));
        if (!r.ok()) return std::nullopt;
        return std::move(r).value();
    } else {
        auto r = json::from_value<Typed>(s.value);
        if (!r.ok()) return std::nullopt;
        return std::move(r).value();
    }
}

// Writes the same forms that typed reads, so the two must change together. A form with fields
// needs a Typed that is written as a JSON object.
template <class Stored, class Typed>
void store(Stored& s, const Typed& t) {
    if constexpr (std::is_same_v<Stored, Typed>) {
        s = t;
    } else if constexpr (requires { s.fields; }) {
        s.fields = json::to_value(t).as_object();
    } else {
        s.value = json::to_value(t);
    }
}

// Gives nullopt both for a node of another kind and for data that does not decode. The result is a
// copy: an edit reaches the node only through set_text_data.
inline std::optional<TextData> text_data(const Node& n) {
    const auto* t = std::get_if<kind::Text>(&n.kind);
    if (t == nullptr) return std::nullopt;
    return typed<std::remove_cvref_t<decltype(t->data)>, TextData>(t->data);
}

inline void set_text_data(Node& n, const TextData& d) {
    if (auto* t = std::get_if<kind::Text>(&n.kind)) store(t->data, d);
}

inline std::optional<VectorNetwork> vector_network(const Node& n) {
    const auto* v = std::get_if<kind::Vector>(&n.kind);
    if (v == nullptr) return std::nullopt;
    return typed<std::remove_cvref_t<decltype(v->network)>, VectorNetwork>(v->network);
}

// References that do not decode read as an empty StyleRefs.
inline StyleRefs style_refs(const Node& n) {
    return typed<std::remove_cvref_t<decltype(n.styles)>, StyleRefs>(n.styles).value_or(StyleRefs{});
}

inline void set_style_refs(Node& n, const StyleRefs& r) {
    store(n.styles, r);
}

}  // namespace corvanta::doc::payload
