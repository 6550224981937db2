/*
 * Reads line heights and letter spacings, each a unit with a number, from buffered content. Both
 * go through read_spacing, which accepts an object with "unit" and "value" or an array of the two,
 * and takes what differs between the types from a SpacingForm. It returns the unit as an index
 * into the form's names, which the two codecs cast to their own Unit. The other text records get
 * their codecs from BufferedRecordCodec.
 */
#include "corvanta/document/records/json/text.hpp"

#include <string>

namespace corvanta::doc {

namespace detail {

namespace {

using json::Content;
using json::Ctx;
using json::Kind;

std::string adjacent_expected(const SpacingForm& form) {
    return "adjacently tagged enum " + std::string(form.type_name);
}

// Gives the position of the name in the form's table, which later becomes the enum value. The
// match is exact, and a failure reports the names that would have been accepted.
json::Res<size_t> lookup(std::string_view name, const SpacingForm& form) {
    for (size_t i = 0; i < form.count; ++i)
        if (form.names[i] == name) return i;
    return Err{json::unknown_variant(name, form.names, form.count)};
}

// The unit under "unit": a name, or an object whose one key is the name and whose value is null or an
// empty object.
json::Res<size_t> unit_of_object_form(const Content& c, Ctx ctx, const SpacingForm& form) {
    if (c.kind() == Kind::String) return lookup(c.as_string(), form);
    if (c.kind() == Kind::Object) {
        const auto& m = c.as_map();
        if (m.size() != 1) return Err{json::invalid_value(json::found::map, "map with a single key")};
        size_t i = CV_TRY(lookup(m[0].first, form));
        const Content& v = m[0].second;
        // {"pixels": {}} counts as the plain name "pixels", but not in an untagged context, where
        // only null may stand under the name.
        bool empty_map = v.kind() == Kind::Object && v.as_map().empty() && !ctx.untagged;
        if (v.kind() != Kind::Null && !empty_map) return Err{json::invalid_type(json::describe(v), "unit")};
        return i;
    }
    return Err{json::invalid_type(json::describe(c), "string or map")};
}

// The unit as the first element of the array form: a name or the variant's index.
json::Res<size_t> unit_of_array_form(const Content& c, const SpacingForm& form) {
    if (c.kind() == Kind::String) return lookup(c.as_string(), form);
    if (c.kind() == Kind::U64) {
        // Checked before the cast, so the index always falls inside the names. For a line height 2
        // is "percent" and 3 is refused.
        if (c.as_u64() >= form.count)
            return Err{json::invalid_value(json::found::integer(c.as_u64()),
                                           "variant index 0 <= i < " + std::to_string(form.count))};
        return static_cast<size_t>(c.as_u64());
    }
    return Err{json::invalid_type(json::describe(c), "variant identifier")};
}

// The number of a unit; an automatic unit takes null only (or no "value" at all).
json::Res<double> payload(size_t unit, const Content& c, Ctx ctx, const SpacingForm& form) {
    // Index 0 alone doesn't mean automatic: for letter spacing it is "pixels" and takes a number,
    // hence the flag.
    if (unit == 0 && form.first_is_auto) {
        if (c.kind() != Kind::Null)
            return Err{json::invalid_type(json::describe(c),
                                          "unit variant " + std::string(form.type_name) + "::Auto")};
        return 0.0;
    }
    return json::Codec<double>::read(c, ctx);
}

}  // namespace

json::Res<std::pair<size_t, double>> read_spacing(const Content& c, Ctx ctx, const SpacingForm& form) {
    if (c.kind() == Kind::Object) {
        std::optional<size_t> unit;
        // The number can't be checked until the unit is known, so an early value is remembered by
        // address; it points into c, which outlives the loop. For {"value": 12, "unit": "pixels"}
        // the 12 is held, the unit becomes 1 and the result is (1, 12).
        const Content* held = nullptr;  // a "value" met before the unit
        bool have_value = false;
        double number = 0;
        for (const auto& [k, e] : c.as_map()) {
            if (k == "unit") {
                if (unit) return Err{json::duplicate_field("unit")};
                unit = CV_TRY(unit_of_object_form(e, ctx, form));
                if (held) number = CV_TRY(payload(*unit, *held, ctx, form));
            } else if (k == "value") {
                // Tracked apart from held, which stays null when the value comes after the unit.
                if (have_value) return Err{json::duplicate_field("value")};
                have_value = true;
                if (unit) {
                    number = CV_TRY(payload(*unit, e, ctx, form));
                } else {
                    held = &e;
                }
            }
        }
        if (!unit) return Err{json::missing_field("unit")};
        // Only an automatic unit may leave the value out: {"unit": "auto"} gives (0, 0). Keys
        // other than the two are ignored.
        if (!have_value && !(*unit == 0 && form.first_is_auto)) return Err{json::missing_field("value")};
        return std::pair<size_t, double>(*unit, number);
    }
    if (c.kind() == Kind::Array) {
        const auto& a = c.as_seq();
        if (a.empty()) return Err{json::invalid_length(0, adjacent_expected(form))};
        size_t unit = CV_TRY(unit_of_array_form(a[0], form));
        // Here even an automatic unit needs its second element: ["auto", null] is read, ["auto"]
        // is refused.
        if (a.size() < 2) return Err{json::invalid_length(1, adjacent_expected(form))};
        double number = CV_TRY(payload(unit, a[1], ctx, form));
        // Tested last, so a bad unit or number is reported before a surplus element.
        if (a.size() > 2) return Err{json::invalid_length(a.size(), "2 elements in sequence")};
        return std::pair<size_t, double>(unit, number);
    }
    return Err{json::invalid_type(json::describe(c), adjacent_expected(form))};
}

}  // namespace detail

}  // namespace corvanta::doc

