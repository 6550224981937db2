#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanta/store/library/stats.hpp"

namespace corvanta::store::library {
namespace {

TEST(LibraryWeeks, MondayMidnightUtc) {
    const std::uint64_t monday = 1700438400;  // 2023-11-20 00:00:00 UTC, a Monday
    struct Case {
        std::uint64_t t, week;
    } cases[] = {
        {monday, monday},
        {monday + 1, monday},
        {monday - 1, monday - kWeek},  // Sunday 23:59:59 belongs to the week before
        {monday + kWeek - 1, monday},
        {monday + kWeek, monday + kWeek},
        {345600, 345600},  // 1970-01-05, the first Monday
        {345599, 0},
        {0, 0},
        {951955200, 951696000},  // Thursday 2000-03-02 -> Monday 2000-02-28, across a leap day
        {185480451503999, 185480451417600},
        {185480451504000, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(week_start(c.t), c.week) << c.t;
        if (c.week != 0) {
            EXPECT_EQ(c.week % 86400, 0u) << c.t;
            EXPECT_EQ((c.week / 86400 + 3) % 7, 0u) << c.t;  // a Monday
            EXPECT_LE(c.week, c.t);
            EXPECT_GT(c.week + kWeek, c.t);
        }
    }
}

TEST(LibraryCleaning, IdsAndNames) {
    using Ids = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
    EXPECT_EQ(clean_ids({{5, 2}, {3, 0}, {1, 9}, {5, 1}, {1, 4}}), (Ids{{1, 4}, {5, 1}}));
    Ids many;
    for (std::uint64_t i = 0; i < 5000; ++i)
        many.push_back({5000 - i, 1});
    Ids cleaned = clean_ids(many);
    ASSERT_EQ(cleaned.size(), 1000u);
    // Only the first 4000 non-zero pairs are looked at: ids 5000 down to 1001; the smallest 1000 are kept.
    EXPECT_EQ(cleaned.front().first, 1001u);
    EXPECT_EQ(cleaned.back().first, 2000u);
    Ids zeros(10000, {7, 0});
    zeros.push_back({8, 1});
    EXPECT_EQ(clean_ids(zeros), (Ids{{8, 1}}));

    using Names = std::vector<std::pair<std::string, std::uint32_t>>;
    EXPECT_EQ(clean_names({{"b", 3}, {"a", 0}, {"B", 1}, {"b", 2}, {"\xc3\xa9", 1}}),
              (Names{{"B", 1}, {"b", 2}, {"\xc3\xa9", 1}}));
}

TEST(LibraryCleaning, TidyText) {
    struct Case {
        std::string in;
        std::size_t n;
        std::string out;
    } cases[] = {
        {"plain", 256, "plain"},
        {"a\tb\nc\x7f"
         "d\xc2\x85"
         "e",
         256, "abcde"},
        {"x\u061c\u200e\u200f\u202a\u202e\u2066\u2069y\u2067z", 256, "xyz"},
        {"\u202b\u2065keep", 256, "\u2065keep"},
        {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},
        {"\x01\x02"
         "abc",
         2, "ab"},
        {"", 5, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tidy_text(c.in, c.n), c.out) << c.in;
    EXPECT_EQ(clean_subscriber("  \u3000file-1\x01 \n"), "file-1");
    EXPECT_EQ(clean_subscriber(" a\x01 b "), "a b");
    EXPECT_EQ(clean_subscriber("\x01\x02\x03"), "");
    EXPECT_EQ(clean_subscriber(std::string(300, 'f')), std::string(256, 'f'));
}

}  // namespace
}  // namespace corvanta::store::library
