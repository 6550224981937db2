/*
 * Parses the number that follows a prefix or a mode marker in an id. Malformed ids give no number,
 * except that the client lookup turns them into 0.
 */
#include "corvanta/document/records/entry_id.hpp"

namespace corvanta::doc {

namespace {

// One or more ASCII digits, nothing else, with a value below 2^64.
std::optional<uint64_t> decimal_u64(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so v never wraps. With v = 1844674407370955161, digit 5 gives
        // exactly UINT64_MAX and passes, while digit 6 lowers the limit to 1844674407370955160 and
        // is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::optional<uint64_t> entry_id_number(std::string_view id, std::string_view prefix) {
    if (id.size() <= prefix.size() || id.substr(0, prefix.size()) != prefix) return std::nullopt;
    return decimal_u64(id.substr(prefix.size()));
}

uint32_t entry_id_client(std::string_view id, std::string_view prefix) {
    auto n = entry_id_number(id, prefix);
    // The client is the upper 32 bits: 4294967301 (2^32 + 5) gives 1. A result of 0 can also mean
    // an unreadable id.
    return n ? static_cast<uint32_t>(*n >> 32) : 0;
}

std::optional<uint64_t> mode_id_number(std::string_view id) {
    // The last marker counts, so the text before it may contain the marker too.
    size_t at = id.rfind(kModeIdMarker);
    if (at == std::string_view::npos) return std::nullopt;
    return decimal_u64(id.substr(at + kModeIdMarker.size()));
}

}  // namespace corvanta::doc
