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
#include "corvanta/json/content.hpp"
#include "corvanta/json/error.hpp"
#include "corvanta/json/text_reader.hpp"
#include "corvanta/json/value.hpp"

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
