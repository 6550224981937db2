// The typed mapping between JSON and the system's own types.
//
// Every type that travels as JSON has one `Codec<T>`, which reads it on three roads and writes it:
//   - from a parsed `Value` (objects visited in ascending key order; a repeated key already collapsed),
//   - from buffered `Content` (maps in input order, repeats kept; used where a value must be looked at
//     before its type is known),
//   - from text through a `TextReader` (one pass, errors with positions),
// and writes through a streaming writer (`ValueWriter`, `PrettyWriter`).
//
// Records and enumerations are not written by hand: a type declares itself once with a `Describe<T>`
// specialisation holding a `desc` built by `record(...)`, `unit_enum(...)`, `tagged_enum(...)`,
// `adjacent_enum(...)`, `external_enum(...)` or `untagged_enum(...)`, and the generic codecs below
// implement the reading rules, error texts and write policies from that description.
//
// Positions on the text road: scalar, list, map and record readers give their errors the position of
// the last byte consumed when the error has none; enumerations leave that to the enclosing reader,
// so an error in a variant's body points at the end of the enclosing list or record.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "corvanta/json/content.hpp"
#include "corvanta/json/error.hpp"
#include "corvanta/json/pack.hpp"
#include "corvanta/json/text_reader.hpp"
#include "corvanta/json/value.hpp"
#include "corvanta/json/writer.hpp"

namespace corvanta::json {

// Reading context on the content road.
struct Ctx {
    // Set while the variants of an untagged enumeration are tried: a unit variant then accepts only
    // null as its value, not an empty map.
    bool untagged = false;
};

template <class T, class Enable = void>
struct Codec;  // specialised per type

template <class T>
struct Describe;  // specialised by records and enumerations

template <class T>
concept Described = requires {
    Describe<T>::desc;
};

// ---------------------------------------------------------------- entry points

template <class T>
Res<T> from_value(const Value& v) {
    return Codec<T>::read(v);
}
template <class T>
Res<T> from_content(const Content& c, Ctx ctx = {}) {
    return Codec<T>::read(c, ctx);
}
// Reads one value of T from the reader (blanks before it skipped; nothing checked after it).
template <class T>
Res<T> read_text(TextReader& r) {
    return Codec<T>::read(r);
}
// Reads a whole text holding one value of T: anything but blanks after it is "trailing characters".
template <class T>
Res<T> from_text(std::string_view text) {
    TextReader r(text);
    T v = CV_TRY(Codec<T>::read(r));
    CV_CHECK(r.end());
    return v;
}
// Parses the text into a value first, then reads T from the value (the road of a change's value).
template <class T>
Res<T> from_text_via_value(std::string_view text) {
    Value v = CV_TRY(parse(text));
    return Codec<T>::read(v);
}
// Buffers the text into content first, then reads T from the content.
template <class T>
Res<T> from_text_via_content(std::string_view text) {
    TextReader r(text);
    Content c = CV_TRY(r.parse_content());
    CV_CHECK(r.end());
    return Codec<T>::read(c, Ctx{});
}

template <class T>
Value to_value(const T& v) {
    ValueWriter w;
    Codec<T>::write(v, w);
    return w.take();
}
// Compact text, keys sorted.
template <class T>
std::string to_text(const T& v) {
    return json::to_text(to_value(v));
}
// Pretty text with the fields in declaration order (record files).
template <class T>
std::string to_pretty_text(const T& v) {
    PrettyWriter w;
    Codec<T>::write(v, w);
    return w.take();
}

// The error of a value wanted where the input has ended: "EOF while parsing a value", at the end. For
// codecs of their own that read the text road byte by byte.
inline Error eof_value(const TextReader& r) {
    return r.peek_error("EOF while parsing a value");
}

namespace detail {

// Runs the closing step of a list or object after its body; the body's error wins, and an error
// without a position gets the position reached after the closing step.
template <class T>
Res<T> finish(TextReader& r, Res<T>&& body, Res<void>&& end) {
    if (!body.ok()) return Err{r.fix(std::move(body).error())};
    if (!end.ok()) return Err{std::move(end).error()};
    return std::move(body);
}

// How many elements of a given size fit in 1 MiB: the most a count announced by the input may reserve.
template <class E>
size_t cautious(size_t n) {
    constexpr size_t cap = (size_t{1} << 20) / (sizeof(E) ? sizeof(E) : 1);
    return n < cap ? n : cap;
}

// The elements of one list being read, gathered on a stack kept per thread and element type. A list read
// inside an element (a record's own list) gathers above it on the same stack and takes its elements off
// before the outer list goes on. Whatever happens, the stack is left as it was found; a stack that grew
// past 64 KiB gives its memory back once empty (every thread that reads lists keeps one per type).
template <class T>
class Gathered {
  public:
    Gathered() : stack_(stack()), base_(stack_.size()) {}
    ~Gathered() {
        stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(base_), stack_.end());
        if (base_ == 0 && stack_.capacity() * sizeof(T) > (size_t{64} << 10)) std::vector<T>().swap(stack_);
    }
    Gathered(const Gathered&) = delete;
    Gathered& operator=(const Gathered&) = delete;

    void push(T&& v) { stack_.push_back(std::move(v)); }
    std::vector<T> take() {
        auto first = stack_.begin() + static_cast<std::ptrdiff_t>(base_);
        std::vector<T> out(std::make_move_iterator(first), std::make_move_iterator(stack_.end()));
        stack_.erase(first, stack_.end());
        return out;
    }

