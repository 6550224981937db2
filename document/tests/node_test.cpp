/*
 * Checks how a node and its nested records turn into JSON and back, what a fresh node of a given
 * kind starts with, and how malformed input is reported. A node leaves out members that equal
 * their defaults, while the layout records write nearly all of theirs, so the expected texts here
 * fix both the format and the defaults. Reading is tested from text, from a parsed value and
 * through single property changes, and error messages are compared word for word. Changing a
 * default, a key or a message therefore means changing the matching expectation.
 */
#include "corvanta/document/records/json/node.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "corvanta/document/records/json/layout.hpp"
#include "corvanta/document/tree/document.hpp"

namespace corvanta::doc {
namespace {

// Builds the frame by hand instead of through Node::new_node, which would add a fill and turn
// clipping on. All other members keep their defaults, and the tests of omitted keys depend on
// that.
Node frame(NodeId id, std::string name) {
    Node n;
    n.id = id;
    n.name = std::move(name);
    n.kind = NodeKind(std::in_place_index<NodeKind::Frame>);
    n.width = 100;
    n.height = 50;
    return n;
}

TEST(NodeWrite, DefaultFrameHasOnlyItsFiveKeys) {
    // Keys come out in alphabetical order, and whole floating point numbers keep a decimal part:
    // 50 is written as 50.0, while the integer id stays 7.
    EXPECT_EQ(json::to_text(frame(7, "F")),
              R"({"height":50.0,"id":7,"name":"F","type":"frame","width":100.0})");
}

TEST(NodeWrite, PageCarriesItsPayloadKeys) {
    Node n = frame(1, "Page 1");
    // Only the kind changes, so the five keys of a plain frame stay and the page's background,
    // flows and prototype join them in the same object, not in a nested one. They are written even
    // though the payload holds its defaults.
    n.kind = NodeKind::of(NodeKind::Page);
    json::Value v = n.to_json();
    std::vector<std::string> keys;
    for (const auto& [k, e] : v.as_object())
        keys.push_back(k.str());
    EXPECT_EQ(keys, (std::vector<std::string>{"background", "flows", "height", "id", "name", "prototype",
                                              "type", "width"}));
}

TEST(NodeWrite, GoldenTextsOfLayoutRecords) {
    // Unlike a node, these records write members that are at their defaults, so a
    // default-constructed record shows its whole layout.
    EXPECT_EQ(json::to_text(Corners{}), R"({"radii":[0.0,0.0,0.0,0.0],"smoothing":0.0})");
    EXPECT_EQ(json::to_text(Constraints{}), R"({"horizontal":"left","vertical":"top"})");
    EXPECT_EQ(
        json::to_text(AutoLayout{}),
        R"({"column_tracks":[],"content_align":"auto","cross_align":"min","cross_gap":10.0,"gap":10.0,)"
        R"("grid_columns":2,"grid_rows":2,"main_align":"min","mode":"horizontal","padding":[10.0,10.0,10.0,10.0],)"
        R"("reverse_z":false,"row_tracks":[],"strokes_included":true,"wrap":false})");
    EXPECT_EQ(
        json::to_text(ChildLayout{}),
        R"({"absolute":false,"grid_column":null,"grid_column_span":0,"grid_row":null,"grid_row_span":0,)"
        R"("max_h":null,"max_w":null,"min_h":null,"min_w":null,"sizing_h":"fixed","sizing_v":"fixed"})");
    // The two grid alignments are the exception in this record: an unset one has no key at all,
    // whereas an unset grid_column or min_w is written as null. Setting only the horizontal one
    // must not bring in the vertical one.
    ChildLayout aligned;
    aligned.grid_align_h = CellAlign::Center;
    EXPECT_NE(json::to_text(aligned).find(R"("grid_align_h":"center")"), std::string::npos);
    EXPECT_EQ(json::to_text(aligned).find("grid_align_v"), std::string::npos);
    // An absent layout still has a written form of its own, and a null given to set_prop for the
    // layout has the matching meaning.
    EXPECT_EQ(json::to_text(std::optional<AutoLayout>()), "null");
    EXPECT_EQ(json::to_text(GridTrack{}), R"({"sizing":"fill","value":1.0})");
}

TEST(NodeWrite, DefaultsAreComparedAsNumbers) {
    Node n = frame(1, "F");
    // Negative zero equals zero as a number but differs in its bits and its printed text. A
    // bytewise comparison with the default would write the transform and the corners here.
    n.transform[1] = -0.0;
    n.corners.radii[2] = -0.0;
    n.opacity = 1.0f;
    EXPECT_EQ(json::to_text(n), json::to_text(frame(1, "F")));

    // A NaN never equals a default, so it is written (as null), and such a node can't be read back.
    n.opacity = std::numeric_limits<float>::quiet_NaN();
    // One odd element is enough for the whole transform to be written, with null in slot 4 and
    // ordinary numbers around it.
    n.transform[4] = std::numeric_limits<double>::quiet_NaN();
    json::Value v = n.to_json();
    ASSERT_NE(v.get("opacity"), nullptr);
    EXPECT_TRUE(v.get("opacity")->is_null());
    EXPECT_TRUE(v.get("transform")->as_array()[4].is_null());
    auto back = Node::from_json(v);
    ASSERT_FALSE(back.ok());
    // The message names f32, which is the opacity's type; the transform's elements are f64, so the
    // opacity is the member reported although both are unreadable.
    EXPECT_EQ(back.error().message, "invalid type: null, expected f32");
}

TEST(NodeWrite, OpacityIsWrittenAsItsWidenedFloat) {
    Node n = frame(1, "F");
    // 0.1f has no exact decimal form of that length. Widened to a double it prints as
    // 0.10000000149011612, and narrowing that on reading gives the same float again, which is why
    // the comparison below can be exact.
    n.opacity = 0.1f;
    std::string text = json::to_text(n);
    EXPECT_NE(text.find(R"("opacity":0.10000000149011612)"), std::string::npos);
    auto back = json::from_text<Node>(text);
    ASSERT_TRUE(back.ok()) << back.error().fmt();
    EXPECT_EQ(back->opacity, 0.1f);
}

// Every member away from its default survives writing and reading back on each road.
TEST(NodeRoundTrip, EveryMemberOnEveryRoad) {
    // This id is above the signed 64-bit range and can't be held exactly by a double, so it
    // survives only if ids are written and read as unsigned integers.
    Node n = Node::new_node(0xFFFFFFFF00000001ull, NodeKind::of(NodeKind::Instance), "Button", 120, 40);
    std::get<kind::Instance>(n.kind).component = 17;
    std::get<kind::Instance>(n.kind).props["On"] = json::Value(true);
    n.parent = 3;
    n.children = {9, 8};
    n.visible = false;
    n.locked = true;
    n.opacity = 0.25f;
    n.blend = BlendMode::Multiply;
    n.transform = FloatArray<6>{{0, 1, -1, 0, 10.5, -3}};
    n.corners.radii = FloatArray<4>{{1, 2, 3, 4}};
    n.constraints = Constraints{HConstraint::Scale, VConstraint::TopBottom};
    n.layout = AutoLayout{};
    n.layout->column_tracks = {GridTrack{Sizing::Hug, 2}};
    n.child_layout.min_w = 4;
    n.child_layout.grid_align_v = CellAlign::Max;
    n.is_mask = true;
    n.mask_type = MaskType::Luminance;
    n.grids = {LayoutGrid{}};
    n.guides = {Guide{true, 12}, Guide{false, -4}};
    n.exports = {ExportSetting{}};
    n.exports[0].size = ExportSize::make(ExportSize::Width, 512);
    n.overflow = Overflow::Vertical;
    n.scroll_position = ScrollPosition::Fixed;
    n.bound = {{"width", "VariableID:1"}};
    n.var_modes = {{"c", "m"}};
    n.bool_op = BoolOp::Intersect;
    n.constrain_proportions = true;
    n.source = 5;
    n.exposed = true;
    n.dev_status = DevStatus::Completed;
    n.dev_changed = true;
    // The tab and the quotation marks have to be escaped in the text and restored on reading.
    n.dev_note = "tab\there \"quoted\"";
    n.overrides = {"b", "a"};
    n.prop_refs = {{"label", "Text#1"}};
    n.plugin_data = {{"k", "v"}};
    n.annotations = {Annotation{"note", {"fill"}, "cat"}};
    n.code_links = {CodeLink{"ts", "", "Button", "<Button/>"}};
    n.dev_resources = {DevResource{"https://example.org/", "docs"}};
    n.measurements = {Measurement{4, Side::Left}};
    n.stroke.weight = 2;
    n.stroke.dashes = {4, 2};
    n.styles.fill = "S:12884901888";

    // Each road starts from the same node and is compared with it as a whole, so a member that one
    // reader drops shows up as an inequality. The assertion before each comparison ends the test
    // on an error, since a failed result has no node to dereference.
    std::string text = json::to_text(n);
    auto from_text = json::from_text<Node>(text);
    ASSERT_TRUE(from_text.ok()) << from_text.error().fmt();
    EXPECT_EQ(*from_text, n);
    // This road never becomes text: the value built by to_json goes straight to the reader.
    auto from_value = Node::from_json(n.to_json());
    ASSERT_TRUE(from_value.ok()) << from_value.error().fmt();
    EXPECT_EQ(*from_value, n);
    auto from_content = json::from_text_via_content<Node>(text);
    ASSERT_TRUE(from_content.ok()) << from_content.error().fmt();
    EXPECT_EQ(*from_content, n);
    // Record text keeps the fields in their own order and reads back the same.
    auto pretty = json::from_text<Node>(json::to_pretty_text(n));
    ASSERT_TRUE(pretty.ok()) << pretty.error().fmt();
    EXPECT_EQ(*pretty, n);
}

TEST(NodeNew, FreshNodesFollowTheirKind) {
    struct Want {
        NodeKind::Index kind;
        BlendMode blend;
        std::size_t fills;
        std::size_t strokes;
        bool clip;
    };
    // Container kinds start as PassThrough and shapes as Normal. A line and a component set get a
    // stroke in place of a fill, and only the two component kinds, frames and instances clip. The
    // table doesn't list every kind; a star, for one, is met only in the loop at the end of this
    // test.
    const Want table[] = {
        {NodeKind::Page, BlendMode::PassThrough, 0, 0, false},
        {NodeKind::Frame, BlendMode::PassThrough, 1, 0, true},
        {NodeKind::Group, BlendMode::PassThrough, 0, 0, false},
        {NodeKind::Section, BlendMode::PassThrough, 1, 0, false},
        {NodeKind::Rectangle, BlendMode::Normal, 1, 0, false},
        {NodeKind::Ellipse, BlendMode::Normal, 1, 0, false},
        {NodeKind::Line, BlendMode::Normal, 0, 1, false},
        {NodeKind::Vector, BlendMode::Normal, 1, 0, false},
        {NodeKind::Text, BlendMode::Normal, 1, 0, false},
        {NodeKind::BooleanOp, BlendMode::PassThrough, 0, 0, false},
        {NodeKind::Component, BlendMode::PassThrough, 1, 0, true},
        {NodeKind::ComponentSet, BlendMode::PassThrough, 0, 1, true},
        {NodeKind::Instance, BlendMode::PassThrough, 0, 0, true},
        {NodeKind::Slice, BlendMode::Normal, 0, 0, false},
    };
    for (const Want& w : table) {
        Node n = Node::new_node(9, NodeKind::of(w.kind), "n", 1, 2);
        // Names the kind in the output of a failed check, since all rows share the same
        // expectations.
        SCOPED_TRACE(std::string(n.kind.name()));
        EXPECT_EQ(n.blend, w.blend);
        EXPECT_EQ(n.fills.size(), w.fills);
        EXPECT_EQ(n.strokes.size(), w.strokes);
        EXPECT_EQ(n.clip, w.clip);
        EXPECT_EQ(n.opacity, 1.0f);
        EXPECT_EQ(n.transform, kIdentityTransform);
    }
    // A line gets its own stroke alignment, while a frame's stroke settings stay exactly at the
    // defaults.
    EXPECT_EQ(Node::new_node(9, NodeKind::of(NodeKind::Line), "", 0, 0).stroke.align, StrokeAlign::Center);
    EXPECT_EQ(Node::new_node(9, NodeKind::of(NodeKind::Frame), "", 0, 0).stroke, StrokeProps{});
    Node set = Node::new_node(9, NodeKind::of(NodeKind::ComponentSet), "", 0, 0);
    EXPECT_EQ(set.stroke.dashes, (std::vector<double>{10, 5}));
    EXPECT_EQ(set.corners.radii, (FloatArray<4>{{5, 5, 5, 5}}));
    // The ids differ, 9 against 1, so equal strokes show that the paint doesn't depend on the node
    // it is made for.
    EXPECT_EQ(set.strokes[0], Node::new_node(1, NodeKind::of(NodeKind::ComponentSet), "", 0, 0).strokes[0]);
    const auto& purple = std::get<Solid>(set.strokes[0].kind).color;
    // Channels are bytes divided by 255 as floats, for instance 0x97 = 151 giving about 0.592. The
    // comparison is exact, so the color has to come from the same float division.
    EXPECT_EQ(purple, (Color{0x97 / 255.0f, 0x47 / 255.0f, 0xFF / 255.0f, 1.0f}));
    // Unusable sizes become 0: the width is negative and the height is NaN. A NaN compares false
    // with everything, so a plain test for less than zero would let it through.
    Node rect = Node::new_node(9, NodeKind::of(NodeKind::Rectangle), "", -5, std::nan(""));
    EXPECT_EQ(rect.width, 0.0);
    EXPECT_EQ(rect.height, 0.0);
    EXPECT_EQ(std::get<Solid>(rect.fills[0].kind).color,
              (Color{0xD9 / 255.0f, 0xD9 / 255.0f, 0xD9 / 255.0f, 1.0f}));
    // A fresh node reads back as itself.
    for (std::size_t i = 0; i < NodeKind::kCount; ++i) {
        // The cast relies on kind indices running from 0 to kCount - 1 without gaps.
        auto k = static_cast<NodeKind::Index>(i);
        if (k == NodeKind::Vector) continue;  // its network is required and has no fresh value
        Node n = Node::new_node(3, NodeKind::of(k), "x", 4, 5);
        auto back = json::from_text<Node>(json::to_text(n));
        ASSERT_TRUE(back.ok()) << back.error().fmt();
        EXPECT_EQ(*back, n) << n.kind.name();
    }
}

TEST(NodeKeys, EveryFieldKeyAndNothingElse) {
    for (std::size_t i = 0; i < kNodeKeyCount; ++i) {
        auto k = static_cast<NodeKey>(i);
        // Turning a key into its name and back must give the same key, so two keys sharing a name,
        // or a name missing from the lookup, fails here.
        EXPECT_EQ(Node::identify_key(Node::key_name(k)), k);
    }
    // The match is exact, so a capital letter or a trailing space is enough to miss. The words
    // type, guides and count do occur in a node's JSON, but they are handled apart from the field
    // keys.
    for (const char* other : {"type", "guides", "Name", "count", "", "id "})
        EXPECT_EQ(Node::identify_key(other), NodeKey::Other) << other;
}

TEST(NodeReaders, TransformAndStringMaps) {
    auto t = Node::transform_from_json(*json::parse("[1, 0, 0, 1, 10, 20]"));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ((*t)[5], 20.0);
    // A short array is reported with the length found, here 5, and the length wanted.
    EXPECT_EQ(Node::transform_from_json(*json::parse("[1, 0, 0, 1, 0]")).error().message,
              "invalid length 5, expected an array of length 6");
    // This array is also one element short, yet the string in slot 1 is what gets reported:
    // elements are checked as they are reached, before the length is known to be wrong.
    EXPECT_EQ(Node::transform_from_json(*json::parse("[1, \"0\", 0, 1, 0]")).error().message,
              "invalid type: string \"0\", expected f64");
    // Too many elements give a different wording from too few, so the two cases need separate
    // checks.
    EXPECT_EQ(Node::transform_from_json(*json::parse("[1, 0, 0, 1, 0, 0, 7]")).error().message,
              "invalid length 7, expected fewer elements in array");
    auto m = string_map_from_json(*json::parse(R"({"b": "2", "a": "1"})"));
    ASSERT_TRUE(m.ok());
    // The map is ordered by key, so "a" comes first although the text gives "b" first.
    EXPECT_EQ(m->begin()->first, "a");
    // Values must already be strings; a number is refused, not converted.
    EXPECT_EQ(string_map_from_json(*json::parse(R"({"a": 1})")).error().message,
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(string_map_from_json(*json::parse("[]")).error().message,
              "invalid type: sequence, expected a map");
}

// Members that are not node fields are kept aside for the kind and the guides only; an unknown member
// nested deeply costs no recursion when it is passed over by the kind's payload.
TEST(NodeReaders, UnknownMembersAreIgnored) {
    // Builds 126 arrays inside one another, which the enclosing object brings to 127 levels.
    std::string deep(126, '[');
    deep += std::string(126, ']');
    std::string text = R"({"id": 1, "name": "n", "type": "star", "count": 5, "inner_ratio": 0.5, "width": 1,)"
                       R"( "height": 1, "skip": )" +
                       deep + "}";
    auto n = json::from_text<Node>(text);
    ASSERT_TRUE(n.ok()) << n.error().fmt();
    // The count isn't a node field, so finding it here shows that it reached the star's payload
    // although an unknown member stood in the same object.
    EXPECT_EQ(std::get<kind::Star>(n->kind).count, 5u);
}

// A change's record properties are read from a parsed value: an array one element too long is
// "fewer elements", an enumeration given as a number is neither string nor map, a repeated key keeps
// its later value, and a list that fails keeps nothing of itself.
TEST(NodeProps, RecordPropertiesOfAChangeReadTheParsedValue) {
    struct Case {
        NodeProp prop;
        const char* value;
        // Holds only the end of the message, because set_prop puts text of its own in front of the
        // reader's error.
        const char* error;
    };
    // Records may be given as objects or as arrays in field order, and many rows overrun the array
    // form by one: a guide has 2 fields and gets 3, a child layout has 13 and gets 14. An
    // enumeration may be a string or a map with exactly one key, which is why the constraint with
    // both left and right fails.
    const Case cases[] = {
        {NodeProp::Guides, R"([[true, 1, 2]])", "invalid length 3, expected fewer elements in array"},
        {NodeProp::Guides, R"([[true, 1], 5])", "invalid type: integer `5`, expected struct Guide"},
        {NodeProp::Guides, "5", "invalid type: integer `5`, expected a sequence"},
        {NodeProp::Layout, R"({"padding": [1, 2, 3, 4, 5]})",
         "invalid length 5, expected fewer elements in array"},
        {NodeProp::Layout, R"({"mode": 1})", "invalid type: integer `1`, expected string or map"},
        {NodeProp::Layout, R"("auto")", "invalid type: string \"auto\", expected struct AutoLayout"},
        {NodeProp::ChildLayout,
         R"(["fixed", "fixed", false, null, null, null, null, null, null, 0, 0, null, null, 1])",
         "invalid length 14, expected fewer elements in array"},
        {NodeProp::Constraints, R"(["left", "top", "left"])",
         "invalid length 3, expected fewer elements in array"},
        {NodeProp::Constraints, R"({"horizontal": {"left": null, "right": null}})",
         "invalid value: map, expected map with a single key"},
        {NodeProp::Corners, R"({"radii": [1, 2, 3, 4, 5]})",
         "invalid length 5, expected fewer elements in array"},
        {NodeProp::Grids, R"([["grid", 1, 1, 1, 1, "min", "#FF0000", true, 1]])",
         "invalid length 9, expected fewer elements in array"},
        {NodeProp::Grids, R"([{"kind": {"rows": {}}}])", "invalid type: map, expected unit"},
        {NodeProp::Exports, R"([{"vdCompat": 1}])", "invalid type: integer `1`, expected string or map"},
        {NodeProp::Measurements, R"([{"to": 2.0}])", "invalid type: floating point `2.0`, expected u64"},
        {NodeProp::CodeLinks, R"([["ts"]])", "invalid length 2, expected struct CodeLink with 4 elements"},
        {NodeProp::DevResources, R"([{"url": "u"}])", "missing field `name`"},
        {NodeProp::Annotations, R"([{"properties": null}])", "invalid type: null, expected a sequence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Node n = frame(2, "F");
        // The guide set beforehand makes a partial write visible. In the second row the first
        // element is valid and the second isn't, and the old list must still be there, without the
        // valid element.
        n.guides = {Guide{true, 5.0}};
        // The call needs no document, only the node, so each case can start from a new one.
        auto r = Document::set_prop(n, c.prop, *json::parse(c.value));
        ASSERT_FALSE(r.ok());
        const std::string msg = r.error().fmt();
        EXPECT_TRUE(msg.ends_with(std::string(": ") + c.error)) << msg;
        EXPECT_EQ(n.guides, (std::vector<Guide>{Guide{true, 5.0}}));
    }

    Node n = frame(2, "F");
    ASSERT_TRUE(Document::set_prop(n, NodeProp::Layout, *json::parse(R"({"gap": 1, "gap": 2})")).ok());
    ASSERT_TRUE(n.layout);
    EXPECT_EQ(n.layout->gap, 2.0);
    // A default-constructed value takes the optional layout away again instead of resetting its
    // members.
    ASSERT_TRUE(Document::set_prop(n, NodeProp::Layout, json::Value()).ok());
    EXPECT_FALSE(n.layout);
    // One list may mix both forms: [false, 120] is read by position as vertical and offset, and
    // the object beside it by name.
    ASSERT_TRUE(Document::set_prop(n, NodeProp::Guides,
                                   *json::parse(R"([[false, 120], {"vertical": true, "offset": 3}])"))
                    .ok());
    EXPECT_EQ(n.guides, (std::vector<Guide>{Guide{false, 120.0}, Guide{true, 3.0}}));
}

}  // namespace
}  // namespace corvanta::doc
