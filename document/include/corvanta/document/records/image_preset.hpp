// Two small lists of the document: annotation categories (an id, a name and a colour each) and image
// presets (a name and a set of image filter values each).
#pragma once

#include <string>

#include "corvanta/document/records/color.hpp"
#include "corvanta/document/records/paint.hpp"

namespace corvanta::doc {

struct AnnotationCategory {
    std::string id;
    std::string name;
    Color color;
    bool operator==(const AnnotationCategory&) const = default;
};

struct ImagePreset {
    std::string name;
    ImageFilters filters;
    bool operator==(const ImagePreset&) const = default;
};

}  // namespace corvanta::doc
