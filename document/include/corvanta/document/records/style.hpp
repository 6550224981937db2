// Shared styles of a document and a layer's references to them, with their JSON form.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvanta/document/records/effect.hpp"
#include "corvanta/document/records/layout.hpp"
#include "corvanta/document/records/paint.hpp"
#include "corvanta/document/records/text.hpp"

namespace corvanta::doc {

// One layout grid of a grid style: the record of a node's layout grids, read from the style's buffered
// members (so a kind or alignment given as {"name": {}} reads, and a repeated key is refused in text).
using StyleGrid = LayoutGrid;

struct StylePaints {
    std::vector<Paint> paints;
    bool operator==(const StylePaints&) const = default;
};
struct StyleText {
    TextStyle style;
    bool operator==(const StyleText&) const = default;
};
struct StyleEffects {
    std::vector<Effect> effects;
    bool operator==(const StyleEffects&) const = default;
};
struct StyleGrids {
    std::vector<StyleGrid> grids;
    bool operator==(const StyleGrids&) const = default;
};

// What a style formats, with its payload; the variants stand in the order of their JSON names
// "paint", "text", "effect", "grid".
struct StyleKind : std::variant<StylePaints, StyleText, StyleEffects, StyleGrids> {
    using variant::variant;
    using Paint = StylePaints;
    using Text = StyleText;
    using Effect = StyleEffects;
    using Grid = StyleGrids;
};

// A named bundle of one kind of formatting that layers refer to by id ("S:" and a number; not checked
// here).
struct Style {
    std::string id;
    std::string name;
    std::string description;
    StyleKind kind;
    std::map<std::string, std::string> bound;
    bool operator==(const Style&) const = default;
};

// A layer's five style slots, each a style id or nothing.
struct StyleRefs {
    std::optional<std::string> fill;
    std::optional<std::string> stroke;
    std::optional<std::string> effect;
    std::optional<std::string> grid;
    std::optional<std::string> text;
    bool operator==(const StyleRefs&) const = default;
    bool all_absent() const { return !fill && !stroke && !effect && !grid && !text; }
};

}  // namespace corvanta::doc
