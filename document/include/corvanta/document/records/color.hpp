// Colours: the document's RGBA colour, the colour-text grammar shared by every reader of a colour, and
// the colour's JSON form (read from an object, an array of numbers or a colour text; written as an
// object of four numbers).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json/content.hpp"
#include "corvanta/json/error.hpp"
#include "corvanta/json/text_reader.hpp"
#include "corvanta/json/value.hpp"

namespace corvanta::doc {

// An RGBA colour in sRGB: gamma-encoded channels and opacity, each within 0..1 (alpha 1 is opaque).
struct Color {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 1;
    bool operator==(const Color&) const = default;
};

// ---------------------------------------------------------------- colour text

// Any colour text: "#" and hex digits (or the digits alone), rgb()/rgba(), hsl()/hsla(), lch(),
// oklch(), "transparent" and the named colours. Nothing when the text is no colour.
std::optional<Color> parse_colour(std::string_view text);
// The hex forms alone: 1, 2, 3, 4, 6 or 8 hex digits, with or without one leading "#".
std::optional<Color> parse_hex_colour(std::string_view text);
// "#RRGGBB", or "#RRGGBBAA" when the alpha byte is not 255; upper-case digits.
std::string format_colour_hex(const Color& c);
// The reader's error for a text that is no colour: "not a colour: {text}".
json::Error not_a_colour_error(std::string_view text);

// The steps of parse_colour.
// The arguments of a colour function: separated by ",", "/" or white space; nothing when an
// argument is empty.
std::optional<std::vector<std::string_view>> colour_args(std::string_view args);
// HSL (hue in degrees, saturation and lightness in 0..1) to sRGB, alpha 1.
Color hsl_to_rgb(float h, float s, float l);
// CIE LCH (D50) and OKLCH to sRGB, mapped into the gamut by reducing chroma; alpha 1.
Color lch_to_srgb(double lightness, double chroma, double hue);
Color oklch_to_srgb(double lightness, double chroma, double hue);
// A named colour, matched with white space, "-" and "_" removed and ASCII case folded.
std::optional<Color> named_colour(std::string_view name);

// ---------------------------------------------------------------- JSON form

// The three input shapes of a colour. Every reader tries them in the same order (object, array of
// numbers, text) and reports the same messages; the writer always writes the object.
struct ColorRepr {
    static constexpr std::string_view kNoMatch = "data did not match any variant of untagged enum ColorRepr";
    static constexpr std::string_view kBadArray = "colour arrays have 3 or 4 components";

    // From a JSON value.
    static json::Res<Color> from_json(const json::Value& v);
    // From buffered content (inside a buffered record, or content the caller still owns).
    static json::Res<Color> from_content(const json::Content& c);
    static json::Res<Color> from_operand_content(const json::Content& c) { return from_content(c); }
    static json::Res<Color> from_slice_content(const json::Content& c) { return from_content(c); }
    // From document text: the value is buffered, then read as content. Errors carry no position; the
    // JSON codec positions them.
    static json::Res<Color> from_json_slice(json::TextReader& r);

    // The object form alone: its four components, unclamped ("a" 1 when absent), or the reason it is
    // not one ("missing field `r`", "duplicate field `r`", a component that is no number, no object).
    static json::Res<std::array<float, 4>> object_from_slice_content(const json::Content& c);
    // The array form alone: a list of numbers of any length, unconverted, or the reason it is not one.
    static json::Res<std::vector<float>> components_from_slice_content(const json::Content& c);
    // A list of components to a colour: 3 or 4 of them, clamped.
    static json::Res<Color> from_components(const std::vector<float>& comps);
    // A text to a colour through parse_colour, or "not a colour: {text}".
    static json::Res<Color> from_text(const std::string& text);

    // The buffered-content reader's "missing field `{field}`".
    static json::Error invalid(std::string_view field) { return json::missing_field(field); }
};

// A component brought into 0..1; NaN gives 0.
float clamp_component(float v);

template <class W>
void write_color(const Color& c, W& w) {
    w.begin_object();
    w.key("a");
    w.f64(static_cast<double>(c.a));
    w.key("b");
    w.f64(static_cast<double>(c.b));
    w.key("g");
    w.f64(static_cast<double>(c.g));
    w.key("r");
    w.f64(static_cast<double>(c.r));
    w.end_object();
}

}  // namespace corvanta::doc

namespace corvanta::json {
class Registry;
}
