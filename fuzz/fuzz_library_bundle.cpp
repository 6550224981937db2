// Library bundles from any bytes: the reader never reads past its budget and either refuses the
// bytes, finds no library, or gives a manifest whose checks hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "corvanta/store/library/bundle.hpp"
#include "target.hpp"

CORVANTA_FUZZ_TARGET(data, size) {
    using namespace corvanta::store::library;
    constexpr std::uint64_t kBudget = 4 << 20;
    auto r = open_bundle(std::span<const std::uint8_t>(data, size), kBudget);
    if (!r.ok()) {
        if (r.error().fmt().empty()) std::abort();
        return 0;
    }
    if (!r.value()) return 0;
    const LibraryBundle& b = *r.value();
    if (!is_plain_id(b.manifest.id, 64) || !b.document) std::abort();
    for (const auto& c : b.manifest.components)
        if (!b.document->has_node(c.id)) std::abort();
    // The header probes on the raw bytes too.
    (void)image_size(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
