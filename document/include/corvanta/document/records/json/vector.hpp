// How the records of records/vector.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/json/paint.hpp"
#include "corvanta/document/records/json/pair.hpp"
#include "corvanta/document/records/json/stroke.hpp"
#include "corvanta/document/records/vector.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

template <>
struct Describe<doc::VertexMirror> {
    static constexpr auto desc =
        unit_enum<doc::VertexMirror>("VertexMirror", "none", "angle", "angleAndLength");
};
template <>
struct Describe<doc::Vertex> {
    using V = doc::Vertex;
    static constexpr auto desc =
        record<V>("Vertex", field("x", &V::x), field("y", &V::y), field("radius", &V::radius).def(),
                  field("mirror", &V::mirror).skip_if(&is_none<doc::VertexMirror>),
                  field("cap", &V::cap).skip_if(&is_none<doc::StrokeCap>),
                  field("join", &V::join).skip_if(&is_none<doc::StrokeJoin>));
};
template <>
struct Describe<doc::Segment> {
    using S = doc::Segment;
    static constexpr auto desc = record<S>("Segment", field("a", &S::a), field("b", &S::b),
                                           field("ta", &S::ta).def(), field("tb", &S::tb).def());
};
template <>
struct Describe<doc::WindingRule> {
    static constexpr auto desc = unit_enum<doc::WindingRule>("WindingRule", "nonZero", "evenOdd");
};
template <>
struct Describe<doc::RegionPaintSpace> {
    using P = doc::RegionPaintSpace;
    static constexpr auto desc = record<P>("RegionPaintSpace", field("width", &P::width),
                                           field("height", &P::height), field("transform", &P::transform));
};
template <>
struct Describe<doc::Region> {
    using R = doc::Region;
    static constexpr auto desc =
        record<R>("Region", field("loops", &R::loops), field("winding", &R::winding).def(),
                  field("fills", &R::fills).skip_if(&is_none<std::vector<doc::Paint>>),
                  field("paint_space", &R::paint_space).skip_if(&is_none<doc::RegionPaintSpace>));
};
template <>
struct Describe<doc::VectorNetwork> {
    using N = doc::VectorNetwork;
    static constexpr auto desc =
        record<N>("VectorNetwork", field("vertices", &N::vertices), field("segments", &N::segments),
                  field("regions", &N::regions).def());
};

// Every road reads a network from buffered content: a value is buffered first, and so is text.
CV_JSON_CODEC_ONCE(doc::VectorNetwork);

}  // namespace corvanta::json
