/*
 * Checks the UTF-8 helpers against byte strings written mostly as hex escapes, so that a failure
 * points at one exact sequence. Validity is tried on both sides of the encoding's range limits,
 * and decoding goes through a position that the caller holds and decode_next moves on. Counting,
 * cutting and replacing are held to one idea of an ill-formed unit. The tests share no state, so
 * their order doesn't matter.
 */
#include "corvanta/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanta::utf8 {
namespace {

TEST(Utf8, AcceptsWellFormedText) {
    // Several entries sit on range limits: C2 80 is U+0080, the lowest two-byte form, and ED 9F BF
    // is U+D7FF, just below the surrogates. The text with a NUL inside is given its length, 3,
    // because a bare literal would end at the NUL.
    for (const std::string& s :
         {std::string(""), std::string("plain"), std::string("\xC2\x80"), std::string("\xDF\xBF"),
          std::string("\xE0\xA0\x80"), std::string("\xED\x9F\xBF"), std::string("\xEE\x80\x80"),
          std::string("\xEF\xBF\xBF"), std::string("\xF0\x90\x80\x80"), std::string("\xF4\x8F\xBF\xBF"),
          std::string("a\0b", 3), std::string("h\xC3\xA9llo \xE2\x82\xAC")}) {
        EXPECT_TRUE(is_valid(s)) << testing::PrintToString(s);
    }
}

TEST(Utf8, RefusesIllFormedTextAtItsFirstBadByte) {
    struct Case {
        std::string text;
        // The offset where the ill-formed sequence starts, not that of the byte that spoils it: F0
        // 90 80 7F goes wrong at its fourth byte, yet 0 is expected.
        std::size_t at;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"\x80", 0, "lone continuation"},
        {"ab\xC0\xAF", 2, "overlong two-byte slash"},
        {"\xC1\xBF", 0, "overlong two-byte"},
        {"\xE0\x9F\xBF", 0, "overlong three-byte"},
        {"\xF0\x8F\xBF\xBF", 0, "overlong four-byte"},
        {"x\xED\xA0\x80", 1, "high surrogate"},
        {"\xED\xBF\xBF", 0, "low surrogate"},
        {"\xF4\x90\x80\x80", 0, "above U+10FFFF"},
        {"\xF5\x80\x80\x80", 0, "lead byte F5"},
        {"\xFF", 0, "byte FF"},
        {"ok\xE2\x82", 2, "truncated at the end"},
        {"\xE2\x28\xA1", 0, "bad second byte"},
        {"\xF0\x90\x80\x7F", 0, "bad fourth byte"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_invalid(c.text), c.at) << c.why;
    }
}

TEST(Utf8, DecodesCodePointsAndResynchronises) {
    std::vector<char32_t> got;
    for (char32_t cp : CodePoints("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"))
        got.push_back(cp);
    EXPECT_EQ(got, (std::vector<char32_t>{U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}));

    // An ill-formed prefix is skipped as one unit: E2 82 followed by "A".
    const std::string bad =
        "\xE2\x82"
        "A";
    std::size_t pos = 0;
    // An empty result means an ill-formed unit here, not the end of the text. The position still
    // moves, from 0 to 2, and a loop over bad input relies on that to get further.
    EXPECT_EQ(decode_next(bad, pos), std::nullopt);
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(decode_next(bad, pos), U'A');
    EXPECT_EQ(count_code_points(bad), 2u);
}

TEST(Utf8, FirstCharsCutsOnCodePointBoundaries) {
    struct Case {
        std::string text;
        // Counts code points, not bytes: 3 keeps 2 + 3 + 4 = 9 bytes in the fourth case.
        std::size_t n;
        std::string want;
    };
    const Case cases[] = {
        {"abc", 2, "ab"},
        {"abc", 9, "abc"},
        {"abc", 0, ""},
        {"\u00E9\u20AC\U0001F600x", 3, "\u00E9\u20AC\U0001F600"},
        // An ill-formed subpart counts as one character and is kept whole.
        {"\xE2\x82"
         "AB",
         2,
         "\xE2\x82"
         "A"},
        {"\xFF\xFFz", 1, "\xFF"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(first_chars(c.text, c.n), c.want) << c.text << " " << c.n;
}

TEST(Utf8, AppendRoundTripsEveryScalarValue) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string s;
        append(s, cp);
        std::size_t pos = 0;
        // ASSERT rather than EXPECT, so a broken encoder stops at its first value instead of
        // reporting up to a million failures.
        ASSERT_EQ(decode_next(s, pos), cp);
        ASSERT_EQ(pos, s.size());
    }
    std::string s;
    // A surrogate and a value past the last code point can't be encoded, so each is written as
    // U+FFFD, EF BF BD.
    append(s, 0xD800);
    append(s, 0x110000);
    EXPECT_EQ(s, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, LossyReplacesEachMaximalBadSubpart) {
    EXPECT_EQ(lossy("ok"), "ok");
    // "\xF0\x90\x80" is one truncated sequence (one U+FFFD); "\xFF" another; "\xC0" and "\xAF" two more.
    EXPECT_EQ(lossy("a\xF0\x90\x80"
                    "b\xFF\xC0\xAF"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, WhiteSpaceIsExactlyTheTwentyFiveCodePoints) {
    const std::vector<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                            0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                            0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                            0x2029, 0x202F, 0x205F, 0x3000};
    std::vector<char32_t> found;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (is_white_space(cp)) found.push_back(cp);
    }
    EXPECT_EQ(found, expected);
    // Look-alikes that are not White_Space.
    EXPECT_FALSE(is_white_space(0x200B));  // zero width space
    EXPECT_FALSE(is_white_space(0x180E));  // Mongolian vowel separator
    EXPECT_FALSE(is_white_space(0xFEFF));
    EXPECT_FALSE(is_white_space(0x1C));
}

TEST(Utf8, TrimsWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(trim_white_space(" \t\xE3\x80\x80 a b \xC2\x85\xE2\x80\xA8\n"), "a b");
    EXPECT_EQ(trim_white_space("\xC2\xA0\xC2\xA0"), "");
    EXPECT_EQ(trim_white_space(""), "");
    EXPECT_EQ(trim_white_space("x"), "x");
    // A zero-width space is kept, and so is an ill-formed byte at an end.
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                               "a "),
              "\xE2\x80\x8B"
              "a");
    EXPECT_EQ(trim_white_space(" a\x80 "), "a\x80");
    // A0 by itself is a stray continuation byte. The no-break space U+00A0 is C2 A0, so a trim
    // that looked at single bytes would fail here.
    EXPECT_EQ(trim_white_space(" \xA0"), "\xA0");
}

}  // namespace
}  // namespace corvanta::utf8
