// Node properties as JSON values: what a SetProp carries, read into a node and written from one.
#include <cmath>
#include <string>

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

// The node fields a property names, as (property, member).
#define CV_NODE_FIELDS(X)                          \
    X(Name, name)                                  \
    X(Visible, visible)                            \
    X(Locked, locked)                              \
    X(Opacity, opacity)                            \
    X(Blend, blend)                                \
    X(Transform, transform)                        \
    X(Width, width)                                \
    X(Height, height)                              \
    X(Fills, fills)                                \
    X(Strokes, strokes)                            \
    X(Stroke, stroke)                              \
    X(Effects, effects)                            \
    X(Corners, corners)                            \
    X(Constraints, constraints)                    \
    X(Layout, layout)                              \
    X(ChildLayout, child_layout)                   \
    X(Clip, clip)                                  \
    X(IsMask, is_mask)                             \
    X(MaskType, mask_type)                         \
    X(Grids, grids)                                \
    X(Guides, guides)                              \
    X(Exports, exports)                            \
    X(Interactions, interactions)                  \
    X(Overflow, overflow)                          \
    X(ScrollPosition, scroll_position)             \
    X(Styles, styles)                              \
    X(Bound, bound)                                \
    X(VarModes, var_modes)                         \
    X(BoolOp, bool_op)                             \
    X(ConstrainProportions, constrain_proportions) \
    X(Source, source)                              \
    X(Exposed, exposed)                            \
    X(DevStatus, dev_status)                       \
    X(DevChanged, dev_changed)                     \
    X(DevNote, dev_note)                           \
    X(Overrides, overrides)                        \
    X(PropRefs, prop_refs)                         \
    X(PluginData, plugin_data)                     \
    X(Annotations, annotations)                    \
    X(CodeLinks, code_links)                       \
    X(DevResources, dev_resources)                 \
    X(Measurements, measurements)                  \
    X(Board, board)

// Calls f(member, key) for the node field of `prop`; false for Parent, Position and Kind.
template <class N, class F>
bool with_field(N& n, NodeProp prop, F&& f) {
    switch (prop) {
#define CV_FIELD(P, member)                     \
    case NodeProp::P:                           \
        f(n.member, std::string_view(#member)); \
        return true;
        CV_NODE_FIELDS(CV_FIELD)
#undef CV_FIELD
        case NodeProp::Parent:
        case NodeProp::Position:
        case NodeProp::Kind:
            return false;
    }
    return false;
}

// Whether the field of `prop` holds the same value in both nodes (true for Parent, Position and Kind):
// one comparison per field, not one per pair of fields.
bool same_field(const Node& a, const Node& b, NodeProp prop) {
    switch (prop) {
#define CV_FIELD(P, member) \
    case NodeProp::P:       \
        return a.member == b.member;
        CV_NODE_FIELDS(CV_FIELD)
#undef CV_FIELD
        case NodeProp::Parent:
        case NodeProp::Position:
        case NodeProp::Kind:
            return true;
    }
    return true;
}

constexpr std::string_view kPropNames[] = {"Parent",         "Position",     "Name",
                                           "Kind",           "Visible",      "Locked",
                                           "Opacity",        "Blend",        "Transform",
                                           "Width",          "Height",       "Fills",
                                           "Strokes",        "Stroke",       "Effects",
                                           "Corners",        "Constraints",  "Layout",
                                           "ChildLayout",    "Clip",         "IsMask",
                                           "MaskType",       "Grids",        "Guides",
                                           "Exports",        "Interactions", "Overflow",
                                           "ScrollPosition", "Styles",       "Bound",
                                           "VarModes",       "BoolOp",       "ConstrainProportions",
                                           "Source",         "Exposed",      "DevStatus",
                                           "DevChanged",     "DevNote",      "Overrides",
                                           "PropRefs",       "PluginData",   "Annotations",
                                           "CodeLinks",      "DevResources", "Measurements",
                                           "Board"};
static_assert(std::size(kPropNames) == kNodePropCount);

DocError not_a_field(NodeProp p) {
    return DocError::plain(std::string(kPropNames[static_cast<std::size_t>(p)]) + " is not a field");
}

}  // namespace

std::string_view node_prop_name(NodeProp p) {
    return kPropNames[static_cast<std::size_t>(p)];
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
        Result<M, DocError> r = [&]() -> Result<M, DocError> {
            if constexpr (std::is_same_v<M, std::optional<NodeId>>) {
                return decode_optional_id(value, key);
            } else if constexpr (std::is_same_v<M, FloatArray<6>>) {
                auto t = Node::transform_from_json(value);
                if (!t.ok()) return Err{field_error(key, t.error())};
                return std::move(t).value();
            } else {
                return decode_as<M>(value, key);
            }
        }();
        if (!r.ok()) {
            res = Err{std::move(r).error()};
            return;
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
    for (std::uint32_t i = static_cast<std::uint32_t>(NodeProp::Name); i < kNodePropCount; ++i) {
        const auto prop = static_cast<NodeProp>(i);
        if (prop == NodeProp::Kind) continue;
        if (!same_field(n, fresh, prop)) c.props.emplace_back(prop, CV_TRY(get_prop(n, prop)));
    }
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
