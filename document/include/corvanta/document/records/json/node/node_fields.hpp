// The node's field table: one row per field of a node, in the order of the node's fields, giving the
// field's key in the node object, its member, when the writer leaves it out, and the node property
// (`NodeProp`) that addresses it. The node's JSON reader and writer, the node keys, the property names,
// reading and setting a property and the comparison with a fresh node are all driven by it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "corvanta/document/changes/changes.hpp"
#include "corvanta/document/records/node.hpp"
#include "corvanta/json/pack.hpp"

namespace corvanta::doc {

// When a field is written: always, or only while it differs from the value a fresh `Node{}` holds
// (which is also the value an absent key reads as).
enum class NodeWrite : std::uint8_t { Always, UnlessDefault };

// How a field is read: a node key of its own (read as it is met, an absent key taking the default), a
// required node key (absent: "missing field"), or an entry set aside with the keys that are not node
// keys, read after the object has ended (the guides: every such entry's list appended in order).
enum class NodeRead : std::uint8_t { Key, Required, SetAside };

template <class M>
struct NodeField {
    using Type = M;
    std::string_view key;
    M Node::*member;
    NodeRead read = NodeRead::Key;
    NodeWrite write = NodeWrite::UnlessDefault;
    // The property that reads and sets the field; none for `id`, `parent` and `children`, which the
    // tree keeps (Parent is moved, not set).
    bool has_prop = false;
    NodeProp prop{};
    std::string_view prop_name;

