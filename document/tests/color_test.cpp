// The colour-text grammar, the colour-space conversions and the hex formatter.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>

#include "corvanta/document/records/json/color.hpp"

namespace corvanta::doc {
// Found by argument-dependent lookup, so it has to live in Color's namespace; without it a failed
// check would print raw bytes.
void PrintTo(const Color& c, std::ostream* os) {
    *os << "(" << c.r << ", " << c.g << ", " << c.b << ", " << c.a << ")";
}
}  // namespace corvanta::doc

using corvanta::doc::Color;
using namespace corvanta::doc;

namespace {

Color bytes(int r, int g, int b, int a = 255) {
    return Color{static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f,
                 static_cast<float>(b) / 255.0f, static_cast<float>(a) / 255.0f};
}

struct Case {
    const char* text;
    // Empty when the text must be refused.
    std::optional<Color> want;
};

// Odd numbers are treated by position. In an rgb channel infinity clamps to full, NaN counts as 0,
// and 300 and -5 clamp to 255 and 0, so those rows still give red. A finite alpha is clamped too,
// 2 to 1, but an infinite or NaN alpha refuses the whole text, as does an infinite hsl hue or lch
// lightness.
TEST(ParseColour, TableOfForms) {
    const Color white{1, 1, 1, 1};
    const Color red{1, 0, 0, 1};
    const Color half_red{1, 0, 0, 0.5f};
    const Color green{0, 1, 0, 1};
    // Short hex forms repeat digits: #8 is 0x88 = 136 in all three colour channels, and two digits
    // are one grey byte, so #88 is the same colour. With three or four digits each one is doubled,
    // the fourth being alpha. In rgb(1 000, 0, 0) the space separates, giving 1, 0, 0 and alpha 0.
    // Names may contain spaces, hyphens and underscores, but the keyword transparent may not be
    // split.
    const Case cases[] = {
        // Hex forms.
        {"#fff", white},
        {"#FFF", white},
        {"fff", white},
        {"FFFFFF", white},
        {"  #FFF  ", white},
        {"\n#FFF\n", white},
        {"\xC2\xA0#FFF\xE3\x80\x80", white},  // no-break space and ideographic space
        {"#FFFF", white},
        {"#ABCDEF80", bytes(171, 205, 239, 128)},
        {"#8", bytes(136, 136, 136)},
        {"#88", bytes(136, 136, 136)},
        {"#12345", std::nullopt},
        {"#", std::nullopt},
        {"#GGG", std::nullopt},
        {"##FFF", std::nullopt},
        {"#FFF FFF", std::nullopt},
        {"#123456789", std::nullopt},
        // RGB.
        {"rgb(255, 0, 0)", red},
        {"rgba(255 0 0)", red},
        {"RGB(100%,0%,0%)", red},
        {"rgb(255 0 0 / 100%)", red},
        {"rgb(255, 0, 0, 0.5)", half_red},
        {"rgb(255 0 0 / 50%)", half_red},
        {"rgba(255,0,0,50%)", half_red},
        {"rgb(255,0)", std::nullopt},
        {"rgb(1,2,3,4,5)", std::nullopt},
        {"rgb(1,,2,3)", std::nullopt},
        {"rgb(1,2,3,)", std::nullopt},
        {"rgb(,1,2,3)", std::nullopt},
        {"rgb()", std::nullopt},
        {"rgb(", std::nullopt},
        {"rgb(300, -5, 0)", red},
        {"rgb(inf, nan, 0)", red},
        {"rgb(1e40, -INFINITY, +0)", red},
        {"rgb(0, 0, 0, inf)", std::nullopt},
        {"rgb(0, 0, 0, 50%%)", std::nullopt},
        {"rgb(0x10, 0, 0)", std::nullopt},
        {"rgb(1 000, 0, 0)", bytes(1, 0, 0, 0)},  // four arguments
        {"rgb(., 0, 0)", std::nullopt},
        {"rgb(1e, 0, 0)", std::nullopt},
        {"rgb(1, 2, 3", std::nullopt},
        {"rgb (1, 2, 3)", std::nullopt},
        {"rgb(255, 0, 0, 2)", red},
        {"rgb(127.5, .5e0, 5.)", Color{0.5f, 0.5f / 255.0f, 5.0f / 255.0f, 1}},
        {"rgb(255, 1e-50, -0, 1E0)", red},  // underflow reads as 0
        {"rgb(255, 0, 0, +.5)", half_red},
        // HSL.
        {"hsl(120, 100%, 50%)", green},
        {"hsla(120deg 100 50)", green},
        {"hsl(120degdeg, 100%, 50%)", green},
        {"hsl(-240, 100%, 50%)", green},
        {"hsl(480, 100%, 50%)", green},
        {"hsl(0, 0%, 100%, 50%)", Color{1, 1, 1, 0.5f}},
        {"hsl(0.5turn, 100%, 50%)", std::nullopt},
        {"hsl(120, 100%)", std::nullopt},
        {"hsl(inf, 100%, 50%)", std::nullopt},
        {"hsl(0, 100%, 50%, nan)", std::nullopt},
        // LCH and OKLCH arity.
        {"lch(50 20)", std::nullopt},
        {"lch(1 2 3 4 5)", std::nullopt},
        {"lch(inf 0 0)", std::nullopt},
        {"oklch(0.5 0.1 1.5gon)", std::nullopt},
        // Keywords and names.
        {"transparent", Color{0, 0, 0, 0}},
        {"TRANSPARENT", Color{0, 0, 0, 0}},
        {"trans parent", std::nullopt},
        {"rebeccapurple", bytes(102, 51, 153)},
        {"Light Goldenrod Yellow", bytes(250, 250, 210)},
        {"light-goldenrod_yellow", bytes(250, 250, 210)},
        {"grey", bytes(128, 128, 128)},
        {"gray", bytes(128, 128, 128)},
        {"lightgoldenrodyellowx", std::nullopt},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaa", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"beige", bytes(245, 245, 220)},  // all hex letters but not six digits: a name
        {"bee", bytes(187, 238, 238)},    // hex before names
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_colour(c.text), c.want);
    }
}

