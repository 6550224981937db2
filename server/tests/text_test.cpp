/*
 * Pins the exact text that the operator-facing formatters give for times, sizes, shortened
 * strings, padding and joined lines, mostly at the values where the output changes form.
 */
#include <gtest/gtest.h>

#include "corvanta/server/cli/text.hpp"

namespace corvanta::server {
namespace {

TEST(OperatorText, ShortTimes) {
    // Seconds are dropped, not rounded: 1741356309 is 14:05:09 and prints 14:05. Years past 9999
    // simply grow wider.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "1970-01-01 00:00 UTC"},
        {1741356309, "2025-03-07 14:05 UTC"},
        {951782400, "2000-02-29 00:00 UTC"},
        {253402300799, "9999-12-31 23:59 UTC"},
        {253402300800, "10000-01-01 00:00 UTC"},
        {~std::uint64_t{0}, "584554051223-11-09 07:00 UTC"},
    };
    for (const auto& [secs, text] : cases)
        EXPECT_EQ(format_short_time(secs), text) << secs;
}

TEST(OperatorText, Sizes) {
    // The unit is chosen before rounding, so 1048575, one byte short of a MiB, stays in KiB and
    // rounds up to 1024.0.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.0 MiB"},
        {68157440, "65.0 MiB"},
    };
    for (const auto& [b, text] : cases)
        EXPECT_EQ(format_size(b), text) << b;
}

TEST(OperatorText, ShortenCountsCharacters) {
    const std::string thirty(30, 'n');
    EXPECT_EQ(text::shorten(thirty, 30), thirty);
    // The ellipsis counts towards the limit: 31 characters become 29 plus "…".
    EXPECT_EQ(text::shorten(thirty + "x", 30), std::string(29, 'n') + "…");
    // Ten bytes in UTF-8 but five characters, so nothing is cut.
    EXPECT_EQ(text::shorten("ééééé", 5), "ééééé");
    EXPECT_EQ(text::shorten("éééééé", 5), "éééé…");
    EXPECT_EQ(text::pad_left_aligned("é", 3), "é  ");
    EXPECT_EQ(text::pad_right_aligned("7", 3), "  7");
    // Padding never truncates text wider than the column.
    EXPECT_EQ(text::pad_left_aligned("toolong", 3), "toolong");
    EXPECT_EQ(text::join_lines({"a", "b"}), "a\nb\n");
    EXPECT_EQ(text::join_lines({}), "");
}

}  // namespace
}  // namespace corvanta::server
