// Board items and ready-for-dev snapshots: written forms and round trips on every reading road.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "corvanta/document/records/board/json/board.hpp"
#include "corvanta/document/records/board/json/connector.hpp"
#include "corvanta/document/records/board/json/vote.hpp"
#include "corvanta/document/records/json/dev_snapshot.hpp"
#include "records_round_trip.hpp"

namespace json = corvanta::json;
using namespace corvanta::doc;

namespace {

using namespace records_testing;

TEST(DevSnapshots, RoundTripKeepsOrderAndRepeats) {
    auto node =
        json::from_text<Node>(R"({"id": 1, "name": "A", "type": "rectangle", "width": 10, "height": 20})");
    ASSERT_TRUE(node.ok()) << node.error().fmt();
    // The same pointer goes in twice: a repeated node has to be written and read back twice, not
    // folded into one.
    auto shared = std::make_shared<const Node>(*node);
    DevSnapshot snap{{shared, shared}};
    expect_compact_round_trip(snap);
    expect_compact_round_trip(DevSnapshot{});
    // An empty snapshot still writes its list instead of leaving the member out.
    EXPECT_EQ(json::to_text(DevSnapshot{}), R"({"nodes":[]})");
}

TEST(Board, RoundTripOfEveryItem) {
    // Holds values that a careless number format loses: kMax as an id, the sign of -0.0, the
    // exponent of 1e300 and the fraction 0.1. Its optional parts are set, while bare below leaves
    // them out.
    Connector c{NodeEnd{kMax, Side::Left, std::array<double, 2>{-0.0, 1e300}}, PointEnd{0.1, -2},
                Routing::Curved, ConnectorPath(PathRuns{true, {0, 0.5, -1e-7}})};
    Connector bare{NodeEnd{1, Side::Auto, std::nullopt}, NodeEnd{2, Side::Top, std::nullopt},
                   Routing::Straight, std::nullopt};
    Connector bowed = bare;
    bowed.path = ConnectorPath(PathBow{3, 4});
    // The second stamp has 0 where the first has nullopt; writing must keep them apart, or the
    // round trip turns one into the other.
    for (const BoardItem& item :
         {BoardItem(StickyItem{}), BoardItem(StickyItem{"ann"}),
          BoardItem(ShapeItem{ShapeKind::InternalStorage}), BoardItem(c), BoardItem(bare), BoardItem(bowed),
          BoardItem(LabelItem{kMax}), BoardItem(StampItem{StampKind::Check, "", std::nullopt}),
          BoardItem(StampItem{StampKind::Heart, "b", 0}), BoardItem(InkItem{}), BoardItem(TableItem{})})
        expect_compact_round_trip(item);
}

TEST(Board, WrittenForms) {
    // Empty text is left out of the output, and members come in alphabetical order, so "on"
    // precedes "stamp" and "type" comes last.
    EXPECT_EQ(json::to_text(BoardItem(StickyItem{})), R"({"type":"sticky"})");
    EXPECT_EQ(json::to_text(BoardItem(StampItem{StampKind::PlusOne, "", 7})),
              R"({"on":7,"stamp":"plusOne","type":"stamp"})");
    // Node ids are written as integers, while point coordinates keep a decimal point, 1.0 and 2.0,
    // even when whole.
    Connector c{NodeEnd{7, Side::Auto, std::nullopt}, PointEnd{1, 2}, Routing::Straight, std::nullopt};
    EXPECT_EQ(
        json::to_text(BoardItem(c)),
        R"({"from":{"node":7,"side":"auto"},"routing":"straight","to":{"x":1.0,"y":2.0},"type":"connector"})");
    // false and the empty list are written out here, unlike the empty text of a sticky.
    c.path = ConnectorPath(PathRuns{false, {}});
    EXPECT_EQ(json::to_text(c.path), R"({"runs":{"across":false,"at":[]}})");
}

TEST(Board, ReadOnItsOwnFromTextCarriesAPosition) {
    auto r = json::from_text<BoardItem>("{\"type\": \"shape\",\n \"shape\": \"blob\"}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().line, 2u);
    // Column 17 is the closing brace: the leading space, the key, the colon, a space and "blob"
    // fill columns 1 to 16.
    EXPECT_EQ(r.error().column, 17u);
    // Within a list the error comes back at the item's closing brace.
    auto l = json::from_text<std::vector<BoardItem>>(R"([{"type": "stamp"}, {"type": "ink"}])");
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().fmt(), "missing field `stamp` at line 1 column 18");
}

// A side takes no payload: null and no payload at all both pass, but a number is refused.
TEST(Sides, ByNameWithAnOptionalPayload) {
    json::Value null_payload;
    json::Value one(1);
    EXPECT_EQ(*side_identify("bottom"), Side::Bottom);
    EXPECT_EQ(*side_from_json("left", nullptr), Side::Left);
    EXPECT_EQ(*side_from_json("top", &null_payload), Side::Top);
    auto bad_payload = side_from_json("top", &one);
    ASSERT_FALSE(bad_payload.ok());
    EXPECT_EQ(bad_payload.error().fmt(), "invalid type: integer `1`, expected unit");
    // Names are matched by exact case, so "Top" isn't "top".
    auto bad_name = side_identify("Top");
    ASSERT_FALSE(bad_name.ok());
    EXPECT_EQ(bad_name.error().fmt(),
              "unknown variant `Top`, expected one of `auto`, `top`, `right`, `bottom`, `left`");
}

TEST(Nesting, SkippedMembersMayNestBeyondTheBudget) {
    // The brackets balance, so depth, not syntax, is what is put to the test.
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
