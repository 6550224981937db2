// Connectors on a board: a line between two ends (on a node or at a free point), its routing and an
// optional stored path. Ends attach to a `Side` of a node (side.hpp, shared with measurements).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "corvanta/document/records/json_enum.hpp"
#include "corvanta/document/records/side.hpp"
#include "corvanta/document/tree/ids.hpp"
#include "corvanta/json/mapping.hpp"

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

namespace corvanta::json {

template <>
struct Describe<doc::Routing> {
    static constexpr auto desc = unit_enum<doc::Routing>("Routing", "straight", "elbow", "curved");
};

// The two forms of an end are read from objects only.
template <>
struct Describe<doc::NodeEnd> {
    static constexpr auto desc = record<doc::NodeEnd>("NodeEnd", field("node", &doc::NodeEnd::node),
                                                      field("side", &doc::NodeEnd::side).def(),
                                                      field("at", &doc::NodeEnd::at).skip_if(&is_none))
                                     .objects_only();
};
template <>
struct Describe<doc::PointEnd> {
    static constexpr auto desc =
        record<doc::PointEnd>("PointEnd", field("x", &doc::PointEnd::x), field("y", &doc::PointEnd::y))
            .objects_only();
};
template <>
struct Describe<doc::End> {
    static constexpr auto desc =
        untagged_enum<doc::End>("End", struct_variant<doc::NodeEnd>("node", "End::Node"),
                                struct_variant<doc::PointEnd>("point", "End::Point"));
};

template <>
struct Describe<doc::PathRuns> {
    static constexpr auto desc = record<doc::PathRuns>("PathRuns", field("across", &doc::PathRuns::across),
                                                       field("at", &doc::PathRuns::at));
};
template <>
struct Describe<doc::PathBow> {
    static constexpr auto desc =
        record<doc::PathBow>("PathBow", field("x", &doc::PathBow::x), field("y", &doc::PathBow::y));
};
template <>
struct Describe<doc::ConnectorPath> {
    static constexpr auto desc = external_enum<doc::ConnectorPath>(
        "ConnectorPath", struct_variant<doc::PathRuns>("runs", "ConnectorPath::Runs"),
        struct_variant<doc::PathBow>("bow", "ConnectorPath::Bow"));
};

template <>
struct Describe<doc::Connector> {
    static constexpr auto desc = record<doc::Connector>(
        "Connector", field("from", &doc::Connector::from), field("to", &doc::Connector::to),
        field("routing", &doc::Connector::routing).def(),
        field("path", &doc::Connector::path).skip_if(&is_none));
};

template <>
struct Codec<doc::End> : doc::PositionedEnumCodec<doc::End> {};
template <>
struct Codec<doc::ConnectorPath> : doc::PositionedEnumCodec<doc::ConnectorPath> {};

}  // namespace corvanta::json
