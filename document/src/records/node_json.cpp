#include "corvanta/document/records/node.hpp"

#include <array>
#include <cmath>
#include <utility>

namespace corvanta::doc {

namespace {

using corvanta::Err;
using json::Content;
using json::Ctx;
using json::Res;

constexpr std::array<std::string_view, kNodeKeyCount> kKeys = {
    "id",           "name",       "parent",          "children",
    "visible",      "locked",     "opacity",         "blend",
    "transform",    "width",      "height",          "fills",
    "strokes",      "stroke",     "effects",         "corners",
    "constraints",  "layout",     "child_layout",    "clip",
    "is_mask",      "mask_type",  "grids",           "exports",
    "interactions", "overflow",   "scroll_position", "styles",
    "bound",        "var_modes",  "bool_op",         "constrain_proportions",
    "source",       "exposed",    "dev_status",      "dev_changed",
    "dev_note",     "overrides",  "prop_refs",       "plugin_data",
    "annotations",  "code_links", "dev_resources",   "measurements",
    "board"};

constexpr std::string_view kGuides = "guides";

// ---------------------------------------------------------------- reading one member

// The three sources a member is read from, with one reading call for each.
struct FromValue {
    const json::Value& v;
    template <class M>
    Res<M> read() const {
        return json::Codec<M>::read(v);
    }
};
struct FromContent {
    const Content& c;
    Ctx ctx;
    template <class M>
    Res<M> read() const {
        return json::Codec<M>::read(c, ctx);
    }
};
struct FromText {
    json::TextReader& r;
    template <class M>
    Res<M> read() const {
        return json::Codec<M>::read(r);
    }
};

template <class M, class Src>
Res<void> take(M& member, const Src& src) {
    member = CV_TRY(src.template read<M>());
    return {};
}

template <class Src>
Res<void> read_member(Node& n, NodeKey k, const Src& s) {
    switch (k) {
        case NodeKey::Id:
            return take(n.id, s);
        case NodeKey::Name:
            return take(n.name, s);
        case NodeKey::Parent:
            return take(n.parent, s);
        case NodeKey::Children:
            return take(n.children, s);
        case NodeKey::Visible:
            return take(n.visible, s);
        case NodeKey::Locked:
            return take(n.locked, s);
        case NodeKey::Opacity:
            return take(n.opacity, s);
        case NodeKey::Blend:
            return take(n.blend, s);
        case NodeKey::Transform:
            return take(n.transform, s);
        case NodeKey::Width:
            return take(n.width, s);
        case NodeKey::Height:
            return take(n.height, s);
        case NodeKey::Fills:
            return take(n.fills, s);
        case NodeKey::Strokes:
            return take(n.strokes, s);
        case NodeKey::Stroke:
            return take(n.stroke, s);
        case NodeKey::Effects:
            return take(n.effects, s);
        case NodeKey::Corners:
            return take(n.corners, s);
        case NodeKey::Constraints:
            return take(n.constraints, s);
        case NodeKey::Layout:
            return take(n.layout, s);
        case NodeKey::ChildLayout:
            return take(n.child_layout, s);
        case NodeKey::Clip:
            return take(n.clip, s);
        case NodeKey::IsMask:
            return take(n.is_mask, s);
        case NodeKey::MaskType:
            return take(n.mask_type, s);
        case NodeKey::Grids:
            return take(n.grids, s);
        case NodeKey::Exports:
            return take(n.exports, s);
        case NodeKey::Interactions:
            return take(n.interactions, s);
        case NodeKey::Overflow:
            return take(n.overflow, s);
        case NodeKey::ScrollPosition:
            return take(n.scroll_position, s);
        case NodeKey::Styles:
            return take(n.styles, s);
        case NodeKey::Bound:
            return take(n.bound, s);
        case NodeKey::VarModes:
            return take(n.var_modes, s);
        case NodeKey::BoolOp:
            return take(n.bool_op, s);
        case NodeKey::ConstrainProportions:
            return take(n.constrain_proportions, s);
        case NodeKey::Source:
            return take(n.source, s);
        case NodeKey::Exposed:
            return take(n.exposed, s);
        case NodeKey::DevStatus:
            return take(n.dev_status, s);
        case NodeKey::DevChanged:
            return take(n.dev_changed, s);
        case NodeKey::DevNote:
            return take(n.dev_note, s);
        case NodeKey::Overrides:
            return take(n.overrides, s);
        case NodeKey::PropRefs:
            return take(n.prop_refs, s);
        case NodeKey::PluginData:
            return take(n.plugin_data, s);
        case NodeKey::Annotations:
            return take(n.annotations, s);
        case NodeKey::CodeLinks:
            return take(n.code_links, s);
        case NodeKey::DevResources:
            return take(n.dev_resources, s);
        case NodeKey::Measurements:
            return take(n.measurements, s);
        case NodeKey::Board:
            return take(n.board, s);
        case NodeKey::Other:
            break;
    }
    return {};
}

using Seen = std::array<bool, kNodeKeyCount>;

// After the object: the required members in the order id, name, width, height; then the kind from the
// members that are not node fields; then the guides of every "guides" member among them, in order.
Res<void> finish_node(Node& n, const Seen& seen, const Content::Map& others) {
    for (NodeKey k : {NodeKey::Id, NodeKey::Name, NodeKey::Width, NodeKey::Height})
        if (!seen[static_cast<std::size_t>(k)])
            return Err{json::missing_field(kKeys[static_cast<std::size_t>(k)])};
    n.kind = CV_TRY(NodeKind::from_node_entries(others));
    for (const auto& [k, v] : others) {
        if (k != kGuides) continue;
        auto more = CV_TRY((json::Codec<std::vector<Guide>>::read(v, Ctx{})));
        if (n.guides.empty()) {
            n.guides = std::move(more);
        } else {
            n.guides.insert(n.guides.end(), more.begin(), more.end());
        }
    }
    return {};
}

const std::string kExpected = "struct Node";

// ---------------------------------------------------------------- writing

bool same_number(double a, double b) {
    return a == b;
}

bool is_identity(const FloatArray<6>& t) {
    for (std::size_t i = 0; i < 6; ++i)
        if (!same_number(t[i], kIdentityTransform[i])) return false;
    return true;
}

bool corners_default(const Corners& c) {
    if (!same_number(c.smoothing, 0)) return false;
    for (double r : c.radii)
        if (!same_number(r, 0)) return false;
    return true;
}

template <class W, class M>
void put(W& w, std::string_view key, const M& m) {
    w.key(key);
    json::Codec<M>::write(m, w);
}

template <class W>
void write_node(const Node& n, W& w) {
    w.begin_object();
    put(w, "id", n.id);
    put(w, "name", n.name);
    json::Codec<NodeKind>::write_fields(n.kind, w);
    if (n.parent) put(w, "parent", *n.parent);
    if (!n.children.empty()) put(w, "children", n.children);
    if (!n.visible) put(w, "visible", n.visible);
    if (n.locked) put(w, "locked", n.locked);
    if (!same_number(n.opacity, 1.0)) put(w, "opacity", n.opacity);
    if (n.blend != BlendMode::PassThrough) put(w, "blend", n.blend);
    if (!is_identity(n.transform)) put(w, "transform", n.transform);
    put(w, "width", n.width);
    put(w, "height", n.height);
    if (!n.fills.empty()) put(w, "fills", n.fills);
    if (!n.strokes.empty()) put(w, "strokes", n.strokes);
    if (!n.stroke.is_default()) put(w, "stroke", n.stroke);
    if (!n.effects.empty()) put(w, "effects", n.effects);
    if (!corners_default(n.corners)) put(w, "corners", n.corners);
    if (n.constraints != Constraints{}) put(w, "constraints", n.constraints);
    if (n.layout) put(w, "layout", *n.layout);
    if (!(n.child_layout == ChildLayout{})) put(w, "child_layout", n.child_layout);
    if (n.clip) put(w, "clip", n.clip);
    if (n.is_mask) put(w, "is_mask", n.is_mask);
    if (n.mask_type != MaskType::Alpha) put(w, "mask_type", n.mask_type);
    if (!n.grids.empty()) put(w, "grids", n.grids);
    if (!n.guides.empty()) put(w, "guides", n.guides);
    if (!n.exports.empty()) put(w, "exports", n.exports);
    if (!n.interactions.empty()) put(w, "interactions", n.interactions);
    if (n.overflow != Overflow::None) put(w, "overflow", n.overflow);
    if (n.scroll_position != ScrollPosition::Scrolls) put(w, "scroll_position", n.scroll_position);
    if (!n.styles.all_absent()) put(w, "styles", n.styles);
    if (!n.bound.empty()) put(w, "bound", n.bound);
    if (!n.var_modes.empty()) put(w, "var_modes", n.var_modes);
    if (n.bool_op) put(w, "bool_op", *n.bool_op);
    if (n.constrain_proportions) put(w, "constrain_proportions", n.constrain_proportions);
    if (n.source) put(w, "source", *n.source);
    if (n.exposed) put(w, "exposed", n.exposed);
    if (n.dev_status != DevStatus::None) put(w, "dev_status", n.dev_status);
    if (n.dev_changed) put(w, "dev_changed", n.dev_changed);
    if (!n.dev_note.empty()) put(w, "dev_note", n.dev_note);
    if (!n.overrides.empty()) put(w, "overrides", n.overrides);
    if (!n.prop_refs.empty()) put(w, "prop_refs", n.prop_refs);
    if (!n.plugin_data.empty()) put(w, "plugin_data", n.plugin_data);
    if (!n.annotations.empty()) put(w, "annotations", n.annotations);
    if (!n.code_links.empty()) put(w, "code_links", n.code_links);
    if (!n.dev_resources.empty()) put(w, "dev_resources", n.dev_resources);
    if (!n.measurements.empty()) put(w, "measurements", n.measurements);
    if (n.board) put(w, "board", *n.board);
    w.end_object();
}

// ---------------------------------------------------------------- fresh nodes

Paint solid(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Paint p;
    p.kind = PaintKind(Solid{Color{static_cast<float>(r / 255.0), static_cast<float>(g / 255.0),
                                   static_cast<float>(b / 255.0), 1.0f}});
    p.blend = BlendMode::Normal;
    return p;
}

double raise_to_zero(double v) {
    return std::isnan(v) || v < 0 ? 0.0 : v;
}

}  // namespace

NodeKey Node::identify_key(std::string_view key) {
    for (std::size_t i = 0; i < kNodeKeyCount; ++i)
        if (kKeys[i] == key) return static_cast<NodeKey>(i);
    return NodeKey::Other;
}

std::string_view Node::key_name(NodeKey k) {
    auto i = static_cast<std::size_t>(k);
    return i < kNodeKeyCount ? kKeys[i] : std::string_view();
}

Node Node::new_node(NodeId id, NodeKind kind, std::string name, double width, double height) {
    using K = NodeKind;
    Node n;
    n.id = id;
    K::Index k = kind.kind();
    n.kind = std::move(kind);
    n.name = std::move(name);
    n.width = raise_to_zero(width);
    n.height = raise_to_zero(height);
    switch (k) {
        case K::Page:
        case K::Frame:
        case K::Group:
        case K::Section:
        case K::BooleanOp:
        case K::Component:
        case K::ComponentSet:
        case K::Instance:
            n.blend = BlendMode::PassThrough;
            break;
        default:
            n.blend = BlendMode::Normal;
            break;
    }
    switch (k) {
        case K::Frame:
        case K::Section:
        case K::Component:
            n.fills = {solid(0xFF, 0xFF, 0xFF)};
            break;
        case K::Rectangle:
        case K::Ellipse:
        case K::Polygon:
        case K::Star:
        case K::Vector:
            n.fills = {solid(0xD9, 0xD9, 0xD9)};
            break;
        case K::Text:
            n.fills = {solid(0, 0, 0)};
            break;
        case K::Line:
            n.strokes = {solid(0, 0, 0)};
            break;
        case K::ComponentSet:
            n.strokes = {solid(0x97, 0x47, 0xFF)};
            break;
        default:
            break;
    }
    // Strokes are centred on lines and vectors, dashed around component sets.
    if (k == K::Line || k == K::Vector) n.stroke.align = StrokeAlign::Center;
    if (k == K::ComponentSet) n.stroke.dashes = {10.0, 5.0};
    if (k == K::ComponentSet) n.corners.radii = FloatArray<4>{{5.0, 5.0, 5.0, 5.0}};
    n.clip = k == K::Frame || k == K::Component || k == K::ComponentSet || k == K::Instance;
    return n;
}

json::Value Node::to_json() const {
    return json::to_value(*this);
}

json::Res<Node> Node::from_json(const json::Value& v) {
    return json::Codec<Node>::read(v);
}

json::Res<Node> Node::from_json_slice(json::TextReader& r) {
    return json::Codec<Node>::read(r);
}

json::Res<FloatArray<6>> Node::transform_from_json(const json::Value& v) {
    return json::Codec<FloatArray<6>>::read(v);
}

json::Res<StringMap> string_map_from_json(const json::Value& v) {
    return json::Codec<StringMap>::read(v);
}

}  // namespace corvanta::doc

