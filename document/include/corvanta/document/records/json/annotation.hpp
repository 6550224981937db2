// How the records of records/annotation.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/annotation.hpp"
#include "corvanta/document/records/json/side.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

// Maps guides, measurements, annotations, code links and dev resources to and from JSON objects by
// pairing each key with a member pointer. Each record's description stands before the line that
// builds its codec, because C++ wants an explicit specialization declared before anything
// instantiates the template for that type.
template <>
struct Describe<doc::Guide> {
    static constexpr auto desc = record<doc::Guide>("Guide", field("vertical", &doc::Guide::vertical),
                                                    field("offset", &doc::Guide::offset));
};
CV_JSON_CODEC_ONCE(doc::Guide);
template <>
struct Describe<doc::Measurement> {
    // Each member is dropped on its own when it is unset, so a measurement with neither is written
    // as an empty object.
    static constexpr auto desc =
        record<doc::Measurement>("Measurement", field("to", &doc::Measurement::to).skip_if(&is_none),
                                 field("side", &doc::Measurement::side).skip_if(&is_none));
};
CV_JSON_CODEC_ONCE(doc::Measurement);
template <>
struct Describe<doc::Annotation> {
    // An empty label or properties member is left out, and def() lets the missing key read back as
    // the empty default. The category is tested for being unset instead.
    static constexpr auto desc = record<doc::Annotation>(
        "Annotation", field("label", &doc::Annotation::label).def().skip_if(&is_empty),
        field("properties", &doc::Annotation::properties).def().skip_if(&is_empty),
        field("category", &doc::Annotation::category).skip_if(&is_none));
};
CV_JSON_CODEC_ONCE(doc::Annotation);
template <>
struct Describe<doc::CodeLink> {
    // The key "template" maps to template_text, since template is a reserved word in C++ and
    // cannot name a member.
    static constexpr auto desc = record<doc::CodeLink>(
        "CodeLink", field("language", &doc::CodeLink::language),
        field("import_path", &doc::CodeLink::import_path).def().skip_if(&is_empty),
        field("name", &doc::CodeLink::name), field("template", &doc::CodeLink::template_text));
};
CV_JSON_CODEC_ONCE(doc::CodeLink);
template <>
struct Describe<doc::DevResource> {
    static constexpr auto desc = record<doc::DevResource>("DevResource", field("url", &doc::DevResource::url),
                                                          field("name", &doc::DevResource::name));
};
CV_JSON_CODEC_ONCE(doc::DevResource);

}  // namespace corvanta::json