void expect_near(const Color& got, const Color& want, float tol) {
    EXPECT_NEAR(got.r, want.r, tol);
    EXPECT_NEAR(got.g, want.g, tol);
    EXPECT_NEAR(got.b, want.b, tol);
    EXPECT_NEAR(got.a, want.a, tol);
}

TEST(ParseColour, LchFormsScaleAndConvert) {
    // Percentages take the scale of each form, "none" is 0 and hue units are converted before the
    // colour-space conversion.
    EXPECT_EQ(parse_colour("lch(50% 100% 0)"), lch_to_srgb(50, 150, 0));
    // Full lightness is 1 in oklch but 100 in lch, where 100% chroma is 150, as the line above
    // shows.
    EXPECT_EQ(parse_colour("oklch(100% 0.4 none)"), oklch_to_srgb(1, 0.4, 0));
    // Expected hues are in degrees, written as float divisions: 1rad gives about 57.296, 200grad
    // gives 180 and 0.25turn gives 90. A rounded constant in their place could miss the parser's
    // result by a rounding step.
    EXPECT_EQ(parse_colour("oklch(0.7 0.1 1rad)"), oklch_to_srgb(0.7f, 0.1f, 1.0f / 0.017453292f));
    EXPECT_EQ(parse_colour("oklch(0.7 0.1 200grad)"), oklch_to_srgb(0.7f, 0.1f, 200.0f / 1.1111112f));
    EXPECT_EQ(parse_colour("oklch(0.7 0.1 0.25turn)"), oklch_to_srgb(0.7f, 0.1f, 0.25f / 0.0027777778f));
    EXPECT_EQ(
        parse_colour("lch(40 30 90deg / 25%)"),
        (Color{lch_to_srgb(40, 30, 90).r, lch_to_srgb(40, 30, 90).g, lch_to_srgb(40, 30, 90).b, 0.25f}));
    // As an alpha, none means opaque, 1, whereas as a hue it reads as 0.
    EXPECT_EQ(parse_colour("oklch(0.5 0.1 0 none)")->a, 1.0f);
    EXPECT_NEAR(1.0f / 0.017453292f, 57.29578f, 1e-4f);

    // White at full lightness, whatever the chroma asked for: no component outside 0..1.
    for (const char* t : {"lch(100 230 0)", "oklch(1 0.5 0)"}) {
        SCOPED_TRACE(t);
        auto c = parse_colour(t);
        ASSERT_TRUE(c);
        expect_near(*c, Color{1, 1, 1, 1}, 0.01f);
    }
    // Known conversions: the sRGB primaries' LCH and OKLCH coordinates.
    expect_near(lch_to_srgb(54.29, 106.84, 40.85), Color{1, 0, 0, 1}, 0.01f);
    expect_near(oklch_to_srgb(0.62796, 0.25768, 29.2339), Color{1, 0, 0, 1}, 0.01f);
    expect_near(oklch_to_srgb(0.86644, 0.29483, 142.495), Color{0, 1, 0, 1}, 0.01f);
    expect_near(lch_to_srgb(0, 0, 0), Color{0, 0, 0, 1}, 1e-6f);
}

