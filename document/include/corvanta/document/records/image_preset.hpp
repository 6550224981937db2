// Two small lists of the document: annotation categories (an id, a name and a colour each) and image
// presets (a name and a set of image filter values each).
#pragma once

#include <string>

#include "corvanta/document/records/color.hpp"
#include "corvanta/document/records/paint.hpp"
#include "corvanta/json/mapping.hpp"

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

namespace corvanta::json {

template <>
struct Describe<doc::AnnotationCategory> {
    static constexpr auto desc = record<doc::AnnotationCategory>(
        "AnnotationCategory", field("id", &doc::AnnotationCategory::id),
        field("name", &doc::AnnotationCategory::name), field("color", &doc::AnnotationCategory::color));
};
CV_JSON_CODEC_ONCE(doc::AnnotationCategory);

template <>
struct Describe<doc::ImagePreset> {
    static constexpr auto desc = record<doc::ImagePreset>(
        "ImagePreset", field("name", &doc::ImagePreset::name), field("filters", &doc::ImagePreset::filters));
};
CV_JSON_CODEC_ONCE(doc::ImagePreset);

}  // namespace corvanta::json
