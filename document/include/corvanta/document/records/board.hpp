// Board items: what a node is on a whiteboard (a sticky note, a shape, a connector, a connector's
// label, a stamp, ink or a table). A node holds at most one, under its "board" key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "corvanta/document/records/connector.hpp"
#include "corvanta/document/records/json_enum.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::doc {

enum class ShapeKind {
    Rectangle,
    RoundedRectangle,
    Ellipse,
    Diamond,
    Triangle,
    SpeechBubble,
    Chevron,
    TriangleDown,
    ParallelogramRight,
    ParallelogramLeft,
    Trapezoid,
    Pentagon,
    Hexagon,
    Octagon,
    Star,
    Plus,
    ArrowLeft,
    ArrowRight,
    Database,
    Document,
    PredefinedProcess,
    ManualInput,
    InternalStorage,
};

enum class StampKind { ThumbsUp, Heart, PlusOne, Star, Question, Check };

struct StickyItem {
    std::string author;  // empty: not written
    bool operator==(const StickyItem&) const = default;
};
struct ShapeItem {
    ShapeKind shape = ShapeKind::Rectangle;
    bool operator==(const ShapeItem&) const = default;
};
struct LabelItem {
    uint64_t connector = 0;  // the connector node the label belongs to
    bool operator==(const LabelItem&) const = default;
};
struct StampItem {
    StampKind stamp = StampKind::ThumbsUp;
    std::string author;
    std::optional<uint64_t> on;  // the node the stamp is placed on
    bool operator==(const StampItem&) const = default;
};
struct InkItem {
    bool operator==(const InkItem&) const = default;
};
struct TableItem {
    bool operator==(const TableItem&) const = default;
};

// Tagged by "type"; a connector's own members stand beside the tag.
struct BoardItem : std::variant<StickyItem, ShapeItem, Connector, LabelItem, StampItem, InkItem, TableItem> {
    using variant::variant;
};

}  // namespace corvanta::doc

namespace corvanta::json {

template <>
struct Describe<doc::ShapeKind> {
    static constexpr auto desc = unit_enum<doc::ShapeKind>(
        "ShapeKind", "rectangle", "roundedRectangle", "ellipse", "diamond", "triangle", "speechBubble",
        "chevron", "triangleDown", "parallelogramRight", "parallelogramLeft", "trapezoid", "pentagon",
        "hexagon", "octagon", "star", "plus", "arrowLeft", "arrowRight", "database", "document",
        "predefinedProcess", "manualInput", "internalStorage");
};
template <>
struct Describe<doc::StampKind> {
    static constexpr auto desc =
        unit_enum<doc::StampKind>("StampKind", "thumbsUp", "heart", "plusOne", "star", "question", "check");
};

template <>
struct Describe<doc::StickyItem> {
    static constexpr auto desc = record<doc::StickyItem>(
        "StickyItem", field("author", &doc::StickyItem::author).def().skip_if(&is_empty));
};
template <>
struct Describe<doc::ShapeItem> {
    static constexpr auto desc = record<doc::ShapeItem>("ShapeItem", field("shape", &doc::ShapeItem::shape));
};
template <>
struct Describe<doc::LabelItem> {
    static constexpr auto desc =
        record<doc::LabelItem>("LabelItem", field("connector", &doc::LabelItem::connector));
};
template <>
struct Describe<doc::StampItem> {
    static constexpr auto desc =
        record<doc::StampItem>("StampItem", field("stamp", &doc::StampItem::stamp),
                               field("author", &doc::StampItem::author).def().skip_if(&is_empty),
                               field("on", &doc::StampItem::on).skip_if(&is_none));
};
// Ink and tables carry nothing; as empty records their array form refuses elements after the tag.
template <>
struct Describe<doc::InkItem> {
    static constexpr auto desc = record<doc::InkItem>("InkItem");
};
template <>
struct Describe<doc::TableItem> {
    static constexpr auto desc = record<doc::TableItem>("TableItem");
};

template <>
struct Describe<doc::BoardItem> {
    static constexpr auto desc = tagged_enum<doc::BoardItem>(
        "BoardItem", "type", struct_variant<doc::StickyItem>("sticky", "BoardItem::Sticky"),
        struct_variant<doc::ShapeItem>("shape", "BoardItem::Shape"), data<doc::Connector>("connector"),
        struct_variant<doc::LabelItem>("label", "BoardItem::Label"),
        struct_variant<doc::StampItem>("stamp", "BoardItem::Stamp"),
        struct_variant<doc::InkItem>("ink", "BoardItem::Ink"),
        struct_variant<doc::TableItem>("table", "BoardItem::Table"));
};

CV_JSON_CODEC_ONCE(doc::BoardItem);

}  // namespace corvanta::json
