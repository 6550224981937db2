// Shared by the module check's two validation roads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvanta::store::plugins {

// The description of the first error in the validator's report ("file:offset: error: message").
std::string first_error(std::string_view report);

// "4 MiB" for a whole number of MiB, "123 bytes" otherwise.
std::string describe_amount(std::uint64_t bytes);

}  // namespace corvanta::store::plugins
