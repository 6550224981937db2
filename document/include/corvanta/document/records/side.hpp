// The side of a layer that a measurement or a connector attaches to.
#pragma once

#include <cstdint>

namespace corvanta::doc {

enum class Side : std::uint8_t { Auto, Top, Right, Bottom, Left };

}  // namespace corvanta::doc
