// Reads arbitrary bytes as a change log the way the store does when it opens a file: whatever records
// read must frame back to the same bytes, and a log rebuilt from them must read whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvanta/store/disk.hpp"
#include "corvanta/store/disk_format.hpp"
#include "target.hpp"

CORVANTA_FUZZ_TARGET(data, size) {
    using namespace corvanta;
    const ByteSpan in(data, size);
    auto parsed = store::disk::parse_log(in);
    if (!parsed.ok()) return 0;
    if (parsed->good_end > size) std::abort();
    if (!parsed->stop && parsed->good_end != size) std::abort();
    Bytes rebuilt = store::disk::log_header(parsed->generation);
    for (const auto& e : parsed->entries) {
        auto framed = store::disk::frame_entry(e);
        if (!framed.ok()) std::abort();
        rebuilt.insert(rebuilt.end(), framed->begin(), framed->end());
    }
    auto again = store::disk::parse_log(rebuilt);
    if (!again.ok() || again->stop || again->entries.size() != parsed->entries.size()) std::abort();
    for (std::size_t i = 0; i < again->entries.size(); ++i) {
        if (!(again->entries[i] == parsed->entries[i])) std::abort();
    }
    return 0;
}