namespace corvanta::json {

using doc::Node;
using doc::NodeKey;

// From a parsed value: members in ascending key order, each key once.
Res<Node> Codec<Node>::read(const Value& v) {
    if (!v.is_object()) return Err{invalid_type(describe(v), doc::kExpected)};
    Node n;
    doc::Seen seen{};
    Content::Map others;
    for (const auto& [k, e] : v.as_object()) {
        NodeKey key = Node::identify_key(k);
        if (key == NodeKey::Other) {
            others.emplace_back(k, Content::from_value(e));
            continue;
        }
        seen[static_cast<std::size_t>(key)] = true;
        CV_CHECK(doc::read_member(n, key, doc::FromValue{e}));
    }
    CV_CHECK(doc::finish_node(n, seen, others));
    return n;
}

// From a buffered copy: members in the order the copy holds them; a field given twice is refused.
Res<Node> Codec<Node>::read(const Content& c, Ctx ctx) {
    if (c.kind() != Kind::Object) return Err{invalid_type(describe(c), doc::kExpected)};
    Node n;
    doc::Seen seen{};
    Content::Map others;
    for (const auto& [k, e] : c.as_map()) {
        NodeKey key = Node::identify_key(k);
        if (key == NodeKey::Other) {
            others.emplace_back(k, e);
            continue;
        }
        auto i = static_cast<std::size_t>(key);
        if (seen[i]) return Err{duplicate_field(doc::kKeys[i])};
        seen[i] = true;
        CV_CHECK(doc::read_member(n, key, doc::FromContent{e, ctx}));
    }
    CV_CHECK(doc::finish_node(n, seen, others));
    return n;
}

// From text: one pass in the order of the text. Errors found once the object has ended (a missing
// member, the kind, the guides) point at its closing brace.
Res<Node> Codec<Node>::read(TextReader& r) {
    int c = r.peek_ws();
    if (c == -1) return Err{r.peek_error("EOF while parsing a value")};
    if (c != '{') return Err{r.invalid_type(doc::kExpected)};
    CV_CHECK(r.enter());
    r.eat();
    auto body = [&]() -> Res<Node> {
        Node n;
        doc::Seen seen{};
        Content::Map others;
        bool first = true;
        std::string key;
        while (CV_TRY(r.next_key(first))) {
            CV_CHECK(r.parse_string(key));
            NodeKey k = Node::identify_key(key);
            if (k == NodeKey::Other) {
                CV_CHECK(r.parse_colon());
                others.emplace_back(key, CV_TRY(r.parse_content()));
                continue;
            }
            auto i = static_cast<std::size_t>(k);
            if (seen[i]) return Err{r.error(duplicate_field(doc::kKeys[i]).message)};
            seen[i] = true;
            CV_CHECK(r.parse_colon());
            CV_CHECK(doc::read_member(n, k, doc::FromText{r}));
        }
        // The closing brace is consumed first, so that what follows points at it.
        CV_CHECK(r.end_map());
        CV_CHECK(doc::finish_node(n, seen, others));
        return n;
    };
    auto res = body();
    r.leave();
    if (!res.ok()) return Err{r.fix(std::move(res).error())};
    return res;
}

void Codec<Node>::write(const Node& n, ValueWriter& w) {
    doc::write_node(n, w);
}
void Codec<Node>::write(const Node& n, PrettyWriter& w) {
    doc::write_node(n, w);
}

}  // namespace corvanta::json