  private:
    static std::vector<T>& stack() {
        thread_local std::vector<T> s;
        return s;
    }
    std::vector<T>& stack_;
    size_t base_;
};

inline std::string elements_in_sequence(size_t count) {
    return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace detail

// ---------------------------------------------------------------- containers on the text road

// Reads an object or array whose opening bracket the reader stands on: one level of the nesting budget
// is taken for it, `body` reads what is inside, then the closing bracket is required. The body's error
// wins over that of the closing step; an error without a position takes the position reached after the
// closing step (the closing bracket when the body read up to it).
template <class Body>
auto read_enclosed(TextReader& r, Body&& body) -> decltype(body()) {
    const bool object = r.peek() == '{';
    CV_CHECK(r.enter());
    r.eat();
    auto res = body();
    r.leave();
    auto end = object ? r.end_map() : r.end_seq();
    return detail::finish(r, std::move(res), std::move(end));
}

// An object (read_object) or array (read_array) from the first byte of a value, read as read_enclosed
// does; at the end of the input "EOF while parsing a value", and a value of another kind is
// "invalid type: {found}, expected {expected}".
template <class Body>
auto read_object(TextReader& r, std::string_view expected, Body&& body) -> decltype(body()) {
    int c = r.peek_ws();
    if (c == -1) return Err{eof_value(r)};
    if (c != '{') return Err{r.invalid_type(expected)};
    return read_enclosed(r, body);
}
template <class Body>
auto read_array(TextReader& r, std::string_view expected, Body&& body) -> decltype(body()) {
    int c = r.peek_ws();
    if (c == -1) return Err{eof_value(r)};
    if (c != '[') return Err{r.invalid_type(expected)};
    return read_enclosed(r, body);
}

// The members of the object being read, up to its closing brace: `member(key)` is called for each with
// the reader standing after the key, and reads the colon and the value (or skips them).
template <class Member>
Res<void> for_each_member(TextReader& r, Member&& member) {
    bool first = true;
    std::string key;
    while (CV_TRY(r.next_key(first))) {
        CV_CHECK(r.parse_string(key));
        CV_CHECK(member(key));
    }
    return {};
}
// The elements of the array being read, up to its closing bracket: `element()` is called for each with
// the reader standing on it, and reads it.
template <class Element>
Res<void> for_each_element(TextReader& r, Element&& element) {
    bool first = true;
    while (CV_TRY(r.next_element(first)))
        CV_CHECK(element());
    return {};
}

// ---------------------------------------------------------------- scalars

namespace detail {

template <class I>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<I, uint8_t>) return "u8";
    if constexpr (std::is_same_v<I, uint16_t>) return "u16";
    if constexpr (std::is_same_v<I, uint32_t>) return "u32";
    if constexpr (std::is_same_v<I, uint64_t>) return "u64";
    if constexpr (std::is_same_v<I, int8_t>) return "i8";
    if constexpr (std::is_same_v<I, int16_t>) return "i16";
    if constexpr (std::is_same_v<I, int32_t>) return "i32";
    if constexpr (std::is_same_v<I, int64_t>) return "i64";
    return "integer";
}

// The integer rule over a classified number.
template <class I>
Res<I> int_from(Kind kind, uint64_t u, int64_t i, double f) {
    constexpr std::string_view name = int_name<I>();
    if (kind == Kind::U64) {
        if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
            return Err{invalid_value(found::integer(u), name)};
        return static_cast<I>(u);
    }
    if (kind == Kind::I64) {
        if constexpr (std::is_unsigned_v<I>) {
            return Err{invalid_value(found::integer(i), name)};
        } else {
            if (i < static_cast<int64_t>(std::numeric_limits<I>::min()))
                return Err{invalid_value(found::integer(i), name)};
            return static_cast<I>(i);
        }
    }
    return Err{invalid_type(found::floating(f), name)};
}

// Narrowing to a 32-bit float: a finite number beyond its range is refused rather than made infinite.
inline Res<float> narrow_f32(double d) {
    // Halfway between the largest float and 2^128: at or beyond it, rounding gives infinity.
    static const double limit = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    if (std::isfinite(d) && std::fabs(d) >= limit) return Err{Error{"number out of range"}};
    return static_cast<float>(d);
}

}  // namespace detail

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static constexpr std::string_view name = detail::int_name<I>();
    static Res<I> read(const Value& v) {
        if (!v.is_number()) return Err{invalid_type(describe(v), name)};
        return detail::int_from<I>(v.kind(), v.kind() == Kind::U64 ? v.as_u64() : 0,
                                   v.kind() == Kind::I64 ? v.as_i64() : 0,
                                   v.kind() == Kind::F64 ? v.as_f64() : 0);
    }
    static Res<I> read(const Content& c, Ctx) {
        Kind k = c.kind();
        if (k != Kind::U64 && k != Kind::I64 && k != Kind::F64) return Err{invalid_type(describe(c), name)};
        return detail::int_from<I>(k, k == Kind::U64 ? c.as_u64() : 0, k == Kind::I64 ? c.as_i64() : 0,
                                   k == Kind::F64 ? c.as_f64() : 0);
    }
    static Res<I> read(TextReader& r) {
        int c = r.peek_ws();
        if (c == -1) return Err{eof_value(r)};
        if (c == '-' || (c >= '0' && c <= '9')) {
            Number n = CV_TRY(r.parse_number());
            auto res = detail::int_from<I>(n.kind, n.kind == Kind::U64 ? n.u : 0,
                                           n.kind == Kind::I64 ? n.i : 0, n.kind == Kind::F64 ? n.f : 0);
            if (!res.ok()) return Err{r.fix(std::move(res).error())};
            return res;
        }
        return Err{r.invalid_type(name)};
    }
    template <class W>
    static void write(I v, W& w) {
        if constexpr (std::is_unsigned_v<I>) {
            w.u64(v);
        } else {
            w.i64(v);
        }
    }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
    static constexpr std::string_view name = std::is_same_v<F, float> ? "f32" : "f64";
    static Res<F> from_double(double d) {
        if constexpr (std::is_same_v<F, float>) {
            return detail::narrow_f32(d);
        } else {
            return d;
        }
    }
    static Res<F> read(const Value& v) {
        if (!v.is_number()) return Err{invalid_type(describe(v), name)};
        return from_double(v.number_as_f64());
    }
    static Res<F> read(const Content& c, Ctx) {
        switch (c.kind()) {
            case Kind::U64:
                return from_double(static_cast<double>(c.as_u64()));
            case Kind::I64:
                return from_double(static_cast<double>(c.as_i64()));
            case Kind::F64:
                return from_double(c.as_f64());
            default:
                return Err{invalid_type(describe(c), name)};
        }
    }
    static Res<F> read(TextReader& r) {
        int c = r.peek_ws();
        if (c == -1) return Err{eof_value(r)};
        if (c == '-' || (c >= '0' && c <= '9')) {
            double d;
            if (!r.fast_f64(d)) d = CV_TRY(r.parse_number()).to_f64();
            auto res = from_double(d);
            if (!res.ok()) return Err{r.fix(std::move(res).error())};
            return res;
        }
        return Err{r.invalid_type(name)};
    }
    template <class W>
    static void write(F v, W& w) {
        w.f64(static_cast<double>(v));
    }
};

