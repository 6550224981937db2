// Reads arbitrary bytes as a list of changes (the form snapshots, change logs and packed welcomes
// hold), and as a packed list; whatever reads must write back stably.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvanta/document/changes/changes.hpp"
#include "target.hpp"

CORVANTA_FUZZ_TARGET(data, size) {
    using namespace corvanta;
    ByteSpan in(data, size);
    if (auto list = doc::decode_changes(in)) {
        auto bytes = doc::encode_changes(*list);
        if (!bytes) std::abort();
        auto again = doc::decode_changes(*bytes);
        if (!again) std::abort();
        if (*doc::encode_changes(*again) != *bytes) std::abort();
        auto packed = doc::pack_changes(*list);
        if (!packed) std::abort();
        auto unpacked = doc::unpack_changes(*packed, bytes->size());
        if (!unpacked || *doc::encode_changes(*unpacked) != *bytes) std::abort();
    }
    // The same bytes as a packed list, inflated under a small cap.
    (void)doc::unpack_changes(in, 1 << 16);
    return 0;
}
