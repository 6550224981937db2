// The generic encoder and decoder of message values, driven by the field lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "corvanta/base/bytes.hpp"
#include "wire/fields.hpp"

namespace corvanta::net::wire::detail {

// These traits select branches in put and get. They match the exact type only, which works because
// T is deduced there without const.
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;
template <class T>
inline constexpr bool is_pair_v = false;
template <class A, class B>
inline constexpr bool is_pair_v<std::pair<A, B>> = true;
// Depends on T, so the static_assert that uses it fires only when a type reaches that last branch.
template <class T>
inline constexpr bool dependent_false_v = false;

// Writes a value by recursing into its parts. ok_ never returns to true, and bytes written before
// or after a failure stay in the output, so the caller must check ok() before using them.
class Encoder {
  public:
    explicit Encoder(Bytes& out) : w_(out) {}

    // False once a value couldn't be written.
    bool ok() const { return ok_; }

    template <class T>
    void put(const T& x) {
        // Both widths go out as varints; the difference matters only when decoding.
        if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
            w_.varint(x);
        } else if constexpr (std::is_same_v<T, bool>) {
            w_.boolean(x);
        } else if constexpr (std::is_same_v<T, double>) {
            w_.f64(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
            w_.text(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
            w_.bytes(x);
        } else if constexpr (std::is_same_v<T, Access>) {
            w_.varint(static_cast<uint32_t>(x));
        } else if constexpr (std::is_same_v<T, Change>) {
            write_change(w_, x);
        } else if constexpr (std::is_same_v<T, BatchRef>) {
            if (!x) {
                ok_ = false;  // a relayed batch that isn't there can't be written
                return;
            }
            write_batch(w_, *x);
        } else if constexpr (is_optional_v<T>) {
            // An empty optional is its tag alone; otherwise the value follows.
            w_.option_tag(x.has_value());
            if (x) put(*x);
        } else if constexpr (is_vector_v<T>) {
            w_.varint(x.size());
            for (const auto& e : x)
                put(e);
        } else if constexpr (is_pair_v<T>) {
            put(x.first);
            put(x.second);
        } else if constexpr (MessageEnum<T>) {
            // The alternative's position is its wire number, so inserting one in the middle of a
            // variant renumbers those behind it.
            w_.varint(x.v.index());
            std::visit([&](const auto& alt) { put(alt); }, x.v);
        } else if constexpr (Record<T>) {
            // Returning true visits every field, even after ok_ has become false.
            for_each_field(x, [&](const char*, const auto& field) {
                put(field);
                return true;
            });
        } else {
            static_assert(dependent_false_v<T>, "no wire form for this type");
        }
    }

  private:
    ByteWriter w_;
    bool ok_ = true;
};

// Reads the forms Encoder writes, in the same order. The first failure ends the whole recursion
// and may leave the target partly filled.
class Decoder {
  public:
    explicit Decoder(ByteSpan data) : r_(data) {}

    // Call only after get has returned false; before that error_ is empty and must not be
    // dereferenced.
    const ByteError& error() const { return *error_; }
    // get doesn't object to bytes behind the value, so a caller that wants none has to check here.
    size_t remaining() const { return r_.remaining(); }

    template <class T>
    bool get(T& x) {
        if constexpr (std::is_same_v<T, uint32_t>) {
            return take(r_.u32(), x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
            return take(r_.u64(), x);
        } else if constexpr (std::is_same_v<T, bool>) {
            return take(r_.boolean(), x);
        } else if constexpr (std::is_same_v<T, double>) {
            return take(r_.f64(), x);
        } else if constexpr (std::is_same_v<T, std::string>) {
            return take(r_.text(), x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
            return take(r_.bytes(), x);
        } else if constexpr (std::is_same_v<T, Access>) {
            uint32_t v = 0;
            if (!take(r_.u32(), v)) return false;
            // Only a failed read is an error here; what an unknown number becomes is left to
            // access_from_wire.
            x = access_from_wire(v);
            return true;
        } else if constexpr (std::is_same_v<T, Change>) {
            return take(read_change(r_), x);
        } else if constexpr (std::is_same_v<T, BatchRef>) {
            auto b = read_batch(r_);
            if (!b) return fail(b.error());
            // A decoded BatchRef therefore always points to a batch, matching Encoder's refusal of
            // a null one.
            x = std::make_shared<const Batch>(std::move(b).value());
            return true;
        } else if constexpr (is_optional_v<T>) {
            bool present = false;
            if (!take(r_.option_tag(), present)) return false;
            if (!present) {
                x.reset();
                return true;
            }
            return get(x.emplace());
        } else if constexpr (is_vector_v<T>) {
            uint64_t n = 0;
            if (!take(r_.count(), n)) return false;
            x.clear();
            // An announced count reserves at most 1 MiB, and nothing when the input can't hold it.
            x.reserve(r_.reserve_hint(n, sizeof(typename T::value_type)));
            // Elements are decoded in place, so after a failure x holds those read so far plus the
            // one that failed.
            for (uint64_t i = 0; i < n; ++i) {
                if (!get(x.emplace_back())) return false;
            }
            return true;
        } else if constexpr (is_pair_v<T>) {
            return get(x.first) && get(x.second);
        } else if constexpr (MessageEnum<T>) {
            uint32_t index = 0;
            if (!take(r_.u32(), index)) return false;
            constexpr size_t n = std::variant_size_v<typename T::Variant>;
            // With 3 alternatives, 0 to 2 pass and 3 fails. Without this test get_alternative
            // would match nothing and return false with error_ unset, breaking error().
            if (index >= n) return fail(ByteError{ByteErrorKind::Deserialize});
            return get_alternative(x.v, index, std::make_index_sequence<n>{});
        } else if constexpr (Record<T>) {
            return for_each_field(x, [&](const char*, auto& field) { return get(field); });
        } else {
            static_assert(dependent_false_v<T>, "no wire form for this type");
        }
    }

  private:
    // Turns the runtime index into a compile-time one. For index 1 the fold skips I = 0, then
    // emplaces and decodes alternative 1. The comma's true stops the fold there even if decoding
    // failed, so the outcome travels in ok.
    template <class V, size_t... I>
    bool get_alternative(V& v, uint32_t index, std::index_sequence<I...>) {
        bool ok = false;
        (void)((index == I && ((ok = get(v.template emplace<I>())), true)) || ...);
        return ok;
    }

    // Leaves `out` untouched on failure and keeps the reader's error for error().
    template <class R, class T>
    bool take(R&& res, T& out) {
        if (!res) return fail(res.error());
        out = std::move(res).value();
        return true;
    }

    bool fail(ByteError e) {
        error_ = e;
        return false;
    }

    ByteReader r_;
    std::optional<ByteError> error_;
};

}  // namespace corvanta::net::wire::detail
