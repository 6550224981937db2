// Enumerations: unit enums (a name), and enums whose variants carry data, held in a std::variant (or a
// type derived from one) whose alternatives stand in the order of the description's variants.
//
//   unit_enum<E>("Name", "a", "b")                     E is an enum with the values 0, 1, ... in order
//   tagged_enum<T>("Name", "type", variants...)        {"type": "a", ...fields of a}
//   adjacent_enum<T>("Name", "t", "c", variants...)    {"t": "a", "c": data}
//   external_enum<T>("Name", variants...)              "a" or {"a": data}
//   untagged_enum<T>("Name", variants...)              the data alone; variants tried in order
//
// Variants: unit<A>("a") carries nothing (A is any empty type); data<A>("a") carries A (a "newtype
// variant"); struct_variant<A>("a", "Name::A") carries the fields of the record A, which errors then
// name "struct variant Name::A".
#pragma once

#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

// ---------------------------------------------------------------- descriptions

template <class E, size_t N>
struct UnitEnumDesc {
    std::string_view name;
    // The position in this array is the enumerator's value: Codec<E> casts a found index to E when
    // reading and indexes by the value when writing. E's values must therefore run from 0 to N - 1
    // without gaps.
    std::array<std::string_view, N> names;
};

template <class E, class... Names>
constexpr UnitEnumDesc<E, sizeof...(Names)> unit_enum(std::string_view name, Names... names) {
    return UnitEnumDesc<E, sizeof...(Names)>{name, {std::string_view(names)...}};
}

// Decides how a variant's data is read: Unit has none, Newtype goes through Codec<A>, and Struct
// goes through RecordAs<A>, which is also given a name for its errors. Writing makes no difference
// between Newtype and Struct.
enum class VariantShape : uint8_t { Unit, Newtype, Struct };

// The description is tied to its alternative by position: EnumOps takes the type to build from the
// std::variant, not from A here.
template <class A>
struct VariantDesc {
    using Alt = A;
    std::string_view name;
    VariantShape shape;
    std::string_view body_name;  // "variant Name::A" for struct variants
};

template <class A>
constexpr VariantDesc<A> unit(std::string_view name) {
    return {name, VariantShape::Unit, {}};
}
template <class A>
constexpr VariantDesc<A> data(std::string_view name) {
    return {name, VariantShape::Newtype, {}};
}
// `qualified` is "Enum::Variant"; errors name the body "struct variant Enum::Variant".
template <class A>
constexpr VariantDesc<A> struct_variant(std::string_view name, std::string_view qualified) {
    // The qualified name is stored as given, and the body readers put "variant " in front:
    // "Shape::Circle" is passed on to RecordAs as "variant Shape::Circle".
    return {name, VariantShape::Struct, qualified};
}

// Set by the four factory functions below. EnumCodec switches on it to pick a reader, and
// EnumOps::write_body switches on it to pick the written form, so a new tagging needs a case in
// both.
enum class Tagging : uint8_t { Internal, Adjacent, External, Untagged };

template <class T, class... Vs>
struct EnumDesc {
    Tagging tagging;
    std::string_view name;
    std::string_view tag;      // internal and adjacent
    std::string_view content;  // adjacent
    Pack<Vs...> variants;
};

template <class T, class... Vs>
constexpr EnumDesc<T, Vs...> tagged_enum(std::string_view name, std::string_view tag, Vs... vs) {
    // The content key stays empty, since the payload's fields stand beside the tag in the same
    // object.
    return {Tagging::Internal, name, tag, {}, Pack<Vs...>(vs...)};
}
template <class T, class... Vs>
constexpr EnumDesc<T, Vs...> adjacent_enum(std::string_view name, std::string_view tag,
                                           std::string_view content, Vs... vs) {
    return {Tagging::Adjacent, name, tag, content, Pack<Vs...>(vs...)};
}
template <class T, class... Vs>
constexpr EnumDesc<T, Vs...> external_enum(std::string_view name, Vs... vs) {
    return {Tagging::External, name, {}, {}, Pack<Vs...>(vs...)};
}
template <class T, class... Vs>
constexpr EnumDesc<T, Vs...> untagged_enum(std::string_view name, Vs... vs) {
    return {Tagging::Untagged, name, {}, {}, Pack<Vs...>(vs...)};
}

namespace detail {

template <class D>
struct is_unit_enum_desc : std::false_type {};
template <class E, size_t N>
struct is_unit_enum_desc<UnitEnumDesc<E, N>> : std::true_type {};
// False for everything but an EnumDesc. DescribedEnum asks it about the type of Describe<T>::desc,
// with const and reference removed first, as the specialization below matches only the plain type.
template <class D>
struct is_enum_desc : std::false_type {};
template <class T, class... Vs>
struct is_enum_desc<EnumDesc<T, Vs...>> : std::true_type {};

// Declared without a body, because it is used only inside decltype. Argument deduction accepts a
// class derived from std::variant<A...>, so the return type names the variant base whether T is
// the variant itself or derives from it.
template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);

// The value of a unit variant given as {"name": value}: null, or on the content road outside an
// untagged trial also an empty map.
inline Res<void> unit_value(const Value& v) {
    if (!v.is_null()) return Err{invalid_type(describe(v), "unit")};
    return {};
}
inline Res<void> unit_value(const Content& c, Ctx ctx) {
    if (c.kind() == Kind::Null) return {};
    // Inside an untagged trial an empty map must fail here, so that the trial moves on to the
    // variants after this one. Elsewhere {"a": {}} is taken for the unit variant a, just as {"a":
    // null} is.
    if (!ctx.untagged && c.kind() == Kind::Object && c.as_map().empty()) return {};
    return Err{invalid_type(describe(c), "unit")};
}
inline Res<void> unit_value(TextReader& r) {
    if (r.peek_ws() == 'n') return r.parse_ident("null");
    return Err{r.invalid_type("unit")};
}

