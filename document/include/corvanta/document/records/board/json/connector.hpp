// How the records of records/board/connector.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/board/connector.hpp"
#include "corvanta/document/records/board/json/json_enum.hpp"
#include "corvanta/document/records/json/side.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

// Maps a connector to and from JSON, from its two ends down to its routing and stored path. The
// two variants inside it are told apart differently: an end by the members it holds, a path by the
// single key that wraps it. The codecs at the bottom also let an end or a path be read on its own
// from text, with a position added to any error.
template <>
struct Describe<doc::Routing> {
    static constexpr auto desc = unit_enum<doc::Routing>("Routing", "straight", "elbow", "curved");
};

// The two forms of an end are read from objects only.
template <>
struct Describe<doc::NodeEnd> {
    // A missing side reads as Side::Auto, yet the side is written even then; "at" is left out when
    // unset.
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
    // With no tag to go by, the listed order matters: the node form stands before the point form,
    // so {"node":5,"x":1,"y":2} is a node end.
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
    // The key is the tag: a bow is written as {"bow":{"x":3,"y":4}}.
    static constexpr auto desc = external_enum<doc::ConnectorPath>(
        "ConnectorPath", struct_variant<doc::PathRuns>("runs", "ConnectorPath::Runs"),
        struct_variant<doc::PathBow>("bow", "ConnectorPath::Bow"));
};

template <>
struct Describe<doc::Connector> {
    // Routing falls back to straight when missing but is always written; an unset path is omitted.
    static constexpr auto desc = record<doc::Connector>(
        "Connector", field("from", &doc::Connector::from), field("to", &doc::Connector::to),
        field("routing", &doc::Connector::routing).def(),
        field("path", &doc::Connector::path).skip_if(&is_none));
};

// These specializations have to be visible before the codec of either type is first used.
template <>
struct Codec<doc::End> : doc::PositionedEnumCodec<doc::End> {};
template <>
struct Codec<doc::ConnectorPath> : doc::PositionedEnumCodec<doc::ConnectorPath> {};

}  // namespace corvanta::json
