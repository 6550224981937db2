// The codec of a node, declared without the descriptions of the records a node holds: for sources that
// read or write whole nodes and nothing inside them (json/node.hpp has the descriptions).
#pragma once

#include "corvanta/document/records/node.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

template <>
struct Codec<doc::Node> {
    static Res<doc::Node> read(const Value& v);
    static Res<doc::Node> read(const Content& c, Ctx ctx);
    static Res<doc::Node> read(TextReader& r);
    // Writers: into a value (keys sorted) and into record text (keys in the order of the node's fields).
    static void write(const doc::Node& n, ValueWriter& w);
    static void write(const doc::Node& n, PrettyWriter& w);
};

}  // namespace corvanta::json