// The object form {"name": value} on the text road, up to the value: returns the variant's name.
inline Res<std::string> text_enum_key(TextReader& r) {
    // The caller has already eaten the opening brace. Only the key is read, not its colon, so the
    // caller can report an unknown name while the reader still stands at the key. An empty object
    // gets an error of its own, "expected value".
    int c = r.peek_ws();
    if (c == '"') {
        std::string name;
        CV_CHECK(r.parse_string(name));
        return name;
    }
    if (c == -1) return Err{r.peek_error("EOF while parsing a value")};
    if (c == '}') return Err{r.peek_error("expected value")};
    return Err{r.peek_error("key must be a string")};
}
// After the value of the object form: the object must close.
inline Res<void> text_enum_close(TextReader& r) {
    // The object form holds exactly one member, so after the value only the closing brace will do.
    // In {"a": null, "b": null} the comma is met here and gives "expected value".
    int c = r.peek_ws();
    if (c == '}') {
        r.eat();
        return {};
    }
    if (c == -1) return Err{r.error("EOF while parsing an object")};
    return Err{r.peek_error("expected value")};
}

// Linear search giving the position of the first equal name, or -1 if there is none. The
// comparison is exact, case included.
template <size_t N>
int find_name(const std::array<std::string_view, N>& names, std::string_view s) {
    for (size_t i = 0; i < N; ++i)
        if (names[i] == s) return static_cast<int>(i);
    return -1;
}

}  // namespace detail

// ---------------------------------------------------------------- unit enums

template <class E>
concept DescribedUnitEnum =
    Described<E> && detail::is_unit_enum_desc<std::remove_cvref_t<decltype(Describe<E>::desc)>>::value;

// Reads a unit enum as "a" or as {"a": null} from a parsed value, from buffered content or
// straight from text, and writes it as the bare name. All three readers end in lookup, so they
// know the same names and report unknown ones with the same error.
template <DescribedUnitEnum E>
struct Codec<E> {
    static constexpr const auto& desc = Describe<E>::desc;
    static constexpr size_t N = desc.names.size();

    static Res<E> lookup(std::string_view s) {
        int i = detail::find_name(desc.names, s);
        // The whole list of names goes into the error along with the unknown one.
        if (i < 0) return Err{unknown_variant(s, desc.names.data(), N)};
        return static_cast<E>(i);
    }
    static Res<E> read(const Value& v) {
        if (v.is_string()) return lookup(v.as_string());
        if (v.is_object()) {
            const Object& o = v.as_object();
            // Checked before the first member is touched: an empty object has no begin() to read,
            // and with two members there would be no telling which one is meant.
            if (o.size() != 1) return Err{invalid_value(found::map, "map with a single key")};
            E e = CV_TRY(lookup(o.begin()->first));
            CV_CHECK(detail::unit_value(o.begin()->second));
            return e;
        }
        return Err{invalid_type(describe(v), "string or map")};
    }
    static Res<E> read(const Content& c, Ctx ctx) {
        if (c.kind() == Kind::String) return lookup(c.as_string());
        if (c.kind() == Kind::Object) {
            const auto& m = c.as_map();
            // Content keeps repeated keys, so {"a": null, "a": null} counts as two members here
            // and fails, though a parsed Value would hold only one.
            if (m.size() != 1) return Err{invalid_value(found::map, "map with a single key")};
            E e = CV_TRY(lookup(m[0].first));
            CV_CHECK(detail::unit_value(m[0].second, ctx));
            return e;
        }
        return Err{invalid_type(describe(c), "string or map")};
    }
    static Res<E> read(TextReader& r) {
        int c = r.peek_ws();
        if (c == '"') {
            std::string s;
            CV_CHECK(r.parse_string(s));
            auto e = lookup(s);
            // lookup knows nothing of the text, so its error goes through r.fix to be given the
            // reader's place, which is just after the name.
            if (!e.ok()) return Err{r.fix(std::move(e).error())};
            return e;
        }
        if (c == '{') {
            CV_CHECK(r.enter());
            r.eat();
            // The body is a lambda so that a failing CV_TRY or CV_CHECK returns from the lambda
            // alone and r.leave() below still runs. Each successful r.enter() is thus matched by
            // one leave, on failure as on success.
            auto body = [&]() -> Res<E> {
                std::string s = CV_TRY(detail::text_enum_key(r));
                auto e = lookup(s);
                if (!e.ok()) return Err{r.fix(std::move(e).error())};
                CV_CHECK(r.parse_colon());
                CV_CHECK(detail::unit_value(r));
                return e;
            };
            auto res = body();
            r.leave();
            if (!res.ok()) return res;
            // Looked at only once the body has been read well: an error inside the body is
            // returned first and isn't replaced by one about the missing brace.
            CV_CHECK(detail::text_enum_close(r));
            return res;
        }
        if (c == -1) return Err{r.peek_error("EOF while parsing a value")};
        return Err{r.peek_error("expected value")};
    }
    template <class W>
    static void write(E e, W& w) {
        // The value is used as an index without a range check, so e must be one of the described
        // enumerators.
        w.string(desc.names[static_cast<size_t>(e)]);
    }
    static std::string_view name_of(E e) { return desc.names[static_cast<size_t>(e)]; }
};

// ---------------------------------------------------------------- enums with data

