/*
 * Reads and writes the value of a variable, a kind under "type" and its content under "value", and
 * defines the codecs of the records around it. There is one reader each for a parsed Value,
 * buffered Content and document text; all of them settle the kind first and then hand over to the
 * shared payload, which picks the type to read. Reading also accepts an array of kind and content,
 * while writing produces the object form only. The kinds, the variant's alternatives and kKinds
 * have to stay in step.
 */
#include "corvanta/document/records/json/variable.hpp"

#include <string>

namespace corvanta::doc {

// Counts the containers opened when the value is written, starting with the object that holds
// "type" and "value". Numbers, strings, booleans and aliases add none, since an alias is written
// as a bare string.
size_t VariableValue::written_depth() const {
    switch (kind()) {
        case Kind::Color:
        case Kind::ColorAlpha:
            return 2;
        case Kind::ColorMix: {
            const auto& mix = std::get<VariableColorMix>(*this);
            // One literal operand is enough for the fourth level, as the deepest branch decides.
            bool literal = std::holds_alternative<ColorOperandLiteral>(mix.from) ||
                           std::holds_alternative<ColorOperandLiteral>(mix.to);
            return literal ? 4 : 3;
        }
        default:
            return 1;
    }
}

}  // namespace corvanta::doc

namespace corvanta::json {

namespace {

using doc::VariableValue;
using VKind = VariableValue::Kind;
using KindCodec = Codec<VKind>;

// Upper bound for a kind given as an index in array_tag; it has to grow with each kind added to
// payload.
constexpr size_t kKinds = 7;
constexpr std::string_view kAdjacent = "adjacently tagged enum VariableValue";
constexpr std::string_view kAlphaName = "variant VariableValue::ColorAlpha";
constexpr std::string_view kMixName = "variant VariableValue::ColorMix";

// The payload of a kind, read from any road: `read_as<A>()` reads a plain type, `read_record<A>(name)`
// an object-only struct variant under its variant name.
template <class ReadPlain, class ReadRecord>
Res<VariableValue> payload(VKind kind, ReadPlain&& plain, ReadRecord&& rec) {
    // The type_identity argument carries the wanted type into the callers' generic lambdas, which
    // choose the codec from it. Alternatives are built by index, so no conversion between types
    // such as bool and double can pick the wrong one. A failed read leaves through CV_TRY before
    // anything is built.
    switch (kind) {
        case VKind::Color:
            return VariableValue(std::in_place_index<0>, CV_TRY(plain(std::type_identity<doc::Color>())));
        case VKind::Number:
            return VariableValue(std::in_place_index<1>, CV_TRY(plain(std::type_identity<double>())));
        case VKind::String:
            return VariableValue(std::in_place_index<2>, CV_TRY(plain(std::type_identity<std::string>())));
        case VKind::Boolean:
            return VariableValue(std::in_place_index<3>, CV_TRY(plain(std::type_identity<bool>())));
        case VKind::Alias:
            // The text holds only a string; the wrapper keeps an alias distinct from a string
            // value.
            return VariableValue(std::in_place_index<4>,
                                 doc::VariableAlias{CV_TRY(plain(std::type_identity<std::string>()))});
        case VKind::ColorAlpha:
            return VariableValue(std::in_place_index<5>,
                                 CV_TRY(rec(std::type_identity<doc::VariableColorAlpha>(), kAlphaName)));
        case VKind::ColorMix:
            return VariableValue(std::in_place_index<6>,
                                 CV_TRY(rec(std::type_identity<doc::VariableColorMix>(), kMixName)));
    }
    return Err{custom("unreachable")};
}

Res<VariableValue> payload_from_value(VKind kind, const Value& v) {
    return payload(
        kind, [&](auto t) { return Codec<typename decltype(t)::type>::read(v); },
        [&](auto t, std::string_view name) { return RecordAs<typename decltype(t)::type>::read(v, name); });
}

// The context is passed on to the nested read, so the payload follows the same rules as the value
// around it.
Res<VariableValue> payload_from_content(VKind kind, const Content& c, Ctx ctx) {
    return payload(
        kind, [&](auto t) { return Codec<typename decltype(t)::type>::read(c, ctx); },
        [&](auto t, std::string_view name) {
            return RecordAs<typename decltype(t)::type>::read(c, ctx, name);
        });
}

Res<VariableValue> payload_from_text(VKind kind, TextReader& r) {
    return payload(
        kind, [&](auto t) { return Codec<typename decltype(t)::type>::read(r); },
        [&](auto t, std::string_view name) { return RecordAs<typename decltype(t)::type>::read(r, name); });
}

Res<VKind> lookup_kind(std::string_view name) {
    return KindCodec::lookup(name);
}

// The first element of the array form on the content road: a name or an index.
Res<VKind> array_tag(const Content& c) {
    if (c.kind() == Kind::String) return lookup_kind(c.as_string());
    if (c.kind() == Kind::U64) {
        // The range is checked before the cast, so 6 is the last index accepted and 7 is an error.
        // Only this road takes an index; the Value and text roads insist on a name.
        if (c.as_u64() >= kKinds)
            return Err{invalid_value(found::integer(c.as_u64()),
                                     "variant index 0 <= i < " + std::to_string(kKinds))};
        return static_cast<VKind>(c.as_u64());
    }
    return Err{invalid_type(describe(c), "variant identifier")};
}

// ---- document text

enum class Key { Type, Value, None };

// Moves to the next "type" or "value" key of the object (the reader then stands before its colon),
// skipping every other member.
Res<Key> next_relevant(TextReader& r, bool& first) {
    std::string key;
    // The caller owns first and passes the same variable each time, so the search resumes after
    // the member it last dealt with. For a key it returns, the caller must read the colon and the
    // value itself before calling again.
    while (CV_TRY(r.next_key(first))) {
        CV_CHECK(r.parse_string(key));
        if (key == "type") return Key::Type;
        if (key == "value") return Key::Value;
        CV_CHECK(r.parse_colon());
        CV_CHECK(r.skip_value());
    }
    return Key::None;
}

Res<VariableValue> text_map(TextReader& r) {
    bool first = true;
    std::optional<VKind> kind;
    // Text is read once, front to back, so an early value has to be copied into a buffer until the
    // kind is known.
    std::optional<Content> held;  // a "value" met before "type"
    std::optional<VariableValue> out;
    bool have_value = false;
    for (;;) {
        Key k = CV_TRY(next_relevant(r, first));
        if (k == Key::None) break;
        if (k == Key::Type) {
            // A repeated key is reported at its closing quote, where next_relevant leaves the reader.
            if (kind) return Err{r.error(duplicate_field("type").message)};
            CV_CHECK(r.parse_colon());
            kind = CV_TRY(KindCodec::read(r));
            if (held) {
                // The error comes from the buffer and not from the reader, so it passes through
                // r.fix first.
                auto res = payload_from_content(*kind, *held, Ctx{});
                if (!res.ok()) return Err{r.fix(std::move(res).error())};
                out = std::move(*res);
                held.reset();
            }
        } else {
            if (have_value) return Err{r.error(duplicate_field("value").message)};
            have_value = true;
            CV_CHECK(r.parse_colon());
            // With the kind already known the value is read straight from the text, without a
            // buffer.
            if (kind) {
                out = CV_TRY(payload_from_text(*kind, r));
            } else {
                held = CV_TRY(r.parse_content());
            }
        }
    }
    if (!kind) return Err{missing_field("type")};
    if (!have_value) return Err{missing_field("value")};
    // Set whenever both keys were met: by the value branch if "type" came first, otherwise by the
    // type branch from the held content. The two checks above are what make this dereference
    // valid.
    return std::move(*out);
}

Res<VariableValue> text_seq(TextReader& r) {
    bool first = true;
    if (!CV_TRY(r.next_element(first))) return Err{invalid_length(0, kAdjacent)};
    // A kind given as a number is refused here, unlike in array_tag.
    if (r.peek_ws() != '"') return Err{r.invalid_type("variant identifier")};
    std::string name;
    CV_CHECK(r.parse_string(name));
    auto kind = lookup_kind(name);
    if (!kind.ok()) return Err{r.fix(std::move(kind).error())};
    if (!CV_TRY(r.next_element(first))) return Err{invalid_length(1, kAdjacent)};
    // Stops after the second element; what follows up to the bracket is left to read_enclosed in
    // the caller.
    return payload_from_text(*kind, r);
}

}  // namespace

Res<VariableValue> Codec<VariableValue>::read(const Value& v) {
    if (v.is_object()) {
        // Keys come in byte order: "type" always before "value".
        const Value* tag = v.as_object().find("type");
        // A missing or bad type is reported ahead of a missing value. Other keys are not looked
        // at.
        if (!tag) return Err{missing_field("type")};
        VKind kind = CV_TRY(KindCodec::read(*tag));
        const Value* body = v.as_object().find("value");
        if (!body) return Err{missing_field("value")};
        return payload_from_value(kind, *body);
    }
    if (v.is_array()) {
        const Array& a = v.as_array();
        if (a.empty()) return Err{invalid_length(0, kAdjacent)};
        if (!a[0].is_string()) return Err{invalid_type(describe(a[0]), "variant identifier")};
        VKind kind = CV_TRY(lookup_kind(a[0].as_string()));
        if (a.size() < 2) return Err{invalid_length(1, kAdjacent)};
        VariableValue out = CV_TRY(payload_from_value(kind, a[1]));
        // Comes after the payload is read, so a bad value is reported before a surplus element.
        if (a.size() > 2) return Err{invalid_length(a.size(), "fewer elements in array")};
        return out;
    }
    return Err{invalid_type(describe(v), kAdjacent)};
}

Res<VariableValue> Codec<VariableValue>::read(const Content& c, Ctx ctx) {
    if (c.kind() == Kind::Object) {
        std::optional<VKind> kind;
        // Points into c, which outlives the loop, so an early value needs no copy here.
        const Content* held = nullptr;
        bool have_value = false;
        std::optional<VariableValue> out;
        for (const auto& [k, e] : c.as_map()) {
            if (k == "type") {
                if (kind) return Err{duplicate_field("type")};
                kind = CV_TRY(KindCodec::read(e, ctx));
                if (held) out = CV_TRY(payload_from_content(*kind, *held, ctx));
            } else if (k == "value") {
                if (have_value) return Err{duplicate_field("value")};
                have_value = true;
                if (kind) {
                    out = CV_TRY(payload_from_content(*kind, e, ctx));
                } else {
                    held = &e;
                }
            }
        }
        if (!kind) return Err{missing_field("type")};
        if (!have_value) return Err{missing_field("value")};
        // As in text_map, a kind and a value together guarantee that out was filled, whichever key
        // came first.
        return std::move(*out);
    }
    if (c.kind() == Kind::Array) {
        const auto& a = c.as_seq();
        if (a.empty()) return Err{invalid_length(0, kAdjacent)};
        VKind kind = CV_TRY(array_tag(a[0]));
        if (a.size() < 2) return Err{invalid_length(1, kAdjacent)};
        VariableValue out = CV_TRY(payload_from_content(kind, a[1], ctx));
        if (a.size() > 2) return Err{invalid_length(a.size(), "2 elements in sequence")};
        return out;
    }
    return Err{invalid_type(describe(c), kAdjacent)};
}

Res<VariableValue> Codec<VariableValue>::read(TextReader& r) {
    // Only peeks, so the opening bracket is still there for read_enclosed. -1 means the input
    // ended.
    int c = r.peek_ws();
    if (c == '{') return read_enclosed(r, [&] { return text_map(r); });
    if (c == '[') return read_enclosed(r, [&] { return text_seq(r); });
    if (c == -1) return Err{r.peek_error("EOF while parsing a value")};
    return Err{r.invalid_type(kAdjacent)};
}

}  // namespace corvanta::json

