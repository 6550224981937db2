// The document: node changes applied, node properties as JSON and the comparison of nodes with the fresh
// node of their kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/document/tree/doc_file.hpp"
#include "corvanta/document/tree/document.hpp"
#include "document_fixture.hpp"
#include "document_test_access.hpp"

namespace json = corvanta::json;
using namespace corvanta::doc;

namespace {

using namespace document_testing;

// Each case starts from page 1 with frame 2 inside it and rectangle 3 inside the frame, applies
// its whole change list in one call and compares the exact error text. Fixture::apply gives "" on
// success, so a non-empty text is what marks a refusal.
TEST(Apply, RefusalsLeaveTheDocumentAsItWas) {
    // Several lists pin down which rule answers first. The key zz is refused before the taken id 1
    // is noticed. Deleting page 1 fails at its own step, so creating page 9 after it doesn't help.
    // Width -1 on node 3 stands before opacity 2 on node 2, yet node 2 is reported, because these
    // range errors go by lowest id and not by list order. The cycle takes both steps: 4 is made
    // under 2, then 2 is moved into 4.
    struct Case {
        std::string name;
        std::vector<Change> changes;
        std::string text;
    } cases[] = {
        {"invalid key before existing id", {create(1, NodeKind::Frame, 1, "zz")}, "invalid position key zz"},
        {"existing id", {create(1, NodeKind::Frame, 1)}, "node 1 already exists"},
        {"page with parent", {create(5, NodeKind::Page, 1)}, "pages, and only pages, have no parent"},
        {"frame without parent",
         {create(5, NodeKind::Frame, std::nullopt)},
         "pages, and only pages, have no parent"},
        {"frame parent to null",
         {set(2, NodeProp::Parent, json::Value())},
         "pages, and only pages, have no parent"},
        {"kind in props",
         {create(5, NodeKind::Frame, 1, "a0", {{NodeProp::Kind, kind_json(NodeKind::Frame)}})},
         "a created node's kind is its own field"},
        {"parent in props",
         {create(5, NodeKind::Frame, 1, "a0", {{NodeProp::Parent, json::Value(1)}})},
         "Parent is not a field"},
        {"frame with children to rectangle",
         {set(2, NodeProp::Kind, kind_json(NodeKind::Rectangle))},
         "2 can't contain layers"},
        {"frame to page",
         {set(2, NodeProp::Kind, kind_json(NodeKind::Page))},
         "a node can't become or stop being a page"},
        {"only page deleted, new page after",
         {del(1), create(9, NodeKind::Page, std::nullopt)},
         "a file needs at least one page"},
        {"width -1", {set(3, NodeProp::Width, json::Value(-1))}, "3 has an invalid size"},
        {"width 2e9", {set(3, NodeProp::Width, json::Value(2000000000))}, "3 has an invalid size"},
        {"opacity 1.5", {set(3, NodeProp::Opacity, json::Value(1.5))}, "3 has an invalid opacity"},
        {"transform 1e10",
         {set(3, NodeProp::Transform, J("[1,0,0,1,1e10,0]"))},
         "3 has an invalid transform"},
        {"lowest failing id wins",
         {set(3, NodeProp::Width, json::Value(-1)), set(2, NodeProp::Opacity, json::Value(2))},
         "2 has an invalid opacity"},
        {"negative parent",
         {set(2, NodeProp::Parent, json::Value(-1))},
         "parent: invalid value: integer `-1`, expected u64"},
        {"missing node", {set(42, NodeProp::Name, json::Value("x"))}, "no such node 42"},
        {"missing parent", {create(5, NodeKind::Frame, 42)}, "no such node 42"},
        {"cycle",
         {create(4, NodeKind::Frame, 2), set(2, NodeProp::Parent, json::Value(4))},
         "moving 2 into 4 would create a cycle"},
        {"into a rectangle", {set(2, NodeProp::Parent, json::Value(3))}, "3 can't contain children"},
        {"fills null",
         {set(2, NodeProp::Fills, json::Value())},
         "fills: invalid type: null, expected a sequence"},
        {"visible as text",
         {set(2, NodeProp::Visible, json::Value("true"))},
         "visible: invalid type: string \"true\", expected a boolean"},
        {"transform of five",
         {set(2, NodeProp::Transform, J("[1,0,0,1,0]"))},
         "transform: invalid length 5, expected an array of length 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_EQ(f.apply({create(2, NodeKind::Frame, 1), create(3, NodeKind::Rectangle, 2)}), "");
        // A copied Document shares its node records with the original, which is what lets the loop
        // below compare addresses.
        const Document before = f.doc;
        EXPECT_EQ(f.apply(c.changes), c.text);
        // Nothing shows: the document still holds the same node records.
        EXPECT_EQ(f.doc.nodes().size(), before.nodes().size());
        // This compares record pointers, not values: a record swapped for an equal one would fail
        // here too.
        for (auto it = before.nodes().begin(); it != before.nodes().end(); ++it)
            EXPECT_EQ(f.doc.node(it.key()), it.value().get());
        EXPECT_EQ(f.doc.pages(), before.pages());
    }
}

TEST(Apply, AcceptedEdgeCases) {
    Fixture f;
    ASSERT_EQ(f.apply({create(2, NodeKind::Frame, 1), create(3, NodeKind::Rectangle, 2)}), "");
    EXPECT_EQ(f.apply({set(1, NodeProp::Parent, json::Value())}), "");  // a page's parent to null
    // Deleting an id that doesn't exist is no error, whereas setting a property on one gives "no
    // such node".
    EXPECT_EQ(f.apply({del(99)}), "");
    // Frame 2 still holds rectangle 3. A group may contain layers, so this change of kind passes
    // where the one to Rectangle is refused.
    EXPECT_EQ(f.apply({set(2, NodeProp::Kind, kind_json(NodeKind::Group))}), "");
    // Zero and 1000000000 are both allowed sizes; the refused cases above use -1 and 2000000000.
    EXPECT_EQ(
        f.apply({set(3, NodeProp::Width, json::Value(0)), set(3, NodeProp::Height, json::Value(1000000000))}),
        "");
    // A node out of range that no change touches doesn't fail the list.
    f.doc.node_mut(3)->width = -5;
    // Without this, node 3 would still count as touched by the direct write above, and the next
    // apply would check its width of -5.
    f.doc.clear_touched();
    EXPECT_EQ(f.apply({set(2, NodeProp::Name, json::Value("g"))}), "");
    // Creating a page first, then deleting the old one.
    EXPECT_EQ(f.apply({create(7, NodeKind::Page, std::nullopt, "a5"), del(1)}), "");
    // Page 7 exists by the time page 1 is deleted, so the file is never without a page. The same
    // two steps in the other order are refused.
    EXPECT_EQ(f.doc.pages(), (std::vector<NodeId>{7}));
    // The delete goes down the whole subtree: page 1 takes group 2 with it, and group 2 takes
    // rectangle 3.
    EXPECT_FALSE(f.doc.has_node(3));
}

// Children and pages are both kept sorted by position key, with the lower id first among equal
// keys. Keys compare by character code, so an upper-case Z sorts before a lower-case a.
TEST(Apply, SiblingOrderAndPageOrder) {
    Fixture f;
    ASSERT_EQ(f.apply({create(2, NodeKind::Frame, 1, "a1"), create(4, NodeKind::Frame, 1, "a1"),
                       create(3, NodeKind::Frame, 1, "a1"), create(5, NodeKind::Frame, 1, "a0"),
                       create(6, NodeKind::Frame, 5, "a2")}),
              "");
    // Node 5 has key a0 and comes first; 2, 3 and 4 share a1 and fall back to id order, although 4
    // was created before 3.
    EXPECT_EQ(f.n(1).children, (std::vector<NodeId>{5, 2, 3, 4}));       // equal keys by id
    ASSERT_EQ(f.apply({set(2, NodeProp::Parent, json::Value(5))}), "");  // keeps key a1: before 6 (a2)
    EXPECT_EQ(f.n(5).children, (std::vector<NodeId>{2, 6}));
    ASSERT_EQ(f.apply({set(4, NodeProp::Position, json::Value("Zz"))}), "");
    // Zz sorts before a0, so 4 moves ahead of 5; node 3 with a1 stays last, and 2 has already left
    // for node 5.
    EXPECT_EQ(f.n(1).children, (std::vector<NodeId>{4, 5, 3}));
    // Pages: re-keying re-sorts; the store page never enters the list.
    ASSERT_EQ(f.apply({create(10, NodeKind::Page, std::nullopt, "a0"),
                       create(11, NodeKind::Page, std::nullopt, "Zz")}),
              "");
    // Page 1 got the key a0 from the fixture, the same as page 10, so the id decides between them.
    // Page 11 leads with Zz.
    EXPECT_EQ(f.doc.pages(), (std::vector<NodeId>{11, 1, 10}));
    ASSERT_EQ(f.apply({set(11, NodeProp::Position, json::Value("a9"))}), "");
    EXPECT_EQ(f.doc.pages(), (std::vector<NodeId>{1, 10, 11}));
    // Naming page 10 as the store takes it out of the page list without deleting it, and its
    // position key stays.
    ASSERT_EQ(f.apply({Change::SetDoc{DocKey::Libraries, J(R"({"store": 10})")}}), "");
    EXPECT_EQ(f.doc.pages(), (std::vector<NodeId>{1, 11}));
    ASSERT_EQ(f.apply({Change::SetDoc{DocKey::Libraries, J("{}")}}), "");
    // With no store named, page 10 returns to the place its key a0 gives it, between 1 and 11.
    EXPECT_EQ(f.doc.pages(), (std::vector<NodeId>{1, 10, 11}));
}

// apply_change_list is more lenient than apply_changes: an image entry that can't be put is erased
// from the caller's list, and the remaining changes still take effect.
TEST(Apply, ChangeListDropsOnlyFailingImageEntries) {
    Fixture f;
    std::vector<Change> list = {
        create(2, NodeKind::Frame, 1),
        Change::PutEntry{EntryRef::image("bad.key"), J(R"({"width":1,"height":1,"bytes":""})")},
        set(2, NodeProp::Name, json::Value("kept"))};
    auto r = f.doc.apply_change_list(f.keys, list);
    ASSERT_TRUE(r.ok());
    // The result is the number of entries dropped. The dot in bad.key isn't allowed in an image
    // key, so one of three changes goes and two remain in the list.
    EXPECT_EQ(*r, 1u);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(f.n(2).name, "kept");
    // A failing node change isn't dropped like an image entry: it makes the call return an error.
    std::vector<Change> bad = {set(2, NodeProp::Width, json::Value(-1))};
    EXPECT_EQ(f.doc.apply_change_list(f.keys, bad).error().fmt(), "2 has an invalid size");
}

TEST(Props, GetterGivesEveryValueAndSetterReadsItBack) {
    Node n = Node::new_node(2, NodeKind::of(NodeKind::Frame), "", 10, 20);
    EXPECT_EQ(*Document::get_prop(n, NodeProp::Visible), json::Value(true));
    EXPECT_EQ(*Document::get_prop(n, NodeProp::Strokes), J("[]"));
    EXPECT_EQ(*Document::get_prop(n, NodeProp::Layout), json::Value());
    EXPECT_EQ(*Document::get_prop(n, NodeProp::Source), json::Value());
    EXPECT_EQ(Document::get_prop(n, NodeProp::Position).error().fmt(), "Position is not a field");
    EXPECT_EQ(Document::set_prop(n, NodeProp::Parent, json::Value(1)).error().fmt(), "Parent is not a field");
    // Walking the enum by number covers a newly added property without a change here, as long as
    // the values run from 0 to kNodePropCount without gaps.
    for (std::uint32_t i = 0; i < kNodePropCount; ++i) {
        const auto p = static_cast<NodeProp>(i);
        if (p == NodeProp::Parent || p == NodeProp::Position || p == NodeProp::Kind) continue;
        SCOPED_TRACE(std::string(node_prop_name(p)));
        Node copy = n;
        auto v = Document::get_prop(n, p);
        ASSERT_TRUE(v.ok());
        // The copy starts equal to n and gets n's own value back, so any loss or change between
        // getter and setter shows in the comparison. Absent fields such as Layout travel as null,
        // so the setter must accept null for them.
        auto s = Document::set_prop(copy, p, *v);
        ASSERT_TRUE(s.ok()) << s.error().fmt();
        EXPECT_TRUE(copy == n);
    }
    Node m = n;
    ASSERT_TRUE(Document::set_prop(m, NodeProp::Fills, J("[]")).ok());
    EXPECT_TRUE(m.fills.empty());
    // Null clears the four fields that may be absent, and only those.
    const std::pair<NodeProp, const char*> optional_fields[] = {
        {NodeProp::Source, "7"},
        {NodeProp::Layout, "{}"},
        {NodeProp::BoolOp, R"("union")"},
        {NodeProp::Board, R"({"type":"connector","from":{"node":1},"to":{"x":0,"y":5}})"},
    };
    // Each field is first given a real value, so that the null after it has something to clear.
    for (const auto& [prop, value] : optional_fields) {
        SCOPED_TRACE(std::string(node_prop_name(prop)));
        ASSERT_TRUE(Document::set_prop(m, prop, J(value)).ok());
        EXPECT_NE(*Document::get_prop(m, prop), json::Value());
        ASSERT_TRUE(Document::set_prop(m, prop, json::Value()).ok());
        EXPECT_EQ(*Document::get_prop(m, prop), json::Value());
    }
    EXPECT_EQ(Document::set_prop(m, NodeProp::Name, json::Value()).error().fmt(),
              "name: invalid type: null, expected a string");
    EXPECT_TRUE(Document::set_prop(m, NodeProp::Opacity, json::Value(2)).ok());  // range is the batch's check
    // Text isn't converted to a number, even when it spells one.
    EXPECT_FALSE(Document::set_prop(m, NodeProp::Width, json::Value("10")).ok());
}

// diff_node gives a CreateNode whose props hold just the fields that differ from a fresh node of
// the same kind. The fresh node has an empty name and zero size, so the nodes made in this loop
// must produce no props at all.
TEST(DiffNode, AgainstFreshDefaultsPerKind) {
    for (std::size_t k = 0; k < NodeKind::kCount; ++k) {
        const auto kind = static_cast<NodeKind::Index>(k);
        Node n = Node::new_node(5, NodeKind::of(kind), "", 0, 0);
        auto c = Document::diff_node(n, "");
        ASSERT_TRUE(c.ok());
        EXPECT_TRUE(std::get<Change::CreateNode>(c->v).props.empty()) << NodeKind::kNames[k];
    }
    Node rect = Node::new_node(5, NodeKind::of(NodeKind::Rectangle), "r", 0, 0);
    auto props = [](const Node& n) {
        std::vector<NodeProp> out;
        // The result needs a name: the loop below holds a reference into it, which could dangle if
        // the change were a temporary.
        const auto change = Document::diff_node(n, "a0");
        for (const auto& [p, v] : std::get<Change::CreateNode>(change->v).props)
            out.push_back(p);
        return out;
    };
    EXPECT_EQ(props(rect), (std::vector<NodeProp>{NodeProp::Name}));
    Node bare = rect;
    bare.fills.clear();
    EXPECT_EQ(props(bare), (std::vector<NodeProp>{NodeProp::Name, NodeProp::Fills}));
    Node alpha = rect;
    // The alpha of a single paint is enough to make the whole Fills value count as different.
    alpha.fills[0].color_alpha = 0.5f;
    EXPECT_EQ(props(alpha), (std::vector<NodeProp>{NodeProp::Name, NodeProp::Fills}));
    Node frame = Node::new_node(6, NodeKind::of(NodeKind::Frame), "", 0, 0);
    frame.fills = rect.fills;  // grey is a rectangle's fill, not a frame's
    EXPECT_EQ(props(frame), (std::vector<NodeProp>{NodeProp::Fills}));
    Node nan = rect;
    // NaN is unequal to every number, so it is listed as a difference from the default 0.
    nan.width = std::nan("");
    EXPECT_EQ(props(nan), (std::vector<NodeProp>{NodeProp::Name, NodeProp::Width}));
    Node neg_zero = rect;
    // Negative zero equals zero in a floating-point comparison, so the width isn't listed.
    neg_zero.width = -0.0;
    EXPECT_EQ(props(neg_zero), (std::vector<NodeProp>{NodeProp::Name}));

    // Applying the change to a document without the node rebuilds it.
    Fixture f;
    Node rich = Node::new_node(40, NodeKind::of(NodeKind::Text), "t", 3, 4);
    // Page 1 comes from the fixture and has to exist before the change is applied. The parent and
    // the key a0 travel in CreateNode's own fields, not in its props.
    rich.parent = 1;
    rich.fills[0].color_alpha = 0.25f;
    rich.visible = false;
    rich.dev_note = "n";
    auto c = Document::diff_node(rich, "a0");
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(f.apply({*c}), "");
    Node rebuilt = f.n(40);
    // Name, size, fill alpha, visibility and note differ from a fresh text node and must come back
    // through the props; every other field comes from the defaults.
    EXPECT_TRUE(rebuilt == rich);
}

// Null and booleans count as a flat 8, a string as its length plus 2 for the quotes, and an empty
// array or object as 2. The array around "abc" therefore gives 2 + 5 = 7.
TEST(JsonSize, Estimates) {
    EXPECT_EQ(json_size(json::Value()), 8u);
    EXPECT_EQ(json_size(json::Value(true)), 8u);
    EXPECT_EQ(json_size(json::Value("")), 2u);
    EXPECT_EQ(json_size(J("[]")), 2u);
    EXPECT_EQ(json_size(J("{}")), 2u);
    EXPECT_EQ(json_size(json::Value("abc")), 5u);
    EXPECT_EQ(json_size(J(R"(["abc"])")), 7u);
    // The braces give 2, the key with its quotes 3 and the number 8, which makes 13; the entry
    // itself adds one more.
    EXPECT_EQ(json_size(J(R"({"a": 1})")), 14u);
}

}  // namespace
