/*
 * Turns numbers into join codes, cleans up codes as people type them, and derives two keys from a
 * code. A typed code has to go through parse_join_code before derive_code_keys, because the keys
 * depend on its exact characters: "ab-1" and "AB1" lead to the same keys once both have become
 * "AB1".
 */
#include "corvanta/store/sharing/join_code.hpp"

#include "corvanta/base/encoding.hpp"
#include "corvanta/base/hash.hpp"
#include "corvanta/base/utf8.hpp"

namespace corvanta::store::links {

namespace {
constexpr std::string_view kCodePrefix = "harbor quill knots";
constexpr std::string_view kLookupLabel = "zulp";
constexpr std::string_view kSealLabel = "krev";
// The length is given because a view made from the literal alone would end at the zero byte and be
// empty.
const std::string_view kZero("\0", 1);
}  // namespace

std::string encode_join_code(CodeNumber number, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        // The highest five bits come first: 33 with a length of 3 uses the shifts 10, 5 and 0 and
        // gives the groups 0, 1 and 1. Shifts of 128 or more are answered with zero instead of
        // being carried out.
        std::size_t shift = 5 * (length - 1 - i);
        unsigned group = shift >= 128 ? 0 : static_cast<unsigned>((number >> shift) & 31);
        out.push_back(kCodeAlphabet[group]);
    }
    return out;
}

Result<std::string, std::string> parse_join_code(std::string_view typed) {
    if (typed.size() > kMaxTypedCode) return Err{std::string("that is too long to be a join code")};
    std::string out;
    std::size_t pos = 0;
    while (pos < typed.size()) {
        auto cp = utf8::decode_next(typed, pos);
        if (!cp) break;  // not text: stops like any other character that isn't part of a code
        char32_t c = *cp;
        if (utf8::is_white_space(c) || c == U'-' || c == U'.' || c == U'_' || c == U'\u2013' ||
            c == U'\u2014')
            continue;
        if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
        // Letters are upper case by now, so small look-alikes are covered too: "o1-il" becomes
        // "0111".
        if (c == U'I' || c == U'L') c = U'1';
        if (c == U'O') c = U'0';
        if ((c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z' && c != U'U')) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        return Err{std::string("a join code has only letters and digits (and no U): check it and try again")};
    }
    if (pos < typed.size())
        return Err{std::string("a join code has only letters and digits (and no U): check it and try again")};
    if (out.empty()) return Err{std::string("type the join code you were given")};
    return out;
}

JoinCodeKeys derive_code_keys(std::string_view code) {
    hash::Sha256 h;
    hash::Sha256Digest d = h.update(kCodePrefix).update(kZero).update(code).finish();
    // Changing the number of rounds, or a label, changes both keys, and codes sealed earlier would
    // no longer be found.
    for (int i = 0; i < kStretchRounds; ++i)
        d = h.update(std::span<const std::uint8_t>(d)).finish();
    JoinCodeKeys keys;
    keys.lookup_id =
        hex::lower(h.update(kLookupLabel).update(kZero).update(std::span<const std::uint8_t>(d)).finish());
    keys.seal_key = h.update(kSealLabel).update(kZero).update(std::span<const std::uint8_t>(d)).finish();
    return keys;
}

}  // namespace corvanta::store::links