template <>
struct Codec<bool> {
    static Res<bool> read(const Value& v) {
        if (!v.is_bool()) return Err{invalid_type(describe(v), "a boolean")};
        return v.as_bool();
    }
    static Res<bool> read(const Content& c, Ctx) {
        if (c.kind() != Kind::Bool) return Err{invalid_type(describe(c), "a boolean")};
        return c.as_bool();
    }
    static Res<bool> read(TextReader& r) {
        int c = r.peek_ws();
        if (c == -1) return Err{eof_value(r)};
        if (c == 't') {
            CV_CHECK(r.parse_ident("true"));
            return true;
        }
        if (c == 'f') {
            CV_CHECK(r.parse_ident("false"));
            return false;
        }
        return Err{r.invalid_type("a boolean")};
    }
    template <class W>
    static void write(bool v, W& w) {
        w.boolean(v);
    }
};

template <>
struct Codec<std::string> {
    static Res<std::string> read(const Value& v) {
        if (!v.is_string()) return Err{invalid_type(describe(v), "a string")};
        return std::string(v.as_string());
    }
    static Res<std::string> read(const Content& c, Ctx) {
        if (c.kind() != Kind::String) return Err{invalid_type(describe(c), "a string")};
        return c.as_string();
    }
    static Res<std::string> read(TextReader& r) {
        int c = r.peek_ws();
        if (c == -1) return Err{eof_value(r)};
        if (c != '"') return Err{r.invalid_type("a string")};
        std::string s;
        CV_CHECK(r.parse_string(s));
        return s;
    }
    template <class W>
    static void write(const std::string& v, W& w) {
        w.string(v);
    }
};

// Any JSON value, kept as it is.
template <>
struct Codec<Value> {
    static Res<Value> read(const Value& v) { return v; }
    static Res<Value> read(const Content& c, Ctx) { return c.to_value(); }
    static Res<Value> read(TextReader& r) { return r.parse_value(); }
    template <class W>
    static void write(const Value& v, W& w) {
        w.raw(v);
    }
};

// ---------------------------------------------------------------- optional, lists, maps

template <class T>
struct Codec<std::optional<T>> {
    static Res<std::optional<T>> read(const Value& v) {
        if (v.is_null()) return std::optional<T>();
        T x = CV_TRY(Codec<T>::read(v));
        return std::optional<T>(std::move(x));
    }
    static Res<std::optional<T>> read(const Content& c, Ctx ctx) {
        if (c.kind() == Kind::Null) return std::optional<T>();
        T x = CV_TRY(Codec<T>::read(c, ctx));
        return std::optional<T>(std::move(x));
    }
    static Res<std::optional<T>> read(TextReader& r) {
        if (r.peek_ws() == 'n') {
            CV_CHECK(r.parse_ident("null"));
            return std::optional<T>();
        }
        T x = CV_TRY(Codec<T>::read(r));
        return std::optional<T>(std::move(x));
    }
    template <class W>
    static void write(const std::optional<T>& v, W& w) {
        if (v) {
            Codec<T>::write(*v, w);
        } else {
            w.null();
        }
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static Res<std::vector<T>> read(const Value& v) {
        if (!v.is_array()) return Err{invalid_type(describe(v), "a sequence")};
        std::vector<T> out;
        out.reserve(detail::cautious<T>(v.as_array().size()));
        for (const Value& e : v.as_array())
            out.push_back(CV_TRY(Codec<T>::read(e)));
        return out;
    }
    static Res<std::vector<T>> read(const Content& c, Ctx ctx) {
        if (c.kind() != Kind::Array) return Err{invalid_type(describe(c), "a sequence")};
        std::vector<T> out;
        out.reserve(detail::cautious<T>(c.as_seq().size()));
        for (const Content& e : c.as_seq())
            out.push_back(CV_TRY(Codec<T>::read(e, ctx)));
        return out;
    }
    static Res<std::vector<T>> read(TextReader& r) {
        return read_array(r, "a sequence", [&]() -> Res<std::vector<T>> {
            if constexpr (std::is_same_v<T, bool>) {
                std::vector<T> out;
                CV_CHECK(for_each_element(r, [&]() -> Res<void> {
                    out.push_back(CV_TRY(Codec<T>::read(r)));
                    return {};
                }));
                return out;
            } else {
                // The elements gather on this thread's stack for T, then move once into a list of
                // their exact length: no regrowth, no list holding room it does not use.
                detail::Gathered<T> g;
                CV_CHECK(for_each_element(r, [&]() -> Res<void> {
                    if constexpr (requires(T & e) { Codec<T>::read_into(r, e); }) {
                        T e{};
                        CV_CHECK(Codec<T>::read_into(r, e));
                        g.push(std::move(e));
                    } else {
                        g.push(CV_TRY(Codec<T>::read(r)));
                    }
                    return {};
                }));
                return g.take();
            }
        });
    }
    template <class W>
    static void write(const std::vector<T>& v, W& w) {
        w.begin_array();
        for (const T& e : v)
            Codec<T>::write(e, w);
        w.end_array();
    }
};

// A set of texts: read as a list, each text kept once, ordered.
template <>
struct Codec<std::set<std::string>> {
    using List = Codec<std::vector<std::string>>;
    static std::set<std::string> to_set(std::vector<std::string> v) {
        return std::set<std::string>(std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    }
    static Res<std::set<std::string>> read(const Value& v) { return to_set(CV_TRY(List::read(v))); }
    static Res<std::set<std::string>> read(const Content& c, Ctx ctx) {
        return to_set(CV_TRY(List::read(c, ctx)));
    }
    static Res<std::set<std::string>> read(TextReader& r) { return to_set(CV_TRY(List::read(r))); }
    template <class W>
    static void write(const std::set<std::string>& v, W& w) {
        w.begin_array();
        for (const auto& e : v)
            w.string(e);
        w.end_array();
    }
};

// ---------------------------------------------------------------- fixed-length sequences

// A sequence of exactly N elements, read and written as a JSON array. A form says how it is read:
//   Element, kLength           the element type and N;
//   expected()                 the expectation of a value of the wrong kind or an array that is too short;
//   at(T&, i), at(const T&, i) the i-th element;
// and, taking the defaults of `FixedSeqRules` unless it says otherwise:
//   kLengthFirst     on the value and content roads a short array is refused before any element is
//                    read; otherwise the elements are read in order and the array falls short only
//                    when element i is wanted and missing;
//   kLongAsSequence  on the value road a long array says "N elements in sequence" (as on the content
//                    road) rather than "fewer elements in array";
//   kBufferedText    on the text road the array is buffered and read as content, so that its errors
//                    point after it; otherwise it is read element by element, and an array that is too
//                    long fails on its closing bracket ("trailing characters").
// A long array is looked at only once N elements were read.
struct FixedSeqRules {
    static constexpr bool kLengthFirst = false;
    static constexpr bool kLongAsSequence = false;
    static constexpr bool kBufferedText = false;
};

template <class T, class Form>
struct FixedSeqCodec {
    using E = typename Form::Element;
    static constexpr size_t N = Form::kLength;

