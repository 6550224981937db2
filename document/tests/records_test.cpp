// Document records: written forms and round trips on every reading road (board items and snapshots are
// in board_records_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "corvanta/document/records/board/json/comment.hpp"
#include "corvanta/document/records/board/json/timer.hpp"
#include "corvanta/document/records/board/json/vote.hpp"
#include "corvanta/document/records/json/image_preset.hpp"
#include "corvanta/document/records/json/library_links.hpp"
#include "records_round_trip.hpp"

namespace json = corvanta::json;
using namespace corvanta::doc;

namespace {

using namespace records_testing;

// Fills the record with hard cases: kMax is 2^64-1, which a double can't hold exactly, so an id
// that passed through floating point on any road would come back changed.
Comment full_comment() {
    Comment c;
    c.id = kMax;
    c.page = 3;
    // Plain double comparison treats -0.0 and 0.0 as equal, so a sign lost in reading shows only
    // when the round trip compares the texts at its end.
    c.x = -0.0;
    c.y = 0.1;
    c.anchor = kMax;
    // The quotes, backslash, newline, tab and control character must be escaped in JSON, while the
    // second reaction has no users and must still survive.
    c.opening = Message{"ann \"q\" \\ \n\t\x01 é", "hi", kMax, 4, {{"👍", {"a", "b"}}, {"x", {}}}, true};
    c.resolved = true;
    c.replies = {Message{"bo", "", 0, 0, {}, false}, Message{"cy", "re", 1, 0, {{"e", {"z"}}}, true}};
    // An empty list isn't the same as none: it is written as "read_by":[], while an unset one
    // leaves the key out.
    c.read_by = std::vector<std::string>{};
    return c;
}

TEST(Comments, RoundTripOnEveryRoad) {
    // A failed ASSERT inside the helper ends only that call, so the later records are still
    // checked.
    expect_compact_round_trip(full_comment());
    Comment small;
    small.opening.author = "a";
    expect_compact_round_trip(small);
    expect_compact_round_trip(std::vector<Comment>{full_comment(), small});
}

TEST(Comments, WrittenFormPutsTheOpeningMessageBesideTheThread) {
    Comment c;
    c.id = 1;
    c.page = 2;
    c.x = 3;
    c.opening.author = "ann";
    c.opening.text = "hi";
    // Keys come out in alphabetical order, not in the order of the members. An unset anchor is
    // written as null, but empty reactions and an unset read_by have no key at all.
    EXPECT_EQ(json::to_text(c),
              R"({"anchor":null,"author":"ann","created":0,"id":1,"page":2,"replies":[],"resolved":false,)"
              R"("text":"hi","x":3.0,"y":0.0})");
    c.read_by = std::vector<std::string>{};
    c.opening.reactions = {{"x", {}}};
    EXPECT_EQ(
        json::to_text(c),
        R"({"anchor":null,"author":"ann","created":0,"id":1,"page":2,"reactions":[{"emoji":"x","users":[]}],)"
        R"("read_by":[],"replies":[],"resolved":false,"text":"hi","x":3.0,"y":0.0})");
}

// JSON has no NaN or infinity, so both become null. Writing succeeds, and the loss shows only on
// reading, because a position must be a number.
TEST(Comments, NonFinitePositionIsWrittenAsNullAndThenRefused) {
    Comment c;
    c.x = std::numeric_limits<double>::quiet_NaN();
    c.y = -std::numeric_limits<double>::infinity();
    c.opening.author = "a";
    std::string text = json::to_text(c);
    EXPECT_NE(text.find(R"("x":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("y":null)"), std::string::npos);
    auto back = json::from_text_via_value<Comment>(text);
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error().fmt(), "invalid type: null, expected f64");
}

TEST(Votes, GoldenWrittenForms) {
    Vote v;
    v.per_person = 3;
    // The scope is an object whose "type" names the chosen alternative; "by" is left out until it
    // is set.
    EXPECT_EQ(json::to_text(v), R"({"ended":false,"perPerson":3,"scope":{"type":"all"}})");
    v.scope = VoteOnly{{7, kMax}};
    v.ended = true;
    v.by = "ann";
    EXPECT_EQ(
        json::to_text(v),
        R"({"by":"ann","ended":true,"perPerson":3,"scope":{"ids":[7,18446744073709551615],"type":"only"}})");
    VoteRecord r;
    r.vote.per_person = 1;
    // "ended" appears twice with different types: a number in the record and a boolean in the vote
    // inside it.
    EXPECT_EQ(json::to_text(r),
              R"({"ballots":{},"ended":0,"vote":{"ended":false,"perPerson":1,"scope":{"type":"all"}}})");
}