namespace detail {

// All the rules for an enumeration with data. For each tagging there is a reader for a parsed
// value, for buffered content and for text. Each finds the variant's index from its name, then
// hands the body to the reader of that alternative through a table of functions. Writing goes the
// other way, from the variant's index to its name and body.
template <class T>
struct EnumOps {
    static constexpr const auto& desc = Describe<T>::desc;
    using Base = decltype(variant_base(std::declval<const T&>()));
    using Variants = std::remove_cvref_t<decltype(desc.variants)>;
    static constexpr size_t N = Variants::size;
    static_assert(N == std::variant_size_v<Base>, "one variant description per alternative");

    // The descriptions differ in type, so they can't be searched in a loop. Copying their names
    // into one array at compile time lets lookup go through them by a run-time index.
    static constexpr std::array<std::string_view, N> names() {
        return pack_apply([](const auto&... v) { return std::array<std::string_view, N>{v.name...}; },
                          desc.variants);
    }
    static constexpr std::array<std::string_view, N> kNames = names();
    static constexpr std::array<VariantShape, N> shapes() {
        return pack_apply([](const auto&... v) { return std::array<VariantShape, N>{v.shape...}; },
                          desc.variants);
    }
    // Lets code that knows the variant only by its run-time index ask for its shape, where
    // variant<I>() would need a constant.
    static constexpr std::array<VariantShape, N> kShapes = shapes();

    template <size_t I>
    static constexpr const auto& variant() {
        return pack_get<I>(desc.variants);
    }
    template <size_t I>
    using Alt = std::variant_alternative_t<I, Base>;

    // Gives the index shared by kNames, kShapes, the dispatch tables and the alternatives. An
    // index returned from here is below N, which the tables rely on.
    static Res<size_t> lookup(std::string_view s) {
        int i = find_name(kNames, s);
        if (i < 0) return Err{unknown_variant(s, kNames.data(), N)};
        return static_cast<size_t>(i);
    }
    static std::string body_expected(size_t i) { return "struct variant " + std::string(body_name(i)); }
    static std::string_view body_name(size_t i) {
        std::string_view n;
        size_t j = 0;
        pack_apply([&](const auto&... v) { ((j++ == i ? (n = v.body_name, 0) : 0), ...); }, desc.variants);
        return n;
    }
    // The error for a name standing alone, such as "a", when variant a carries data. What was
    // expected depends on the shape: "struct variant" or "newtype variant".
    static Error bare_name_for_data(size_t i) {
        return invalid_type(found::unit_variant,
                            kShapes[i] == VariantShape::Struct ? "struct variant" : "newtype variant");
    }
    // Puts the enumeration's name after the kind: for one described as "Shape", "internally tagged
    // enum" becomes "internally tagged enum Shape".
    static std::string self_expected(std::string_view what) {
        std::string s(what);
        s += ' ';
        s += desc.name;
        return s;
    }

    // ---- bodies, one reader per alternative

    template <size_t I>
    static T make(Alt<I> a) {
        // Built by index and not by type, because two variants may carry the same type and only
        // the index tells them apart. A type derived from std::variant must offer this constructor
        // as well, for instance by inheriting the base's constructors.
        return T(std::in_place_index<I>, std::move(a));
    }

    template <size_t I>
    static Res<T> body_content(const Content& c, Ctx ctx, bool external) {
        constexpr const auto& v = variant<I>();
        using A = Alt<I>;
        // A unit variant ignores c here. With internal tagging that means extra members are
        // accepted: {"type": "a", "x": 1} reads as a. Where the content of a unit variant must be
        // checked, the caller does it first or goes through body_content_unit_checked.
        if constexpr (v.shape == VariantShape::Unit) {
            return make<I>(A{});
        } else if constexpr (v.shape == VariantShape::Struct) {
            std::string name = "variant " + std::string(v.body_name);
            // The last argument tells RecordAs what to call the expected input. It is filled in
            // only for external tagging, where the body is the value under the variant's name.
            return make<I>(CV_TRY(RecordAs<A>::read(c, ctx, name, external ? "struct variant" : "")));
        } else {
            return make<I>(CV_TRY(Codec<A>::read(c, ctx)));
        }
    }
    template <size_t I>
    static Res<T> body_value(const Value& val) {
        constexpr const auto& v = variant<I>();
        using A = Alt<I>;
        if constexpr (v.shape == VariantShape::Unit) {
            // Unlike body_content, this road checks the unit value itself, and it accepts only
            // null: {"a": {}} fails here.
            CV_CHECK(unit_value(val));
            return make<I>(A{});
        } else if constexpr (v.shape == VariantShape::Struct) {
            std::string name = "variant " + std::string(v.body_name);
            return make<I>(CV_TRY(RecordAs<A>::read(val, name, "struct variant")));
        } else {
            return make<I>(CV_TRY(Codec<A>::read(val)));
        }
    }
    template <size_t I>
    static Res<T> body_text(TextReader& r) {
        constexpr const auto& v = variant<I>();
        using A = Alt<I>;
        if constexpr (v.shape == VariantShape::Unit) {
            // The value must be parsed even though it carries nothing, since the reader has to
            // move past it for the closing brace to be found next.
            CV_CHECK(unit_value(r));
            return make<I>(A{});
        } else if constexpr (v.shape == VariantShape::Struct) {
            std::string name = "variant " + std::string(v.body_name);
            return make<I>(CV_TRY(RecordAs<A>::read(r, name)));
        } else {
            return make<I>(CV_TRY(Codec<A>::read(r)));
        }
    }
    // The unit value on the content road (an adjacently tagged unit variant's content).
    template <size_t I>
    static Res<T> body_content_unit_checked(const Content& c, Ctx ctx) {
        // Differs from body_content only for unit variants, whose content must be null or, outside
        // an untagged trial, an empty map. An adjacently tagged {"t": "a", "c": 5} fails here
        // instead of having its 5 ignored.
        if constexpr (variant<I>().shape == VariantShape::Unit) {
            CV_CHECK(unit_value(c, ctx));
            return make<I>(Alt<I>{});
        } else {
            return body_content<I>(c, ctx, false);
        }
    }

