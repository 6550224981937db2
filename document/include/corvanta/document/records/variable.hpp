// Design variables: variable values and colour operands, variables, variable collections and their
// modes, and their JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "corvanta/document/records/color.hpp"

namespace corvanta::doc {

// ---------------------------------------------------------------- colour operands

// The colour of another variable.
struct ColorOperandVariable {
    std::string variable;
    bool operator==(const ColorOperandVariable&) const = default;
};
// A literal colour.
struct ColorOperandLiteral {
    Color literal;
    bool operator==(const ColorOperandLiteral&) const = default;
};
// One side of a colour mix. Read untagged: a variable reference is tried before a literal, so an
// object holding both is a variable reference.
struct ColorOperand : std::variant<ColorOperandVariable, ColorOperandLiteral> {
    using variant::variant;
    using Variable = ColorOperandVariable;
    using Literal = ColorOperandLiteral;
};

// ---------------------------------------------------------------- variable values

// An alias: the value stands for another variable's value.
struct VariableAlias {
    std::string variable;
    bool operator==(const VariableAlias&) const = default;
};
// Another variable's colour with an opacity (not range-checked).
struct VariableColorAlpha {
    std::string variable;
    float opacity = 0;
    bool operator==(const VariableColorAlpha&) const = default;
};
// A mix of two colours; `t` is the mix amount (not range-checked).
struct VariableColorMix {
    ColorOperand from;
    ColorOperand to;
    float t = 0;
    bool operator==(const VariableColorMix&) const = default;
};

// One value of a variable (the value it takes in one mode), or the literal operand of an expression.
// The alternatives stand in the order of `Kind`.
struct VariableValue
    : std::variant<Color, double, std::string, bool, VariableAlias, VariableColorAlpha, VariableColorMix> {
    using variant::variant;
    using Alias = VariableAlias;
    using ColorAlpha = VariableColorAlpha;
    using ColorMix = VariableColorMix;

    enum class Kind : uint8_t { Color, Number, String, Boolean, Alias, ColorAlpha, ColorMix };
    Kind kind() const { return static_cast<Kind>(index()); }

    // How many arrays and objects are open at the deepest point of the written form (the value's own
    // object counts as 1). A colour given as text is written as an object, so the written form may
    // nest deeper than the input did; a holder that nests values checks this against the reading
    // budget so that what it stores always reads back.
    size_t written_depth() const;
};

// ---------------------------------------------------------------- variables and collections

// The resolved type of a variable.
enum class VariableType : uint8_t { Color, Number, String, Boolean };

struct Mode {
    std::string id;
    std::string name;
    bool operator==(const Mode&) const = default;
};

struct Collection {
    std::string id;
    std::string name;
    std::vector<Mode> modes;
    std::optional<std::string> extends;
    bool operator==(const Collection&) const = default;
};

struct Variable {
    std::string id;
    std::string name;
    std::string collection;
    VariableType resolved_type = VariableType::Color;
    // Keyed by mode id; nothing ties the keys to the collection's modes or the values to the type.
    std::map<std::string, VariableValue> values;
    std::string description;
    std::optional<std::vector<std::string>> scopes;
    bool hidden_from_publishing = false;
    std::optional<std::string> extends;
    std::set<std::string> overrides;
    std::map<std::string, std::string> code_syntax;
    bool operator==(const Variable&) const = default;
};

// All collections and variables of a document file (read only).
struct Variables {
    std::vector<Collection> collections;
    std::vector<Variable> variables;
    bool operator==(const Variables&) const = default;
};

}  // namespace corvanta::doc
