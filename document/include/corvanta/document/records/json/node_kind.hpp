// How the records of records/node_kind.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/json/color.hpp"
#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/document/records/json/prototype.hpp"
#include "corvanta/document/records/json/text.hpp"
#include "corvanta/document/records/json/vector.hpp"
#include "corvanta/document/records/node_kind.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

// Describes the JSON form of what distinguishes one kind of node from another: the component
// property definitions, the payload record of each kind and a few small enumerations. No codec is
// made here; the codec of NodeKind picks a payload by its index and writes "type" and the
// payload's keys straight into the node's own object. Payload keys therefore share one namespace
// with the node's keys: a payload key called "width" or "name" would be taken by the node and
// never reach the payload.
template <>
struct Describe<doc::BoolOp> {
    static constexpr auto desc =
        unit_enum<doc::BoolOp>("BoolOp", "union", "subtract", "intersect", "exclude");
};
template <>
struct Describe<doc::MaskType> {
    // Only names are passed, so they pair with the enumerators by position. Changing the order on
    // one side alone would give stored documents another meaning.
    static constexpr auto desc = unit_enum<doc::MaskType>("MaskType", "alpha", "vector", "luminance");
};
template <>
struct Describe<doc::DevStatus> {
    static constexpr auto desc = unit_enum<doc::DevStatus>("DevStatus", "none", "readyForDev", "completed");
};

template <>
struct Describe<doc::prop::Boolean> {
    // The JSON key is "default", a reserved word in C++, so the member behind it is called value.
    // The text, instance swap and variant definitions do the same.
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
    // An empty preferred list is left out here, whereas Slot below writes its list even when
    // empty.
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
    // The value of "type" selects the record, and the other keys are read as its fields. For
    // example, {"type": "slot"} gives a Slot whose preferred list takes its default, while
    // {"type": "boolean"} lacks the "default" key that its record lists without def().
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
    // All three keys may be missing, so a page with no payload keys still reads.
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
    // Each angle or ratio may be missing, unlike the count of a polygon or star, which has no
    // default.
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
    // description and props are written even when empty; prop_order appears only when it holds
    // something, so its absence and an empty order mean the same.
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
    // An instance must name its component, but props may be missing.
    static constexpr auto desc =
        record<I>("Instance", field("component", &I::component), field("props", &I::props).def());
};
template <>
struct Describe<doc::kind::Slice> {
    static constexpr auto desc = record<doc::kind::Slice>("Slice");
};

}  // namespace corvanta::json