    template <size_t... I>
    static Res<T> dispatch_content(size_t i, const Content& c, Ctx ctx, bool external,
                                   std::index_sequence<I...>) {
        using Fn = Res<T> (*)(const Content&, Ctx, bool);
        // Turns a run-time index into a compile-time one: the pack expansion makes one entry per
        // alternative, in order, so table[2] is body_content<2>. The index isn't checked, so i
        // must come from lookup or tag_of, which return only values below N.
        static constexpr Fn table[] = {&body_content<I>...};
        return table[i](c, ctx, external);
    }
    template <size_t... I>
    static Res<T> dispatch_content_unit(size_t i, const Content& c, Ctx ctx, std::index_sequence<I...>) {
        using Fn = Res<T> (*)(const Content&, Ctx);
        static constexpr Fn table[] = {&body_content_unit_checked<I>...};
        return table[i](c, ctx);
    }
    template <size_t... I>
    static Res<T> dispatch_value(size_t i, const Value& v, std::index_sequence<I...>) {
        using Fn = Res<T> (*)(const Value&);
        static constexpr Fn table[] = {&body_value<I>...};
        return table[i](v);
    }
    template <size_t... I>
    static Res<T> dispatch_text(size_t i, TextReader& r, std::index_sequence<I...>) {
        using Fn = Res<T> (*)(TextReader&);
        static constexpr Fn table[] = {&body_text<I>...};
        return table[i](r);
    }
    static constexpr auto kSeq = std::make_index_sequence<N>();
    static Res<T> from_content(size_t i, const Content& c, Ctx ctx, bool external = false) {
        return dispatch_content(i, c, ctx, external, kSeq);
    }
    static Res<T> from_value(size_t i, const Value& v) { return dispatch_value(i, v, kSeq); }
    static Res<T> from_text(size_t i, TextReader& r) { return dispatch_text(i, r, kSeq); }

    // ---- variant identifiers (a tag's value)

    static Res<size_t> tag_of(const Value& v) {
        // A parsed value must name its variant by a string. Numbers are accepted only from
        // buffered content, below.
        if (!v.is_string()) return Err{invalid_type(describe(v), "variant identifier")};
        return lookup(v.as_string());
    }
    static Res<size_t> tag_of(const Content& c) {
        if (c.kind() == Kind::String) return lookup(c.as_string());
        // Buffered content may also give the variant by its position. With three variants 2 picks
        // the last one, and 3 fails with "variant index 0 <= i < 3". A negative number isn't of
        // kind U64 and ends in the type error below.
        if (c.kind() == Kind::U64) {
            if (c.as_u64() >= N)
                return Err{
                    invalid_value(found::integer(c.as_u64()), "variant index 0 <= i < " + std::to_string(N))};
            return static_cast<size_t>(c.as_u64());
        }
        return Err{invalid_type(describe(c), "variant identifier")};
    }
    static Res<size_t> tag_of(TextReader& r) {
        // On the text road a tag must be a string: {"type": 0} fails when read from text, though
        // the same object read from content picks the first variant.
        if (r.peek_ws() != '"') return Err{r.invalid_type("variant identifier")};
        std::string s;
        CV_CHECK(r.parse_string(s));
        auto i = lookup(s);
        if (!i.ok()) return Err{r.fix(std::move(i).error())};
        return i;
    }

    // ---- internally tagged

