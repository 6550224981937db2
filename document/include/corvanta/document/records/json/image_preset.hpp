// How the records of records/image_preset.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/image_preset.hpp"
#include "corvanta/document/records/json/color.hpp"
#include "corvanta/document/records/json/paint.hpp"
#include "corvanta/json/mapping.hpp"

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
