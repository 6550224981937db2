// Two numbers written as a JSON array of two: gradient geometry, pattern spacing, shadow offsets, blur
// ends and segment tangents.
#pragma once

#include <string>

namespace corvanta::doc {

struct Pair {
    double first = 0;
    double second = 0;
    bool operator==(const Pair&) const = default;
};

}  // namespace corvanta::doc