    static Res<T> internal(const Value& v) {
        if (v.is_object()) {
            std::optional<size_t> tag;
            Content::Map rest;
            for (const auto& [k, e] : v.as_object()) {
                // Takes the tag out and keeps the other members, so the body's reader never sees
                // the tag as a field. No check for a repeated tag is needed, because an object of
                // a parsed value holds each key once.
                if (k == desc.tag) {
                    tag = CV_TRY(tag_of(e));
                } else {
                    rest.emplace_back(k, Content::from_value(e));
                }
            }
            if (!tag) return Err{missing_field(desc.tag)};
            return from_content(*tag, Content::map(std::move(rest)), Ctx{});
        }
        if (v.is_array()) {
            // The array form: the first element is the tag and the rest is the body. ["a", 1, 2]
            // hands the sequence [1, 2] to the reader of variant a.
            const Array& a = v.as_array();
            if (a.empty()) return Err{missing_field(desc.tag)};
            size_t tag = CV_TRY(tag_of(a[0]));
            Content::Seq rest;
            rest.reserve(a.size() - 1);
            for (size_t i = 1; i < a.size(); ++i)
                rest.push_back(Content::from_value(a[i]));
            return from_content(tag, Content::seq(std::move(rest)), Ctx{});
        }
        return Err{invalid_type(describe(v), self_expected("internally tagged enum"))};
    }
    static Res<T> internal(const Content& c, Ctx ctx) {
        if (c.kind() == Kind::Object) {
            std::optional<size_t> tag;
            Content::Map rest;
            for (const auto& [k, e] : c.as_map()) {
                if (k == desc.tag) {
                    // Content keeps repeated members, so a second tag can turn up here and must be
                    // refused; otherwise the last one would win without notice.
                    if (tag) return Err{duplicate_field(desc.tag)};
                    tag = CV_TRY(tag_of(e));
                } else {
                    rest.emplace_back(k, e);
                }
            }
            if (!tag) return Err{missing_field(desc.tag)};
            // The context is passed on, so a body read during an untagged trial still follows the
            // stricter trial rules.
            return from_content(*tag, Content::map(std::move(rest)), ctx);
        }
        if (c.kind() == Kind::Array) {
            const auto& a = c.as_seq();
            if (a.empty()) return Err{missing_field(desc.tag)};
            size_t tag = CV_TRY(tag_of(a[0]));
            Content::Seq rest(a.begin() + 1, a.end());
            return from_content(tag, Content::seq(std::move(rest)), ctx);
        }
        return Err{invalid_type(describe(c), self_expected("internally tagged enum"))};
    }
    static Res<T> internal(TextReader& r) {
        int c = r.peek_ws();
        if (c == -1) return Err{eof_value(r)};
        std::optional<size_t> tag;
        Content body;
        if (c == '{') {
            CV_CHECK(read_enclosed(r, [&]() -> Res<void> {
                Content::Map rest;
                CV_CHECK(for_each_member(r, [&](const std::string& key) -> Res<void> {
                    if (key == desc.tag) {
                        // The tag is tested before the colon is parsed, so the error points to the
                        // repeated key itself and not to its value.
                        if (tag) return Err{r.error(duplicate_field(desc.tag).message)};
                        CV_CHECK(r.parse_colon());
                        tag = CV_TRY(tag_of(r));
                    } else {
                        CV_CHECK(r.parse_colon());
                        // Members are buffered whether they stand before or after the tag, as in
                        // {"x": 1, "type": "a"}: which type should read them is settled only once
                        // the object has ended.
                        rest.emplace_back(key, CV_TRY(r.parse_content()));
                    }
                    return {};
                }));
                // Together with the array branch, which sets the tag or returns, this check
                // ensures that *tag holds a value when the body is read below.
                if (!tag) return Err{missing_field(desc.tag)};
                body = Content::map(std::move(rest));
                return {};
            }));
        } else if (c == '[') {
            CV_CHECK(read_enclosed(r, [&]() -> Res<void> {
                bool first = true;
                if (!CV_TRY(r.next_element(first))) return Err{missing_field(desc.tag)};
                tag = CV_TRY(tag_of(r));
                Content::Seq rest;
                while (CV_TRY(r.next_element(first)))
                    rest.push_back(CV_TRY(r.parse_content()));
                body = Content::seq(std::move(rest));
                return {};
            }));
        } else {
            return Err{r.invalid_type(self_expected("internally tagged enum"))};
        }
        // The body is read from the buffered members once the value has ended: its errors point where
        // the reader is then, at the closing brace or bracket (not past the blanks after it).
        auto out = from_content(*tag, body, Ctx{});
        if (!out.ok()) return Err{r.fix(std::move(out).error())};
        return out;
    }

    // ---- adjacently tagged

    enum class Key { Tag, Content, None };

    static std::string adjacent_expected() { return self_expected("adjacently tagged enum"); }

