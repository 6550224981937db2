// Whether a JSON text reads, without building its value.
#pragma once

#include <string_view>

#include "corvanta/json/error.hpp"

namespace corvanta::json {

// Succeeds exactly when parse (value.hpp) would, and fails with the same error, but keeps nothing of
// the value: what it costs doesn't grow with the text.
Res<void> check(std::string_view text);

}  // namespace corvanta::json
