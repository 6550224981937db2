// Variables, variable values, image entries and entry ids.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "corvanta/document/records/entry_id.hpp"
#include "corvanta/document/records/json/image.hpp"
#include "corvanta/document/records/json/variable.hpp"
#include "round_trip.hpp"

using namespace corvanta::doc;
namespace json = corvanta::json;
using corvanta::doc::testing::expect_round_trip;

namespace {

// Checks that variables and their values survive JSON, that their depth is reported correctly, and
// that ids split into numbers as expected. The list built here drives the round trip and depth
// tests and also fills full_variable, so a new kind of value added to it is covered in all three.
// It holds a colour mix twice, so that a variable and a literal each appear on either side. Plain
// numbers, texts and booleans are picked by index, which leaves no doubt about the alternative
// chosen. The id tests at the end stand apart and use tables of literal cases.
std::vector<VariableValue> one_of_each_kind() {
    return {
        VariableValue(Color{0.1f, 0.2f, 0.3f, 0.4f}),
        VariableValue(std::in_place_index<1>, -0.0),
        VariableValue(std::in_place_index<2>, std::string("a \"quoted\"\n text")),
        VariableValue(std::in_place_index<3>, false),
        VariableValue(VariableAlias{"VariableID:8589934593"}),
        VariableValue(VariableColorAlpha{"VariableID:2", 0.1f}),
        VariableValue(VariableColorMix{ColorOperandVariable{"VariableID:2"},
                                       ColorOperandLiteral{Color{1, 1, 0, 1}}, 5}),
        VariableValue(VariableColorMix{ColorOperandLiteral{Color{0, 0, 0, 0}}, ColorOperandVariable{""}, -1}),
    };
}

TEST(VariableValueJson, EveryKindRoundTrips) {
    for (const VariableValue& v : one_of_each_kind())
        expect_round_trip(v);
}

TEST(VariableValueJson, WrittenForm) {
    // A whole number keeps its ".0" in the text, so it still reads as a float.
    EXPECT_EQ(json::to_text(VariableValue(std::in_place_index<1>, 3.0)), R"({"type":"number","value":3.0})");
    // The opacity is a float widened to double before it is written. 0.1f is not exactly 0.1,
    // hence the long digits; rounding them would change the text.
    EXPECT_EQ(json::to_text(VariableValue(VariableColorAlpha{"v", 0.1f})),
              R"({"type":"colorAlpha","value":{"opacity":0.10000000149011612,"variable":"v"}})");
    EXPECT_EQ(json::to_text(VariableValue(VariableAlias{"VariableID:1"})),
              R"({"type":"alias","value":"VariableID:1"})");
    EXPECT_EQ(VariableValue(VariableAlias{"x"}).kind(), VariableValue::Kind::Alias);
}

// The depth a holder checks against the reading budget must be the depth the writer really produces.
size_t depth_of(const json::Value& v) {
    // Scalars add nothing and every array or object adds one level, so
    // {"type":"number","value":3.0} has depth 1 and a colorAlpha, with its inner object, has depth
    // 2.
    size_t deepest = 0;
    // An explicit stack replaces recursion. It holds pointers into `v`, which must stay unchanged
    // during the walk.
    std::vector<std::pair<const json::Value*, size_t>> todo{{&v, 0}};
    while (!todo.empty()) {
        // The pair is copied out before pop_back destroys the element.
        auto [x, d] = todo.back();
        todo.pop_back();
        if (x->is_array()) {
            for (const auto& e : x->as_array())
                todo.push_back({&e, d + 1});
            // Set outside the loop, so that an empty array still counts as a level.
            deepest = std::max(deepest, d + 1);
        } else if (x->is_object()) {
            for (const auto& [k, e] : x->as_object())
                todo.push_back({&e, d + 1});
            deepest = std::max(deepest, d + 1);
        }
    }
    return deepest;
}

TEST(VariableValueJson, WrittenDepthMatchesTheWriter) {
    for (const VariableValue& v : one_of_each_kind()) {
        SCOPED_TRACE(json::to_text(v));
        EXPECT_EQ(v.written_depth(), depth_of(json::to_value(v)));
    }
    // A colour given as text is one level shallower than what is written back.
    auto read = json::from_text<VariableValue>(R"({"type": "colorMix", "value": {"from": {"literal": "#fff"},
        "to": {"variable": "a"}, "t": 0.5}})");
    ASSERT_TRUE(read.ok());
    // Counted in the written form: the outer object, `value`, `from`, and the literal colour as an
    // object make 4. The text "#fff" would have stopped at 3.
    EXPECT_EQ(read->written_depth(), 4u);
}