    template <class Seq, class Read>
    static Res<T> from_elements(const Seq& a, std::string_view too_long, Read&& read) {
        if (Form::kLengthFirst && a.size() < N) return Err{invalid_length(a.size(), Form::expected())};
        T out{};
        for (size_t i = 0; i < N; ++i) {
            if (i == a.size()) return Err{invalid_length(i, Form::expected())};
            Form::at(out, i) = CV_TRY(read(a[i]));
        }
        if (a.size() > N) return Err{invalid_length(a.size(), too_long)};
        return out;
    }
    static Res<T> read(const Value& v) {
        if (!v.is_array()) return Err{invalid_type(describe(v), Form::expected())};
        const std::string too_long =
            Form::kLongAsSequence ? detail::elements_in_sequence(N) : "fewer elements in array";
        return from_elements(v.as_array(), too_long, [](const Value& e) { return Codec<E>::read(e); });
    }
    static Res<T> read(const Content& c, Ctx ctx) {
        if (c.kind() != Kind::Array) return Err{invalid_type(describe(c), Form::expected())};
        return from_elements(c.as_seq(), detail::elements_in_sequence(N),
                             [ctx](const Content& e) { return Codec<E>::read(e, ctx); });
    }
    static Res<T> read(TextReader& r) {
        int c = r.peek_ws();
        if (c == -1) return Err{eof_value(r)};
        if (c != '[') return Err{r.invalid_type(Form::expected())};
        if constexpr (Form::kBufferedText) {
            Content content = CV_TRY(r.parse_content());
            auto res = read(content, Ctx{});
            if (!res.ok()) return Err{r.fix(std::move(res).error())};
            return res;
        } else {
            const size_t open = r.index();
            return read_enclosed(r, [&]() -> Res<T> {
                T out{};
                bool first = true;
                for (size_t i = 0; i < N; ++i) {
                    if (!CV_TRY(r.next_element(first))) return Err{invalid_length(i, Form::expected())};
                    auto e = Codec<E>::read(r);
                    if (!e.ok()) {
                        if constexpr (Form::kLengthFirst)
                            return Err{short_first(r, open, std::move(e).error())};
                        return Err{std::move(e).error()};
                    }
                    Form::at(out, i) = std::move(*e);
                }
                return out;
            });
        }
    }
    template <class W>
    static void write(const T& v, W& w) {
        w.begin_array();
        for (size_t i = 0; i < N; ++i)
            Codec<E>::write(Form::at(v, i), w);
        w.end_array();
    }

  private:
    // The value road refuses a short array before reading any element; the text road reads elements as
    // they come, so when one fails it looks at the array again: a short one gives the same error as on
    // the value road, at its closing bracket.
    static Error short_first(const TextReader& r, size_t open, Error element) {
        auto counted = r.count_elements(open);
        if (!counted.ok()) return std::move(counted).error();
        if (counted->first >= N) return element;
        return r.at_index(invalid_length(counted->first, Form::expected()).message, counted->second);
    }
};

// "an array of length N": the length first, then the elements.
template <class F, size_t N>
struct ArrayOfLength : FixedSeqRules {
    using Element = F;
    static constexpr size_t kLength = N;
    static constexpr bool kLengthFirst = true;
    static std::string expected() { return "an array of length " + std::to_string(N); }
    template <class A>
    static auto& at(A& a, size_t i) {
        return a[i];
    }
};

// A fixed-length array of numbers (a crop rectangle, sides, a point).
template <class F, size_t N>
struct Codec<std::array<F, N>, std::enable_if_t<std::is_arithmetic_v<F>>>
    : FixedSeqCodec<std::array<F, N>, ArrayOfLength<F, N>> {};

// A fixed-size tuple (a std::pair or std::tuple) read from an array of exactly its size, each element
// with its own codec: too few values are "invalid length {n}, expected a tuple of size N", too many
// "trailing characters". For a type that travels as such a tuple, its codec derives from this one:
//     template <class A, class B>
//     struct Codec<std::pair<A, B>> : TupleCodec<std::pair<A, B>> {};
template <class Tup>
struct TupleCodec {
    static constexpr size_t N = std::tuple_size_v<Tup>;
    static std::string expected() { return "a tuple of size " + std::to_string(N); }

    static Res<Tup> read(const Value& v) {
        if (!v.is_array()) return Err{invalid_type(describe(v), expected())};
        const Array& a = v.as_array();
        if (a.size() < N) return Err{invalid_length(a.size(), expected())};
        if (a.size() > N) return Err{Error{"trailing characters"}};
        Tup out{};
        CV_CHECK(each(out, a, [](auto& slot, const Value& e) {
            return Codec<std::remove_cvref_t<decltype(slot)>>::read(e);
        }));
        return out;
    }
    static Res<Tup> read(const Content& c, Ctx ctx) {
        if (c.kind() != Kind::Array) return Err{invalid_type(describe(c), expected())};
        const auto& a = c.as_seq();
        if (a.size() < N) return Err{invalid_length(a.size(), expected())};
        if (a.size() > N) return Err{Error{"trailing characters"}};
        Tup out{};
        CV_CHECK(each(out, a, [ctx](auto& slot, const Content& e) {
            return Codec<std::remove_cvref_t<decltype(slot)>>::read(e, ctx);
        }));
        return out;
    }
    static Res<Tup> read(TextReader& r) {
        return read_array(r, expected(), [&]() -> Res<Tup> {
            Tup out{};
            bool first = true;
            CV_CHECK(text_each(out, r, first));
            return out;
        });
    }
    template <class W>
    static void write(const Tup& t, W& w) {
        w.begin_array();
        write_each(t, w);
        w.end_array();
    }

