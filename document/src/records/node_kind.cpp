#include "corvanta/document/records/json/node_kind.hpp"

#include <optional>
#include <utility>

namespace corvanta::doc {

namespace {

using corvanta::Err;
using json::Content;
using json::Ctx;
using json::Res;

constexpr std::string_view kTag = "type";

std::string variant_name(NodeKind::Index i) {
    static constexpr std::string_view names[] = {
        "Page", "Frame",  "Group", "Section",   "Rectangle", "Ellipse",      "Polygon",  "Star",
        "Line", "Vector", "Text",  "BooleanOp", "Component", "ComponentSet", "Instance", "Slice"};
    return "variant NodeKind::" + std::string(names[i]);
}

// The text kind's payload: the text data's members, beside "type".
Res<kind::Text> read_text_payload(const Content& body, Ctx ctx) {
    return kind::Text{CV_TRY(json::Codec<TextData>::read(body, ctx))};
}

template <std::size_t I>
Res<NodeKind> read_payload(const Content& body, Ctx ctx) {
    using P = std::variant_alternative_t<I, NodeKind::variant>;
    if constexpr (std::is_same_v<P, kind::Text>) {
        return NodeKind(std::in_place_index<I>, CV_TRY(read_text_payload(body, ctx)));
    } else {
        std::string name = variant_name(static_cast<NodeKind::Index>(I));
        return NodeKind(std::in_place_index<I>, CV_TRY(json::RecordAs<P>::read(body, ctx, name)));
    }
}

template <std::size_t... I>
Res<NodeKind> dispatch(std::size_t i, const Content& body, Ctx ctx, std::index_sequence<I...>) {
    using Fn = Res<NodeKind> (*)(const Content&, Ctx);
    static constexpr Fn table[] = {&read_payload<I>...};
    return table[i](body, ctx);
}

// The value of "type" inside a buffered copy: a name, or the kind's index.
Res<NodeKind::Index> tag_of_content(const Content& c) {
    if (c.kind() == json::Kind::String) return NodeKind::identify(c.as_string());
    if (c.kind() == json::Kind::U64) {
        if (c.as_u64() >= NodeKind::kCount)
            return Err{json::invalid_value(json::found::integer(c.as_u64()), "variant index 0 <= i < 16")};
        return static_cast<NodeKind::Index>(c.as_u64());
    }
    return Err{json::invalid_type(json::describe(c), "variant identifier")};
}

// The tag search over buffered members: "type" found once, every other member kept for the payload.
Res<NodeKind> from_members(const Content::Map& members, Ctx ctx) {
    std::optional<NodeKind::Index> tag;
    Content::Map rest;
    rest.reserve(members.size());
    for (const auto& [k, v] : members) {
        if (k == kTag) {
            if (tag) return Err{json::duplicate_field(kTag)};
            tag = CV_TRY(tag_of_content(v));
        } else {
            rest.emplace_back(k, v);
        }
    }
    if (!tag) return Err{json::missing_field(kTag)};
    return json::Codec<NodeKind>::payload(*tag, Content::map(std::move(rest)), ctx);
}

std::string self_expected() {
    return "internally tagged enum NodeKind";
}

}  // namespace

NodeKind NodeKind::of(Index i) {
    // Every payload member that has a default takes it; required members are zero.
    auto r = json::Codec<NodeKind>::payload(i, Content::map({}), Ctx{});
    if (r.ok()) return std::move(*r);
    switch (i) {
        case Polygon:
            return NodeKind(std::in_place_index<Polygon>);
        case Star:
            return NodeKind(std::in_place_index<Star>);
        case Vector:
            return NodeKind(std::in_place_index<Vector>);
        case BooleanOp:
            return NodeKind(std::in_place_index<BooleanOp>);
        default:
            return NodeKind(std::in_place_index<Instance>);
    }
}

json::Res<NodeKind::Index> NodeKind::identify(std::string_view name) {
    for (std::size_t i = 0; i < kCount; ++i)
        if (kNames[i] == name) return static_cast<Index>(i);
    return Err{json::unknown_variant(name, kNames.data(), kCount)};
}

json::Res<NodeKind> NodeKind::from_node_entries(const json::Content::Map& entries) {
    return from_members(entries, Ctx{});
}

}  // namespace corvanta::doc

namespace corvanta::json {

using doc::NodeKind;

Res<NodeKind> Codec<NodeKind>::payload(NodeKind::Index i, const Content& body, Ctx ctx) {
    return doc::dispatch(i, body, ctx, std::make_index_sequence<NodeKind::kCount>());
}

// A kind given on its own as a parsed value: "type" must be a name (an index is refused here).
Res<NodeKind> Codec<NodeKind>::read(const Value& v) {
    if (v.is_object()) {
        std::optional<NodeKind::Index> tag;
        Content::Map rest;
        rest.reserve(v.as_object().size());
        for (const auto& [k, e] : v.as_object()) {
            if (k == doc::kTag) {
                if (!e.is_string()) return Err{invalid_type(describe(e), "variant identifier")};
                tag = CV_TRY(NodeKind::identify(e.as_string()));
            } else {
                rest.emplace_back(k, Content::from_value(e));
            }
        }
        if (!tag) return Err{missing_field(doc::kTag)};
        return payload(*tag, Content::map(std::move(rest)), Ctx{});
    }
    if (v.is_array()) {
        const Array& a = v.as_array();
        if (a.empty()) return Err{missing_field(doc::kTag)};
        if (!a[0].is_string()) return Err{invalid_type(describe(a[0]), "variant identifier")};
        NodeKind::Index tag = CV_TRY(NodeKind::identify(a[0].as_string()));
        Content::Seq rest;
        rest.reserve(a.size() - 1);
        for (std::size_t i = 1; i < a.size(); ++i)
            rest.push_back(Content::from_value(a[i]));
        return payload(tag, Content::seq(std::move(rest)), Ctx{});
    }
    return Err{invalid_type(describe(v), doc::self_expected())};
}

// A kind from a buffered copy: "type" may also be the kind's index; the list form as above.
Res<NodeKind> Codec<NodeKind>::read(const Content& c, Ctx ctx) {
    if (c.kind() == Kind::Object) return doc::from_members(c.as_map(), ctx);
    if (c.kind() == Kind::Array) {
        const auto& a = c.as_seq();
        if (a.empty()) return Err{missing_field(doc::kTag)};
        NodeKind::Index tag = CV_TRY(doc::tag_of_content(a[0]));
        return payload(tag, Content::seq(Content::Seq(a.begin() + 1, a.end())), ctx);
    }
    return Err{invalid_type(describe(c), doc::self_expected())};
}

// A kind in text is buffered first (its members may come in any order), then read as buffered
// content; the error takes the position reached after the kind's value.
Res<NodeKind> Codec<NodeKind>::read(TextReader& r) {
    int c = r.peek_ws();
    if (c == -1) return Err{r.peek_error("EOF while parsing a value")};
    if (c != '{' && c != '[') return Err{r.invalid_type(doc::self_expected())};
    Content body = CV_TRY(r.parse_content());
    auto res = read(body, Ctx{});
    if (!res.ok()) return Err{r.fix(std::move(res).error())};
    return res;
}

}  // namespace corvanta::json
