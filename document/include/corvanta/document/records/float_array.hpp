// A fixed number of 64-bit floats (a transform, corner radii, padding) with its JSON form: an array of
// exactly N numbers.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "corvanta/json/mapping.hpp"

namespace corvanta::doc {

template <std::size_t N>
struct FloatArray : std::array<double, N> {};

}  // namespace corvanta::doc

namespace corvanta::json {

// Elements are read in order, so a bad element before the array falls short is reported first; the
// length past N is checked only once N numbers were read. Errors: "an array of length N" for a value
// that is no array or an array that ends early, "f64" for an element that is no number, and for an
// array that is too long "fewer elements in array" (a parsed value), "N elements in sequence"
// (buffered content) or "trailing characters" (text).
template <std::size_t N>
struct Codec<doc::FloatArray<N>> {
    using T = doc::FloatArray<N>;
    static std::string expected() { return "an array of length " + std::to_string(N); }

    static Res<T> read(const Value& v) {
        if (!v.is_array()) return Err{invalid_type(describe(v), expected())};
        const Array& a = v.as_array();
        T out{};
        for (std::size_t i = 0; i < N; ++i) {
            if (i == a.size()) return Err{invalid_length(i, expected())};
            out[i] = CV_TRY(Codec<double>::read(a[i]));
        }
        if (a.size() > N) return Err{invalid_length(a.size(), "fewer elements in array")};
        return out;
    }
    static Res<T> read(const Content& c, Ctx ctx) {
        if (c.kind() != Kind::Array) return Err{invalid_type(describe(c), expected())};
        const auto& a = c.as_seq();
        T out{};
        for (std::size_t i = 0; i < N; ++i) {
            if (i == a.size()) return Err{invalid_length(i, expected())};
            out[i] = CV_TRY(Codec<double>::read(a[i], ctx));
        }
        if (a.size() > N) return Err{invalid_length(a.size(), detail::elements_in_sequence(N))};
        return out;
    }
    static Res<T> read(TextReader& r) {
        using Plain = Codec<std::array<double, N>>;
        auto arr = CV_TRY(Plain::read(r));
        T out{};
        static_cast<std::array<double, N>&>(out) = arr;
        return out;
    }
    template <class W>
    static void write(const T& v, W& w) {
        w.begin_array();
        for (double e : v)
            w.f64(e);
        w.end_array();
    }
};

}  // namespace corvanta::json
