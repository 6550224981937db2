// Connectors on a board: a line between two ends (on a node or at a free point), its routing and an
// optional stored path. Ends attach to a `Side` of a node (side.hpp, shared with measurements).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "corvanta/document/records/side.hpp"
#include "corvanta/document/tree/ids.hpp"
#include "corvanta/json/content.hpp"
#include "corvanta/json/error.hpp"
#include "corvanta/json/text_reader.hpp"
#include "corvanta/json/value.hpp"

namespace corvanta::doc {

enum class Routing { Straight, Elbow, Curved };

// An end attached to a node.
struct NodeEnd {
    NodeId node = 0;
    Side side = Side::Auto;
    std::optional<std::array<double, 2>> at;
    bool operator==(const NodeEnd&) const = default;
};
// An end at a free point.
struct PointEnd {
    double x = 0;
    double y = 0;
    bool operator==(const PointEnd&) const = default;
};
// Carries no tag: an object holding "node" is a node end, else one with "x" and "y" is a point end.
struct End : std::variant<NodeEnd, PointEnd> {
    using variant::variant;
};

struct PathRuns {
    bool across = false;
    std::vector<double> at;
    bool operator==(const PathRuns&) const = default;
};
struct PathBow {
    double x = 0;
    double y = 0;
    bool operator==(const PathBow&) const = default;
};
// {"runs": {...}} or {"bow": {...}}.
struct ConnectorPath : std::variant<PathRuns, PathBow> {
    using variant::variant;
};

struct Connector {
    End from;
    End to;
    Routing routing = Routing::Straight;
    std::optional<ConnectorPath> path;
    bool operator==(const Connector&) const = default;
};

// A side given by name with an optional payload, as a value hands over an enum given as a string (no
// payload) or as a one-member object; the payload must be absent or null.
json::Res<Side> side_from_json(std::string_view name, const json::Value* payload);
// A side given by name.
json::Res<Side> side_identify(std::string_view name);

}  // namespace corvanta::doc
