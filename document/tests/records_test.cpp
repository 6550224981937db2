// Document records and board items: written forms and round trips on every reading road.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "corvanta/document/records/board/json/board.hpp"
#include "corvanta/document/records/board/json/comment.hpp"
#include "corvanta/document/records/board/json/connector.hpp"
#include "corvanta/document/records/board/json/timer.hpp"
#include "corvanta/document/records/board/json/vote.hpp"
#include "corvanta/document/records/json/dev_snapshot.hpp"
#include "corvanta/document/records/json/image_preset.hpp"
#include "corvanta/document/records/json/library_links.hpp"

namespace json = corvanta::json;
using namespace corvanta::doc;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Writes x as compact text and reads it back on the text, value and content roads.
template <class T>
void expect_round_trip(const T& x) {
    std::string text = json::to_text(x);
    SCOPED_TRACE(text);
    auto from_text = json::from_text<T>(text);
    ASSERT_TRUE(from_text.ok()) << from_text.error().fmt();
    EXPECT_TRUE(*from_text == x);
    auto from_value = json::from_text_via_value<T>(text);
    ASSERT_TRUE(from_value.ok()) << from_value.error().fmt();
    EXPECT_TRUE(*from_value == x);
    auto from_content = json::from_text_via_content<T>(text);
    ASSERT_TRUE(from_content.ok()) << from_content.error().fmt();
    EXPECT_TRUE(*from_content == x);
    EXPECT_EQ(json::to_text(*from_text), text);
}

Comment full_comment() {
    Comment c;
    c.id = kMax;
    c.page = 3;
    c.x = -0.0;
    c.y = 0.1;
    c.anchor = kMax;
    c.opening = Message{"ann \"q\" \\ \n\t\x01 é", "hi", kMax, 4, {{"👍", {"a", "b"}}, {"x", {}}}, true};
    c.resolved = true;
    c.replies = {Message{"bo", "", 0, 0, {}, false}, Message{"cy", "re", 1, 0, {{"e", {"z"}}}, true}};
    c.read_by = std::vector<std::string>{};
    return c;
}

TEST(Comments, RoundTripOnEveryRoad) {
    expect_round_trip(full_comment());
    Comment small;
    small.opening.author = "a";
    expect_round_trip(small);
    expect_round_trip(std::vector<Comment>{full_comment(), small});
}

TEST(Comments, WrittenFormPutsTheOpeningMessageBesideTheThread) {
    Comment c;
    c.id = 1;
    c.page = 2;
    c.x = 3;
    c.opening.author = "ann";
    c.opening.text = "hi";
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
    EXPECT_EQ(json::to_text(v), R"({"ended":false,"perPerson":3,"scope":{"type":"all"}})");
    v.scope = VoteOnly{{7, kMax}};
    v.ended = true;
    v.by = "ann";
    EXPECT_EQ(
        json::to_text(v),
        R"({"by":"ann","ended":true,"perPerson":3,"scope":{"ids":[7,18446744073709551615],"type":"only"}})");
    VoteRecord r;
    r.vote.per_person = 1;
    EXPECT_EQ(json::to_text(r),
              R"({"ballots":{},"ended":0,"vote":{"ended":false,"perPerson":1,"scope":{"type":"all"}}})");
}

TEST(Votes, RoundTripOnEveryRoad) {
    Vote v{std::numeric_limits<uint32_t>::max(), VoteStickies{}, true, "é"};
    expect_round_trip(v);
    VoteRecord r{
        Vote{0, VoteOnly{{}}, false, ""}, {{"", {}}, {"b", {kMax, 0, 0}}}, {{"z", "Zoe"}, {"\"", "q"}}, kMax};
    expect_round_trip(r);
    expect_round_trip(std::vector<VoteRecord>{r, VoteRecord{}});
}

TEST(Timer, WrittenFormsAndNone) {
    EXPECT_EQ(json::to_text(std::optional<BoardTimer>()), "null");
    EXPECT_EQ(json::to_text(std::optional<BoardTimer>(TimerPaused{5})), R"({"left":5,"state":"paused"})");
    EXPECT_EQ(json::to_text(BoardTimer(TimerRunning{kMax})),
              R"({"ends":18446744073709551615,"state":"running"})");
    auto none = json::from_text_via_value<std::optional<BoardTimer>>("null");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    expect_round_trip(BoardTimer(TimerRunning{0}));
    expect_round_trip(BoardTimer(TimerPaused{kMax}));
}