TEST(VariableValueJson, ValueBeforeTypeInDocumentText) {
    auto a = json::from_text<VariableValue>(
        R"({"value": {"variable": "a", "opacity": 0.5}, "type": "colorAlpha"})");
    auto b = json::from_text<VariableValue>(
        R"({"type": "colorAlpha", "value": {"opacity": 0.5, "variable": "a"}})");
    // Both results must be good before they are dereferenced below.
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
    // An error inside a value held back until the type arrives still carries a position.
    auto bad = json::from_text<VariableValue>("{\"value\": {\"opacity\": 0.5},\n \"type\": \"colorAlpha\"}");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().fmt(), "missing field `variable` at line 2 column 21");
}

TEST(VariableValueJson, UnknownMembersAreSkippedAtAnyDepth) {
    std::string deep = "{\"x\": " + std::string(200000, '[') + std::string(200000, ']') +
                       ", \"type\": \"boolean\", \"value\": true}";
    // The unknown member comes first, so it has to be passed over before the type or the value is
    // seen.
    auto r = json::from_text<VariableValue>(deep);
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    EXPECT_EQ(*r, VariableValue(std::in_place_index<3>, true));
}

Variable full_variable() {
    Variable v;
    v.id = "VariableID:4294967298";
    v.name = "Colors/Primary";
    v.collection = "VariableCollectionId:1";
    v.resolved_type = VariableType::Color;
    auto kinds = one_of_each_kind();
    // The eight values get the keys "1:0/mode0" to "1:0/mode7". Most are not plain colours
    // although resolved_type is Color, so the round trip expects no check between the two.
    for (size_t i = 0; i < kinds.size(); ++i)
        v.values.emplace("1:0/mode" + std::to_string(i), kinds[i]);
    v.description = "The brand colour";
    // The repeated scope must survive, as must the order.
    v.scopes = std::vector<std::string>{"ALL_FILLS", "STROKE_COLOR", "ALL_FILLS"};
    v.hidden_from_publishing = true;
    v.extends = "VariableID:1";
    v.overrides = {"b", "a"};
    v.code_syntax = {{"WEB", "var(--primary)"}, {"iOS", "Color.primary"}};
    return v;
}

TEST(VariableJson, EveryRecordRoundTrips) {
    expect_round_trip(full_variable());
    Variable bare;
    bare.id = "VariableID:1";
    expect_round_trip(bare);
    // Unset scopes and an empty list are different values, and each has to come back as itself.
    Variable empty_scopes = bare;
    empty_scopes.scopes = std::vector<std::string>{};
    expect_round_trip(empty_scopes);
    expect_round_trip(Collection{"VariableCollectionId:1",
                                 "Theme",
                                 {{"1:0/mode1", "Light"}, {"1:0/mode2", "Dark"}},
                                 "VariableCollectionId:0"});
    expect_round_trip(Collection{"c", "", {}, std::nullopt});
    expect_round_trip(Mode{"m", "n"});
    expect_round_trip(ImageValue{2, 1, "AAAA"});
    expect_round_trip(ImageValue{0, 0, ""});
    expect_round_trip(Variables{{Collection{"c", "n", {}, std::nullopt}}, {full_variable(), bare}});
}

