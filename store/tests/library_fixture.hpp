// A library document for bundle fixtures.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvanta/base/bytes.hpp"
#include "corvanta/document/records/node.hpp"
#include "corvanta/document/records/style.hpp"
#include "corvanta/document/records/variable.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::store::testing {

// Makes an owning copy, unlike span below.
inline Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
// Only a view: the string must outlive its use. Passing a temporary works as long as the call is
// done with the bytes when the full expression ends.
inline ByteSpan span(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A library document: page 1 holding a component (2), a component set (3), a frame (4) and a
// rectangle (5); style "S:1", collection "C:1" with variable "V:1". Nodes 2 and 5 paint with the
// given image keys.
inline std::string library_document(const std::vector<std::string>& image_keys, std::string extra = "") {
    // Returns one entry of the nodes object, the id as a quoted key followed by the node's JSON.
    // Parent and children are given separately and must agree.
    auto node = [&](doc::NodeId id, doc::NodeKind::Index kind, std::optional<doc::NodeId> parent,
                    std::vector<doc::NodeId> children, std::vector<std::string> images) {
        doc::Node n = doc::Node::new_node(id, doc::NodeKind::of(kind), "n" + std::to_string(id), 10, 10);
        n.parent = parent;
        n.children = std::move(children);
        for (auto& k : images) {
            doc::ImagePaint p;
            p.image = k;
            n.fills.push_back(doc::Paint{p});
        }
        return "\"" + std::to_string(id) + "\":" + json::to_text(n);
    };
    // The half is rounded down, so a single key goes to node 5 and node 2 gets none.
    std::vector<std::string> first(image_keys.begin(), image_keys.begin() + image_keys.size() / 2);
    std::vector<std::string> second(image_keys.begin() + image_keys.size() / 2, image_keys.end());
    doc::Style style{"S:1", "Brand", "", doc::StyleKind{doc::StylePaints{}}, {}};
    doc::Variables vars;
    vars.collections.push_back(doc::Collection{"C:1", "Colours", {doc::Mode{"M:1", "Light"}}, std::nullopt});
    doc::Variable v;
    v.id = "V:1";
    v.name = "primary";
    // Must match the collection's id above, as the manifest tests rely on this pairing.
    v.collection = "C:1";
    vars.variables.push_back(v);
    // The outer object is joined by hand, so next_id has to stay above the highest node id, 5.
    return R"({"name":"Lib","pages":[1],"nodes":{)" +
           node(1, doc::NodeKind::Page, std::nullopt, {2, 3, 4, 5}, {}) + "," +
           node(2, doc::NodeKind::Component, 1, {}, first) + "," +
           node(3, doc::NodeKind::ComponentSet, 1, {}, {}) + "," + node(4, doc::NodeKind::Frame, 1, {}, {}) +
           "," + node(5, doc::NodeKind::Rectangle, 1, {}, second) + R"(},"next_id":6,"styles":[)" +
           json::to_text(style) + R"(],"variables":)" + json::to_text(vars) + extra + "}";
}

}  // namespace corvanta::store::testing
