// The colour's JSON form: the object, the array of numbers and the colour text, tried in that order.
#include <cmath>
#include <limits>

#include "corvanta/document/records/json/color.hpp"

namespace corvanta::doc {

namespace {

// The nearest 32-bit float; a magnitude beyond the float range becomes an infinity (the colour
// then clamps it).
float nearest_f32(double d) {
    static const double limit = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    // An input that is already infinite or NaN skips this branch and keeps its value through the
    // cast.
    if (std::isfinite(d) && std::fabs(d) >= limit)
        return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// Takes integers as well as floating-point numbers, but does not read numbers out of strings.
// value_number applies the same rule to a parsed Value.
json::Res<float> content_number(const json::Content& c) {
    switch (c.kind()) {
        case json::Kind::U64:
            return nearest_f32(static_cast<double>(c.as_u64()));
        case json::Kind::I64:
            return nearest_f32(static_cast<double>(c.as_i64()));
        case json::Kind::F64:
            return nearest_f32(c.as_f64());
        default:
            return Err{json::invalid_type(json::describe(c), "f32")};
    }
}

json::Res<float> value_number(const json::Value& v) {
    if (!v.is_number()) return Err{json::invalid_type(json::describe(v), "f32")};
    return nearest_f32(v.number_as_f64());
}

int component_index(std::string_view key) {
    if (key == "r") return 0;
    if (key == "g") return 1;
    if (key == "b") return 2;
    if (key == "a") return 3;
    return -1;
}

// The order must match the indexes from component_index, since these names go into the duplicate
// and missing field errors.
constexpr std::string_view kKeys[] = {"r", "g", "b", "a"};

// The object form over the members of an object in any order, repeats included.
template <class Members, class Num>
json::Res<std::array<float, 4>> object_form(const Members& members, Num&& number) {
    // Alpha starts at 1 because it is the one optional member. The zeros are never returned unset,
    // as the loop at the end insists on r, g and b.
    std::array<float, 4> out{0, 0, 0, 1};
    bool seen[4] = {false, false, false, false};
    for (const auto& [k, v] : members) {
        int i = component_index(k);
        // Members with other names are skipped without looking at their values, so extra data does
        // not spoil the object.
        if (i < 0) continue;
        if (seen[i]) return Err{json::duplicate_field(kKeys[i])};
        seen[i] = true;
        out[static_cast<size_t>(i)] = CV_TRY(number(v));
    }
    for (int i = 0; i < 3; ++i)
        if (!seen[i]) return Err{json::missing_field(kKeys[i])};
    return out;
}

template <class Elements, class Num>
json::Res<std::vector<float>> array_form(const Elements& elements, Num&& number) {
    std::vector<float> out;
    // Caps the reservation made up front; a longer array still reads in full and grows the vector
    // as it goes.
    out.reserve(std::min<size_t>(elements.size(), 4096));
    for (const auto& e : elements)
        out.push_back(CV_TRY(number(e)));
    return out;
}

Color from_object(const std::array<float, 4>& c) {
    return Color{clamp_component(c[0]), clamp_component(c[1]), clamp_component(c[2]), clamp_component(c[3])};
}

}  // namespace

json::Res<std::array<float, 4>> ColorRepr::object_from_slice_content(const json::Content& c) {
    if (c.kind() != json::Kind::Object) return Err{json::invalid_type(json::describe(c), "struct Obj")};
    return object_form(c.as_map(), content_number);
}

json::Res<std::vector<float>> ColorRepr::components_from_slice_content(const json::Content& c) {
    if (c.kind() != json::Kind::Array) return Err{json::invalid_type(json::describe(c), "a sequence")};
    return array_form(c.as_seq(), content_number);
}

// The length decides the form: three numbers are opaque and four end with alpha. Each is clamped,
// so 1, 0.5, 2 becomes 1, 0.5, 1 with alpha 1.
json::Res<Color> ColorRepr::from_components(const std::vector<float>& comps) {
    if (comps.size() == 3)
        return Color{clamp_component(comps[0]), clamp_component(comps[1]), clamp_component(comps[2]), 1.0f};
    if (comps.size() == 4)
        return Color{clamp_component(comps[0]), clamp_component(comps[1]), clamp_component(comps[2]),
                     clamp_component(comps[3])};
    return json::fail(std::string(kBadArray));
}

json::Res<Color> ColorRepr::from_text(const std::string& text) {
    if (auto c = parse_colour(text)) return *c;
    return Err{not_a_colour_error(text)};
}

json::Res<Color> ColorRepr::from_content(const json::Content& c) {
    // Each alternative's own error is dropped: only the final message is reported.
    if (auto obj = object_from_slice_content(c); obj.ok()) return from_object(*obj);
    // Once all the elements are numbers the array form is final, and a wrong length reports
    // kBadArray. An array with another kind of element falls through to kNoMatch.
    if (auto comps = components_from_slice_content(c); comps.ok()) return from_components(*comps);
    if (c.kind() == json::Kind::String) return from_text(c.as_string());
    return json::fail(std::string(kNoMatch));
}

// Follows the same order and gives the same messages as from_content, but reads a parsed Value; a
// change to one has to be made in the other.
json::Res<Color> ColorRepr::from_json(const json::Value& v) {
    if (v.is_object()) {
        if (auto obj = object_form(v.as_object(), value_number); obj.ok()) return from_object(*obj);
    }
    if (v.is_array()) {
        if (auto comps = array_form(v.as_array(), value_number); comps.ok()) return from_components(*comps);
    }
    if (v.is_string()) return from_text(std::string(v.as_string()));
    return json::fail(std::string(kNoMatch));
}

json::Res<Color> ColorRepr::from_json_slice(json::TextReader& r) {
    // Reads the whole value into a Content first, because several forms are tried on it and the
    // reader has moved on by then. A syntax error is returned from here as it stands.
    json::Content c = CV_TRY(r.parse_content());
    return from_content(c);
}

}  // namespace corvanta::doc
