// The codec of a node's kind, declared without the descriptions of the records a kind holds: for sources
// that read or write kinds and nothing inside them (json/node_kind.hpp has the descriptions).
#pragma once

#include "corvanta/document/records/node_kind.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

template <>
struct Codec<doc::NodeKind> {
    using K = doc::NodeKind;
    // Reads the payload of kind i from a buffered object or list.
    static Res<K> payload(K::Index i, const Content& body, Ctx ctx);

    static Res<K> read(const Value& v);
    static Res<K> read(const Content& c, Ctx ctx);
    static Res<K> read(TextReader& r);

    // Writes "type" and the payload keys into the object being written.
    static void write_fields(const K& k, ValueWriter& w);
    static void write_fields(const K& k, PrettyWriter& w);
    template <class W>
    static void write(const K& k, W& w) {
        w.begin_object();
        write_fields(k, w);
        w.end_object();
    }
};

}  // namespace corvanta::json
