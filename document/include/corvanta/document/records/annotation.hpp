// Ruler guides and the notes a layer carries for developers: measurements to other layers,
// annotations, links to code and links to outside resources. They are kept and passed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/document/records/side.hpp"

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
