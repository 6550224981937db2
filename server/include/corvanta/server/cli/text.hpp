// The operator's texts: short times, sizes, shortened names and lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::server {

// "2025-03-07 14:05 UTC" (UTC; seconds dropped; years of any size).
std::string format_short_time(std::uint64_t unix_secs);
// "1023 B", "1.5 KiB", "1.0 MiB".
std::string format_size(std::uint64_t bytes);

namespace text {

// At most n characters: a longer text keeps its first n - 1 characters and gets "…".
std::string shorten(std::string_view text, std::size_t n);
// Each text followed by a line feed.
std::string join_lines(const std::vector<std::string>& lines);
// Pads with blanks to `width` characters, on the right (left-aligned) or on the left.
std::string pad_left_aligned(std::string_view text, std::size_t width);
std::string pad_right_aligned(std::string_view text, std::size_t width);

}  // namespace text
}  // namespace corvanta::server