  private:
    template <size_t I = 0, class Arr, class Read>
    static Res<void> each(Tup& out, const Arr& a, Read&& read) {
        if constexpr (I < N) {
            std::get<I>(out) = CV_TRY(read(std::get<I>(out), a[I]));
            return each<I + 1>(out, a, read);
        } else {
            return {};
        }
    }
    template <size_t I = 0>
    static Res<void> text_each(Tup& out, TextReader& r, bool& first) {
        if constexpr (I < N) {
            if (!CV_TRY(r.next_element(first))) return Err{invalid_length(I, expected())};
            using E = std::tuple_element_t<I, Tup>;
            std::get<I>(out) = CV_TRY(Codec<E>::read(r));
            return text_each<I + 1>(out, r, first);
        } else {
            return {};
        }
    }
    template <size_t I = 0, class W>
    static void write_each(const Tup& t, W& w) {
        if constexpr (I < N) {
            Codec<std::tuple_element_t<I, Tup>>::write(std::get<I>(t), w);
            write_each<I + 1>(t, w);
        }
    }
};

// A map keyed by text.
template <class T>
struct Codec<std::map<std::string, T>> {
    using M = std::map<std::string, T>;
    static Res<M> read(const Value& v) {
        if (!v.is_object()) return Err{invalid_type(describe(v), "a map")};
        M out;
        for (const auto& [k, e] : v.as_object())
            out.insert_or_assign(k.str(), CV_TRY(Codec<T>::read(e)));
        return out;
    }
    static Res<M> read(const Content& c, Ctx ctx) {
        if (c.kind() != Kind::Object) return Err{invalid_type(describe(c), "a map")};
        M out;
        for (const auto& [k, e] : c.as_map())
            out.insert_or_assign(k, CV_TRY(Codec<T>::read(e, ctx)));
        return out;
    }
    static Res<M> read(TextReader& r) {
        return read_object(r, "a map", [&]() -> Res<M> {
            M out;
            CV_CHECK(for_each_member(r, [&](const std::string& key) -> Res<void> {
                CV_CHECK(r.parse_colon());
                out.insert_or_assign(key, CV_TRY(Codec<T>::read(r)));
                return {};
            }));
            return out;
        });
    }
    template <class W>
    static void write(const M& v, W& w) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            Codec<T>::write(e, w);
        }
        w.end_object();
    }
};

namespace detail {
inline constexpr std::string_view kNumericKey = "invalid value: expected key to be a number in quotes";

// A map key read as an integer from a value's key text: one number, nothing around it.
template <class K>
Res<K> numeric_key(std::string_view key) {
    TextReader kr(key);
    int c = kr.peek();
    if (!(c == '-' || (c >= '0' && c <= '9'))) return Err{Error{std::string(kNumericKey)}};
    K k = CV_TRY(Codec<K>::read(kr));
    if (kr.peek() != -1) return Err{Error{std::string(kNumericKey)}};
    return k;
}
}  // namespace detail

// A map keyed by integers (node ids and the like), written with the keys as decimal text.
template <class K, class T>
struct Codec<std::map<K, T>, std::enable_if_t<std::is_integral_v<K> && !std::is_same_v<K, bool>>> {
    using M = std::map<K, T>;
    static Res<M> read(const Value& v) {
        if (!v.is_object()) return Err{invalid_type(describe(v), "a map")};
        M out;
        for (const auto& [k, e] : v.as_object()) {
            K key = CV_TRY(detail::numeric_key<K>(k));
            out.insert_or_assign(key, CV_TRY(Codec<T>::read(e)));
        }
        return out;
    }
    static Res<M> read(const Content& c, Ctx ctx) {
        if (c.kind() != Kind::Object) return Err{invalid_type(describe(c), "a map")};
        M out;
        for (const auto& [k, e] : c.as_map()) {
            // Buffered keys are read as on the value road: a key that is one number in quotes.
            K key = CV_TRY(detail::numeric_key<K>(k));
            out.insert_or_assign(key, CV_TRY(Codec<T>::read(e, ctx)));
        }
        return out;
    }
    static Res<M> read(TextReader& r) {
        return read_object(r, "a map", [&]() -> Res<M> {
            M out;
            bool first = true;
            while (CV_TRY(r.next_key(first))) {
                r.eat();  // the key's opening quote
                int d = r.peek();
                if (!(d == '-' || (d >= '0' && d <= '9')))
                    return Err{r.error(std::string(detail::kNumericKey))};
                K key = CV_TRY(Codec<K>::read(r));
                if (r.peek() != '"') return Err{r.peek_error("expected `\"`")};
                r.eat();
                CV_CHECK(r.parse_colon());
                out.insert_or_assign(key, CV_TRY(Codec<T>::read(r)));
            }
            return out;
        });
    }
    template <class W>
    static void write(const M& v, W& w) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(std::to_string(k));
            Codec<T>::write(e, w);
        }
        w.end_object();
    }
};

// ---------------------------------------------------------------- record descriptions

enum class Presence : uint8_t {
    Required,  // absent: "missing field"
    Default,   // absent: the default value
    Optional,  // a std::optional member; absent: empty
};

template <class T, class... Fs>
struct RecordDesc;

namespace detail {
template <class D>
struct is_record_desc : std::false_type {};
template <class T, class... Fs>
struct is_record_desc<RecordDesc<T, Fs...>> : std::true_type {};
}  // namespace detail

// A type described as a record (not an enumeration).
template <class T>
concept DescribedRecord =
    Described<T> && detail::is_record_desc<std::remove_cvref_t<decltype(Describe<T>::desc)>>::value;

inline constexpr size_t kMaxAliases = 3;

// A type that writes its keys into the object of an enclosing record (see Field::flatten).
template <class M>
concept FlatWritable = requires(const M& m, ValueWriter& vw, PrettyWriter& pw) {
    Codec<M>::write_fields(m, vw);
    Codec<M>::write_fields(m, pw);
};

// One member of a record. `Aliases` counts the alias keys given so far.
template <class C, class M, size_t Aliases = 0>
struct Field {
    using Owner = C;
    using Type = M;
    std::string_view key;
    M C::*member;
    Presence presence = Presence::Required;
    std::array<std::string_view, kMaxAliases> aliases{};
    M (*make_default)() = nullptr;
    bool (*skip)(const M&) = nullptr;
    bool is_flatten = false;

