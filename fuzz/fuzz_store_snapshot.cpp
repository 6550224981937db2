// Reads arbitrary bytes as snapshot.bin: a snapshot that reads must write back to bytes that read to
// the same snapshot, and those bytes must be stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvanta/store/disk.hpp"
#include "corvanta/store/disk_format.hpp"
#include "target.hpp"

CORVANTA_FUZZ_TARGET(data, size) {
    using namespace corvanta;
    const ByteSpan in(data, size);
    auto header = store::disk::check_snapshot_header(in);
    auto read = store::disk::read_snapshot(in);
    if (read.ok() && !header.ok()) std::abort();
    // The payload alone as well, so the fuzzer needn't find the checksum.
    auto payload = store::disk::decode_snapshot_payload(in);
    for (auto* snap : {read.ok() ? &read->snapshot : nullptr, payload.ok() ? &*payload : nullptr}) {
        if (!snap) continue;
        auto bytes = store::disk::write_snapshot(7, *snap);
        if (!bytes.ok()) std::abort();
        auto back = store::disk::read_snapshot(*bytes);
        if (!back.ok() || back->generation != 7 || !(back->snapshot == *snap)) std::abort();
        if (*store::disk::write_snapshot(7, back->snapshot) != *bytes) std::abort();
    }
    return 0;
}