TEST(VariableJson, OptionalFieldsAreLeftOutWhenEmpty) {
    Variable bare;
    bare.id = "v";
    // The collection, description, name and values are written even when empty. Scopes, extends,
    // overrides, code syntax and the hidden flag are missing here because they are unset.
    EXPECT_EQ(json::to_text(bare),
              R"({"collection":"","description":"","id":"v","name":"","resolvedType":"color","values":{}})");
    Variable v = bare;
    v.scopes = std::vector<std::string>{};
    // An empty scope list is still written, so get finds the key; it would return a null pointer
    // if the key were left out.
    EXPECT_EQ(json::to_value(v).get("scopes")->as_array().size(), 0u);
    EXPECT_EQ(json::to_text(ImageValue{2, 1, ""}), R"({"bytes":"","height":1,"width":2})");
}

// One row of the id table. `number` is empty when the id must be refused, and `client` is then 0,
// the same as for a valid number below 2^32.
struct IdCase {
    const char* id;
    const char* prefix;
    std::optional<uint64_t> number;
    uint32_t client;
};

TEST(EntryIds, NumberAndClient) {
    const uint64_t three_high = uint64_t{3} << 32;
    // The prefix must match exactly, case included, and nothing but ASCII digits may follow.
    // Leading zeros are accepted at any length shown, while 2^64 is refused rather than wrapped
    // round to 0.
    const IdCase cases[] = {
        {"S:12884901888", "S:", three_high, 3},
        {"S:", "S:", std::nullopt, 0},
        {"S: 12", "S:", std::nullopt, 0},
        {"s:12884901888", "S:", std::nullopt, 0},
        {"S:+1", "S:", std::nullopt, 0},
        {"S:1x", "S:", std::nullopt, 0},
        {"S", "S:", std::nullopt, 0},
        {"", "S:", std::nullopt, 0},
        {"VariableID:18446744073709551615", "VariableID:", 18446744073709551615ull, 4294967295u},
        {"VariableID:18446744073709551616", "VariableID:", std::nullopt, 0},
        {"VariableID:99999999999999999999", "VariableID:", std::nullopt, 0},
        {"VariableID:007", "VariableID:", 7, 0},
        {"VariableID:0000000000000000000000000001", "VariableID:", 1, 0},
        {"VariableCollectionId:4294967296", "VariableCollectionId:", uint64_t{1} << 32, 1},
        {"VariableCollectionId:4294967296", "VariableID:", std::nullopt, 0},
        {"S:\xD9\xA3", "S:", std::nullopt, 0},  // an Arabic-Indic digit is not an ASCII digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(entry_id_number(c.id, c.prefix), c.number);
        // The client is the upper 32 bits of the number: 12884901888 is 3 * 2^32 and gives 3,
        // while 7 gives 0.
        EXPECT_EQ(entry_id_client(c.id, c.prefix), c.client);
    }
}

TEST(EntryIds, ModeNumberAfterTheLastMarker) {
    const uint64_t two_high_plus_one = (uint64_t{2} << 32) + 1;
    EXPECT_EQ(mode_id_number("VariableCollectionId:1/mode"), std::nullopt);
    EXPECT_EQ(mode_id_number("1:0/mode" + std::to_string(two_high_plus_one)), two_high_plus_one);
    EXPECT_EQ(mode_id_number("a/mode5/mode6"), 6u);
    // The last marker decides. With no digits after it, the search does not fall back to the
    // earlier "mode5".
    EXPECT_EQ(mode_id_number("a/mode5/mode"), std::nullopt);
    EXPECT_EQ(mode_id_number("a/mode5/modex"), std::nullopt);
    EXPECT_EQ(mode_id_number("mode5"), std::nullopt);
    EXPECT_EQ(mode_id_number("/mode18446744073709551616"), std::nullopt);
    // Zero is a real number here and must not be confused with the empty result.
    EXPECT_EQ(mode_id_number("/mode0"), 0u);
}

}  // namespace
