/*
 * Converts between Unix seconds, day counts from 1970-01-01 and Gregorian dates, all in UTC, and
 * prints times as text. civil_from_unix splits seconds into whole days and a time of day, and
 * leaves the date to civil_from_days; days_from_civil goes the other way. The utc_ functions share
 * one formatter that picks a layout by number. Only unix_now reads the system clock; the rest
 * depends on its arguments alone.
 */
#include "corvanta/base/clock.hpp"

#include <cinttypes>
#include <cstdio>

namespace corvanta::clock {

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0 rather than wrapping to a huge unsigned number.
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// Howard Hinnant's civil-from-days arithmetic over eras of 400 years starting on 0000-03-01.
CivilDate civil_from_days(std::int64_t days) {
    // Moves day 0 to 0000-03-01. With years starting in March, the leap day comes last and doesn't
    // shift the months before it.
    const std::int64_t z = days + 719468;
    // Division truncates towards zero, so negative values are lowered first to round down: z = -1
    // gives era -1, not 0.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<std::uint64_t>(z - era * 146097);                    // [0, 146096]
    // Removes the leap days so that dividing by 365 gives the year. On the last day of an era,
    // 146096 - 100 + 4 - 1 = 145999, which gives 399 and not 400.
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
    // Months count from March as 0, and five of them from March to July span 153 days. For
    // 1970-01-01 doy is 306, so mp is 10, the day is 306 - 306 + 1 = 1 and the month is January.
    const std::uint64_t mp = (5 * doy + 2) / 153;                       // [0, 11]
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February end a year that began the March before, so the calendar year is one
    // higher.
    return {y + (m <= 2 ? 1 : 0), m, d};
}

// Month must be from 1 to 12. The day isn't checked and simply counts on: 30 February 2023 gives
// the same number as 2 March 2023.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<std::uint64_t>(y - era * 400);
    const std::uint64_t mp = month > 2 ? month - 3 : month + 9;
    const std::uint64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilTime civil_from_unix(std::uint64_t secs) {
    // Every u64 fits: secs / 86400 is below 2^48.
    const auto days = static_cast<std::int64_t>(secs / 86400);
    const std::uint64_t rem = secs % 86400;
    const CivilDate date = civil_from_days(days);
    // 1970-01-01 was a Thursday (3 with Monday as 0).
    const auto weekday = static_cast<unsigned>((static_cast<std::uint64_t>(days) + 3) % 7);
    return {date.year,
            date.month,
            date.day,
            static_cast<unsigned>(rem / 3600),
            static_cast<unsigned>(rem / 60 % 60),
            static_cast<unsigned>(rem % 60),
            weekday};
}

std::uint64_t monday_of(std::uint64_t secs) {
    const std::uint64_t days = secs / 86400;
    // Monday is 0. Day 4, 1970-01-05, gives (4 + 3) % 7 = 0 and is its own Monday.
    const std::uint64_t weekday = (days + 3) % 7;
    // The first days of 1970 belong to a week that started before the epoch.
    if (days < weekday) return 0;
    return (days - weekday) * 86400;
}

namespace {

std::string format(std::uint64_t secs, int parts) {
    const CivilTime t = civil_from_unix(secs);
    // Must hold the longest result, because snprintf returns the length it wanted, and that is
    // used below as the string's size. The largest input has a 12-digit year, which fits easily.
    char buf[64];
    int n;
    switch (parts) {
        case 0:
            n = std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02u-%02u", t.year, t.month, t.day);
            break;
        case 1:
            n = std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02u-%02u %02u:%02u:%02u", t.year, t.month,
                              t.day, t.hour, t.minute, t.second);
            break;
        case 2:
            n = std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02u-%02uT%02u:%02u:%02uZ", t.year, t.month,
                              t.day, t.hour, t.minute, t.second);
            break;
        default:
            n = std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02u-%02u %02u:%02u UTC", t.year, t.month,
                              t.day, t.hour, t.minute);
            break;
    }
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

std::string utc_date(std::uint64_t secs) {
    return format(secs, 0);
}
std::string utc_date_time(std::uint64_t secs) {
    return format(secs, 1);
}
std::string utc_rfc3339(std::uint64_t secs) {
    return format(secs, 2);
}
std::string utc_short_time(std::uint64_t secs) {
    return format(secs, 3);
}

}  // namespace corvanta::clock
