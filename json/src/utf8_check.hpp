#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvanta::json::detail {
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

// Lets a large buffer that is about to be filled use huge pages, which are faulted in far fewer steps.
void prefer_huge_pages(void* p, size_t n);
}  // namespace corvanta::json::detail

namespace corvanta::json {
// The longest float text write_double gives.
inline constexpr size_t kDoubleTextMax = 32;
// Writes the float text of a finite double (as append_double) at p, which has room for
// kDoubleTextMax bytes, and returns its end.
char* write_double(char* p, double v);
}  // namespace corvanta::json

namespace corvanta::json::detail {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// The index of the first quote, backslash or control byte at or after `i` (`n` when there is none).
// `high` is set when a byte of 0x80 or above comes before it.
inline size_t scan_plain(const char* s, size_t i, size_t n, bool& high) {
    uint64_t seen = 0;
    while (n - i >= 8) {
        uint64_t w;
        __builtin_memcpy(&w, s + i, 8);
        uint64_t q = w ^ (kOnes * '"');
        uint64_t b = w ^ (kOnes * '\\');
        // Each term flags its first matching byte exactly (false flags only ever follow a true one).
        uint64_t t = (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w)) & kHighs;
        if (t) {
            size_t k = static_cast<size_t>(__builtin_ctzll(t)) / 8;
            if (k) seen |= w & (kHighs >> (64 - 8 * k));
            i += k;
            high = high || seen != 0;
            return i;
        }
        seen |= w & kHighs;
        i += 8;
    }
    high = high || seen != 0;
    for (; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c >= 0x80) high = true;
    }
    return i;
}

}  // namespace corvanta::json::detail
