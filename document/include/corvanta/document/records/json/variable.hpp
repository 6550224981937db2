// How the records of records/variable.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/json/color.hpp"
#include "corvanta/document/records/variable.hpp"
#include "corvanta/json/mapping.hpp"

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
