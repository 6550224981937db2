/*
 * Checks the conversion of Unix seconds to UTC dates and texts, the start of a week and the two
 * clock readings. Fixed timestamps pin the text forms and the edges of the range, and a sweep
 * compares the calendar arithmetic with gmtime_r.
 */
#include "corvanta/base/clock.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

namespace corvanta::clock {
namespace {

TEST(Clock, FormatsUtcTexts) {
    const std::uint64_t t = 1741356309;  // 2025-03-07 14:05:09 UTC, a Friday
    EXPECT_EQ(utc_date(t), "2025-03-07");
    EXPECT_EQ(utc_date_time(t), "2025-03-07 14:05:09");
    EXPECT_EQ(utc_rfc3339(t), "2025-03-07T14:05:09Z");
    EXPECT_EQ(utc_short_time(t), "2025-03-07 14:05 UTC");
    EXPECT_EQ(utc_short_time(t + 50), "2025-03-07 14:05 UTC");  // seconds dropped, not rounded
    EXPECT_EQ(utc_rfc3339(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utc_date_time(951782400), "2000-02-29 00:00:00");
    EXPECT_EQ(utc_date_time(253402300799), "9999-12-31 23:59:59");
    EXPECT_EQ(utc_date(253402300800), "10000-01-01");
    // Every value has a date, also the largest.
    EXPECT_EQ(utc_date_time(std::numeric_limits<std::uint64_t>::max()), "584554051223-11-09 07:00:15");
}

TEST(Clock, AgreesWithTheCLibraryAndRoundTripsDays) {
    // Steps of 37 days and 3599 seconds move the date and the time of day together, and the end
    // lies past the 32-bit range.
    for (std::uint64_t t = 0; t < 5000000000ull; t += 86400 * 37 + 3599) {
        const std::time_t tt = static_cast<std::time_t>(t);
        std::tm tm{};
        ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
        const CivilTime c = civil_from_unix(t);
        ASSERT_EQ(c.year, tm.tm_year + 1900) << t;
        ASSERT_EQ(c.month, static_cast<unsigned>(tm.tm_mon + 1)) << t;
        ASSERT_EQ(c.day, static_cast<unsigned>(tm.tm_mday)) << t;
        ASSERT_EQ(c.hour, static_cast<unsigned>(tm.tm_hour)) << t;
        ASSERT_EQ(c.minute, static_cast<unsigned>(tm.tm_min)) << t;
        ASSERT_EQ(c.second, static_cast<unsigned>(tm.tm_sec)) << t;
        // tm_wday counts from Sunday = 0, weekday from Monday = 0: Sunday gives (0 + 6) % 7 = 6,
        // Monday (1 + 6) % 7 = 0.
        ASSERT_EQ(c.weekday, static_cast<unsigned>((tm.tm_wday + 6) % 7)) << t;
    }
    for (std::int64_t d = -800000; d < 800000; d += 13) {
        const CivilDate c = civil_from_days(d);
        ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d);
    }
}

TEST(Clock, MondayOfAWeek) {
    const std::uint64_t monday = 1741564800;  // 2025-03-10 00:00:00 UTC
    EXPECT_EQ(monday_of(monday), monday);
    EXPECT_EQ(monday_of(monday + 7 * 86400 - 1), monday);  // Sunday 23:59:59
    EXPECT_EQ(monday_of(monday - 1), monday - 7 * 86400);
    EXPECT_EQ(monday_of(4 * 86400), 4u * 86400);  // 1970-01-05, the first Monday
    // This is Sunday 1970-01-04; its Monday would be negative, which an unsigned time can't hold,
    // so 0 is returned.
    EXPECT_EQ(monday_of(3 * 86400 + 5), 0u);      // before it: no Monday after the epoch
}

TEST(Clock, NowIsPlausible) {
    EXPECT_GT(unix_now(), 1700000000u);
    const Instant a = monotonic_now();
    const Instant b = monotonic_now();
    // Two readings may be equal, so only going backwards fails.
    EXPECT_LE(a, b);
}

}  // namespace
}  // namespace corvanta::clock