    static Res<T> adjacent(const Value& v) {
        if (v.is_object()) {
            const Value* tagv = v.as_object().find(desc.tag);
            const Value* body = v.as_object().find(desc.content);
            // Members are visited in key order: a content key sorting first is buffered before the tag is
            // known.
            bool content_first = body && desc.content < desc.tag;
            if (!tagv) return Err{missing_field(desc.tag)};
            size_t i = CV_TRY(tag_of(*tagv));
            // Without a content member only a unit variant can be built, {"t": "a"} being its
            // usual written form. For the other shapes the content is reported missing.
            if (!body) {
                if (kShapes[i] == VariantShape::Unit) return from_content(i, Content(), Ctx{});
                return Err{missing_field(desc.content)};
            }
            // The two roads differ for unit variants. With the keys "t" and "c" the content sorts
            // first, so {"t": "a", "c": {}} takes the content road and reads as a. With "kind" and
            // "value" the tag sorts first, from_value is used, and an empty object there is an
            // error.
            if (content_first) return dispatch_content_unit(i, Content::from_value(*body), Ctx{}, kSeq);
            return from_value(i, *body);
        }
        if (v.is_array()) {
            const Array& a = v.as_array();
            if (a.empty()) return Err{invalid_length(0, adjacent_expected())};
            size_t i = CV_TRY(tag_of(a[0]));
            // The array form needs its second element even for a unit variant: ["a"] fails with
            // length 1, while ["a", null] reads.
            if (a.size() < 2) return Err{invalid_length(1, adjacent_expected())};
            T out = CV_TRY(from_value(i, a[1]));
            // Tested after the body is read, so in an array that is too long an error in the body
            // is the one reported.
            if (a.size() > 2) return Err{invalid_length(a.size(), "fewer elements in array")};
            return out;
        }
        return Err{invalid_type(describe(v), adjacent_expected())};
    }
    static Res<T> adjacent(const Content& c, Ctx ctx) {
        if (c.kind() == Kind::Object) {
            std::optional<size_t> tag;
            const Content* body = nullptr;
            std::optional<T> out;
            for (const auto& [k, e] : c.as_map()) {
                if (k == desc.tag) {
                    if (tag) return Err{duplicate_field(desc.tag)};
                    tag = CV_TRY(tag_of(e));
                    // The body is read as soon as both members are known, here if the content came
                    // first and below if the tag did. An error in the body is therefore reported
                    // before one in a later member, such as a repeated tag.
                    if (body) out = CV_TRY(dispatch_content_unit(*tag, *body, ctx, kSeq));
                } else if (k == desc.content) {
                    if (body) return Err{duplicate_field(desc.content)};
                    // Points into c's own map and makes no copy; it stays valid because c isn't
                    // changed during the loop.
                    body = &e;
                    if (tag) out = CV_TRY(dispatch_content_unit(*tag, *body, ctx, kSeq));
                }
            }
            if (!tag) return Err{missing_field(desc.tag)};
            if (!body) {
                if (kShapes[*tag] == VariantShape::Unit) return from_content(*tag, Content(), ctx);
                return Err{missing_field(desc.content)};
            }
            // Both members were found, and whichever came second filled out, so it holds a value
            // here.
            return std::move(*out);
        }
        if (c.kind() == Kind::Array) {
            const auto& a = c.as_seq();
            if (a.empty()) return Err{invalid_length(0, adjacent_expected())};
            size_t i = CV_TRY(tag_of(a[0]));
            if (a.size() < 2) return Err{invalid_length(1, adjacent_expected())};
            T out = CV_TRY(dispatch_content_unit(i, a[1], ctx, kSeq));
            if (a.size() > 2) return Err{invalid_length(a.size(), elements_in_sequence(2))};
            return out;
        }
        return Err{invalid_type(describe(c), adjacent_expected())};
    }
    // Moves to the next tag or content key, skipping other members with their values. It stops
    // after the key and before its colon, which the caller must parse. The caller keeps `first`
    // between calls, because one object is walked over several of them. None means that the object
    // has no more members.
    static Res<Key> next_relevant(TextReader& r, bool& first) {
        std::string key;
        while (CV_TRY(r.next_key(first))) {
            CV_CHECK(r.parse_string(key));
            if (key == desc.tag) return Key::Tag;
            if (key == desc.content) return Key::Content;
            CV_CHECK(r.parse_colon());
            CV_CHECK(r.skip_value());
        }
        return Key::None;
    }
    static Res<T> adjacent_map(TextReader& r) {
        bool first = true;
        // A repeated key is reported at its closing quote, where next_relevant leaves the reader.
        auto repeated = [&](std::string_view key) { return Err{r.error(duplicate_field(key).message)}; };
        // Run after the variant is built: it walks the rest of the object so that unknown members
        // are skipped up to its end and a second tag or content is refused. In {"t": "a", "c": 1,
        // "t": "b"} the error comes from here.
        auto no_more = [&](T out) -> Res<T> {
            Key k = CV_TRY(next_relevant(r, first));
            if (k == Key::Tag) return repeated(desc.tag);
            if (k == Key::Content) return repeated(desc.content);
            return out;
        };
        Key k1 = CV_TRY(next_relevant(r, first));
        if (k1 == Key::None) return Err{missing_field(desc.tag)};
        if (k1 == Key::Tag) {
            CV_CHECK(r.parse_colon());
            size_t i = CV_TRY(tag_of(r));
            Key k2 = CV_TRY(next_relevant(r, first));
            if (k2 == Key::Tag) return repeated(desc.tag);
            if (k2 == Key::None) {
                if (kShapes[i] == VariantShape::Unit) return from_content(i, Content(), Ctx{});
                return Err{missing_field(desc.content)};
            }
            CV_CHECK(r.parse_colon());
            // With the tag first the type is known, so the body is read straight from the text
            // without buffering. A unit variant's content must then be null.
            T out = CV_TRY(from_text(i, r));
            return no_more(std::move(out));
        }
        CV_CHECK(r.parse_colon());
        // With the content first its type isn't known yet, so it is buffered until the tag has
        // been read. This road also takes an empty object for a unit variant: {"c": {}, "t": "a"}
        // reads, while {"t": "a", "c": {}} doesn't.
        Content body = CV_TRY(r.parse_content());
        Key k2 = CV_TRY(next_relevant(r, first));
        if (k2 == Key::Content) return repeated(desc.content);
        if (k2 == Key::None) return Err{missing_field(desc.tag)};
        CV_CHECK(r.parse_colon());
        size_t i = CV_TRY(tag_of(r));
        T out = CV_TRY(dispatch_content_unit(i, body, Ctx{}, kSeq));
        return no_more(std::move(out));
    }
    static Res<T> adjacent_seq(TextReader& r) {
        bool first = true;
        if (!CV_TRY(r.next_element(first))) return Err{invalid_length(0, adjacent_expected())};
        size_t i = CV_TRY(tag_of(r));
        // A lone tag is refused even for a unit variant, as in the other two array readers. The
        // body then comes directly from the text, since the tag always stands first in this form.
        if (!CV_TRY(r.next_element(first))) return Err{invalid_length(1, adjacent_expected())};
        return from_text(i, r);
    }
    static Res<T> adjacent(TextReader& r) {
        int c = r.peek_ws();
        if (c == -1) return Err{eof_value(r)};
        if (c == '{') return read_enclosed(r, [&] { return adjacent_map(r); });
        if (c == '[') return read_enclosed(r, [&] { return adjacent_seq(r); });
        return Err{r.invalid_type(adjacent_expected())};
    }

    // ---- externally tagged

