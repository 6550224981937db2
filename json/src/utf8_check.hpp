#pragma once

#include <string_view>

namespace corvanta::json::detail {
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);
}  // namespace corvanta::json::detail
