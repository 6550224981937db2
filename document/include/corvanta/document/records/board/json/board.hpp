// How the records of records/board/board.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/board/board.hpp"
#include "corvanta/document/records/board/json/connector.hpp"
#include "corvanta/document/records/board/json/json_enum.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

// Maps a board item to and from one JSON object whose "type" member picks the alternative. The
// descriptions of the alternatives come first and the tagged enum ties them together; the
// connector's description comes from the connector header. Reading takes the tag, then the members
// of the record it names, and writing goes the other way through the same tables, so a changed key
// affects both.
template <>
struct Describe<doc::ShapeKind> {
    // Only the names are passed, so each one pairs with an enumerator by position: "triangleDown"
    // is eighth, as is TriangleDown. A new shape needs its name at the same place in both lists.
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
    // An empty author is left out and a missing one reads as empty, so such a note is just
    // {"type":"sticky"}.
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
    // "stamp" is both the tag's value and a member's key: a heart on node 12 with no author is
    // {"type":"stamp","stamp":"heart","on":12}.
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
