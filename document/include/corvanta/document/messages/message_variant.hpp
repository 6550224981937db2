// The shape shared by every message enumeration: a std::variant whose alternative index is the wire
// index, constructible implicitly from each alternative.
#pragma once

#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#define CV_MESSAGE_VARIANT(Self, ...)                                                              \
    using Variant = std::variant<__VA_ARGS__>;                                                     \
    Variant v;                                                                                     \
    Self() = default;                                                                              \
    template <class T>                                                                             \
    requires(!std::same_as<std::remove_cvref_t<T>, Self> && std::is_constructible_v<Variant, T&&>) \
        Self(T&& x)                                                                                \
        : v(std::forward<T>(x)) {} /* NOLINT: implicit from each alternative */                    \
    size_t index() const {                                                                         \
        return v.index();                                                                          \
    }                                                                                              \
    template <class T>                                                                             \
    bool is() const {                                                                              \
        return std::holds_alternative<T>(v);                                                       \
    }                                                                                              \
    template <class T>                                                                             \
    const T* get_if() const {                                                                      \
        return std::get_if<T>(&v);                                                                 \
    }                                                                                              \
    template <class T>                                                                             \
    T* get_if() {                                                                                  \
        return std::get_if<T>(&v);                                                                 \
    }                                                                                              \
    /* Defined once, in a source of the library (CV_MESSAGE_VARIANT_EQ). */                        \
    bool operator==(const Self& o) const

// The equality of a message enumeration, defined in one source: comparing variants of many alternatives
// is costly to compile, so no header defines it.
#define CV_MESSAGE_VARIANT_EQ(Self)              \
    bool Self::operator==(const Self& o) const { \
        return v == o.v;                         \
    }
