// A record whose kind is internally tagged and flattened into the record's own object.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "corvanta/json/mapping.hpp"

namespace corvanta::json {
namespace {

struct Circle {
    double r = 1;
    bool operator==(const Circle&) const = default;
};
struct Square {
    double side = 0;
    bool operator==(const Square&) const = default;
};
struct Shape : std::variant<Circle, Square> {
    using variant::variant;
};
struct Drawn {
    Shape shape;
    std::string id;
    bool visible = true;
};

}  // namespace

// The specialisations belong to corvanta::json itself, so the unnamed namespace is closed before
// them and reopened for the tests.
template <>
struct Describe<Circle> {
    // With def() an absent member keeps the initializer's 1, while Square's side has no def() and
    // must be present.
    static constexpr auto desc = record<Circle>("Circle", field("r", &Circle::r).def()).objects_only();
};
template <>
struct Describe<Square> {
    static constexpr auto desc = record<Square>("Square", field("side", &Square::side)).objects_only();
};
template <>
struct Describe<Shape> {
    static constexpr auto desc =
        tagged_enum<Shape>("Shape", "type", struct_variant<Circle>("circle", "Shape::Circle"),
                           struct_variant<Square>("square", "Shape::Square"));
};
template <>
struct Describe<Drawn> {
    static constexpr auto desc =
        record<Drawn>("Drawn", field("", &Drawn::shape).flatten(), field("id", &Drawn::id),
                      field("visible", &Drawn::visible).def());
};

namespace {

TEST(Flatten, ATaggedKindSharesTheRecordsObject) {
    for (auto read : {&from_text<Drawn>, &from_text_via_value<Drawn>, &from_text_via_content<Drawn>}) {
        // The square's member comes before the tag that selects Square, and the record's own
        // members lie between them, so reading may not depend on member order.
        auto d = read(R"({"side": 2, "visible": false, "type": "square", "id": "a"})");
        ASSERT_TRUE(d.ok()) << d.error().fmt();
        EXPECT_EQ(d->shape, Shape(Square{2}));
        EXPECT_EQ(d->id, "a");
        EXPECT_FALSE(d->visible);
    }
    Drawn d{Shape(Circle{3}), "b", true};
    // Compact text sorts the merged members by key, which puts id before the flattened r and type.
    EXPECT_EQ(to_text(d), R"({"id":"b","r":3.0,"type":"circle","visible":true})");
    // Pretty text keeps declaration order: shape is declared first, so its tag and members come
    // out before id.
    EXPECT_EQ(to_pretty_text(d),
              "{\n  \"type\": \"circle\",\n  \"r\": 3.0,\n  \"id\": \"b\",\n  \"visible\": true\n}");
}

TEST(Flatten, TheRecordsOwnMembersAreCheckedBeforeTheKind) {
    const std::pair<const char*, const char*> cases[] = {
        // A missing member of the record wins over a kind that can't be read.
        {R"({"type": "hexagon"})", "missing field `id`"},
        {R"({"id": "a"})", "missing field `type`"},
        {R"({"id": "a", "type": "hexagon"})", "unknown variant `hexagon`, expected `circle` or `square`"},
        {R"({"id": "a", "type": "square"})", "missing field `side`"},
        {R"([1])", "invalid type: sequence, expected struct Drawn"},
    };
    // These two roads report errors without a position, so one expected text serves both. The text
    // road adds line and column and is checked separately below.
    for (const auto& [text, want] : cases) {
        auto v = from_text_via_value<Drawn>(text);
        ASSERT_FALSE(v.ok()) << text;
        EXPECT_EQ(v.error().fmt(), want) << text;
        auto c = from_text_via_content<Drawn>(text);
        ASSERT_FALSE(c.ok()) << text;
        EXPECT_EQ(c.error().fmt(), want) << text;
    }
    // On the text road an error found once the object has ended points at its closing brace.
    auto t = from_text<Drawn>(R"({"id": "a", "type": "square"})");
    // The closing brace is the 29th byte of this text, hence column 29.
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().fmt(), "missing field `side` at line 1 column 29");
}

}  // namespace
}  // namespace corvanta::json
