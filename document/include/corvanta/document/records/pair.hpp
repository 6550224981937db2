// Two numbers written as a JSON array of two: gradient geometry, pattern spacing, shadow offsets, blur
// ends and segment tangents.
#pragma once

#include "corvanta/json/mapping.hpp"

namespace corvanta::doc {

struct Pair {
    double first = 0;
    double second = 0;
    bool operator==(const Pair&) const = default;
};

}  // namespace corvanta::doc

namespace corvanta::json {

// Read only from an array of exactly two numbers: fewer fail with "invalid length {n}, expected a tuple
// of size 2", more with "invalid length {n}, expected 2 elements in sequence", anything else with the
// invalid-type error expecting "a tuple of size 2". The same texts on every road.
template <>
struct Codec<doc::Pair> {
    static Res<doc::Pair> read(const Value& v);
    static Res<doc::Pair> read(const Content& c, Ctx ctx);
    static Res<doc::Pair> read(TextReader& r);
    template <class W>
    static void write(const doc::Pair& p, W& w) {
        w.begin_array();
        w.f64(p.first);
        w.f64(p.second);
        w.end_array();
    }
};

}  // namespace corvanta::json
