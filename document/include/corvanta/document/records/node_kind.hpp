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
#include "corvanta/json/mapping.hpp"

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
    bool operator==(const PropDef& o) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(o);
    }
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

    bool operator==(const NodeKind& o) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(o);
    }

    // The kind's name to its index, or "unknown variant `{}`, expected one of `page`, ...".
    static json::Res<Index> identify(std::string_view name);
    // Reads the kind from the members of a node record that the node itself does not use, in the order
    // the record held them: "type" (a name, or the index as a non-negative integer; given twice it is a
    // duplicate) and the payload keys; other members are ignored.
    static json::Res<NodeKind> from_node_entries(const json::Content::Map& entries);
};

}  // namespace corvanta::doc

namespace corvanta::json {

template <>
struct Describe<doc::BoolOp> {
    static constexpr auto desc =
        unit_enum<doc::BoolOp>("BoolOp", "union", "subtract", "intersect", "exclude");
};
template <>
struct Describe<doc::MaskType> {
    static constexpr auto desc = unit_enum<doc::MaskType>("MaskType", "alpha", "vector", "luminance");
};
template <>
struct Describe<doc::DevStatus> {
    static constexpr auto desc = unit_enum<doc::DevStatus>("DevStatus", "none", "readyForDev", "completed");
};

template <>
struct Describe<doc::prop::Boolean> {
    static constexpr auto desc =
        record<doc::prop::Boolean>("Boolean", field("default", &doc::prop::Boolean::value));
};
template <>
struct Describe<doc::prop::Text> {
    static constexpr auto desc = record<doc::prop::Text>("Text", field("default", &doc::prop::Text::value));
};
template <>
struct Describe<doc::prop::InstanceSwap> {
    using S = doc::prop::InstanceSwap;
    static constexpr auto desc = record<S>("InstanceSwap", field("default", &S::value),
                                           field("preferred", &S::preferred).def().skip_if(&is_empty));
};
template <>
struct Describe<doc::prop::Variant> {
    using V = doc::prop::Variant;
    static constexpr auto desc =
        record<V>("Variant", field("options", &V::options), field("default", &V::value));
};
template <>
struct Describe<doc::prop::Slot> {
    static constexpr auto desc =
        record<doc::prop::Slot>("Slot", field("preferred", &doc::prop::Slot::preferred).def());
};
template <>
struct Describe<doc::PropDef> {
    static constexpr auto desc = tagged_enum<doc::PropDef>(
        "PropDef", "type", struct_variant<doc::prop::Boolean>("boolean", "PropDef::Boolean"),
        struct_variant<doc::prop::Text>("text", "PropDef::Text"),
        struct_variant<doc::prop::InstanceSwap>("instanceSwap", "PropDef::InstanceSwap"),
        struct_variant<doc::prop::Variant>("variant", "PropDef::Variant"),
        struct_variant<doc::prop::Slot>("slot", "PropDef::Slot"));
};

// The payloads. A kind without payload is a record without fields: any object, and no array element.
template <>
struct Describe<doc::kind::Page> {
    using P = doc::kind::Page;
    static constexpr auto desc =
        record<P>("Page", field("background", &P::background).def(), field("flows", &P::flows).def(),
                  field("prototype", &P::prototype).def());
};
template <>
struct Describe<doc::kind::Frame> {
    static constexpr auto desc = record<doc::kind::Frame>("Frame");
};
template <>
struct Describe<doc::kind::Group> {
    static constexpr auto desc = record<doc::kind::Group>("Group");
};
template <>
struct Describe<doc::kind::Section> {
    static constexpr auto desc = record<doc::kind::Section>(
        "Section", field("contents_hidden", &doc::kind::Section::contents_hidden).def());
};
template <>
struct Describe<doc::kind::Rectangle> {
    static constexpr auto desc = record<doc::kind::Rectangle>("Rectangle");
};
template <>
struct Describe<doc::kind::Ellipse> {
    using E = doc::kind::Ellipse;
    static constexpr auto desc = record<E>("Ellipse", field("start", &E::start).def(),
                                           field("sweep", &E::sweep).def(), field("inner", &E::inner).def());
};
template <>
struct Describe<doc::kind::Polygon> {
    static constexpr auto desc =
        record<doc::kind::Polygon>("Polygon", field("count", &doc::kind::Polygon::count));
};
template <>
struct Describe<doc::kind::Star> {
    static constexpr auto desc = record<doc::kind::Star>("Star", field("count", &doc::kind::Star::count),
                                                         field("inner_ratio", &doc::kind::Star::inner_ratio));
};
template <>
struct Describe<doc::kind::Line> {
    static constexpr auto desc = record<doc::kind::Line>("Line");
};
template <>
struct Describe<doc::kind::Vector> {
    static constexpr auto desc =
        record<doc::kind::Vector>("Vector", field("network", &doc::kind::Vector::network));
};
template <>
struct Describe<doc::kind::BooleanOp> {
    static constexpr auto desc =
        record<doc::kind::BooleanOp>("BooleanOp", field("op", &doc::kind::BooleanOp::op));
};
template <>
struct Describe<doc::kind::Component> {
    using C = doc::kind::Component;
    static constexpr auto desc =
        record<C>("Component", field("description", &C::description).def(), field("props", &C::props).def(),
                  field("prop_order", &C::prop_order).def().skip_if(&is_empty));
};
template <>
struct Describe<doc::kind::ComponentSet> {
    static constexpr auto desc = record<doc::kind::ComponentSet>(
        "ComponentSet", field("description", &doc::kind::ComponentSet::description).def());
};
template <>
struct Describe<doc::kind::Instance> {
    using I = doc::kind::Instance;
    static constexpr auto desc =
        record<I>("Instance", field("component", &I::component), field("props", &I::props).def());
};
template <>
struct Describe<doc::kind::Slice> {
    static constexpr auto desc = record<doc::kind::Slice>("Slice");
};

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
