// Board items: what a node is on a whiteboard (a sticky note, a shape, a connector, a connector's
// label, a stamp, ink or a table). A node holds at most one, under its "board" key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "corvanta/document/records/board/connector.hpp"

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
