// Helpers of the document tests: JSON from text, changes, and a document with its position keys.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/document/tree/document.hpp"

namespace document_testing {

using namespace corvanta::doc;
namespace json = corvanta::json;

inline json::Value J(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).value() : json::Value();
}

inline json::Value kind_json(NodeKind::Index k) {
    return json::to_value(NodeKind::of(k));
}

inline Change create(NodeId id, NodeKind::Index k, std::optional<NodeId> parent, std::string key = "a0",
                     std::vector<std::pair<NodeProp, json::Value>> props = {}) {
    return Change::CreateNode{id, kind_json(k), parent, std::move(key), std::move(props)};
}
inline Change set(NodeId id, NodeProp p, json::Value v) {
    return Change::SetProp{id, p, std::move(v)};
}
inline Change del(NodeId id) {
    return Change::DeleteNode{id};
}

// A document with page 1 and the position keys a session keeps beside it.
struct Fixture {
    Document doc = Document::new_empty("");
    PositionKeys keys;
    Fixture() {
        auto r = doc.apply_changes(keys, {create(1, NodeKind::Page, std::nullopt)});
        EXPECT_TRUE(r.ok());
    }
    // Applies on a copy and keeps it only on success, as a session does; gives the error text.
    std::string apply(std::vector<Change> changes) {
        Document copy = doc;
        PositionKeys kcopy = keys;
        auto r = copy.apply_changes(kcopy, changes);
        if (!r.ok()) return r.error().fmt();
        doc = std::move(copy);
        keys = std::move(kcopy);
        return "";
    }
    const Node& n(NodeId id) { return *doc.node(id); }
};

}  // namespace document_testing
