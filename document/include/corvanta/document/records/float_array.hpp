// A fixed number of 64-bit floats (a transform, corner radii, padding) with its JSON form: an array of
// exactly N numbers.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace corvanta::doc {

template <std::size_t N>
struct FloatArray : std::array<double, N> {};

}  // namespace corvanta::doc
