/*
 * Checks, decodes, encodes and trims UTF-8 text. Reading goes through decode_at, which gives a
 * length of at least one even for malformed bytes, so a loop that adds this length moves forward.
 * The other direction is append, which writes one code point as bytes.
 */
#include "corvanta/base/utf8.hpp"

#include <cstdint>

namespace corvanta::utf8 {

namespace {

// Decodes one sequence at `pos`. Returns the code point and its length, or a length of the maximal
// prefix of a well-formed sequence (>= 1) with `ok` false.
struct Decoded {
    char32_t cp;
    std::size_t len;
    bool ok;
};

// pos must be below text.size(), as the first byte is read unchecked. E2 82 AC decodes in steps as
// 2, 0x82, 0x20AC.
Decoded decode_at(std::string_view text, std::size_t pos) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char b0 = s[pos];
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t need;
    char32_t cp;
    // Bounds of the second byte narrow the ranges that would be overlong, surrogates or too large.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        // ED A0 would begin U+D800, the first surrogate.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // Only the bytes that fitted so far are counted: E2 82 at the end of the text gives length
        // 2. E2 41 gives 1, so the 41 is decoded on its own next.
        if (pos + i >= n) return {0, i, false};
        const unsigned char b = s[pos + i];
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return {0, i, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

}  // namespace

// Gives the byte offset at which the first malformed sequence starts, not the offset of the byte
// that broke it.
std::optional<std::size_t> first_invalid(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Fast path over ASCII.
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Decoded d = decode_at(text, pos);
        if (!d.ok) return pos;
        pos += d.len;
    }
    return std::nullopt;
}

// Moves pos past malformed bytes too, so a caller can carry on after nullopt. pos must be below
// text.size() on entry.
std::optional<char32_t> decode_next(std::string_view text, std::size_t& pos) {
    const Decoded d = decode_at(text, pos);
    pos += d.len;
    if (!d.ok) return std::nullopt;
    return d.cp;
}

void append(std::string& out, char32_t cp) {
    // Surrogates and values past the last code point have no UTF-8 form; U+FFFD takes their place,
    // which keeps the output well-formed.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC splits into 2, 02 and 2C, written as E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string lossy(std::string_view bytes) {
    std::string out;
    // Malformed input can outgrow this: a single bad byte becomes the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Decoded d = decode_at(bytes, pos);
        if (d.ok) {
            out.append(bytes.substr(pos, d.len));
        } else {
            append(out, 0xFFFD);
        }
        pos += d.len;
    }
    return out;
}

// A malformed prefix counts as one, so the count agrees with the number of code points that lossy
// would produce.
std::size_t count_code_points(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        pos += decode_at(text, pos).len;
        ++count;
    }
    return count;
}

// Cuts only between sequences, and copies malformed bytes as they are instead of replacing them.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < text.size() && count < n; ++count)
        pos += decode_at(text, pos).len;
    return std::string(text.substr(0, pos));
}

std::string_view trim_white_space_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Step back to the start of the last sequence (at most 4 bytes back).
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const Decoded d = decode_at(text, start);
        // The sequence has to reach exactly to end. For a space followed by a stray 80, start
        // steps back to the space, whose length of 1 falls short of the end, so trimming stops and
        // both bytes stay.
        if (!d.ok || start + d.len != end || !is_white_space(d.cp)) break;
        end = start;
    }
    return text.substr(0, end);
}

// The result is a view into text and lives no longer than its bytes. Text that is all white space
// gives an empty view.
std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decode_at(text, begin);
        if (!d.ok || !is_white_space(d.cp)) break;
        begin += d.len;
    }
    return trim_white_space_end(text.substr(begin));
}

}  // namespace corvanta::utf8
