// The shape shared by every message enumeration: a std::variant whose alternative index is the wire
// index, constructible implicitly from each alternative.
#pragma once

#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

// Generates the body of a message type around one variant member, v. A default-built message holds
// the first alternative, which must therefore be default-constructible. The converting constructor
// excludes Self, since otherwise it would win over the copy constructor for a non-const message.
// The type given to is and get_if must occur exactly once in the list, or the call does not
// compile; get_if returns null when another alternative is held. The special members and equality
// are only declared, so each type needs one CV_MESSAGE_VARIANT_EQ in a source. The last
// declaration has no semicolon: the user of the macro writes it.
#define CV_MESSAGE_VARIANT(Self, ...)                                                                   \
    using Variant = std::variant<__VA_ARGS__>;                                                          \
    Variant v;                                                                                          \
    Self() = default;                                                                                   \
    template <class T>                                                                                  \
    requires(!std::same_as<std::remove_cvref_t<T>, Self> && std::is_constructible_v<Variant, T&&>)      \
        Self(T&& x)                                                                                     \
        : v(std::forward<T>(x)) {} /* NOLINT: implicit from each alternative */                         \
    size_t index() const {                                                                              \
        return v.index();                                                                               \
    }                                                                                                   \
    template <class T>                                                                                  \
    bool is() const {                                                                                   \
        return std::holds_alternative<T>(v);                                                            \
    }                                                                                                   \
    template <class T>                                                                                  \
    const T* get_if() const {                                                                           \
        return std::get_if<T>(&v);                                                                      \
    }                                                                                                   \
    template <class T>                                                                                  \
    T* get_if() {                                                                                       \
        return std::get_if<T>(&v);                                                                      \
    }                                                                                                   \
    /* Defined once, in a source of the library (CV_MESSAGE_VARIANT_EQ): copying, moving, destroying */ \
    /* and comparing a variant of many alternatives is costly to compile, so no header defines them. */ \
    Self(const Self& o);                                                                                \
    Self(Self&& o) noexcept(std::is_nothrow_move_constructible_v<Variant>);                             \
    Self& operator=(const Self& o);                                                                     \
    Self& operator=(Self&& o) noexcept(std::is_nothrow_move_assignable_v<Variant>);                     \
    ~Self();                                                                                            \
    bool operator==(const Self& o) const

// The special members and the equality of a message enumeration, defined in one source.
#define CV_MESSAGE_VARIANT_EQ(Self)                                                                 \
    Self::Self(const Self& o) = default;                                                            \
    Self::Self(Self&& o) noexcept(std::is_nothrow_move_constructible_v<Variant>) = default;         \
    Self& Self::operator=(const Self& o) = default;                                                 \
    Self& Self::operator=(Self&& o) noexcept(std::is_nothrow_move_assignable_v<Variant>) = default; \
    Self::~Self() = default;                                                                        \
    bool Self::operator==(const Self& o) const {                                                    \
        return v == o.v;                                                                            \
    }