TEST(ParseColour, OutOfGamutKeepsHueAndLosesChroma) {
    // An OKLCH colour far outside sRGB: mapped inside, and its hue stays the hue asked for.
    Color c = oklch_to_srgb(0.6, 0.5, 145);  // a green no screen shows
    for (float v : {c.r, c.g, c.b}) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
    }
    // The hue asked for is green, so reducing chroma has to leave green above both others.
    EXPECT_GT(c.g, c.r);
    EXPECT_GT(c.g, c.b);
    // Less chroma than asked leaves an in-gamut colour unchanged.
    EXPECT_EQ(oklch_to_srgb(0.6, 0.05, 145), oklch_to_srgb(0.6, 0.05, 145 + 360));
    // Out-of-range and non-finite inputs are clamped, never NaN.
    Color d = lch_to_srgb(NAN, INFINITY, -INFINITY);
    // NaN lightness reads as 0, which is black whatever the chroma and hue, so the infinities
    // leave no trace.
    EXPECT_EQ(d, lch_to_srgb(0, 0, 0));
}

TEST(HslToRgb, SectorsAndClamps) {
    // With saturation 1 and lightness 0.5 these hues give pure primaries and secondaries. They are
    // multiples of 60, the sector boundaries, where a wrong choice of sector would show.
    expect_near(hsl_to_rgb(0, 1, 0.5f), Color{1, 0, 0, 1}, 1e-6f);
    expect_near(hsl_to_rgb(60, 1, 0.5f), Color{1, 1, 0, 1}, 1e-6f);
    expect_near(hsl_to_rgb(180, 1, 0.5f), Color{0, 1, 1, 1}, 1e-6f);
    expect_near(hsl_to_rgb(240, 1, 0.5f), Color{0, 0, 1, 1}, 1e-6f);
    expect_near(hsl_to_rgb(300, 1, 0.5f), Color{1, 0, 1, 1}, 1e-6f);
    // The hue is just below 0. Adding 360 in float gives exactly 360, because floats near there
    // are about 3e-5 apart, so wrapping has to cope with its upper end and still give red.
    expect_near(hsl_to_rgb(-1e-9f, 1, 0.5f), Color{1, 0, 0, 1}, 1e-5f);
    // Saturation 2 and lightness 7 clamp to 1, and lightness 1 is white whatever the hue.
    expect_near(hsl_to_rgb(NAN, 2, 7), Color{1, 1, 1, 1}, 1e-6f);
    // NaN saturation counts as 0, which leaves a grey equal to the lightness.
    expect_near(hsl_to_rgb(0, NAN, 0.5f), Color{0.5f, 0.5f, 0.5f, 1}, 1e-6f);
}

TEST(ColourArgs, SeparatorsAreEquivalent) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(colour_args("1 2 3"), (V{"1", "2", "3"}));
    EXPECT_EQ(colour_args("1, 2, 3"), (V{"1", "2", "3"}));
    EXPECT_EQ(colour_args("1,2 3"), (V{"1", "2", "3"}));
    EXPECT_EQ(colour_args("1 2 3 / 50%"), (V{"1", "2", "3", "50%"}));
    // The literal is split because a hex escape takes in every hex digit that follows it: joined,
    // \x83 and 2 would read as one escape, \x832.
    EXPECT_EQ(colour_args("1\xE2\x80\x83"
                          "2"),
              (V{"1", "2"}));  // an em space separates
    // Refused, not an empty list. An argument is expected on each side of a separator, so "1, ,2"
    // and a trailing slash fail as well.
    EXPECT_EQ(colour_args(""), std::nullopt);
    EXPECT_EQ(colour_args("1, ,2"), std::nullopt);
    EXPECT_EQ(colour_args("1 2 /"), std::nullopt);
}