    // An absent member keeps the value the record's own default construction gives it; a maker, when
    // given, supplies a different value for an absent member instead.
    constexpr Field def(M (*maker)() = nullptr) const {
        Field f = *this;
        f.presence = Presence::Default;
        f.make_default = maker;
        return f;
    }
    // Another key the member is read from (never written); at most kMaxAliases.
    constexpr Field<C, M, Aliases + 1> alias(std::string_view a) const {
        static_assert(Aliases < kMaxAliases, "a field takes at most three alias keys");
        Field<C, M, Aliases + 1> f{key, member, presence, aliases, make_default, skip, is_flatten};
        f.aliases[Aliases] = a;
        return f;
    }
    // The field is left out of written output when the predicate holds.
    constexpr Field skip_if(bool (*pred)(const M&)) const {
        Field f = *this;
        f.skip = pred;
        return f;
    }
    // The member's own keys stand in the enclosing object (the enclosing record is then read from an
    // object only). A described record takes, in order, the members it knows of those the enclosing
    // record does not; any other type (an internally tagged kind: its tag and its payload's keys) is read
    // from all of those members as one buffered object, and writes its keys through
    // `Codec<M>::write_fields`. Flattened members are read after the enclosing record's own members
    // were checked (a missing required member is reported first), in declaration order.
    constexpr Field flatten() const {
        static_assert(DescribedRecord<M> || FlatWritable<M>,
                      "a flattened member is a described record or has Codec<M>::write_fields");
        Field f = *this;
        f.is_flatten = true;
        return f;
    }
    constexpr bool matches(std::string_view k) const {
        if (is_flatten) return false;
        if (k == key) return true;
        for (auto a : aliases)
            if (!a.empty() && a == k) return true;
        return false;
    }
    // Gives an absent member its default: what the record's construction left there, unless a maker is given.
    void set_default(C& obj) const {
        if (make_default) obj.*member = make_default();
    }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
    Field<C, M> f{key, member};
    if constexpr (is_optional<M>::value) f.presence = Presence::Optional;
    return f;
}

// Common write policies.
template <class M>
constexpr bool is_empty(const M& m) {
    return m.empty();
}
template <class M>
constexpr bool is_none(const std::optional<M>& m) {
    return !m.has_value();
}
template <class M>
bool is_value_default(const M& m) {
    return m == M{};
}

template <class T, class... Fs>
struct RecordDesc {
    std::string_view name;
    Pack<Fs...> fields;
    bool object_only = false;
    // The record is read from an object only (an array is of the wrong kind).
    constexpr RecordDesc objects_only() const {
        RecordDesc d = *this;
        d.object_only = true;
        return d;
    }
};

template <class T, class... Fs>
constexpr RecordDesc<T, Fs...> record(std::string_view name, Fs... fields) {
    return RecordDesc<T, Fs...>{name, Pack<Fs...>(fields...)};
}

// ---------------------------------------------------------------- record codec

namespace detail {

template <class T>
struct RecordOps {
    static constexpr const auto& desc = Describe<T>::desc;
    using Fields = std::remove_cvref_t<decltype(desc.fields)>;
    static constexpr size_t N = Fields::size;

    static constexpr bool has_flatten() {
        return pack_apply([](const auto&... f) { return (f.is_flatten || ... || false); }, desc.fields);
    }
    static constexpr bool kFlatten = has_flatten();
    static constexpr bool kObjectOnly = desc.object_only || kFlatten;
    static constexpr size_t count_plain() {
        return pack_apply([](const auto&... f) { return ((f.is_flatten ? 0u : 1u) + ... + 0u); },
                          desc.fields);
    }

    static std::string expected(std::string_view name_override) {
        std::string s = "struct ";
        s.append(name_override.empty() ? desc.name : name_override);
        return s;
    }
    static std::string with_elements(std::string_view name_override) {
        return expected(name_override) + " with " + std::to_string(N) + (N == 1 ? " element" : " elements");
    }

    static int find(std::string_view key) {
        int found = -1;
        int i = 0;
        pack_apply([&](const auto&... f) { ((found < 0 && f.matches(key) ? (found = i) : 0, ++i), ...); },
                   desc.fields);
        return found;
    }

    // The keys in declaration order (empty for a flattened member).
    static constexpr std::array<std::string_view, N> kKeys = pack_apply(
        [](const auto&... f) {
            return std::array<std::string_view, N>{(f.is_flatten ? std::string_view() : f.key)...};
        },
        desc.fields);
    // Whether each key finds its own field (no earlier field takes it as a key or alias), so that a
    // key equal to a field's own key may be taken for that field without the search.
    static bool keys_own_fields() {
        for (size_t i = 0; i < N; ++i)
            if (!kKeys[i].empty() && find(kKeys[i]) != static_cast<int>(i)) return false;
        return true;
    }
    // find, first trying the field after the one found last: members mostly come in the order their
    // records write them.
    static inline const bool kGuess = keys_own_fields();
    static int find_next(std::string_view key, size_t& next) {
        if (kGuess && next < N && kKeys[next] == key) return static_cast<int>(next++);
        int idx = find(key);
        if (idx >= 0) next = static_cast<size_t>(idx) + 1;
        return idx;
    }
    // The keys as probes of the text (see KeyProbe).
    static constexpr std::array<KeyProbe, N> kProbes = [] {
        std::array<KeyProbe, N> p{};
        for (size_t i = 0; i < N; ++i)
            p[i] = KeyProbe::of(kKeys[i]);
        return p;
    }();

    template <size_t I>
    static const auto& field() {
        return pack_get<I>(desc.fields);
    }

    template <size_t I, class Src>
    static Res<void> read_one(T& obj, Src&& src) {
        const auto& f = field<I>();
        using M = typename std::remove_cvref_t<decltype(f)>::Type;
        if constexpr (std::is_same_v<std::remove_cvref_t<Src>, std::pair<const Content*, Ctx>>) {
            obj.*(f.member) = CV_TRY(Codec<M>::read(*src.first, src.second));
        } else {
            obj.*(f.member) = CV_TRY(Codec<M>::read(src));
        }
        return {};
    }

    using ValueFn = Res<void> (*)(T&, const Value&);
    using ContentFn = Res<void> (*)(T&, const std::pair<const Content*, Ctx>&);
    using TextFn = Res<void> (*)(T&, TextReader&);

    template <size_t... I>
    static constexpr std::array<ValueFn, N> value_table(std::index_sequence<I...>) {
        return {&read_one<I, const Value&>...};
    }
    template <size_t... I>
    static constexpr std::array<ContentFn, N> content_table(std::index_sequence<I...>) {
        return {&read_one<I, const std::pair<const Content*, Ctx>&>...};
    }
    template <size_t... I>
    static constexpr std::array<TextFn, N> text_table(std::index_sequence<I...>) {
        return {&read_one<I, TextReader&>...};
    }
    static Res<void> read_field(T& obj, size_t i, const Value& v) {
        static constexpr auto table = value_table(std::make_index_sequence<N>());
        return table[i](obj, v);
    }
    static Res<void> read_field(T& obj, size_t i, const Content& c, Ctx ctx) {
        static constexpr auto table = content_table(std::make_index_sequence<N>());
        return table[i](obj, std::pair<const Content*, Ctx>(&c, ctx));
    }
    static Res<void> read_field(T& obj, size_t i, TextReader& r) {
        static constexpr auto table = text_table(std::make_index_sequence<N>());
        return table[i](obj, r);
    }

