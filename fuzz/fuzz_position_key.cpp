// Position keys from outside: whatever two texts arrive, generation either fails with a KeyError
// or gives valid keys strictly between them, in ascending order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "corvanta/document/tree/position_key.hpp"
#include "target.hpp"

using corvanta::doc::check_position_key;
using corvanta::doc::key_between;
using corvanta::doc::keys_between;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

// Input: one flag byte (bit 0: lower bound present, bit 1: upper bound present, bits 2-7: how many
// keys to generate), then the lower bound, a 0xFF byte, and the upper bound.
CORVANTA_FUZZ_TARGET(data, size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t cut = rest.find('\xff');
    const std::string_view lo = rest.substr(0, cut);
    const std::string_view hi = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    const std::optional<std::string_view> a = (flags & 1) ? std::optional(lo) : std::nullopt;
    const std::optional<std::string_view> b = (flags & 2) ? std::optional(hi) : std::nullopt;

    auto key = key_between(a, b);
    const bool bounds_ok = (!a || check_position_key(*a).ok()) && (!b || check_position_key(*b).ok());
    if (!bounds_ok) {
        require(!key.ok() && key.error().kind == corvanta::doc::KeyError::Kind::Invalid);
        return 0;
    }
    if (key.ok()) {
        require(!a || *a < *key);
        require(!b || *key < *b);
        // A generated key may outgrow the length limit but is otherwise well formed.
        require(key->size() > corvanta::doc::kMaxKeyBytes || check_position_key(*key).ok());
    } else {
        require(a && b && (*a >= *b || key.error().kind == corvanta::doc::KeyError::Kind::NoKeyFits));
    }

    const std::size_t n = flags >> 2;
    auto keys = keys_between(a, b, n);
    if (!keys.ok()) return 0;
    require(keys->size() == n);
    for (std::size_t i = 0; i < keys->size(); ++i) {
        const std::string_view k = (*keys)[i];
        require(!a || *a < k);
        require(!b || k < *b);
        if (i > 0) require(std::string_view((*keys)[i - 1]) < k);
    }
    return 0;
}