TEST(FormatColourHex, RoundsAndDropsOpaqueAlpha) {
    // 0.5 * 255 is 127.5, which rounds up to 128, hex 80.
    EXPECT_EQ(format_colour_hex(Color{1, 0.5f, 1, 1}), "#FF80FF");
    EXPECT_EQ(format_colour_hex(Color{0, 0, 0, 0}), "#00000000");
    // Whether alpha is dropped is decided after rounding: 0.999 * 255 is about 254.7, which
    // becomes 255 and counts as opaque.
    EXPECT_EQ(format_colour_hex(Color{0, 0, 0, 0.999f}), "#000000");
    // NaN becomes 00, and values outside 0..1 are clamped: 2 to FF and -1 to 00.
    EXPECT_EQ(format_colour_hex(Color{NAN, 2, -1, 0.5f}), "#00FF0080");
    // Every hex spelling formats to one normalised text.
    for (const char* t : {"#abc", "ABC", "#aabbcc", "#AABBCCFF", " #aAbBcC "}) {
        SCOPED_TRACE(t);
        auto c = parse_hex_colour(t);
        ASSERT_TRUE(c);
        EXPECT_EQ(format_colour_hex(*c), "#AABBCC");
    }
    // Names and rgb() are refused here, though parse_colour accepts them.
    EXPECT_EQ(parse_hex_colour("red"), std::nullopt);
    EXPECT_EQ(parse_hex_colour("rgb(1,2,3)"), std::nullopt);
}

TEST(NotAColour, KeepsTheTextUnchanged) {
    // The text isn't trimmed: one space belongs to the message and the next two to the input.
    EXPECT_EQ(not_a_colour_error("  nope ").message, "not a colour:   nope ");
    EXPECT_FALSE(not_a_colour_error("x").has_position());
}

}  // namespace

namespace {

// The text must be valid JSON, because the parse result is used without a check.
corvanta::json::Content content_of(std::string_view text) {
    corvanta::json::TextReader r(text);
    return *r.parse_content();
}

TEST(ColorReprParts, ObjectAndComponentsAloneGiveTheirReasons) {
    // For callers that try the alternatives themselves: unclamped components, or why the form failed.
    auto obj = ColorRepr::object_from_slice_content(content_of(R"({"r": 2, "g": -1, "b": 0.5})"));
    ASSERT_TRUE(obj.ok());
    // Alpha is absent from the input and comes back as 1.
    EXPECT_EQ(*obj, (std::array<float, 4>{2, -1, 0.5f, 1}));
    EXPECT_EQ(ColorRepr::object_from_slice_content(content_of(R"({"r": 1, "g": 0})")).error().message,
              "missing field `b`");
    // g and b are missing too, but the repeated r is reported first.
    EXPECT_EQ(ColorRepr::object_from_slice_content(content_of(R"({"r": 1, "r": 0})")).error().message,
              "duplicate field `r`");
    EXPECT_EQ(
        ColorRepr::object_from_slice_content(content_of(R"({"r": "1", "g": 0, "b": 0})")).error().message,
        "invalid type: string \"1\", expected f32");
    EXPECT_FALSE(ColorRepr::object_from_slice_content(content_of("[1, 0, 0]")).ok());

    auto comps = ColorRepr::components_from_slice_content(content_of("[1, 2, 3, 4, 5]"));
    ASSERT_TRUE(comps.ok());
    // The count isn't judged at this stage: five components are read, and from_components then
    // refuses them.
    EXPECT_EQ(comps->size(), 5u);
    EXPECT_EQ(ColorRepr::from_components(*comps).error().message, "colour arrays have 3 or 4 components");
    EXPECT_FALSE(ColorRepr::components_from_slice_content(content_of("[1, null]")).ok());
    EXPECT_EQ(ColorRepr::invalid("color").message, "missing field `color`");
}

}  // namespace
