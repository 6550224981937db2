// The node's codec on the value and content roads, fresh nodes and the node's keys.
#include <array>
#include <cmath>
#include <utility>

#include "node_read.hpp"

namespace corvanta::doc {

namespace {

using corvanta::Err;
using json::Content;
using json::Ctx;
using json::Res;
using node_read::kKeys;

// ---------------------------------------------------------------- fresh nodes

Paint solid(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Paint p;
    // Each byte is divided in double and then narrowed, so 0xD9 (217) becomes about 0.851 and 0xFF
    // exactly 1. Alpha is always full.
    p.kind = PaintKind(Solid{Color{static_cast<float>(r / 255.0), static_cast<float>(g / 255.0),
                                   static_cast<float>(b / 255.0), 1.0f}});
    p.blend = BlendMode::Normal;
    return p;
}

double raise_to_zero(double v) {
    // NaN needs its own test because it compares false with everything. Positive infinity passes
    // unchanged.
    return std::isnan(v) || v < 0 ? 0.0 : v;
}

}  // namespace

namespace node_read {

// Runs once the whole object has been read, since only then is it known which keys are absent. The
// order of checks fixes which error is reported: a missing required member first, then the kind,
// then the set-aside lists.
json::Res<void> finish_node(Node& n, const Seen& seen, const json::Content::Map& others) {
    Res<void> res;
    std::size_t key = 0;
    for_each_node_field([&](const auto& row) {
        if constexpr (!kIsKindRow<decltype(row)>) {
            if (!node_table::is_node_key(row)) return;
            // The row visitor cannot stop early, so res.ok() keeps the first missing field from
            // being overwritten by later ones.
            if (res.ok() && row.read == NodeRead::Required && !seen[key])
                res = Err{json::missing_field(row.key)};
            // Counts only node-key rows, in the same walk that builds kKeys, so key matches the
            // index used in seen. Counting the rows skipped above would shift every later check.
            ++key;
        }
    });
    CV_CHECK(res);
    // The kind gets all the leftover entries, including those of set-aside keys, which the loop
    // below reads again from the same unchanged map.
    n.kind = CV_TRY(NodeKind::from_node_entries(others));
    for_each_node_field([&](const auto& row) {
        using Row = std::remove_cvref_t<decltype(row)>;
        // Only a list can be set aside: the lists of its entries are appended.
        if constexpr (!kIsKindRow<Row> &&
                      requires(typename Row::Type & l) { l.insert(l.end(), l.begin(), l.end()); }) {
            if (!res.ok() || row.read != NodeRead::SetAside) return;
            using M = typename Row::Type;
            auto& field = n.*(row.member);
            // Scans every entry rather than stopping at the first match, so a repeated key adds to
            // the list: entries holding two items and one item append three. If the key is absent,
            // the field stays as it was.
            for (const auto& [k, v] : others) {
                if (k != row.key) continue;
                auto more = json::Codec<M>::read(v, Ctx{});
                if (!more.ok()) {
                    res = Err{std::move(more).error()};
                    return;
                }
                field.insert(field.end(), std::make_move_iterator(more->begin()),
                             std::make_move_iterator(more->end()));
            }
        }
    });
    return res;
}

}  // namespace node_read

const Node& default_node() {
    // Built on the first call and shared afterwards. The writer leaves out UnlessDefault members
    // equal to this node's, and the readers start from a default Node, so changing a default
    // changes the meaning of data already written without that member.
    static const Node defaults;
    return defaults;
}

NodeKey Node::identify_key(std::string_view key) {
    // The position in kKeys becomes the enum value, so NodeKey must list its keys in the order of
    // the field table. Names that match none are kept by the readers for the kind and the
    // set-aside lists.
    for (std::size_t i = 0; i < kNodeKeyCount; ++i)
        if (kKeys[i] == key) return static_cast<NodeKey>(i);
    return NodeKey::Other;
}

std::string_view Node::key_name(NodeKey k) {
    auto i = static_cast<std::size_t>(k);
    // The bound is tested before indexing; NodeKey::Other and anything else past the table give an
    // empty name.
    return i < kNodeKeyCount ? kKeys[i] : std::string_view();
}

Node Node::new_node(NodeId id, NodeKind kind, std::string name, double width, double height) {
    using K = NodeKind;
    Node n;
    n.id = id;
    // Taken before kind is moved from on the next line, because the switches below still need it.
    K::Index k = kind.kind();
    n.kind = std::move(kind);
    n.name = std::move(name);
    n.width = raise_to_zero(width);
    n.height = raise_to_zero(height);
    // Blend and paint are chosen separately because their groups of kinds differ: a Frame gets
    // PassThrough and a white fill, a Group gets PassThrough and no paint, a Rectangle gets Normal
    // and a grey fill.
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
    // A Section does not clip, although it shares the Frame's white fill and blend.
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
    if (!v.is_object()) return Err{invalid_type(describe(v), doc::node_read::kExpected)};
    Node n;
    doc::node_read::Seen seen{};
    Content::Map others;
    for (const auto& [k, e] : v.as_object()) {
        NodeKey key = Node::identify_key(k);
        if (key == NodeKey::Other) {
            // Converted to buffered content so that finish_node takes the leftovers in one form
            // from every source.
            others.emplace_back(k, Content::from_value(e));
            continue;
        }
        // Marked for the required-member check in finish_node; presence counts here, whatever the
        // value is.
        seen[static_cast<std::size_t>(key)] = true;
        CV_CHECK(doc::node_read::read_member(n, key, doc::node_read::FromValue{e}));
    }
    CV_CHECK(doc::node_read::finish_node(n, seen, others));
    return n;
}

// From a buffered copy: members in the order the copy holds them; a field given twice is refused.
Res<Node> Codec<Node>::read(const Content& c, Ctx ctx) {
    if (c.kind() != Kind::Object) return Err{invalid_type(describe(c), doc::node_read::kExpected)};
    Node n;
    doc::node_read::Seen seen{};
    Content::Map others;
    for (const auto& [k, e] : c.as_map()) {
        NodeKey key = Node::identify_key(k);
        if (key == NodeKey::Other) {
            others.emplace_back(k, e);
            continue;
        }
        auto i = static_cast<std::size_t>(key);
        // Checked before reading, so the second value is never parsed into the node. Only node
        // keys are checked here; repeated other keys all go into others, where a set-aside list
        // may legitimately repeat.
        if (seen[i]) return Err{duplicate_field(doc::node_read::kKeys[i])};
        seen[i] = true;
        CV_CHECK(doc::node_read::read_member(n, key, doc::node_read::FromContent{e, ctx}));
    }
    CV_CHECK(doc::node_read::finish_node(n, seen, others));
    return n;
}

}  // namespace corvanta::json