TEST(Votes, RoundTripOnEveryRoad) {
    Vote v{std::numeric_limits<uint32_t>::max(), VoteStickies{}, true, "é"};
    expect_compact_round_trip(v);
    // Covers the empty edges: an "only" scope without ids, a ballot under an empty key, and a
    // quote as a key, which needs escaping too.
    VoteRecord r{
        Vote{0, VoteOnly{{}}, false, ""}, {{"", {}}, {"b", {kMax, 0, 0}}}, {{"z", "Zoe"}, {"\"", "q"}}, kMax};
    expect_compact_round_trip(r);
    expect_compact_round_trip(std::vector<VoteRecord>{r, VoteRecord{}});
}

TEST(Timer, WrittenFormsAndNone) {
    EXPECT_EQ(json::to_text(std::optional<BoardTimer>()), "null");
    EXPECT_EQ(json::to_text(std::optional<BoardTimer>(TimerPaused{5})), R"({"left":5,"state":"paused"})");
    EXPECT_EQ(json::to_text(BoardTimer(TimerRunning{kMax})),
              R"({"ends":18446744073709551615,"state":"running"})");
    auto none = json::from_text_via_value<std::optional<BoardTimer>>("null");
    // ok() tells that null was read without an error; has_value() then tells that the result holds
    // no timer.
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    expect_compact_round_trip(BoardTimer(TimerRunning{0}));
    expect_compact_round_trip(BoardTimer(TimerPaused{kMax}));
}

TEST(Libraries, EmptyRecordGoldenForm) {
    EXPECT_EQ(json::to_text(Libraries{}), R"({"components":[],"enabled":[],"store":null,"styles":[]})");
    Libraries l;
    // Zero is a set value and must be written as 0, unlike the null of an unset store.
    l.store = 0;
    l.detached = {{"lib", 7, 2}};
    EXPECT_EQ(
        json::to_text(l),
        R"({"components":[],"detached":[{"count":2,"key":7,"library":"lib"}],"enabled":[],"store":0,"styles":[]})");
}

TEST(Libraries, RoundTripOnTextAndValueRoads) {
    Libraries l;
    l.enabled = {{"id", "n", "p", kMax}, {}};
    l.store = kMax;
    // JSON keys are strings, so the numeric ids become decimal text: {12, 5} is written as "12":5,
    // and kMax as a key must be parsed back in full.
    l.components = {{"lib", 1, 2, 3, {{0, kMax}, {12, 5}, {kMax, 0}}}, {"", 0, 0, 0, {}}};
    l.styles = {{"a", "b", "c", 1}};
    l.collections = {{}};
    l.variables = {{"v", "k", "l", 0}};
    l.detached = {{"x", kMax, std::numeric_limits<uint32_t>::max()}};
    l.inserted = {{"y", 0, 0}};
    std::string text = json::to_text(l);
    EXPECT_NE(text.find(R"("ids":{"0":18446744073709551615,"12":5,"18446744073709551615":0})"),
              std::string::npos);
    auto from_text = json::from_text<Libraries>(text);
    ASSERT_TRUE(from_text.ok()) << from_text.error().fmt();
    EXPECT_EQ(*from_text, l);
    auto from_value = json::from_text_via_value<Libraries>(text);
    ASSERT_TRUE(from_value.ok()) << from_value.error().fmt();
    EXPECT_EQ(*from_value, l);
}

TEST(Presets, RoundTripOnEveryRoad) {
    // 0.1f has no exact binary form, so its text needs enough digits to give the same float again.
    AnnotationCategory cat{"c\"1", "Dev", Color{0.1f, 1, 0, 0.5f}};
    expect_compact_round_trip(cat);
    EXPECT_EQ(json::to_text(AnnotationCategory{"i", "n", Color{1, 0, 0, 1}}),
              R"({"color":{"a":1.0,"b":0.0,"g":0.0,"r":1.0},"id":"i","name":"n"})");
    ImagePreset preset{"warm", ImageFilters{0.1f, -1, 0, 3.5f, 0, 0, -0.0f}};
    expect_compact_round_trip(preset);
    expect_compact_round_trip(std::vector<ImagePreset>{preset, ImagePreset{}});
    // A colour given as text is written back as the object of four numbers.
    auto from_text = json::from_text<AnnotationCategory>(R"(["i", "n", "#00FF00"])");
    ASSERT_TRUE(from_text.ok()) << from_text.error().fmt();
    // The digit pairs 00, FF and 00 give 0, 1 and 0; the text has no alpha, which becomes 1. The
    // record itself was read from an array, its items matched to members by position.
    EXPECT_EQ(from_text->color, (Color{0, 1, 0, 1}));
}

}  // namespace
