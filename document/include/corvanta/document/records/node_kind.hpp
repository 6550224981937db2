// What sort of layer a node is, with the data only that sort of layer has, and the small enumerations
// of node fields (boolean operation, mask type, hand-off state) and component property definitions.
//
// JSON form: an object whose "type" names the kind, with the kind's payload keys beside it. A kind
// given on its own (a change's Kind value, a created node's kind) may also be an array, the name first
// and the payload fields after it in declaration order. Inside a node record the kind's keys stand in
// the node's own object and "type" may also be the kind's index.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvanta/document/records/color.hpp"
#include "corvanta/document/records/prototype.hpp"
#include "corvanta/document/records/text.hpp"
#include "corvanta/document/records/vector.hpp"
#include "corvanta/json/content.hpp"
#include "corvanta/json/error.hpp"
#include "corvanta/json/text_reader.hpp"
#include "corvanta/json/value.hpp"

namespace corvanta::doc {

enum class BoolOp : std::uint8_t { Union, Subtract, Intersect, Exclude };
enum class MaskType : std::uint8_t { Alpha, Vector, Luminance };
enum class DevStatus : std::uint8_t { None, ReadyForDev, Completed };

// ---------------------------------------------------------------- component properties

namespace prop {
struct Boolean {
    bool value = false;
    bool operator==(const Boolean&) const = default;
};
struct Text {
    std::string value;
    bool operator==(const Text&) const = default;
};
// The default is the component swapped in; the preferred ones are offered for the swap.
struct InstanceSwap {
    std::uint64_t value = 0;
    std::vector<std::uint64_t> preferred;
    bool operator==(const InstanceSwap&) const = default;
};
struct Variant {
    std::vector<std::string> options;
    std::string value;
    bool operator==(const Variant&) const = default;
};
struct Slot {
    std::vector<std::uint64_t> preferred;
    bool operator==(const Slot&) const = default;
};
}  // namespace prop

// A component's definition of one property its instances may set.
struct PropDef : std::variant<prop::Boolean, prop::Text, prop::InstanceSwap, prop::Variant, prop::Slot> {
    using variant::variant;
    using Boolean = prop::Boolean;
    using Text = prop::Text;
    using InstanceSwap = prop::InstanceSwap;
    using Variant = prop::Variant;
    using Slot = prop::Slot;
    bool operator==(const PropDef& o) const;
};

// ---------------------------------------------------------------- kinds

namespace kind {
struct Page {
    Color background{245.0f / 255.0f, 245.0f / 255.0f, 245.0f / 255.0f, 1.0f};
    std::vector<Flow> flows;
    PrototypeSettings prototype;
    bool operator==(const Page&) const = default;
};
struct Frame {
    bool operator==(const Frame&) const = default;
};
struct Group {
    bool operator==(const Group&) const = default;
};
struct Section {
    bool contents_hidden = false;
    bool operator==(const Section&) const = default;
};
struct Rectangle {
    bool operator==(const Rectangle&) const = default;
};
// Angles in radians; the default sweep is a full turn.
struct Ellipse {
    double start = 0;
    double sweep = 6.283185307179586;
    double inner = 0;
    bool operator==(const Ellipse&) const = default;
};
struct Polygon {
    std::uint32_t count = 0;
    bool operator==(const Polygon&) const = default;
};
struct Star {
    std::uint32_t count = 0;
    double inner_ratio = 0;
    bool operator==(const Star&) const = default;
};
struct Line {
    bool operator==(const Line&) const = default;
};
struct Vector {
    VectorNetwork network;
    bool operator==(const Vector&) const = default;
};
struct Text {
    TextData data;
    bool operator==(const Text&) const = default;
};
struct BooleanOp {
    BoolOp op = BoolOp::Union;
    bool operator==(const BooleanOp&) const = default;
};
// Property definitions by name; `prop_order` is an order of its own, which may be empty.
struct Component {
    std::string description;
    std::map<std::string, PropDef> props;
    std::vector<std::string> prop_order;
    bool operator==(const Component&) const = default;
};
struct ComponentSet {
    std::string description;
    bool operator==(const ComponentSet&) const = default;
};
// The values an instance sets for its component's properties, kept as given.
struct Instance {
    std::uint64_t component = 0;
    std::map<std::string, json::Value> props;
    bool operator==(const Instance&) const = default;
};
struct Slice {
    bool operator==(const Slice&) const = default;
};
}  // namespace kind

// The 16 kinds, in this order (the index is the kind's number).
struct NodeKind
    : std::variant<kind::Page, kind::Frame, kind::Group, kind::Section, kind::Rectangle, kind::Ellipse,
                   kind::Polygon, kind::Star, kind::Line, kind::Vector, kind::Text, kind::BooleanOp,
                   kind::Component, kind::ComponentSet, kind::Instance, kind::Slice> {
    using variant::variant;
    enum Index : std::size_t {
        Page,
        Frame,
        Group,
        Section,
        Rectangle,
        Ellipse,
        Polygon,
        Star,
        Line,
        Vector,
        Text,
        BooleanOp,
        Component,
        ComponentSet,
        Instance,
        Slice
    };
    static constexpr std::size_t kCount = 16;
    static constexpr std::array<std::string_view, kCount> kNames = {
        "page", "frame",  "group", "section",   "rectangle", "ellipse",      "polygon",  "star",
        "line", "vector", "text",  "booleanOp", "component", "componentSet", "instance", "slice"};

    Index kind() const { return static_cast<Index>(index()); }
    std::string_view name() const { return kNames[index()]; }
    // The kind of the given index with its payload at the values it takes when its keys are absent.
    static NodeKind of(Index i);

    bool operator==(const NodeKind& o) const;

    // The kind's name to its index, or "unknown variant `{}`, expected one of `page`, ...".
    static json::Res<Index> identify(std::string_view name);
    // Reads the kind from the members of a node record that the node itself does not use, in the order
    // the record held them: "type" (a name, or the index as a non-negative integer; given twice it is a
    // duplicate) and the payload keys; other members are ignored.
    static json::Res<NodeKind> from_node_entries(const json::Content::Map& entries);
};

}  // namespace corvanta::doc
