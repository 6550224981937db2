// Position keys: the short texts that order a node among its siblings.
//
// A key is an integer part (a head letter that fixes its length, then base-62 digits) followed by
// an optional fraction of digits that never ends in "0". Keys compare bytewise, so a client can put
// a node between two siblings by choosing a key between theirs, without renumbering anyone.
// Siblings are ordered by (key, node id); a node without a key sorts as if its key were empty.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "corvanta/base/pmap.hpp"
#include "corvanta/base/result.hpp"
#include "corvanta/document/tree/ids.hpp"

namespace corvanta::doc {

using PositionKey = std::string;

struct KeyError {
    enum class Kind { OutOfOrder, NoKeyFits, Invalid };
    Kind kind;
    std::string key;  // Invalid: the offending key, cut to its first 40 characters

    static KeyError out_of_order() { return {Kind::OutOfOrder, {}}; }
    static KeyError no_key_fits() { return {Kind::NoKeyFits, {}}; }
    static KeyError invalid(std::string_view key);

    // "position keys out of order", "no position key fits" or "invalid position key {}".
    std::string fmt() const;
    bool operator==(const KeyError&) const = default;
};

// The 62 digits in ascending byte order.
inline constexpr std::string_view kKeyDigits =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// The key between nothing and nothing.
inline constexpr std::string_view kZeroKey = "a0";
// "A" and 26 "0": the smallest integer part; never a key by itself.
inline constexpr std::string_view kSmallestInteger = "A00000000000000000000000000";
inline constexpr std::size_t kMaxKeyBytes = 128;

// Nothing when `key` is a valid position key, else Invalid.
Result<void, KeyError> check_position_key(std::string_view key);

// A new key strictly between a and b (above a when b is absent, below b when a is absent).
Result<PositionKey, KeyError> key_between(std::optional<std::string_view> a,
                                          std::optional<std::string_view> b);

// n new keys in ascending order, all strictly between a and b; n = 0 gives an empty list.
Result<std::vector<PositionKey>, KeyError> keys_between(std::optional<std::string_view> a,
                                                        std::optional<std::string_view> b, std::size_t n);

// The next larger integer part; absent when there is none. `integer` must be a whole integer part.
std::optional<std::string> increment_integer(std::string_view integer);
// The next smaller integer part; absent when there is none.
std::optional<std::string> decrement_integer(std::string_view integer);
// A fraction m with a < m < b (b absent: no upper bound).
Result<std::string, KeyError> midpoint(std::string_view a, std::optional<std::string_view> b);

// The number of children that sort before (key, id). `children` must be in sibling order and
// key_of(child) gives a child's key (empty when it has none).
template <class KeyOf>
requires std::is_invocable_r_v<std::string_view, KeyOf&, NodeId> std::size_t insertion_index(
    std::span<const NodeId> children, std::string_view key, NodeId id, KeyOf&& key_of) {
    std::size_t lo = 0, hi = children.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const NodeId child = children[mid];
        const std::string_view child_key = key_of(child);
        const int c = child_key.compare(key);
        if (c < 0 || (c == 0 && child < id)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The same over the keys a session keeps for its nodes.
template <class C, unsigned B>
std::size_t insertion_index(std::span<const NodeId> children, std::string_view key, NodeId id,
                            const PMap<NodeId, PositionKey, C, B>& keys) {
    return insertion_index(children, key, id, [&keys](NodeId child) -> std::string_view {
        const PositionKey* k = keys.lookup(child);
        return k != nullptr ? std::string_view(*k) : std::string_view();
    });
}

}  // namespace corvanta::doc
