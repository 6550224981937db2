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
#include "corvanta/json/mapping.hpp"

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

namespace corvanta::json {

template <>
struct Describe<doc::ColorOperandVariable> {
    static constexpr auto desc =
        record<doc::ColorOperandVariable>("ColorOperandVariable",
                                          field("variable", &doc::ColorOperandVariable::variable))
            .objects_only();
};
template <>
struct Describe<doc::ColorOperandLiteral> {
    static constexpr auto desc =
        record<doc::ColorOperandLiteral>("ColorOperandLiteral",
                                         field("literal", &doc::ColorOperandLiteral::literal))
            .objects_only();
};
template <>
struct Describe<doc::ColorOperand> {
    static constexpr auto desc = untagged_enum<doc::ColorOperand>(
        "ColorOperand", struct_variant<doc::ColorOperandVariable>("variable", "ColorOperand::Variable"),
        struct_variant<doc::ColorOperandLiteral>("literal", "ColorOperand::Literal"));
};

template <>
struct Describe<doc::VariableColorAlpha> {
    static constexpr auto desc =
        record<doc::VariableColorAlpha>("VariableColorAlpha",
                                        field("variable", &doc::VariableColorAlpha::variable),
                                        field("opacity", &doc::VariableColorAlpha::opacity))
            .objects_only();
};
template <>
struct Describe<doc::VariableColorMix> {
    static constexpr auto desc =
        record<doc::VariableColorMix>("VariableColorMix", field("from", &doc::VariableColorMix::from),
                                      field("to", &doc::VariableColorMix::to),
                                      field("t", &doc::VariableColorMix::t))
            .objects_only();
};

// The kind of a variable value as the tag of its object form.
template <>
struct Describe<doc::VariableValue::Kind> {
    static constexpr auto desc = unit_enum<doc::VariableValue::Kind>(
        "VariableValue", "color", "number", "string", "boolean", "alias", "colorAlpha", "colorMix");
};

// Adjacently tagged by "type" and "value". The tag of the object form is a kind's name or a
// one-key object naming it; the first element of the array form is a name, or on the content road
// also the kind's index. When "value" comes before "type" (document text) the value is buffered until
// the kind is known.
template <>
struct Codec<doc::VariableValue> {
    static Res<doc::VariableValue> read(const Value& v);
    static Res<doc::VariableValue> read(const Content& c, Ctx ctx);
    static Res<doc::VariableValue> read(TextReader& r);
    static void write(const doc::VariableValue& v, ValueWriter& w);
    static void write(const doc::VariableValue& v, PrettyWriter& w);

  private:
    template <class W>
    static void write_impl(const doc::VariableValue& v, W& w);
};

template <>
struct Describe<doc::VariableType> {
    static constexpr auto desc =
        unit_enum<doc::VariableType>("VariableType", "color", "number", "string", "boolean");
};

template <>
struct Describe<doc::Mode> {
    static constexpr auto desc =
        record<doc::Mode>("Mode", field("id", &doc::Mode::id), field("name", &doc::Mode::name));
};
template <>
struct Describe<doc::Collection> {
    using C = doc::Collection;
    static constexpr auto desc =
        record<C>("Collection", field("id", &C::id), field("name", &C::name), field("modes", &C::modes),
                  field("extends", &C::extends).skip_if(is_none));
};
CV_JSON_CODEC_ONCE(doc::Collection);
template <>
struct Describe<doc::Variable> {
    using V = doc::Variable;
    static constexpr auto desc = record<V>(
        "Variable", field("id", &V::id), field("name", &V::name), field("collection", &V::collection),
        field("resolvedType", &V::resolved_type), field("values", &V::values),
        field("description", &V::description).def(), field("scopes", &V::scopes).skip_if(is_none),
        field("hiddenFromPublishing", &V::hidden_from_publishing).def().skip_if(is_value_default),
        field("extends", &V::extends).skip_if(is_none),
        field("overrides", &V::overrides).def().skip_if(is_empty),
        field("codeSyntax", &V::code_syntax).def().skip_if(is_empty));
};
CV_JSON_CODEC_ONCE(doc::Variable);
template <>
struct Describe<doc::Variables> {
    static constexpr auto desc =
        record<doc::Variables>("Variables", field("collections", &doc::Variables::collections).def(),
                               field("variables", &doc::Variables::variables).def());
};
CV_JSON_CODEC_ONCE(doc::Variables);

}  // namespace corvanta::json