namespace corvanta::json {

namespace {
// The order is part of the contract: a name's position is cast to LineHeight::Unit, and "auto"
// must stay first because payload looks for it at index 0. The count in the form below must follow
// the array's length.
constexpr std::string_view kLineHeightNames[] = {"auto", "pixels", "percent"};
constexpr std::string_view kLetterSpacingNames[] = {"pixels", "percent"};
constexpr doc::detail::SpacingForm kLineHeightForm{"LineHeight", kLineHeightNames, 3, true};
constexpr doc::detail::SpacingForm kLetterSpacingForm{"LetterSpacing", kLetterSpacingNames, 2, false};
}  // namespace

Res<doc::LineHeight> Codec<doc::LineHeight>::read(const Content& c, Ctx ctx) {
    auto [unit, value] = CV_TRY(doc::detail::read_spacing(c, ctx, kLineHeightForm));
    // The cast relies on read_spacing returning an index below the form's count.
    return doc::LineHeight{static_cast<doc::LineHeight::Unit>(unit), value};
}

Res<doc::LetterSpacing> Codec<doc::LetterSpacing>::read(const Content& c, Ctx ctx) {
    auto [unit, value] = CV_TRY(doc::detail::read_spacing(c, ctx, kLetterSpacingForm));
    return doc::LetterSpacing{static_cast<doc::LetterSpacing::Unit>(unit), value};
}

CV_JSON_CODEC_DEFINE(doc::DecorationLook, doc::detail::BufferedRecordCodec<doc::DecorationLook>)
CV_JSON_CODEC_DEFINE(doc::TextStyle, doc::detail::BufferedRecordCodec<doc::TextStyle>)
CV_JSON_CODEC_DEFINE(doc::StyleRun, doc::detail::BufferedRecordCodec<doc::StyleRun>)
CV_JSON_CODEC_DEFINE(doc::ParaList, doc::detail::BufferedRecordCodec<doc::ParaList>)
CV_JSON_CODEC_DEFINE(doc::SavedBreaks, doc::detail::BufferedRecordCodec<doc::SavedBreaks>)
CV_JSON_CODEC_DEFINE(doc::TextPath, doc::detail::BufferedRecordCodec<doc::TextPath>)
CV_JSON_CODEC_DEFINE(doc::TextData, doc::detail::BufferedRecordCodec<doc::TextData>)

}  // namespace corvanta::json
