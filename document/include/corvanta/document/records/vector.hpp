// A vector layer's geometry: vertices, the segments between them and the regions that are filled.
//
// A network always reaches its readers as buffered content (the layer's kind is buffered before its
// payload is read), so every road reads a network, and everything in it, from content: the same forms
// and the same messages whether the layer came from a change's value or from a document file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "corvanta/document/records/paint.hpp"
#include "corvanta/document/records/pair.hpp"
#include "corvanta/document/records/stroke.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::doc {

enum class VertexMirror { None, Angle, AngleAndLength };

struct Vertex {
    double x = 0;
    double y = 0;
    double radius = 0;
    std::optional<VertexMirror> mirror;  // unset is not the mode `none`
    std::optional<StrokeCap> cap;        // unset is not the cap `none`
    std::optional<StrokeJoin> join;
    bool operator==(const Vertex&) const = default;
};

// `a` and `b` are positions in the network's vertex list, kept as given even when out of range.
struct Segment {
    uint64_t a = 0;
    uint64_t b = 0;
    Pair ta;
    Pair tb;
    bool operator==(const Segment&) const = default;
};

enum class WindingRule { NonZero, EvenOdd };

struct RegionPaintSpace {
    double width = 0;
    double height = 0;
    std::array<double, 6> transform{1, 0, 0, 1, 0, 0};
    bool operator==(const RegionPaintSpace&) const = default;
};

// Absent `fills` and an empty list are kept apart: absent is left out, empty is written as [].
struct Region {
    std::vector<std::vector<uint64_t>> loops;
    WindingRule winding = WindingRule::NonZero;
    std::optional<std::vector<Paint>> fills;
    std::optional<RegionPaintSpace> paint_space;
    bool operator==(const Region&) const = default;
};

struct VectorNetwork {
    std::vector<Vertex> vertices;
    std::vector<Segment> segments;
    std::vector<Region> regions;
    bool operator==(const VectorNetwork&) const = default;

    // The entry points of the layer's kind: a network from its buffered content.
    static json::Res<VectorNetwork> from_content(const json::Content& c);
    static json::Res<VectorNetwork> from_slice_content(const json::Content& c) { return from_content(c); }
};

}  // namespace corvanta::doc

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
