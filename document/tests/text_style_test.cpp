// Text layers, text styles, shared styles and style references: the written form of defaults, and
// every record read back from what it writes on each road.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "corvanta/document/records/json/style.hpp"
#include "corvanta/document/records/json/text.hpp"
#include "round_trip.hpp"

using namespace corvanta::doc;
namespace json = corvanta::json;
using corvanta::doc::testing::expect_round_trip;

namespace {

// Pins the written text of text and style records and checks that values survive writing and
// reading. full_style sets the fields that a default TextStyle leaves empty, and full_text nests
// that style inside a TextData, so a field lost on the way shows up as an unequal value. Whole
// records go through expect_round_trip, while exact strings guard key names, key order and error
// messages. The compact default style below serves both the style test and the text layer test, so
// a changed default must be edited here and in the pretty form.
constexpr const char* kDefaultStyleText =
    R"({"case":"original","decoration":"none","fills":null,"font_family":"Inter","font_size":12.0,)"
    R"("font_style":"Regular","letter_spacing":{"unit":"percent","value":0.0},"line_height":{"unit":"auto"},)"
    R"("link":null})";

TEST(TextStyleJson, DefaultIsWrittenWithNineKeys) {
    // Compact text sorts its keys, which puts `case` first. The decoration look, variations and
    // style id are left out while unset, yet `fills` and `link` are written as null.
    EXPECT_EQ(json::to_text(TextStyle{}), kDefaultStyleText);
    // The empty object and the empty array both read as the default.
    EXPECT_EQ(*json::from_text<TextStyle>("{}"), TextStyle{});
    EXPECT_EQ(*json::from_text<TextStyle>("[]"), TextStyle{});
}

TEST(TextStyleJson, DefaultInFieldOrder) {
    // Record files keep declaration order rather than key order.
    EXPECT_EQ(json::to_pretty_text(TextStyle{}),
              "{\n"
              "  \"font_family\": \"Inter\",\n"
              "  \"font_style\": \"Regular\",\n"
              "  \"font_size\": 12.0,\n"
              "  \"line_height\": {\n"
              "    \"unit\": \"auto\"\n"
              "  },\n"
              "  \"letter_spacing\": {\n"
              "    \"unit\": \"percent\",\n"
              "    \"value\": 0.0\n"
              "  },\n"
              "  \"decoration\": \"none\",\n"
              "  \"case\": \"original\",\n"
              "  \"fills\": null,\n"
              "  \"link\": null\n"
              "}");
}

TEST(TextDataJson, DefaultIsCharactersAndStyleOnly) {
    // Runs, paragraphs, spacing and the other fields are left out at their defaults, but the style
    // is written in full even when it is the default one.
    EXPECT_EQ(json::to_text(TextData{}),
              std::string(R"({"characters":"","style":)") + kDefaultStyleText + "}");
}

TextStyle full_style() {
    TextStyle s;
    s.font_family = "Söhne";
    s.font_style = "Bold Italic";
    s.font_size = 13.5;
    s.line_height = LineHeight::percent(120);
    s.letter_spacing = LetterSpacing::pixels(-0.25);
    s.decoration = Decoration::Strikethrough;
    s.decoration_look = DecorationLook{DecorationStyle::Wavy, LineHeight::pixels(2), LineHeight::automatic(),
                                       true, Color{0.5f, 0.25f, 1, 0.75f}};
    // Written under the key `case`, a word that C++ does not allow as a member name.
    s.text_case = TextCase::SmallCaps;
    Paint solid;
    solid.kind = Solid{Color{1, 0, 0, 1}};
    solid.opacity = 0.5f;
    s.fills = std::vector<Paint>{solid};
    s.link = "https://example.com/a?b=c";
    s.variations = {{"wght", 650}, {"opsz", 14.5}};
    s.style_id = "S:4294967297";
    return s;
}

TextData full_text() {
    TextData t;
    // The newline and the quotes have to be escaped in JSON, and the last character takes four
    // UTF-8 bytes.
    t.characters = "Hello,\n\"world\" \xF0\x9F\x98\x80";
    t.style = full_style();
    t.runs = {StyleRun{0, 5, TextStyle{}}, StyleRun{9, 2, full_style()}};
    t.auto_resize = AutoResize::Truncate;
    t.align_h = TextAlignH::Justified;
    t.align_v = TextAlignV::Bottom;
    t.paragraph_spacing = 4;
    t.paragraph_indent = -2.5;
    t.list = ListKind::Numbered;
    // 255 and 4294967295 are the largest values of 8 and 32 bits, so a narrower number on any road
    // would change them.
    t.paragraphs = {ParaList{}, ParaList{ListKind::Bulleted, 255, 4294967295u}};
    t.list_spacing = 1e-7;
    t.hanging_punctuation = true;
    t.hanging_list = true;
    t.leading_trim = LeadingTrim::CapHeight;
    t.max_lines = 3;
    t.features = {{"liga", false}, {"ss01", true}};
    t.path = TextPath{"M0 0 C 10 10 20 20 30 0", 0.25, true};
    // 18446744073709551615 is 2^64 - 1. A double cannot hold it exactly, so a reader that passed
    // integers through floating point would fail here.
    t.saved_breaks = SavedBreaks{{0, 7, 18446744073709551615ull}, 320.5, 99};
    return t;
}

TEST(TextJsonRoundTrip, EveryRecord) {
    // The default value exercises the keys that are left out, the full one the keys that are
    // written.
    expect_round_trip(TextData{});
    expect_round_trip(full_text());
    expect_round_trip(TextStyle{});
    expect_round_trip(full_style());
    expect_round_trip(DecorationLook{});
    expect_round_trip(StyleRun{3, 1, full_style()});
    expect_round_trip(ParaList{ListKind::Numbered, 2, 0});
    expect_round_trip(SavedBreaks{});
    expect_round_trip(TextPath{});
    // Negative and very large percentages must come back as they are, since the record carries the
    // number without limiting its range.
    for (LineHeight h : {LineHeight::automatic(), LineHeight::pixels(0), LineHeight::percent(-1e300)})
        expect_round_trip(h);
    for (LetterSpacing l : {LetterSpacing{}, LetterSpacing::pixels(1.5)})
        expect_round_trip(l);
}

TEST(TextJson, EmptyFillsAndNoFillsStayApart) {
    TextStyle none;
    TextStyle empty;
    empty.fills = std::vector<Paint>{};
    // Unset fills are written as null and an empty list as [], so a reader that merged the two
    // would lose the difference checked below.
    EXPECT_NE(json::to_value(none), json::to_value(empty));
    EXPECT_EQ(*json::from_value<TextStyle>(json::to_value(empty)), empty);
    EXPECT_EQ(*json::from_value<TextStyle>(json::to_value(none)), none);
}

TEST(TextJson, NonFiniteFloatsAreWrittenAsNullAndRefusedBack) {
    TextStyle s;
    s.font_size = std::numeric_limits<double>::quiet_NaN();
    json::Value v = json::to_value(s);
    EXPECT_TRUE(v.get("font_size")->is_null());
    auto back = json::from_value<TextStyle>(v);
    ASSERT_FALSE(back.ok());
    // The message alone is compared, because a value tree has no text for a position to point
    // into.
    EXPECT_EQ(back.error().message, "invalid type: null, expected f64");

    LineHeight h = LineHeight::pixels(std::numeric_limits<double>::infinity());
    EXPECT_EQ(json::to_text(h), R"({"unit":"pixels","value":null})");
    EXPECT_FALSE(json::from_value<LineHeight>(json::to_value(h)).ok());

    // Skipped as zero, NaN is written: it is not equal to the default.
    TextData t;
    // -0.0 equals 0.0, so it counts as the default and its key is left out. The sign is lost, but
    // the value read back still compares equal.
    t.paragraph_spacing = -0.0;
    t.list_spacing = std::numeric_limits<double>::quiet_NaN();
    json::Value tv = json::to_value(t);
    // A null pointer from get means that the key is absent. A key holding JSON null gives a real
    // pointer whose value is_null, as for list_spacing below.
    EXPECT_EQ(tv.get("paragraph_spacing"), nullptr);
    ASSERT_NE(tv.get("list_spacing"), nullptr);
    EXPECT_TRUE(tv.get("list_spacing")->is_null());
}

TEST(TextJson, DeepUnknownMembersAreRefusedNotRecursedInto) {
    // A text layer's payload is buffered whole, so its nesting counts against the reading budget.
    std::string deep =
        "{\"characters\": \"a\", \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The brackets balance, so the text is well-formed JSON and its depth is what gets it refused.
    auto r = json::from_text<TextData>(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

Style paint_style() {
    Style s;
    s.id = "S:1";
    s.name = "Brand / Primary";
    s.description = "";
    Paint p;
    p.kind = Solid{Color{0, 0.5f, 1, 1}};
    // The same paint stands in the list twice, so a reader that dropped duplicates would be
    // caught.
    s.kind = StylePaints{{p, p}};
    s.bound = {{"fills/0/color", "VariableID:3"}};
    return s;
}

TEST(StyleJsonRoundTrip, EveryKind) {
    expect_round_trip(paint_style());
    Style text = paint_style();
    // Replacing the kind keeps the id, name and description, so the same shared fields are tried
    // beside another payload.
    text.kind = StyleText{full_style()};
    text.bound.clear();
    expect_round_trip(text);
    Style effect = paint_style();
    // Effects are built from short JSON texts and take defaults for the keys not given. The
    // dereference relies on both texts being readable.
    effect.kind = StyleEffects{{*json::from_text<Effect>(R"({"type": "dropShadow", "radius": 6})"),
                                *json::from_text<Effect>(R"({"type": "noise"})")}};
    expect_round_trip(effect);
    Style grid = paint_style();
    grid.kind = StyleGrids{};
    grid.description = "Twelve columns";
    expect_round_trip(grid);
    expect_round_trip(StyleRefs{});
    // Set and absent slots alternate and the ids differ, so a swapped or shifted slot cannot go
    // unnoticed.
    expect_round_trip(StyleRefs{"S:1", std::nullopt, "S:3", std::nullopt, "S:5"});
}

TEST(StyleJson, WrittenKeysAndKind) {
    EXPECT_EQ(
        json::to_text(paint_style()),
        R"({"bound":{"fills/0/color":"VariableID:3"},"description":"","id":"S:1","name":"Brand / Primary",)"
        R"("paints":[{"blend":"normal","color":{"a":1.0,"b":1.0,"g":0.5,"r":0.0},"opacity":1.0,"type":"solid",)"
        R"("visible":true},{"blend":"normal","color":{"a":1.0,"b":1.0,"g":0.5,"r":0.0},"opacity":1.0,)"
        R"("type":"solid","visible":true}],"type":"paint"})");
    EXPECT_EQ(json::to_text(StyleRefs{}),
              R"({"effect":null,"fill":null,"grid":null,"stroke":null,"text":null})");
    EXPECT_TRUE(StyleRefs{}.all_absent());
    // With the fifth slot alone set, a check that stopped early would wrongly report absence. The
    // extra parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_FALSE((StyleRefs{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "S:1"}.all_absent()));
}

TEST(StyleJson, DocumentTextErrorsCarryPositions) {
    auto r = json::from_text<Style>("{\n  \"id\": \"S:1\",\n  \"name\": \"n\",\n  \"type\": \"paint\"\n}");
    ASSERT_FALSE(r.ok());
    // Missing payload keys are found once the object has closed.
    EXPECT_EQ(r.error().fmt(), "missing field `paints` at line 5 column 1");
}

}  // namespace
