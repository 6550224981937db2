// How the records of records/image.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/image.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

template <>
struct Describe<doc::ImageValue> {
    static constexpr auto desc = record<doc::ImageValue>(
        "ImageValue", field("width", &doc::ImageValue::width), field("height", &doc::ImageValue::height),
        field("bytes", &doc::ImageValue::bytes));
};

}  // namespace corvanta::json