    using Seen = std::array<bool, N>;

    // After the last member: defaults and the first missing required field in declaration order, then
    // the flattened members read from the members nobody else knew.
    static Res<void> finish_object(T& obj, const Seen& seen, Content::Map* rest, Ctx ctx) {
        Res<void> res;
        size_t i = 0;
        pack_apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (!res.ok()) return;
                        size_t idx = i++;
                        if (f.is_flatten || seen[idx]) return;
                        switch (f.presence) {
                            case Presence::Required:
                                res = Err{missing_field(f.key)};
                                break;
                            case Presence::Default:
                                f.set_default(obj);
                                break;
                            case Presence::Optional:
                                break;
                        }
                    }(),
                    ...);
            },
            desc.fields);
        if constexpr (kFlatten) {
            pack_apply(
                [&](const auto&... f) {
                    (
                        [&] {
                            using M = typename std::remove_cvref_t<decltype(f)>::Type;
                            if constexpr (DescribedRecord<M> || FlatWritable<M>) {
                                if (!res.ok() || !f.is_flatten) return;
                                auto r = read_flat<M>(*rest, ctx);
                                if (!r.ok()) {
                                    res = Err{std::move(r).error()};
                                } else {
                                    obj.*(f.member) = std::move(*r);
                                }
                            }
                        }(),
                        ...);
                },
                desc.fields);
        }
        return res;
    }

    // A flattened record takes, in order, the buffered members whose keys it knows; any other flattened
    // type reads them all as one object.
    template <class M>
    static Res<M> read_flat(const Content::Map& rest, Ctx ctx) {
        if constexpr (DescribedRecord<M>) {
            Content::Map mine;
            for (auto& [k, v] : rest)
                if (RecordOps<M>::find(k) >= 0) mine.emplace_back(k, v);
            return RecordOps<M>::visit_map(mine, ctx);
        } else {
            return Codec<M>::read(Content::map(rest), ctx);
        }
    }

    // ---- array form: fields in declaration order

    // Called when the elements ran out at field i: the remaining fields take their defaults or fail.
    static Res<void> array_ended(T& obj, size_t from, std::string_view name_override) {
        Res<void> res;
        size_t i = 0;
        pack_apply(
            [&](const auto&... f) {
                (
                    [&] {
                        size_t idx = i++;
                        if (!res.ok() || idx < from) return;
                        switch (f.presence) {
                            case Presence::Required:
                                res = Err{invalid_length(idx, with_elements(name_override))};
                                break;
                            case Presence::Default:
                                f.set_default(obj);
                                break;
                            case Presence::Optional:
                                break;
                        }
                    }(),
                    ...);
            },
            desc.fields);
        return res;
    }

    // ---- value road

    static Res<T> read(const Value& v, std::string_view name_override = {},
                       std::string_view wrong_kind = {}) {
        auto wrong = [&] {
            return Err{invalid_type(describe(v),
                                    wrong_kind.empty() ? expected(name_override) : std::string(wrong_kind))};
        };
        if (v.is_object()) {
            T obj{};
            Seen seen{};
            Content::Map rest;
            for (const auto& [k, e] : v.as_object()) {
                int idx = find(k);
                if (idx < 0) {
                    if constexpr (kFlatten) rest.emplace_back(k, Content::from_value(e));
                    continue;
                }
                size_t i = static_cast<size_t>(idx);
                // A key and its alias are one field: both present is a duplicate here too.
                if (seen[i]) return Err{duplicate_field(key_of(i))};
                seen[i] = true;
                CV_CHECK(read_field(obj, i, e));
            }
            CV_CHECK(finish_object(obj, seen, &rest, Ctx{}));
            return obj;
        }
        if constexpr (!kObjectOnly) {
            if (v.is_array()) {
                const Array& a = v.as_array();
                T obj{};
                size_t i = 0;
                for (; i < N && i < a.size(); ++i)
                    CV_CHECK(read_field(obj, i, a[i]));
                if (i < N) CV_CHECK(array_ended(obj, i, name_override));
                if (a.size() > N) return Err{invalid_length(a.size(), "fewer elements in array")};
                return obj;
            }
        }
        return wrong();
    }

    // ---- content road

    static Res<T> visit_map(const Content::Map& m, Ctx ctx) {
        T obj{};
        Seen seen{};
        Content::Map rest;
        for (const auto& [k, e] : m) {
            int idx = find(k);
            if (idx < 0) {
                if constexpr (kFlatten) rest.emplace_back(k, e);
                continue;
            }
            size_t i = static_cast<size_t>(idx);
            if (seen[i]) return Err{duplicate_field(key_of(i))};
            seen[i] = true;
            CV_CHECK(read_field(obj, i, e, ctx));
        }
        CV_CHECK(finish_object(obj, seen, &rest, ctx));
        return obj;
    }

    static std::string_view key_of(size_t i) {
        std::string_view k;
        size_t j = 0;
        pack_apply([&](const auto&... f) { ((j++ == i ? (k = f.key, 0) : 0), ...); }, desc.fields);
        return k;
    }

    static Res<T> read(const Content& c, Ctx ctx, std::string_view name_override = {},
                       std::string_view wrong_kind = {}) {
        if (c.kind() == Kind::Object) return visit_map(c.as_map(), ctx);
        if constexpr (!kObjectOnly) {
            if (c.kind() == Kind::Array) {
                const auto& a = c.as_seq();
                T obj{};
                size_t i = 0;
                for (; i < N && i < a.size(); ++i)
                    CV_CHECK(read_field(obj, i, a[i], ctx));
                if (i < N) CV_CHECK(array_ended(obj, i, name_override));
                if (a.size() > N) return Err{invalid_length(a.size(), elements_in_sequence(N))};
                return obj;
            }
        }
        return Err{invalid_type(describe(c),
                                wrong_kind.empty() ? expected(name_override) : std::string(wrong_kind))};
    }

    // ---- text road

    static Res<void> text_map(TextReader& r, T& obj) {
        Seen seen{};
        Content::Map rest;
        size_t next = 0;
        bool first = true;
        while (CV_TRY(r.next_key(first))) {
            int idx;
            // A view of the text or of the reader's scratch: good until the next string is read.
            std::string_view key;
            if (kGuess && next < N && r.take_key(kProbes[next])) {
                // The key the record writes next, as it writes it: no need to read it as a string.
                idx = static_cast<int>(next++);
            } else {
                key = CV_TRY(r.parse_str());
                idx = find_next(key, next);
            }
            if (idx < 0) {
                if constexpr (kFlatten) {
                    std::string k(key);
                    CV_CHECK(r.parse_colon());
                    rest.emplace_back(std::move(k), CV_TRY(r.parse_content()));
                } else {
                    CV_CHECK(r.parse_colon());
                    CV_CHECK(r.skip_value());
                }
                continue;
            }
            size_t i = static_cast<size_t>(idx);
            // At the repeated key's closing quote, before any blank after it is read.
            if (seen[i]) return Err{r.error(duplicate_field(key_of(i)).message)};
            seen[i] = true;
            CV_CHECK(r.parse_colon());
            CV_CHECK(read_field(obj, i, r));
        }
        return finish_object(obj, seen, &rest, Ctx{});
    }

    static Res<void> text_seq(TextReader& r, T& obj, std::string_view name_override) {
        bool first = true;
        for (size_t i = 0; i < N; ++i) {
            if (!CV_TRY(r.next_element(first))) return array_ended(obj, i, name_override);
            CV_CHECK(read_field(obj, i, r));
        }
        return {};
    }

    // Reads into a record just made by default construction (a list's next element).
    static Res<void> read_into(TextReader& r, T& obj, std::string_view name_override = {}) {
        int c = r.peek_ws();
        if (c == -1) return Err{eof_value(r)};
        if (c == '{') return read_enclosed(r, [&] { return text_map(r, obj); });
        if (c == '[' && !kObjectOnly)
            return read_enclosed(r, [&] { return text_seq(r, obj, name_override); });
        return Err{r.invalid_type(expected(name_override))};
    }
    static Res<T> read(TextReader& r, std::string_view name_override = {}) {
        T obj{};
        CV_CHECK(read_into(r, obj, name_override));
        return obj;
    }

    // ---- writing

    template <class W>
    static void write_fields(const T& v, W& w) {
        pack_apply(
            [&](const auto&... f) {
                (
                    [&] {
                        using M = typename std::remove_cvref_t<decltype(f)>::Type;
                        const M& m = v.*(f.member);
                        if (f.skip && f.skip(m)) return;
                        if (f.is_flatten) {
                            if constexpr (DescribedRecord<M>) {
                                RecordOps<M>::write_fields(m, w);
                            } else if constexpr (FlatWritable<M>) {
                                Codec<M>::write_fields(m, w);
                            }
                            return;
                        }
                        w.key(f.key);
                        Codec<M>::write(m, w);
                    }(),
                    ...);
            },
            desc.fields);
    }
    template <class W>
    static void write(const T& v, W& w) {
        w.begin_object();
        write_fields(v, w);
        w.end_object();
    }
};

}  // namespace detail

