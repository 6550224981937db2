// Reads arbitrary bytes as a snapshot body and as a change-log entry body (the payloads the file store
// reads back from disk); whatever reads must write back stably.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvanta/document/session/session_records.hpp"
#include "target.hpp"

CORVANTA_FUZZ_TARGET(data, size) {
    using namespace corvanta;
    ByteSpan in(data, size);
    if (auto snap = doc::decode_snapshot(in)) {
        const Bytes bytes = doc::encode_snapshot(*snap);
        auto again = doc::decode_snapshot(bytes);
        if (!again || !(*again == *snap)) std::abort();
        if (doc::encode_snapshot(*again) != bytes) std::abort();
    }
    if (auto entry = doc::decode_journal_entry(in)) {
        const Bytes bytes = doc::encode_journal_entry(*entry);
        auto again = doc::decode_journal_entry(bytes);
        if (!again || !(*again == *entry)) std::abort();
    }
    return 0;
}