    static Res<T> bare_name(std::string_view s, Ctx ctx) {
        // A name standing alone is enough only for a unit variant. The null Content passed on is
        // just a placeholder, which body_content ignores for that shape.
        size_t i = CV_TRY(lookup(s));
        if (kShapes[i] != VariantShape::Unit) return Err{bare_name_for_data(i)};
        return from_content(i, Content(), ctx);
    }
    static Res<T> external(const Value& v) {
        if (v.is_string()) return bare_name(v.as_string(), Ctx{});
        if (v.is_object()) {
            const Object& o = v.as_object();
            if (o.size() != 1) return Err{invalid_value(found::map, "map with a single key")};
            size_t i = CV_TRY(lookup(o.begin()->first));
            return from_value(i, o.begin()->second);
        }
        return Err{invalid_type(describe(v), "string or map")};
    }
    static Res<T> external(const Content& c, Ctx ctx) {
        if (c.kind() == Kind::String) return bare_name(c.as_string(), ctx);
        if (c.kind() == Kind::Object) {
            const auto& m = c.as_map();
            if (m.size() != 1) return Err{invalid_value(found::map, "map with a single key")};
            size_t i = CV_TRY(lookup(m[0].first));
            // body_content would ignore whatever stands under a unit variant's name, so it is
            // checked here first: {"a": 5} must fail.
            if (kShapes[i] == VariantShape::Unit) {
                CV_CHECK(unit_value(m[0].second, ctx));
                return from_content(i, Content(), ctx);
            }
            return from_content(i, m[0].second, ctx, true);
        }
        return Err{invalid_type(describe(c), "string or map")};
    }
    static Res<T> external(TextReader& r) {
        int c = r.peek_ws();
        if (c == '"') {
            std::string s;
            CV_CHECK(r.parse_string(s));
            auto i = lookup(s);
            if (!i.ok()) return Err{r.fix(std::move(i).error())};
            // Decided only after the name has been found, so an unknown name is reported as such
            // and not as a variant lacking its data.
            if (kShapes[*i] != VariantShape::Unit) return Err{bare_name_for_data(*i)};
            return from_content(*i, Content(), Ctx{});
        }
        if (c == '{') {
            CV_CHECK(r.enter());
            r.eat();
            // A lambda for the same reason as in the unit enum's reader: r.leave() must follow on
            // failure as well. The name is looked up before the colon is parsed, which keeps the
            // error for an unknown variant at its key.
            auto body = [&]() -> Res<T> {
                std::string s = CV_TRY(text_enum_key(r));
                auto i = lookup(s);
                if (!i.ok()) return Err{r.fix(std::move(i).error())};
                CV_CHECK(r.parse_colon());
                return from_text(*i, r);
            };
            auto res = body();
            r.leave();
            if (!res.ok()) return res;
            CV_CHECK(text_enum_close(r));
            return res;
        }
        if (c == -1) return Err{r.peek_error("EOF while parsing a value")};
        return Err{r.peek_error("expected value")};
    }

    // ---- untagged

    template <size_t... I>
    static Res<T> try_each(const Content& c, std::index_sequence<I...>) {
        std::optional<T> out;
        // Marks the context as a trial, so that unit values nested in a variant's body refuse an
        // empty map.
        Ctx trial{true};
        (
            [&] {
                // The fold runs this lambda once per variant in order, and after the first success
                // the rest return at once. The order of the description therefore matters: a
                // variant that accepts much hides the later ones that would read the same input.
                if (out) return;
                if constexpr (variant<I>().shape == VariantShape::Unit) {
                    // A unit variant has no name in the input to go by, so null alone stands for
                    // it, which is also what write_body writes.
                    if (c.kind() == Kind::Null) out.emplace(make<I>(Alt<I>{}));
                } else {
                    auto r = body_content<I>(c, trial, false);
                    // The error of a failed trial is dropped. If no variant reads, the single
                    // error below names the enumeration and not what was wrong with each attempt.
                    if (r.ok()) out.emplace(std::move(*r));
                }
            }(),
            ...);
        if (!out) return Err{untagged_failure(desc.name)};
        return std::move(*out);
    }
    static Res<T> untagged(const Content& c) { return try_each(c, kSeq); }

    // ---- writing

    template <size_t I, class W>
    static void write_body(const T& t, W& w) {
        constexpr const auto& v = variant<I>();
        const auto& a = std::get<I>(static_cast<const Base&>(t));
        using A = Alt<I>;
        switch (desc.tagging) {
            case Tagging::Internal:
                w.begin_object();
                w.key(desc.tag);
                w.string(v.name);
                if constexpr (v.shape != VariantShape::Unit) {
                    // The switch on the tagging is an ordinary one, so this case is compiled for
                    // enumerations of the other taggings as well. The test keeps write_fields from
                    // being instantiated for an alternative that isn't a described record.
                    if constexpr (DescribedRecord<A>) RecordOps<A>::write_fields(a, w);
                }
                w.end_object();
                break;
            case Tagging::Adjacent:
                w.begin_object();
                w.key(desc.tag);
                w.string(v.name);
                // A unit variant is written without the content key, as {"t": "a"}. The object
                // readers accept that for this shape alone.
                if constexpr (v.shape != VariantShape::Unit) {
                    w.key(desc.content);
                    Codec<A>::write(a, w);
                }
                w.end_object();
                break;
            case Tagging::External:
                // Gives "a" for a unit variant and {"a": data} for the others, the two forms that
                // the external readers tell apart by a string or an object.
                if constexpr (v.shape == VariantShape::Unit) {
                    w.string(v.name);
                } else {
                    w.begin_object();
                    w.key(v.name);
                    Codec<A>::write(a, w);
                    w.end_object();
                }
                break;
            case Tagging::Untagged:
                if constexpr (v.shape == VariantShape::Unit) {
                    w.null();
                } else {
                    Codec<A>::write(a, w);
                }
                break;
        }
    }
    template <class W, size_t... I>
    static void write(const T& t, W& w, std::index_sequence<I...>) {
        size_t idx = static_cast<const Base&>(t).index();
        ((idx == I ? write_body<I>(t, w) : void()), ...);
    }

