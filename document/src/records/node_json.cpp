#include "corvanta/document/records/json/node.hpp"

#include "corvanta/document/records/json/node_fields.hpp"

#include <array>
#include <cmath>
#include <utility>

namespace corvanta::doc {

namespace {

using corvanta::Err;
using json::Content;
using json::Ctx;
using json::Res;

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

template <std::size_t Row, class Src>
Res<void> read_row(Node& n, const Src& src) {
    const auto& row = std::get<Row>(kNodeFields);
    using M = typename std::remove_cvref_t<decltype(row)>::Type;
    n.*(row.member) = CV_TRY(src.template read<M>());
    return {};
}

template <class Src, std::size_t... K>
constexpr auto member_readers(std::index_sequence<K...>) {
    using Fn = Res<void> (*)(Node&, const Src&);
    return std::array<Fn, kNodeKeyCount>{&read_row<kNodeKeyRows[K], Src>...};
}

// Reads the member of node key k.
template <class Src>
Res<void> read_member(Node& n, NodeKey k, const Src& src) {
    static constexpr auto readers = member_readers<Src>(std::make_index_sequence<kNodeKeyCount>());
    return readers[static_cast<std::size_t>(k)](n, src);
}

constexpr std::array<std::string_view, kNodeKeyCount> node_keys() {
    std::array<std::string_view, kNodeKeyCount> out{};
    std::size_t i = 0;
    for_each_node_field([&](const auto& row) {
        if constexpr (!kIsKindRow<decltype(row)>) {
            if (node_table::is_node_key(row)) out[i++] = row.key;
        }
    });
    return out;
}
constexpr std::array<std::string_view, kNodeKeyCount> kKeys = node_keys();

using Seen = std::array<bool, kNodeKeyCount>;

// After the object: the required members in the table's order; then the kind from the members that
// are not node fields; then each set-aside field from every entry of its key among them, in order.
Res<void> finish_node(Node& n, const Seen& seen, const Content::Map& others) {
    Res<void> res;
    std::size_t key = 0;
    for_each_node_field([&](const auto& row) {
        if constexpr (!kIsKindRow<decltype(row)>) {
            if (!node_table::is_node_key(row)) return;
            if (res.ok() && row.read == NodeRead::Required && !seen[key])
                res = Err{json::missing_field(row.key)};
            ++key;
        }
    });
    CV_CHECK(res);
    n.kind = CV_TRY(NodeKind::from_node_entries(others));
    for_each_node_field([&](const auto& row) {
        using Row = std::remove_cvref_t<decltype(row)>;
        // Only a list can be set aside: the lists of its entries are appended.
        if constexpr (!kIsKindRow<Row> &&
                      requires(typename Row::Type & l) { l.insert(l.end(), l.begin(), l.end()); }) {
            if (!res.ok() || row.read != NodeRead::SetAside) return;
            using M = typename Row::Type;
            auto& field = n.*(row.member);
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

const std::string kExpected = "struct Node";

// ---------------------------------------------------------------- writing

template <class W>
void write_node(const Node& n, W& w) {
    const Node& defaults = default_node();
    w.begin_object();
    for_each_node_field([&](const auto& row) {
        if constexpr (kIsKindRow<decltype(row)>) {
            json::Codec<NodeKind>::write_fields(n.kind, w);
        } else {
            using M = typename std::remove_cvref_t<decltype(row)>::Type;
            const M& m = n.*(row.member);
            if (row.write == NodeWrite::UnlessDefault && m == defaults.*(row.member)) return;
            w.key(row.key);
            json::Codec<M>::write(m, w);
        }
    });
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

const Node& default_node() {
    static const Node defaults;
    return defaults;
}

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
        CV_CHECK(json::for_each_member(r, [&](const std::string& key) -> Res<void> {
            NodeKey k = Node::identify_key(key);
            if (k == NodeKey::Other) {
                CV_CHECK(r.parse_colon());
                others.emplace_back(key, CV_TRY(r.parse_content()));
                return {};
            }
            auto i = static_cast<std::size_t>(k);
            if (seen[i]) return Err{r.error(duplicate_field(doc::kKeys[i]).message)};
            seen[i] = true;
            CV_CHECK(r.parse_colon());
            return doc::read_member(n, k, doc::FromText{r});
        }));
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
