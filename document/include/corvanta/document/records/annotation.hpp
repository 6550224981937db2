// Ruler guides and the notes a layer carries for developers: measurements to other layers,
// annotations, links to code and links to outside resources. They are kept and passed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/document/records/side.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::doc {

// A ruler guide: vertical or horizontal, at an offset.
struct Guide {
    bool vertical = false;
    double offset = 0;
    bool operator==(const Guide&) const = default;
};

// A measurement shown from the layer, to another layer (by id) and on one of its sides.
struct Measurement {
    std::optional<std::uint64_t> to;
    std::optional<Side> side;
    bool operator==(const Measurement&) const = default;
};

struct Annotation {
    std::string label;
    std::vector<std::string> properties;
    std::optional<std::string> category;
    bool operator==(const Annotation&) const = default;
};

// A link from the layer to a piece of code.
struct CodeLink {
    std::string language;
    std::string import_path;
    std::string name;
    std::string template_text;
    bool operator==(const CodeLink&) const = default;
};

// A link to an outside resource.
struct DevResource {
    std::string url;
    std::string name;
    bool operator==(const DevResource&) const = default;
};

}  // namespace corvanta::doc

namespace corvanta::json {

template <>
struct Describe<doc::Guide> {
    static constexpr auto desc = record<doc::Guide>("Guide", field("vertical", &doc::Guide::vertical),
                                                    field("offset", &doc::Guide::offset));
};
CV_JSON_CODEC_ONCE(doc::Guide);
template <>
struct Describe<doc::Measurement> {
    static constexpr auto desc =
        record<doc::Measurement>("Measurement", field("to", &doc::Measurement::to).skip_if(&is_none),
                                 field("side", &doc::Measurement::side).skip_if(&is_none));
};
CV_JSON_CODEC_ONCE(doc::Measurement);
template <>
struct Describe<doc::Annotation> {
    static constexpr auto desc = record<doc::Annotation>(
        "Annotation", field("label", &doc::Annotation::label).def().skip_if(&is_empty),
        field("properties", &doc::Annotation::properties).def().skip_if(&is_empty),
        field("category", &doc::Annotation::category).skip_if(&is_none));
};
CV_JSON_CODEC_ONCE(doc::Annotation);
template <>
struct Describe<doc::CodeLink> {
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
