// Stand-ins for node members whose own modules are not in this tree yet (stroke properties, effects,
// vector networks, style references, text data and board content). Each keeps the JSON it was given,
// after checking only its outer shape, and writes it back unchanged. Replace each with its module's
// type once that module is merged.
#pragma once

#include <string_view>

#include "corvanta/json/mapping.hpp"

namespace corvanta::doc::interim {

// A record kept as JSON: an object or an array; anything else is "invalid type: {}, expected struct
// {Tag::name}". An empty object stands for the record's default.
template <class Tag>
struct Opaque {
    json::Value value = json::Value(json::Object());
    bool is_default() const { return value.is_object() && value.as_object().empty(); }
    bool operator==(const Opaque& o) const { return value == o.value; }
};

struct StrokePropsTag {
    static constexpr std::string_view name = "struct StrokeProps";
};
struct EffectTag {
    static constexpr std::string_view name = "internally tagged enum Effect";
};
struct VectorNetworkTag {
    static constexpr std::string_view name = "struct VectorNetwork";
};
struct StyleRefsTag {
    static constexpr std::string_view name = "struct StyleRefs";
};
struct BoardItemTag {
    static constexpr std::string_view name = "struct BoardItem";
};

using StrokeProps = Opaque<StrokePropsTag>;
using Effect = Opaque<EffectTag>;
using VectorNetwork = Opaque<VectorNetworkTag>;
using StyleRefs = Opaque<StyleRefsTag>;
using BoardItem = Opaque<BoardItemTag>;

// A text layer's content: the members of its text data, kept as JSON under their keys.
struct TextData {
    json::Object fields;
    bool operator==(const TextData&) const = default;
    static bool is_member(std::string_view key) {
        static constexpr std::string_view keys[] = {
            "characters", "style",        "runs",         "auto_resize", "align_h",      "align_v",
            "paragraph_spacing", "paragraph_indent", "list", "paragraphs", "list_spacing", "hanging_punctuation",
            "hanging_list", "leading_trim", "max_lines", "features", "path", "saved_breaks"};
        for (auto k : keys)
            if (k == key) return true;
        return false;
    }
};

}  // namespace corvanta::doc::interim

namespace corvanta::json {

template <class Tag>
struct Codec<doc::interim::Opaque<Tag>> {
    using T = doc::interim::Opaque<Tag>;
    static Res<T> read(const Value& v) {
        if (!v.is_object() && !v.is_array()) return Err{invalid_type(describe(v), Tag::name)};
        return T{v};
    }
    static Res<T> read(const Content& c, Ctx) {
        if (c.kind() != Kind::Object && c.kind() != Kind::Array) return Err{invalid_type(describe(c), Tag::name)};
        return T{c.to_value()};
    }
    static Res<T> read(TextReader& r) {
        int c = r.peek_ws();
        if (c == -1) return Err{r.peek_error("EOF while parsing a value")};
        if (c != '{' && c != '[') return Err{r.invalid_type(Tag::name)};
        return T{CV_TRY(r.parse_value())};
    }
    template <class W>
    static void write(const T& v, W& w) {
        w.raw(v.value);
    }
};

}  // namespace corvanta::json
