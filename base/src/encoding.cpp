/*
 * Turns bytes into base64 or lowercase hex and back. The padded standard and the unpadded URL-safe
 * base64 share one encoder and one decoding loop, and differ in alphabet, padding and the checks
 * made before decoding. Lookup tables built at compile time map characters back to their values.
 * Decoding is strict, so that a byte string has just one accepted text in each format, and errors
 * name the offset of a bad character.
 */
#include "corvanta/base/encoding.hpp"

#include <array>

namespace corvanta {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

// Inverts an alphabet: each of its 64 characters maps to its position, and every other byte value
// to -1. The loop stops at 64 so the terminating zero isn't entered as a symbol.
constexpr Table make_table(const char* alphabet) {
    Table t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr Table kStdTable = make_table(kStd);
constexpr Table kUrlTable = make_table(kUrl);

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Packs three bytes into 24 bits and writes them as four 6-bit symbols, so "Man" becomes "TWFu".
std::string encode_with(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve(base64::encoded_len(in.size()));
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const std::size_t rest = in.size() - i;
    // One leftover byte needs two symbols, with four zero bits filling the second: "M" becomes
    // "TQ==", or "TQ" without padding. Two leftover bytes need three symbols, with two zero bits:
    // "Ma" becomes "TWE=".
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{in[i]} << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (pad) out.append("==");
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}

std::string bad_symbol(std::string_view text, std::size_t at) {
    const auto b = static_cast<unsigned char>(text[at]);
    std::string shown;
    // Only visible ASCII is quoted. Blanks, control characters and bytes from 0x7F up are shown in
    // hex, so a line break reads as byte 0x0a.
    if (b >= 0x21 && b < 0x7F) {
        shown = "\"" + std::string(1, static_cast<char>(b)) + "\"";
    } else {
        static constexpr char kDigits[] = "0123456789abcdef";
        shown = "byte 0x";
        shown.push_back(kDigits[b >> 4]);
        shown.push_back(kDigits[b & 15]);
    }
    return "invalid base64 character " + shown + " at offset " + std::to_string(at);
}

// Decodes `body` (no padding characters) whose length mod 4 is not 1.
Result<std::vector<std::uint8_t>, std::string> decode_body(std::string_view text, std::size_t len,
                                                           const Table& table) {
    std::vector<std::uint8_t> out;
    // Three bytes per full group, plus at most two from a partial one.
    out.reserve(len / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const std::int8_t v = table[static_cast<unsigned char>(text[i])];
        if (v < 0) return Err{bad_symbol(text, i)};
        // Fewer than eight bits are held over between characters, so acc never needs more than 12
        // bits.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Drops the bits just written out. Besides keeping acc small, this leaves only the
            // unused bits for the check after the loop.
            acc &= (1u << bits) - 1;
        }
    }
    // The leftover bits (2 or 4) of the last character must be zero, so that each byte string has
    // exactly one text.
    if (acc != 0) {
        return Err{"invalid base64 text: the last character at offset " + std::to_string(len - 1) +
                   " has non-zero unused bits"};
    }
    return out;
}

}  // namespace

namespace base64 {

std::string encode(std::span<const std::uint8_t> bytes) {
    return encode_with(bytes, kStd, true);
}
std::string encode(std::string_view bytes) {
    return encode_with(as_bytes(bytes), kStd, true);
}
std::string encode_url(std::span<const std::uint8_t> bytes) {
    return encode_with(bytes, kUrl, false);
}
std::string encode_url(std::string_view bytes) {
    return encode_with(as_bytes(bytes), kUrl, false);
}

// Requires padding: the length must be a multiple of four. "=" is dealt with here, before
// decode_body, whose table doesn't know it.
Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        // Report a stray character first: that is the likelier fault (a line break, a blank).
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '=' && kStdTable[static_cast<unsigned char>(text[i])] < 0) {
                return Err{bad_symbol(text, i)};
            }
        }
        return Err{"invalid base64 length " + std::to_string(text.size()) +
                   ": padded base64 is a multiple of 4 characters"};
    }
    std::size_t body = text.size();
    // At most two "=" are taken off. "TQ==" leaves a body of 2, while "====" also leaves 2 and
    // then fails the scan below at offset 0.
    if (body > 0 && text[body - 1] == '=') --body;
    if (body > 0 && text[body - 1] == '=') --body;
    // One "=" after 3 characters of the last group, two after 2; never more, never elsewhere.
    for (std::size_t i = 0; i < body; ++i) {
        if (text[i] == '=') return Err{"invalid base64 padding at offset " + std::to_string(i)};
    }
    if (body % 4 == 1) {
        return Err{"invalid base64 padding at offset " + std::to_string(body)};
    }
    return decode_body(text, body, kStdTable);
}

// Takes no padding: "=" isn't in this alphabet and is reported as an invalid character.
Result<std::vector<std::uint8_t>, std::string> decode_url(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Scanning everything first means a stray character is reported ahead of a wrong length.
        if (kUrlTable[static_cast<unsigned char>(text[i])] < 0) return Err{bad_symbol(text, i)};
    }
    // One extra character carries six bits, too few for a byte; two or three extra ones give one
    // or two bytes.
    if (text.size() % 4 == 1) {
        return Err{"invalid base64 length " + std::to_string(text.size()) +
                   ": a single character can't end unpadded base64"};
    }
    return decode_body(text, text.size(), kUrlTable);
}

}  // namespace base64

namespace hex {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

// Uppercase digits give -1, so both decode and is_lower_hex refuse them.
int lower_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

// The high half of each byte comes first: 0xAF becomes "af".
std::string lower(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::string lower(std::string_view bytes) {
    return lower(as_bytes(bytes));
}

Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return Err{"invalid hex length " + std::to_string(text.size()) + ": hex has two digits per byte"};
    }
    // The length is even from here on, so reading text[i + 1] stays within the text.
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = lower_digit(text[i]);
        const int lo = lower_digit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            // Points at the first bad digit of the pair: "0G" reports offset 1.
            const std::size_t at = hi < 0 ? i : i + 1;
            return Err{"invalid hex digit at offset " + std::to_string(at) + " (only 0-9 and a-f)"};
        }
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// The count is in characters, two for each byte, so a 32-byte value needs 64. Empty text matches
// when digits is 0.
bool is_lower_hex(std::string_view text, std::size_t digits) {
    if (text.size() != digits) return false;
    for (const char c : text) {
        if (lower_digit(c) < 0) return false;
    }
    return true;
}

}  // namespace hex

}  // namespace corvanta