    // An internally tagged value's tag and payload keys, into an object already begun.
    template <size_t I, class W>
    static void write_flat_body(const T& t, W& w) {
        constexpr const auto& v = variant<I>();
        w.key(desc.tag);
        w.string(v.name);
        // Writes the fields between the members of an object the caller has begun and will end, so
        // no begin_object or end_object may be added here. The payload's keys share that object
        // with the tag and with the record's other fields.
        if constexpr (v.shape != VariantShape::Unit && DescribedRecord<Alt<I>>)
            RecordOps<Alt<I>>::write_fields(std::get<I>(static_cast<const Base&>(t)), w);
    }
    template <class W, size_t... I>
    static void write_flat(const T& t, W& w, std::index_sequence<I...>) {
        // Picks the alternative as write does, but for the flattened form.
        size_t idx = static_cast<const Base&>(t).index();
        ((idx == I ? write_flat_body<I>(t, w) : void()), ...);
    }
};

}  // namespace detail

template <class T>
concept DescribedEnum =
    Described<T> && detail::is_enum_desc<std::remove_cvref_t<decltype(Describe<T>::desc)>>::value;

namespace detail {
// The codec of a described enumeration, under a name of its own (see CV_JSON_CODEC_DEFINE).
template <class T>
struct EnumCodec {
    using Ops = EnumOps<T>;
    static constexpr const auto& desc = Describe<T>::desc;

    static Res<T> read(const Value& v) {
        switch (desc.tagging) {
            case Tagging::Internal:
                return Ops::internal(v);
            case Tagging::Adjacent:
                return Ops::adjacent(v);
            case Tagging::External:
                return Ops::external(v);
            case Tagging::Untagged:
                // Trials work on Content only, so the parsed value is copied once and all variants
                // are tried on that copy.
                return Ops::untagged(Content::from_value(v));
        }
        // Each Tagging returns from its case above; this line gives the function a result on the
        // path after the switch.
        return Err{Error{"unreachable"}};
    }
    static Res<T> read(const Content& c, Ctx ctx) {
        switch (desc.tagging) {
            case Tagging::Internal:
                return Ops::internal(c, ctx);
            case Tagging::Adjacent:
                return Ops::adjacent(c, ctx);
            case Tagging::External:
                return Ops::external(c, ctx);
            case Tagging::Untagged:
                // The outer context isn't passed on, because try_each sets up its own trial
                // context, which is at least as strict.
                return Ops::untagged(c);
        }
        return Err{Error{"unreachable"}};
    }
    static Res<T> read(TextReader& r) {
        switch (desc.tagging) {
            case Tagging::Internal:
                return Ops::internal(r);
            case Tagging::Adjacent:
                return Ops::adjacent(r);
            case Tagging::External:
                return Ops::external(r);
            case Tagging::Untagged: {
                // The end of input is tested first so that it gets the error of a missing value.
                // Otherwise the whole value is buffered, because text can be read only once while
                // several variants may have to look at it.
                if (r.peek_ws() == -1) return Err{eof_value(r)};
                Content c = CV_TRY(r.parse_content());
                return Ops::untagged(c);
            }
        }
        return Err{Error{"unreachable"}};
    }
    template <class W>
    static void write(const T& v, W& w) {
        Ops::write(v, w, Ops::kSeq);
    }
    // An internally tagged enumeration flattened into a record (Field::flatten): its tag and payload
    // keys, into the record's object.
    template <class W>
    static void write_fields(const T& v, W& w) requires(desc.tagging == Tagging::Internal) {
        // Limited to internal tagging by the requires clause: it is the one form whose tag and
        // fields are plain members that can stand in another record's object.
        Ops::write_flat(v, w, Ops::kSeq);
    }
};
}  // namespace detail

template <DescribedEnum T>
struct Codec<T> : detail::EnumCodec<T> {};

// The reading and writing rules of a described enumeration with data, for a codec built around them
// (one that gives its errors a position, or reads another tagging than the described one). Each
// reader takes a parsed value, buffered content with its context, or a text reader.
template <DescribedEnum T>
struct EnumRules {
    using Ops = detail::EnumOps<T>;
    // The variants' names, in the order of the alternatives.
    static constexpr const auto& kNames = Ops::kNames;

    template <class... Src>
    static Res<T> internal(Src&&... src) {
        // The arguments choose the overload: a Value alone, a Content with its Ctx, or a
        // TextReader. The described tagging isn't consulted, so a codec may call this reader for
        // an enumeration described with another one. The tag's key still comes from the
        // description.
        return Ops::internal(std::forward<Src>(src)...);
    }
    template <class... Src>
    static Res<T> adjacent(Src&&... src) {
        return Ops::adjacent(std::forward<Src>(src)...);
    }
    template <class... Src>
    static Res<T> external(Src&&... src) {
        // Needs only the variants' names from the description, neither the tag nor the content
        // key.
        return Ops::external(std::forward<Src>(src)...);
    }
    static Res<T> untagged(const Content& c) { return Ops::untagged(c); }
    // Written in the described tagging.
    template <class W>
    static void write(const T& v, W& w) {
        // The form follows the description even when the codec reads a different tagging, so such
        // a codec must also accept the described form if it is to read back what is written here.
        Ops::write(v, w, Ops::kSeq);
    }
};

// The value of a unit variant given in the object form {"name": value}: null, or on the content road
// outside an untagged trial also an empty object; otherwise "invalid type: ..., expected unit".
inline Res<void> read_unit(const Value& v) {
    return detail::unit_value(v);
}
inline Res<void> read_unit(const Content& c, Ctx ctx) {
    return detail::unit_value(c, ctx);
}

}  // namespace corvanta::json
