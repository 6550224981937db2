/*
 * Writes bytes as lowercase hex, high half first, so 0x0A becomes "0a" and empty input gives an
 * empty string.
 */
#include "corvanta/document/tree/to_json.hpp"

namespace corvanta::doc {

std::string digest_hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace corvanta::doc
