// Clocks and UTC calendar dates. Times in records and files are UNIX seconds; durations and deadlines
// use the monotonic clock, which never jumps when the wall clock is set.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace corvanta::clock {

using Instant = std::chrono::steady_clock::time_point;

inline Instant monotonic_now() {
    return std::chrono::steady_clock::now();
}

// The wall-clock time as whole seconds since 1970-01-01 00:00:00 UTC; 0 when the clock is before that.
std::uint64_t unix_now();

// A UTC calendar date and time of day.
struct CivilTime {
    std::int64_t year;
    unsigned month;    // 1..12
    unsigned day;      // 1..31
    unsigned hour;     // 0..23
    unsigned minute;   // 0..59
    unsigned second;   // 0..59
    unsigned weekday;  // 0 = Monday .. 6 = Sunday
};

// Days since 1970-01-01 to the proleptic Gregorian date, and back (whole 400-year cycles of 146097
// days, so every value has a date).
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
CivilDate civil_from_days(std::int64_t days);
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

CivilTime civil_from_unix(std::uint64_t secs);

// UNIX seconds of 00:00:00 UTC of the Monday on or before the day of `secs` (0 for 1970-01-01 to
// 1970-01-04, whose Monday lies before the epoch).
std::uint64_t monday_of(std::uint64_t secs);

// Text forms. The year has at least four digits (zero-padded) and all of its digits beyond that.
std::string utc_date(std::uint64_t secs);        // "2025-03-07"
std::string utc_date_time(std::uint64_t secs);   // "2025-03-07 14:05:09"
std::string utc_rfc3339(std::uint64_t secs);     // "2025-03-07T14:05:09Z"
std::string utc_short_time(std::uint64_t secs);  // "2025-03-07 14:05 UTC" (seconds dropped)

}  // namespace corvanta::clock