// The codec of a described record, under a name of its own so that a codec compiled once
// (CV_JSON_CODEC_DEFINE) or a codec of another shape (one that buffers first) can be built from it.
// `write_fields` writes the record's keys into an object already begun.
template <class T>
struct RecordCodec {
    using Ops = detail::RecordOps<T>;
    static Res<T> read(const Value& v) { return Ops::read(v); }
    static Res<T> read(const Content& c, Ctx ctx) { return Ops::read(c, ctx); }
    static Res<T> read(TextReader& r) { return Ops::read(r); }
    static Res<void> read_into(TextReader& r, T& obj) { return Ops::read_into(r, obj); }
    template <class W>
    static void write(const T& v, W& w) {
        Ops::write(v, w);
    }
    template <class W>
    static void write_fields(const T& v, W& w) {
        Ops::write_fields(v, w);
    }
};

template <DescribedRecord T>
struct Codec<T> : RecordCodec<T> {};

// A codec compiled once. The mapping of a large type is instantiated again in every source that reads
// or writes it; instead, its header declares the codec after the type's description:
//     CV_JSON_CODEC_ONCE(doc::TextData);
// and one source of its library defines it from the codec that does the work:
//     CV_JSON_CODEC_DEFINE(doc::TextData, RecordCodec<doc::TextData>)
// Both stand in namespace corvanta::json. Writing goes through the two writers only.
#define CV_JSON_CODEC_ONCE(T)                           \
    template <>                                         \
    struct Codec<T> {                                   \
        static Res<T> read(const Value& v);             \
        static Res<T> read(const Content& c, Ctx ctx);  \
        static Res<T> read(TextReader& r);              \
        static void write(const T& v, ValueWriter& w);  \
        static void write(const T& v, PrettyWriter& w); \
    }
#define CV_JSON_CODEC_DEFINE(T, ...)                    \
    Res<T> Codec<T>::read(const Value& v) {             \
        return __VA_ARGS__::read(v);                    \
    }                                                   \
    Res<T> Codec<T>::read(const Content& c, Ctx ctx) {  \
        return __VA_ARGS__::read(c, ctx);               \
    }                                                   \
    Res<T> Codec<T>::read(TextReader& r) {              \
        return __VA_ARGS__::read(r);                    \
    }                                                   \
    void Codec<T>::write(const T& v, ValueWriter& w) {  \
        __VA_ARGS__::write(v, w);                       \
    }                                                   \
    void Codec<T>::write(const T& v, PrettyWriter& w) { \
        __VA_ARGS__::write(v, w);                       \
    }

// Reads a record of type T under another name in errors ("struct variant Kind::Frame") and, on the
// value and content roads, with another text for a value of the wrong kind.
template <class T>
struct RecordAs {
    static Res<T> read(const Value& v, std::string_view name, std::string_view wrong_kind = {}) {
        if constexpr (DescribedRecord<T>)
            return detail::RecordOps<T>::read(v, name, wrong_kind);
        else
            return Codec<T>::read(v);
    }
    static Res<T> read(const Content& c, Ctx ctx, std::string_view name, std::string_view wrong_kind = {}) {
        if constexpr (DescribedRecord<T>)
            return detail::RecordOps<T>::read(c, ctx, name, wrong_kind);
        else
            return Codec<T>::read(c, ctx);
    }
    static Res<T> read(TextReader& r, std::string_view name) {
        if constexpr (DescribedRecord<T>)
            return detail::RecordOps<T>::read(r, name);
        else
            return Codec<T>::read(r);
    }
};

}  // namespace corvanta::json

#include "corvanta/json/enums.hpp"
