// Raw inflate under a cap: never more output than the cap, and what deflate writes inflates back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "corvanta/base/deflate.hpp"
#include "target.hpp"

CORVANTA_FUZZ_TARGET(data, size) {
    using namespace corvanta;
    if (size < 1) return 0;
    // The first byte picks a cap, small enough to be reached often.
    const std::uint64_t cap = std::uint64_t{data[0]} * 257;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);

    auto out = deflate::inflate(rest, cap);
    if (out.ok() && out->size() > cap) std::abort();

    auto packed = deflate::compress(rest, data[0] % 10);
    if (!packed.ok()) std::abort();
    auto back = deflate::inflate(*packed, rest.size());
    if (!back.ok() || !std::equal(back->begin(), back->end(), rest.begin(), rest.end())) std::abort();
    return 0;
}
