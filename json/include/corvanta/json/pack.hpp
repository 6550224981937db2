// A fixed list of values of different types, for the compile-time tables of the mapping (a record's
// fields, an enumeration's variants) and of the types described with it.
//
// It does what those tables need of a std::tuple (build, visit all, take the i-th) with one constructor
// and no conversions, so that a table of fifty entries costs the compiler little; a std::tuple's
// constructors are chosen among many constrained overloads, which dominates the compile time of the
// headers that describe many types.
#pragma once

#include <cstddef>
#include <utility>

namespace corvanta::json {

namespace pack_impl {

template <std::size_t I, class T>
struct Slot {
    T value;
};

template <class Seq, class... Ts>
struct Base;

template <std::size_t... I, class... Ts>
struct Base<std::index_sequence<I...>, Ts...> : Slot<I, Ts>... {
    constexpr explicit Base(const Ts&... vs) : Slot<I, Ts>{vs}... {}

    template <class F>
    constexpr decltype(auto) apply(F&& f) const {
        return f(static_cast<const Slot<I, Ts>&>(*this).value...);
    }
};

template <std::size_t I, class T>
constexpr const T& get(const Slot<I, T>& s) {
    return s.value;
}

}  // namespace pack_impl

template <class... Ts>
struct Pack : pack_impl::Base<std::index_sequence_for<Ts...>, Ts...> {
    static constexpr std::size_t size = sizeof...(Ts);
    using pack_impl::Base<std::index_sequence_for<Ts...>, Ts...>::Base;
};

template <class... Ts>
constexpr Pack<Ts...> make_pack(const Ts&... vs) {
    return Pack<Ts...>(vs...);
}

// The I-th value.
template <std::size_t I, class P>
constexpr const auto& pack_get(const P& p) {
    return pack_impl::get<I>(p);
}

// f(values...).
template <class F, class P>
constexpr decltype(auto) pack_apply(F&& f, const P& p) {
    return p.apply(std::forward<F>(f));
}

}  // namespace corvanta::json
