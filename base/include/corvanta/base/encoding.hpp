// Text encodings of bytes: base64 (standard with padding, URL-safe without) and lower-case hex.
//
// The decoders are strict so that every byte string has exactly one accepted text: the alphabet only
// (no white space, no line breaks), the padding exactly where the form requires it, and zero bits in
// the unused low bits of the last character.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/base/result.hpp"

namespace corvanta {

namespace base64 {

// Standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/"), "=" padding to a multiple of 4 characters.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// URL-safe alphabet ("-" and "_" in place of "+" and "/"), no padding.
std::string encode_url(std::span<const std::uint8_t> bytes);
std::string encode_url(std::string_view bytes);

// Length of the padded standard text for `n` bytes (4 characters per 3 bytes or part of 3 bytes).
constexpr std::uint64_t encoded_len(std::uint64_t n) {
    return (n / 3 + (n % 3 != 0)) * 4;
}

// Decodes standard base64 with padding required. The error is a sentence in lower case.
Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

// Decodes URL-safe base64 without padding ("=" is refused).
Result<std::vector<std::uint8_t>, std::string> decode_url(std::string_view text);

}  // namespace base64

namespace hex {

// Each byte as two lower-case hex digits, high nibble first.
std::string lower(std::span<const std::uint8_t> bytes);
std::string lower(std::string_view bytes);

// Decodes lower-case hex (the only form this system writes); upper case, odd lengths and any other
// character are refused.
Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

// Whether `text` is exactly `digits` lower-case hex digits (for checking ids before they are used).
bool is_lower_hex(std::string_view text, std::size_t digits);

}  // namespace hex

}  // namespace corvanta
