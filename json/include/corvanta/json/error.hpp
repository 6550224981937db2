// Errors of the JSON layer: a message and, for errors found while reading text, a position.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvanta/base/result.hpp"

namespace corvanta::json {

struct Error {
    std::string message;
    // 0 when the error has no position (value and content roads, writers).
    uint32_t line = 0;
    uint32_t column = 0;

    bool has_position() const { return line != 0; }
    // The message alone, or the message followed by " at line L column C".
    std::string fmt() const;
    bool operator==(const Error&) const = default;
};

template <class T>
using Res = Result<T, Error>;

inline Err<Error> fail(std::string message) {
    return Err<Error>{Error{std::move(message)}};
}

// How a found value is described in "invalid type: {found}, expected {expected}".
namespace found {
inline constexpr std::string_view null = "null";
inline constexpr std::string_view seq = "sequence";
inline constexpr std::string_view map = "map";
inline constexpr std::string_view unit_variant = "unit variant";
std::string boolean(bool b);
std::string integer(uint64_t v);
std::string integer(int64_t v);
std::string floating(double v);
std::string string(std::string_view s);
}  // namespace found

// The common error texts.
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(uint64_t n, std::string_view expected);
Error unknown_variant(std::string_view name, const std::string_view* names, size_t count);
Error unknown_field(std::string_view name, const std::string_view* names, size_t count);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error untagged_failure(std::string_view type_name);
Error custom(std::string message);

// "one of `a`, `b`, `c`", "`a` or `b`", "`a`".
std::string name_list(const std::string_view* names, size_t count);

// The shortest text that reads back as the same double: "2.0", "0.00003", "1e16", "-0.0".
// Non-finite values give "NaN", "inf", "-inf".
std::string format_double(double v);
// Appends the float text to out; returns false for a non-finite value (nothing appended).
bool append_double(std::string& out, double v);

}  // namespace corvanta::json