TEST(Libraries, EmptyRecordGoldenForm) {
    EXPECT_EQ(json::to_text(Libraries{}), R"({"components":[],"enabled":[],"store":null,"styles":[]})");
    Libraries l;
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
    AnnotationCategory cat{"c\"1", "Dev", Color{0.1f, 1, 0, 0.5f}};
    expect_round_trip(cat);
    EXPECT_EQ(json::to_text(AnnotationCategory{"i", "n", Color{1, 0, 0, 1}}),
              R"({"color":{"a":1.0,"b":0.0,"g":0.0,"r":1.0},"id":"i","name":"n"})");
    ImagePreset preset{"warm", ImageFilters{0.1f, -1, 0, 3.5f, 0, 0, -0.0f}};
    expect_round_trip(preset);
    expect_round_trip(std::vector<ImagePreset>{preset, ImagePreset{}});
    // A colour given as text is written back as the object of four numbers.
    auto from_text = json::from_text<AnnotationCategory>(R"(["i", "n", "#00FF00"])");
    ASSERT_TRUE(from_text.ok()) << from_text.error().fmt();
    EXPECT_EQ(from_text->color, (Color{0, 1, 0, 1}));
}

TEST(DevSnapshots, RoundTripKeepsOrderAndRepeats) {
    auto node =
        json::from_text<Node>(R"({"id": 1, "name": "A", "type": "rectangle", "width": 10, "height": 20})");
    ASSERT_TRUE(node.ok()) << node.error().fmt();
    auto shared = std::make_shared<const Node>(*node);
    DevSnapshot snap{{shared, shared}};
    expect_round_trip(snap);
    expect_round_trip(DevSnapshot{});
    EXPECT_EQ(json::to_text(DevSnapshot{}), R"({"nodes":[]})");
}

TEST(Board, RoundTripOfEveryItem) {
    Connector c{NodeEnd{kMax, Side::Left, std::array<double, 2>{-0.0, 1e300}}, PointEnd{0.1, -2},
                Routing::Curved, ConnectorPath(PathRuns{true, {0, 0.5, -1e-7}})};
    Connector bare{NodeEnd{1, Side::Auto, std::nullopt}, NodeEnd{2, Side::Top, std::nullopt},
                   Routing::Straight, std::nullopt};
    Connector bowed = bare;
    bowed.path = ConnectorPath(PathBow{3, 4});
    for (const BoardItem& item :
         {BoardItem(StickyItem{}), BoardItem(StickyItem{"ann"}),
          BoardItem(ShapeItem{ShapeKind::InternalStorage}), BoardItem(c), BoardItem(bare), BoardItem(bowed),
          BoardItem(LabelItem{kMax}), BoardItem(StampItem{StampKind::Check, "", std::nullopt}),
          BoardItem(StampItem{StampKind::Heart, "b", 0}), BoardItem(InkItem{}), BoardItem(TableItem{})})
        expect_round_trip(item);
}

TEST(Board, WrittenForms) {
    EXPECT_EQ(json::to_text(BoardItem(StickyItem{})), R"({"type":"sticky"})");
    EXPECT_EQ(json::to_text(BoardItem(StampItem{StampKind::PlusOne, "", 7})),
              R"({"on":7,"stamp":"plusOne","type":"stamp"})");
    Connector c{NodeEnd{7, Side::Auto, std::nullopt}, PointEnd{1, 2}, Routing::Straight, std::nullopt};
    EXPECT_EQ(
        json::to_text(BoardItem(c)),
        R"({"from":{"node":7,"side":"auto"},"routing":"straight","to":{"x":1.0,"y":2.0},"type":"connector"})");
    c.path = ConnectorPath(PathRuns{false, {}});
    EXPECT_EQ(json::to_text(c.path), R"({"runs":{"across":false,"at":[]}})");
}

TEST(Board, ReadOnItsOwnFromTextCarriesAPosition) {
    auto r = json::from_text<BoardItem>("{\"type\": \"shape\",\n \"shape\": \"blob\"}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().line, 2u);
    EXPECT_EQ(r.error().column, 17u);
    // Within a list the error comes back at the item's closing brace.
    auto l = json::from_text<std::vector<BoardItem>>(R"([{"type": "stamp"}, {"type": "ink"}])");
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().fmt(), "missing field `stamp` at line 1 column 18");
}

TEST(Sides, ByNameWithAnOptionalPayload) {
    json::Value null_payload;
    json::Value one(1);
    EXPECT_EQ(*side_identify("bottom"), Side::Bottom);
    EXPECT_EQ(*side_from_json("left", nullptr), Side::Left);
    EXPECT_EQ(*side_from_json("top", &null_payload), Side::Top);
    auto bad_payload = side_from_json("top", &one);
    ASSERT_FALSE(bad_payload.ok());
    EXPECT_EQ(bad_payload.error().fmt(), "invalid type: integer `1`, expected unit");
    auto bad_name = side_identify("Top");
    ASSERT_FALSE(bad_name.ok());
    EXPECT_EQ(bad_name.error().fmt(),
              "unknown variant `Top`, expected one of `auto`, `top`, `right`, `bottom`, `left`");
}

TEST(Nesting, SkippedMembersMayNestBeyondTheBudget) {
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    std::string text = R"({"type": "ink", "points": )" + deep + "}";
    auto item = json::from_text<BoardItem>(text);
    // Members of a board item are buffered (counted) before the variant is known: too deep.
    ASSERT_FALSE(item.ok());
    EXPECT_NE(item.error().message.find("recursion limit exceeded"), std::string::npos);
    // Members of a record are skipped without counting.
    std::string vote = R"({"perPerson": 1, "zz": )" + deep + "}";
    auto v = json::from_text<Vote>(vote);
    ASSERT_TRUE(v.ok()) << v.error().fmt();
    EXPECT_EQ(v->per_person, 1u);
}

}  // namespace