namespace corvanta::json {

CV_JSON_CODEC_DEFINE(doc::Collection, RecordCodec<doc::Collection>)
CV_JSON_CODEC_DEFINE(doc::Variable, RecordCodec<doc::Variable>)
CV_JSON_CODEC_DEFINE(doc::Variables, RecordCodec<doc::Variables>)

}  // namespace corvanta::json

namespace corvanta::json {

template <class W>
void Codec<doc::VariableValue>::write_impl(const doc::VariableValue& v, W& w) {
    w.begin_object();
    // Written before the value, which lets text_map read the value without buffering it.
    w.key("type");
    Codec<doc::VariableValue::Kind>::write(v.kind(), w);
    w.key("value");
    // The cast hands std::visit the variant that VariableValue derives from. An alias goes out as
    // a bare string, the form payload reads it from; the other alternatives use their own codec.
    std::visit(
        [&](const auto& a) {
            using A = std::remove_cvref_t<decltype(a)>;
            if constexpr (std::is_same_v<A, doc::VariableAlias>) {
                w.string(a.variable);
            } else {
                Codec<A>::write(a, w);
            }
        },
        static_cast<const doc::VariableValue::variant&>(v));
    w.end_object();
}
void Codec<doc::VariableValue>::write(const doc::VariableValue& v, ValueWriter& w) {
    write_impl(v, w);
}
void Codec<doc::VariableValue>::write(const doc::VariableValue& v, PrettyWriter& w) {
    write_impl(v, w);
}

}  // namespace corvanta::json
