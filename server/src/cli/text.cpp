/*
 * Turns numbers and text into strings for terminal output: UTC times, byte sizes, shortened text
 * and padded columns. Each function is pure and returns a new string. The text helpers measure in
 * code points rather than bytes, so accented letters don't upset the widths.
 */
#include "corvanta/server/cli/text.hpp"

#include <cstdio>

#include "corvanta/base/utf8.hpp"

namespace corvanta::server {

std::string format_short_time(std::uint64_t unix_secs) {
    // Days since 1970-01-01 to a civil date, by whole 400-year cycles of 146097 days.
    const std::uint64_t days = unix_secs / 86400;
    const std::uint64_t rem = unix_secs % 86400;
    // 719468 days moves the origin to 0000-03-01. Years then start in March and a leap day falls
    // at a year's end.
    const std::uint64_t z = days + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t doe = z - era * 146097;
    // The corrections take out leap days before the division by 365. For day 0, doe is 135080 and
    // yoe is 369, giving year 1969 and doy 306.
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::uint64_t year = yoe + era * 400;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    // Month index 0 is March, so 10 and 11 are January and February of the next civil year. Day 0
    // has mp 10, hence month 1, and the year goes up to 1970.
    const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04llu-%02llu-%02llu %02llu:%02llu UTC",
                  static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                  static_cast<unsigned long long>(day), static_cast<unsigned long long>(rem / 3600),
                  static_cast<unsigned long long>(rem % 3600 / 60));
    return buf;
}

std::string format_size(std::uint64_t bytes) {
    char buf[64];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1048576) {
        std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
    }
    return buf;
}

namespace text {

std::string shorten(std::string_view t, std::size_t n) {
    if (utf8::count_code_points(t) <= n) return std::string(t);
    if (n == 0) return std::string();
    std::string out;
    std::size_t count = 0;
    // Stops after n - 1 code points to leave room for the ellipsis: "abcdef" with n = 4 becomes
    // "abc…".
    for (auto it = utf8::CodePoints(t).begin(); it != utf8::CodePoints(t).end() && count + 1 < n;
         ++it, ++count) {
        utf8::append(out, *it);
    }
    out += "…";
    return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

std::string pad_left_aligned(std::string_view t, std::size_t width) {
    std::string out(t);
    const std::size_t n = utf8::count_code_points(t);
    // Text at or over the width is returned whole, not cut.
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string pad_right_aligned(std::string_view t, std::size_t width) {
    const std::size_t n = utf8::count_code_points(t);
    std::string out;
    if (n < width) out.append(width - n, ' ');
    out += t;
    return out;
}

}  // namespace text
}  // namespace corvanta::server