    constexpr NodeField required() const {
        NodeField f = *this;
        f.read = NodeRead::Required;
        f.write = NodeWrite::Always;
        return f;
    }
    constexpr NodeField set_aside() const {
        NodeField f = *this;
        f.read = NodeRead::SetAside;
        return f;
    }
};

// The node's kind: flattened into the node object ("type" and the payload keys), read from the entries
// set aside; the property `Kind`.
struct NodeKindField {
    static constexpr NodeProp prop = NodeProp::Kind;
    static constexpr std::string_view prop_name = "Kind";
};

namespace node_table {

template <class M>
constexpr NodeField<M> key(std::string_view k, M Node::*m) {
    return NodeField<M>{k, m, NodeRead::Key, NodeWrite::UnlessDefault, false, NodeProp{}, {}};
}
template <class M>
constexpr NodeField<M> prop(std::string_view k, M Node::*m, NodeProp p, std::string_view name) {
    return NodeField<M>{k, m, NodeRead::Key, NodeWrite::UnlessDefault, true, p, name};
}

}  // namespace node_table

#define CV_NODE_PROP(key, member, P) node_table::prop(key, &Node::member, NodeProp::P, #P)

inline constexpr auto kNodeFields = json::make_pack(
    node_table::key("id", &Node::id).required(), CV_NODE_PROP("name", name, Name).required(), NodeKindField{},
    node_table::key("parent", &Node::parent), node_table::key("children", &Node::children),
    CV_NODE_PROP("visible", visible, Visible), CV_NODE_PROP("locked", locked, Locked),
    CV_NODE_PROP("opacity", opacity, Opacity), CV_NODE_PROP("blend", blend, Blend),
    CV_NODE_PROP("transform", transform, Transform), CV_NODE_PROP("width", width, Width).required(),
    CV_NODE_PROP("height", height, Height).required(), CV_NODE_PROP("fills", fills, Fills),
    CV_NODE_PROP("strokes", strokes, Strokes), CV_NODE_PROP("stroke", stroke, Stroke),
    CV_NODE_PROP("effects", effects, Effects), CV_NODE_PROP("corners", corners, Corners),
    CV_NODE_PROP("constraints", constraints, Constraints), CV_NODE_PROP("layout", layout, Layout),
    CV_NODE_PROP("child_layout", child_layout, ChildLayout), CV_NODE_PROP("clip", clip, Clip),
    CV_NODE_PROP("is_mask", is_mask, IsMask), CV_NODE_PROP("mask_type", mask_type, MaskType),
    CV_NODE_PROP("grids", grids, Grids), CV_NODE_PROP("guides", guides, Guides).set_aside(),
    CV_NODE_PROP("exports", exports, Exports), CV_NODE_PROP("interactions", interactions, Interactions),
    CV_NODE_PROP("overflow", overflow, Overflow),
    CV_NODE_PROP("scroll_position", scroll_position, ScrollPosition), CV_NODE_PROP("styles", styles, Styles),
    CV_NODE_PROP("bound", bound, Bound), CV_NODE_PROP("var_modes", var_modes, VarModes),
    CV_NODE_PROP("bool_op", bool_op, BoolOp),
    CV_NODE_PROP("constrain_proportions", constrain_proportions, ConstrainProportions),
    CV_NODE_PROP("source", source, Source), CV_NODE_PROP("exposed", exposed, Exposed),
    CV_NODE_PROP("dev_status", dev_status, DevStatus), CV_NODE_PROP("dev_changed", dev_changed, DevChanged),
    CV_NODE_PROP("dev_note", dev_note, DevNote), CV_NODE_PROP("overrides", overrides, Overrides),
    CV_NODE_PROP("prop_refs", prop_refs, PropRefs), CV_NODE_PROP("plugin_data", plugin_data, PluginData),
    CV_NODE_PROP("annotations", annotations, Annotations), CV_NODE_PROP("code_links", code_links, CodeLinks),
    CV_NODE_PROP("dev_resources", dev_resources, DevResources),
    CV_NODE_PROP("measurements", measurements, Measurements), CV_NODE_PROP("board", board, Board));

#undef CV_NODE_PROP

inline constexpr std::size_t kNodeFieldCount = decltype(kNodeFields)::size;

// Calls f(row) for each row of the table, in order.
template <class F>
constexpr void for_each_node_field(F&& f) {
    json::pack_apply([&](const auto&... row) { (f(row), ...); }, kNodeFields);
}

// Whether a row is the kind's.
template <class Row>
inline constexpr bool kIsKindRow = std::is_same_v<std::remove_cvref_t<Row>, NodeKindField>;

namespace node_table {

template <class Row>
constexpr bool is_node_key(const Row& row) {
    if constexpr (std::is_same_v<Row, NodeKindField>) {
        return false;
    } else {
        return row.read != NodeRead::SetAside;
    }
}

// The row of each node key.
constexpr std::array<std::size_t, kNodeKeyCount> rows_of_keys() {
    std::array<std::size_t, kNodeKeyCount> out{};
    std::size_t row = 0, key = 0;
    for_each_node_field([&](const auto& r) {
        if (is_node_key(r)) out[key++] = row;
        ++row;
    });
    return out;
}

constexpr std::size_t count_keys() {
    std::size_t n = 0;
    for_each_node_field([&](const auto& r) { n += is_node_key(r) ? 1 : 0; });
    return n;
}
static_assert(count_keys() == kNodeKeyCount, "kNodeKeyCount counts the node keys of the table");

// The property names in the order of their indices: the rows' names, with Parent and Position (which
// no row reads or sets) first.
constexpr std::array<std::string_view, kNodePropCount> prop_names() {
    std::array<std::string_view, kNodePropCount> out{};
    out[static_cast<std::size_t>(NodeProp::Parent)] = "Parent";
    out[static_cast<std::size_t>(NodeProp::Position)] = "Position";
    for_each_node_field([&](const auto& r) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r)>, NodeKindField>) {
            out[static_cast<std::size_t>(r.prop)] = r.prop_name;
        } else {
            if (r.has_prop) out[static_cast<std::size_t>(r.prop)] = r.prop_name;
        }
    });
    return out;
}

// Every property names one thing, and the rows stand in the order of their properties (so walking the
// table gives a node's properties in index order).
constexpr bool props_complete_and_ordered() {
    auto names = prop_names();
    for (auto n : names)
        if (n.empty()) return false;
    int last = -1;
    bool ordered = true;
    for_each_node_field([&](const auto& r) {
        int p = -1;
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r)>, NodeKindField>) {
            p = static_cast<int>(r.prop);
        } else {
            if (r.has_prop) p = static_cast<int>(r.prop);
        }
        if (p < 0) return;
        if (p <= last) ordered = false;
        last = p;
    });
    return ordered;
}
static_assert(props_complete_and_ordered(), "each property has one row, in index order");

}  // namespace node_table

inline constexpr std::array<std::size_t, kNodeKeyCount> kNodeKeyRows = node_table::rows_of_keys();
inline constexpr std::array<std::string_view, kNodePropCount> kNodePropNames = node_table::prop_names();

// The fields' values in a fresh `Node{}`: what an absent key reads as and what is not written.
const Node& default_node();

}  // namespace corvanta::doc
