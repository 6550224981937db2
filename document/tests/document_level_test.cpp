// Document-level changes, values, entry lookups, their comparison, and the document file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "corvanta/base/encoding.hpp"
#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/document/tree/doc_file.hpp"
#include "corvanta/document/tree/document.hpp"
#include "document_fixture.hpp"
#include "document_test_access.hpp"

namespace json = corvanta::json;
namespace base64 = corvanta::base64;
using namespace corvanta::doc;

namespace {

using document_testing::J;

// The added page gets id 1 in an empty document; the Images test relies on that when it edits node
// 1.
Document with_page() {
    Document d = Document::new_empty("");
    EXPECT_TRUE(d.add_page("Page 1").ok());
    return d;
}

// The text goes through J, so malformed JSON fails the test at that point and null is used in its
// place.
Change set_doc(DocKey k, std::string_view v) {
    return Change::SetDoc{k, J(v)};
}
// For values that are already JSON, such as those read back with entry_value.
Change put_value(EntryRef e, json::Value v) {
    return Change::PutEntry{std::move(e), std::move(v)};
}
Change put(EntryRef e, std::string_view v) {
    return Change::PutEntry{std::move(e), J(v)};
}

// The id is pasted in without escaping, so it must not contain quotes or backslashes.
std::string style_json(std::string_view id) {
    return R"({"id":")" + std::string(id) + R"(","name":"","type":"paint","paints":[]})";
}

// Gives the ids in list order and keeps repeats, so a test can check order and duplicates
// together.
std::vector<std::string> style_ids(const Document& d) {
    std::vector<std::string> out;
    for (const auto& s : d.styles())
        out.push_back(s.id);
    return out;
}

// Applies one change; the error text or "".
std::string apply(Document& d, const Change& c) {
    // The change runs on a copy that replaces d only on success, so a refused change can't leave d
    // half altered.
    Document copy = d;
    auto r = copy.apply_doc_change(c);
    if (!r.ok()) return r.error().fmt();
    d = std::move(copy);
    return "";
}

// Takes raw bytes and encodes them as base64. Width and height are whatever the caller says;
// nothing here reads them from the bytes.
std::string image_json(std::string_view bytes, int w = 1, int h = 1) {
    return R"({"width":)" + std::to_string(w) + R"(,"height":)" + std::to_string(h) + R"(,"bytes":")" +
           base64::encode(bytes) + R"("})";
}

// Each id in the order list takes the first entry with that id not yet taken. Ids without an entry
// are ignored, and entries not named follow in their old order.
TEST(DocChanges, ReordersWithRepeatedIds) {
    // In the first case S:9 matches nothing and S:2, not named, goes to the end. In the third,
    // S:2, S:1, S:1 ordered by a single S:1 moves one of the two to the front and leaves S:2, S:1
    // behind it. An empty order changes nothing.
    struct Case {
        std::vector<std::string> ids;
        std::string order;
        std::vector<std::string> want;
    } cases[] = {
        {{"S:1", "S:2", "S:3"}, R"(["S:3","S:9","S:1"])", {"S:3", "S:1", "S:2"}},
        {{"S:1", "S:2", "S:1"}, R"(["S:2","S:1","S:1"])", {"S:2", "S:1", "S:1"}},
        {{"S:2", "S:1", "S:1"}, R"(["S:1"])", {"S:1", "S:2", "S:1"}},
        {{"S:1", "S:2"}, R"([])", {"S:1", "S:2"}},
    };
    for (const auto& c : cases) {
        Document d = with_page();
        std::string list = "[";
        for (std::size_t i = 0; i < c.ids.size(); ++i)
            list += (i ? "," : "") + style_json(c.ids[i]);
        list += "]";
        // The whole list is set at once because that keeps repeated ids; putting S:1 a second time
        // as an entry would replace the first.
        ASSERT_EQ(apply(d, set_doc(DocKey::Styles, list)), "");
        ASSERT_EQ(apply(d, set_doc(DocKey::StyleOrder, c.order)), "");
        EXPECT_EQ(style_ids(d), c.want) << c.order;
    }
}

TEST(DocChanges, EntriesAndValues) {
    Document d = with_page();
    ASSERT_EQ(apply(d, put(EntryRef::style("S:1"), style_json("S:1"))), "");
    ASSERT_EQ(apply(d, put(EntryRef::style("S:2"), style_json("S:2"))), "");
    // The id inside the value is compared with the id the entry is addressed by, so a put can't
    // rename a style.
    EXPECT_EQ(apply(d, put(EntryRef::style("S:1"), style_json("S:2"))),
              "an entry's id must match the entry it is put at");
    // Putting at an existing id replaces the style where it stands: S:1 stays ahead of S:2 and
    // only its content changes.
    ASSERT_EQ(
        apply(d, put(EntryRef::style("S:1"), R"({"id":"S:1","name":"new","type":"paint","paints":[]})")), "");
    EXPECT_EQ(style_ids(d), (std::vector<std::string>{"S:1", "S:2"}));
    EXPECT_EQ(d.styles().front().name, "new");
    EXPECT_EQ(apply(d, put(EntryRef::comment_thread(4), "[]")),
              "entry: invalid type: sequence, expected struct Comment");
    // Removing an entry that isn't there succeeds and does nothing.
    EXPECT_EQ(apply(d, Change::RemoveEntry{EntryRef::style("S:9")}), "");
    EXPECT_EQ(apply(d, Change::RemoveEntry{EntryRef::style("S:1")}), "");
    EXPECT_EQ(style_ids(d), (std::vector<std::string>{"S:2"}));
    EXPECT_EQ(apply(d, set_doc(DocKey::CurrentPage, "77")), "");  // not checked against the pages
    EXPECT_EQ(d.current_page(), std::optional<NodeId>(77));
    // Null and an empty list are different states for this key: null makes the value absent, while
    // [] makes it present with no categories.
    EXPECT_EQ(apply(d, set_doc(DocKey::AnnotationCategories, "null")), "");
    EXPECT_FALSE(d.annotation_categories().has_value());
    EXPECT_EQ(apply(d, set_doc(DocKey::AnnotationCategories, "[]")), "");
    EXPECT_TRUE(d.annotation_categories().has_value());
    // The colours have no absent state, so null is refused here.
    EXPECT_EQ(apply(d, set_doc(DocKey::DocumentColors, "null")),
              "document_colors: invalid type: null, expected a sequence");
    EXPECT_EQ(apply(d, set_doc(DocKey::ColorProfile, "5")),
              "color_profile: invalid type: integer `5`, expected string or map");
    // A variant may be given as a map with one key and null, but it is written back as plain text,
    // as doc_value shows two lines on.
    EXPECT_EQ(apply(d, set_doc(DocKey::ColorProfile, R"({"displayP3": null})")), "");
    EXPECT_EQ(d.color_profile(), ColorProfile::DisplayP3);
    EXPECT_EQ(*d.doc_value(DocKey::ColorProfile), json::Value("displayP3"));
    // From here on the changes run on d itself, not on a copy. The result carries a bool besides
    // success: true for Libraries, false for Name.
    EXPECT_TRUE(*d.apply_doc_change(set_doc(DocKey::Libraries, "{}")));
    EXPECT_FALSE(*d.apply_doc_change(set_doc(DocKey::Name, R"("n")")));
    // Node changes belong to apply_changes, which also takes the position keys; this entry point
    // refuses them.
    EXPECT_EQ(d.apply_doc_change(Change::DeleteNode{1}).error().fmt(), "not a document-level change");
    // The order is derived from the styles themselves: S:1 has been removed, so S:2 is the only
    // id.
    EXPECT_EQ(*d.doc_value(DocKey::StyleOrder), J(R"(["S:2"])"));
    EXPECT_TRUE(d.has_entry(EntryRef::style("S:2")));
    // There are two layers here: the lookup itself succeeds, and the optional inside it is empty
    // because no ballot x exists.
    EXPECT_FALSE(d.entry_value(EntryRef::ballot("x"))->has_value());
}

// An empty error marks a value that must be accepted: Vote and Timer may be null, the lists and
// Libraries may not. Messages start with the name of the key, except that comments report as
// "list" and the comment order as "order". Variant names are case-sensitive, so All and Board are
// unknown.
TEST(DocChanges, RecordValuesRefusedWithTheirKey) {
    struct Case {
        DocKey key;
        std::string value;
        std::string error;
    } cases[] = {
        {DocKey::Vote, "{}", "vote: missing field `perPerson`"},
        {DocKey::Vote, "null", ""},
        {DocKey::Vote, R"({"perPerson":1,"scope":{"type":"All"}})",
         "vote: unknown variant `All`, expected one of `all`, `stickies`, `only`"},
        {DocKey::Timer, R"({"state":"stopped"})",
         "timer: unknown variant `stopped`, expected `running` or `paused`"},
        {DocKey::Timer, "null", ""},
        {DocKey::Timer, "5", "timer: invalid type: integer `5`, expected internally tagged enum BoardTimer"},
        {DocKey::ImagePresets, "null", "image_presets: invalid type: null, expected a sequence"},
        {DocKey::ImagePresets, R"([{"name":"p"}])", "image_presets: missing field `filters`"},
        {DocKey::AnnotationCategories, R"([{"id":"a","name":"n"}])",
         "annotation_categories: missing field `color`"},
        {DocKey::ColorProfile, R"({"srgb":1})", "color_profile: invalid type: integer `1`, expected unit"},
        {DocKey::ColorProfile, R"({})", "color_profile: invalid value: map, expected map with a single key"},
        {DocKey::ColorProfile, R"("p3")",
         "color_profile: unknown variant `p3`, expected `srgb` or `displayP3`"},
        {DocKey::Kind, R"("Board")", "kind: unknown variant `Board`, expected `design` or `board`"},
        {DocKey::Kind, R"({"board":{}})", "kind: invalid type: map, expected unit"},
        {DocKey::VoteHistory, "{}", "vote_history: invalid type: map, expected a sequence"},
        {DocKey::VoteHistory, "[{}]", "vote_history: missing field `vote`"},
        {DocKey::Libraries, "null", "libraries: invalid type: null, expected struct Libraries"},
        {DocKey::Comments, "{}", "list: invalid type: map, expected a sequence"},
        {DocKey::Comments, "[5]", "list: invalid type: integer `5`, expected struct Comment"},
        {DocKey::Comments, "[{}]", "list: missing field `id`"},
        {DocKey::Comments, R"([{"x":"a","resolved":5}])",
         "list: invalid type: integer `5`, expected a boolean"},
        {DocKey::DocumentColors, "[null]",
         "document_colors: data did not match any variant of untagged enum ColorRepr"},
        {DocKey::CommentOrder, "[-1]", "order: invalid value: integer `-1`, expected u64"},
    };
    for (const auto& c : cases) {
        // A fresh document for each case, so an accepted value can't influence the next one.
        Document d = with_page();
        EXPECT_EQ(apply(d, set_doc(c.key, c.value)), c.error) << c.value;
    }
}

// An image key has to be a legal name, and one that looks like a hash must also match the bytes.
// Width and height are range-checked but not compared with the image data, which is why eight
// bytes can claim 65535 by 65535.
TEST(DocChanges, Images) {
    const std::string bytes = "\x89PNG....";
    const std::string hash = image_hash(bytes);
    std::string upper = hash;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Both edges are covered: 128 characters pass and 129 don't, a side of 65535 passes and 65536
    // doesn't. The upper-case form of the right hash is refused, while "side" is no hash and takes
    // any bytes. The expected text for the unpadded base64 is taken from the decoder itself, so
    // its wording isn't repeated here.
    struct Case {
        std::string key;
        std::string value;
        std::string text;
    } cases[] = {
        {std::string(129, 'a'), image_json(bytes),
         "image: \"" + std::string(129, 'a') + "\" can't name an image (1–128 letters, digits, - or _)"},
        {"", image_json(bytes), "image: \"\" can't name an image (1–128 letters, digits, - or _)"},
        {"a.b", image_json(bytes), "image: \"a.b\" can't name an image (1–128 letters, digits, - or _)"},
        {std::string(128, 'a'), image_json(bytes), ""},
        {"side", image_json(bytes, 65535, 65535), ""},
        {"side", image_json(bytes, 65536, 1), "image: 65536×1 passes the 65535 a side may be"},
        {"pad", R"({"width":1,"height":1,"bytes":"YQ"})", "image: " + base64::decode("YQ").error()},
        {upper, image_json(bytes), "image: the bytes aren't what their key " + upper + " hashes to"},
        {hash, image_json(bytes), ""},
        {"img", R"({"width":1})", "image: missing field `height`"},
    };
    for (const auto& c : cases) {
        Document d = with_page();
        EXPECT_EQ(apply(d, put(EntryRef::image(c.key), c.value)), c.text) << c.key;
        // A refused put must leave no image behind, and an accepted one exactly one.
        EXPECT_EQ(d.images().size(), c.text.empty() ? 1u : 0u);
    }
    Document d = with_page();
    ASSERT_EQ(apply(d, put(EntryRef::image("img"), image_json(bytes, 1, 1))), "");
    // The same bytes may be put again with another size, and the new size is kept.
    EXPECT_EQ(apply(d, put(EntryRef::image("img"), image_json(bytes, 2, 3))), "");
    EXPECT_EQ(d.images().at("img").width, 2u);
    // The bytes under a key can't be swapped, even when the key is a plain name and not a hash.
    EXPECT_EQ(apply(d, put(EntryRef::image("img"), image_json(bytes + "x"))),
              "image: img already holds other bytes");
    // Still in use by a fill: refused until the fill goes.
    ImagePaint image;
    image.image = "img";
    Paint fill;
    fill.kind = image;
    // The same image is used twice on page 1, once as a fill and once as a stroke, so that each
    // use can be taken away on its own.
    d.node_mut(1)->fills = {fill};
    d.node_mut(1)->strokes = {fill};
    // The keys come back as a set, so two uses give one key.
    EXPECT_EQ(d.image_keys(), (std::set<std::string>{"img"}));
    EXPECT_EQ(apply(d, Change::RemoveEntry{EntryRef::image("img")}), "image: img is still in use");
    d.node_mut(1)->fills.clear();
    EXPECT_EQ(apply(d, Change::RemoveEntry{EntryRef::image("img")}),
              "image: img is still in use");  // the stroke
    d.node_mut(1)->strokes.clear();
    // With both uses gone the removal goes through.
    EXPECT_EQ(apply(d, Change::RemoveEntry{EntryRef::image("img")}), "");
    EXPECT_TRUE(d.images().empty());
}

TEST(DocValues, NewEmptyDocumentAndTargets) {
    const Document d = Document::new_empty("");
    // These are the values before any change: keys that may be absent read as null, lists as [].
    const std::pair<DocKey, const char*> want[] = {
        {DocKey::Name, R"("")"},
        {DocKey::CurrentPage, "null"},
        {DocKey::ColorProfile, R"("srgb")"},
        {DocKey::Kind, R"("design")"},
        {DocKey::Timer, "null"},
        {DocKey::Vote, "null"},
        {DocKey::AnnotationCategories, "null"},
        {DocKey::Styles, "[]"},
        {DocKey::CommentOrder, "[]"},
        {DocKey::VariableOrder, "[]"},
        {DocKey::VoteHistory, "[]"},
        {DocKey::DocumentColors, "[]"},
    };
    for (const auto& [k, v] : want)
        EXPECT_EQ(*d.doc_value(k), J(v)) << v;
    EXPECT_TRUE(d.list_entries(DocList::Styles).empty());
    // Three bytes fill one base64 group exactly and need no padding. The four bytes below start a
    // second group, which ends in two equal signs.
    StoredImage three{std::make_shared<const std::string>("abc"), 1, 1};
    EXPECT_EQ(*image_to_json(three).get("bytes"), json::Value("YWJj"));
    StoredImage four{std::make_shared<const std::string>("abcd"), 1, 1};
    EXPECT_EQ(*image_to_json(four).get("bytes"), json::Value("YWJjZA=="));
    // With no value given, a document key or a node property yields no change, since neither can
    // be removed. An entry can, so the same call gives a RemoveEntry below.
    EXPECT_FALSE(change_from_target(ChangeTarget::of_doc(DocKey::Name), std::nullopt));
    EXPECT_FALSE(change_from_target(ChangeTarget::of_prop(1, NodeProp::Name), std::nullopt));
    EXPECT_EQ(*change_from_target(ChangeTarget::of_entry(EntryRef::ballot("v")), std::nullopt),
              Change(Change::RemoveEntry{EntryRef::ballot("v")}));
    Document c = with_page();
    ASSERT_EQ(apply(c, set_doc(DocKey::Comments, R"([{"id":5,"page":1,"x":0,"y":0,"author":"x","text":"a"},
                                                  {"id":3,"page":1,"x":0,"y":0,"author":"x","text":"b"}])")),
              "");
    // The order follows the list as it was set, not the size of the ids.
    EXPECT_EQ(*c.doc_value(DocKey::CommentOrder), J("[5,3]"));
}

// State b is made from a by a rename, a style removed, one added, a new style order and one ballot
// swapped for another. The diff must come out in a set order and turn a into b when applied step
// by step.
TEST(DocDiff, ListsMapsAndSingleKeys) {
    Document a = with_page();
    for (auto id : {"S:1", "S:2", "S:3"})
        ASSERT_EQ(apply(a, put(EntryRef::style(id), style_json(id))), "");
    ASSERT_EQ(apply(a, put(EntryRef::ballot("v"), "[1]")), "");
    // The copy gives both documents the same start, so the diff shows only the edits below.
    Document b = a;
    ASSERT_EQ(apply(b, set_doc(DocKey::Name, R"("new")")), "");
    ASSERT_EQ(apply(b, Change::RemoveEntry{EntryRef::style("S:2")}), "");
    ASSERT_EQ(apply(b, put(EntryRef::style("S:4"), style_json("S:4"))), "");
    ASSERT_EQ(apply(b, set_doc(DocKey::StyleOrder, R"(["S:4","S:3","S:1"])")), "");
    ASSERT_EQ(apply(b, put(EntryRef::ballot("w"), "[2]")), "");
    ASSERT_EQ(apply(b, Change::RemoveEntry{EntryRef::ballot("v")}), "");
    std::vector<Change> out;
    ASSERT_TRUE(Document::diff_doc_keys(a, b, out).ok());
    // Within the styles the puts come before the removals and the order comes last. After the put
    // and the removal the list is S:1, S:3, S:4, so the order has to follow to reach S:4, S:3,
    // S:1. S:4 is compared with what b gives for it, not with the text it was put with.
    std::vector<Change> want = {
        set_doc(DocKey::Name, R"("new")"),
        put_value(EntryRef::style("S:4"), *b.entry_value(EntryRef::style("S:4")).value()),
        Change::RemoveEntry{EntryRef::style("S:2")},
        set_doc(DocKey::StyleOrder, R"(["S:4","S:3","S:1"])"),
        put(EntryRef::ballot("w"), "[2]"),
        Change::RemoveEntry{EntryRef::ballot("v")},
    };
    EXPECT_EQ(out, want);
    // Applying the diff to the old state gives the new state's values.
    Document c = a;
    for (const Change& ch : out)
        ASSERT_EQ(apply(c, ch), "");
    std::vector<Change> none;
    // A second diff between the result and b must be empty, which also covers values the expected
    // list doesn't spell out.
    ASSERT_TRUE(Document::diff_doc_keys(c, b, none).ok());
    EXPECT_TRUE(none.empty());
    // Repeated ids: the whole list.
    Document r = a;
    // Two styles with the id S:1 can't be told apart by single-entry changes, so the diff replaces
    // the whole list with one SetDoc.
    ASSERT_EQ(apply(r, set_doc(DocKey::Styles, "[" + style_json("S:1") + "," + style_json("S:1") + "]")), "");
    std::vector<Change> whole;
    ASSERT_TRUE(Document::diff_doc_keys(a, r, whole).ok());
    // The name and the ballot are the same in both, so nothing else is listed.
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(std::get<Change::SetDoc>(whole[0].v).key, DocKey::Styles);
}

// full_state writes a document as a list of changes which, applied to an empty document, rebuilds
// it. The store page is the delicate part, because pages() leaves it out.
TEST(FullState, KeepsTheStorePageAndRebuildsTheDocument) {
    Document d = Document::new_empty("");
    PositionKeys keys;
    auto kind = [](NodeKind::Index k) { return json::to_value(NodeKind::of(k)); };
    // Page 2 is created as an ordinary page and becomes the store only through the Libraries
    // change. Component 3 sits under it, so losing the store page would lose the component as
    // well.
    std::vector<Change> build = {
        Change::CreateNode{1, kind(NodeKind::Page), std::nullopt, "a0", {}},
        Change::CreateNode{
            2, kind(NodeKind::Page), std::nullopt, "a1", {{NodeProp::Name, json::Value("store")}}},
        Change::CreateNode{3, kind(NodeKind::Component), NodeId{2}, "a0", {}},
        Change::CreateNode{4, kind(NodeKind::Frame), NodeId{1}, "a0", {}},
        set_doc(DocKey::Libraries, R"({"store": 2})"),
        set_doc(DocKey::CurrentPage, "1"),
        put(EntryRef::style("S:1"), style_json("S:1")),
    };
    ASSERT_TRUE(d.apply_changes(keys, build).ok());
    ASSERT_EQ(d.pages(), (std::vector<NodeId>{1}));
    // The position keys are passed in because they are kept beside the document and not in its
    // nodes.
    auto state = d.full_state(keys);
    ASSERT_TRUE(state.ok());
    Document rebuilt = Document::new_empty("");
    PositionKeys rkeys;
    auto r = rebuilt.apply_change_list(rkeys, *state);
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    // Zero means that no image entry was dropped on the way.
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(rebuilt.pages(), d.pages());
    // Two pages, a component and a frame: the count includes the store page and its child, which a
    // walk over pages() alone would miss.
    EXPECT_EQ(rebuilt.nodes().size(), 4u);
    // The nodes are compared by value here, since the rebuilt document has its own records.
    EXPECT_TRUE(*rebuilt.node(3) == *d.node(3));
    EXPECT_EQ(rebuilt.libraries().store, std::optional<uint64_t>(2));
    std::vector<Change> none;
    ASSERT_TRUE(Document::diff_doc_keys(rebuilt, d, none).ok());
    EXPECT_TRUE(none.empty());
    // A parentless node that is no page is never written.
    Node lost = Node::new_node(9, NodeKind::of(NodeKind::Frame), "", 0, 0);
    // The node goes straight into the map because apply_changes would refuse a frame without a
    // parent.
    DocumentTestAccess::nodes(d).insert(9, std::make_shared<Node>(lost));
    // The same number of changes as before shows that node 9 was left out without an error.
    EXPECT_EQ(d.full_state(keys)->size(), state->size());
}

// The version is looked at first: version 2 together with a name of the wrong type reports the
// newer version, not the type. Versions too large for 32 bits are shown as 4294967295. Other
// errors give the line and column at which reading stopped.
TEST(DocFile, ErrorsWithPositions) {
    // The closing brace is left off so that cases can add fields. The text is 45 characters long,
    // so after "} x" the stray x stands at column 48, as the trailing-characters case expects.
    const std::string minimal = R"({"name":"n","pages":[],"nodes":{},"next_id":1)";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {minimal + R"(,"version":2})", "this file was saved by a newer Corvanta (format version 2)"},
        {minimal + R"(,"version":99999999999})",
         "this file was saved by a newer Corvanta (format version 4294967295)"},
        {R"({"version":2,"name":5})", "this file was saved by a newer Corvanta (format version 2)"},
        {"[]",
         "not a valid Corvanta file: invalid type: sequence, expected a Corvanta document object at line 1 "
         "column 0"},
        {"", "not a valid Corvanta file: EOF while parsing a value at line 1 column 0"},
        {minimal + "} x", "not a valid Corvanta file: trailing characters at line 1 column 48"},
        {"{}", "not a valid Corvanta file: missing field `name` at line 1 column 2"},
        {R"({"name":"n",
"nodes":{},"next_id":1})",
         "not a valid Corvanta file: missing field `pages` at line 2 column 23"},
        {R"({"name":"n","name":"n","pages":[],"nodes":{},"next_id":1})",
         "not a valid Corvanta file: duplicate field `name` at line 1 column 18"},
        {R"({"name":"n","pages":[],"nodes":[],"next_id":1})",
         "not a valid Corvanta file: invalid type: sequence, expected a map at line 1 column 31"},
        {R"({"name":"n","kind":"Board","pages":[],"nodes":{},"next_id":1})",
         "not a valid Corvanta file: unknown variant `Board`, expected `design` or `board` at line 1 column "
         "26"},
        {R"({"name":"n","pages":[],"nodes":{"12a":{}},"next_id":1})",
         "not a valid Corvanta file: expected `\"` at line 1 column 36"},
        {R"({"name":"n","pages":[],"nodes":{"x":{}},"next_id":1})",
         "not a valid Corvanta file: invalid value: expected key to be a number in quotes at line 1 column "
         "33"},
        {"\xEF\xBB\xBF{}", "not a valid Corvanta file: expected value at line 1 column 1"},
        {"x", "not a valid Corvanta file: expected value at line 1 column 1"},
        {R"( "s")",
         "not a valid Corvanta file: invalid type: string \"s\", expected a Corvanta document object at line "
         "1 column 4"},
        {"\n 5",
         "not a valid Corvanta file: invalid type: integer `5`, expected a Corvanta document object at line "
         "2 column 2"},
        {R"({"version":18446744073709551615})",
         "this file was saved by a newer Corvanta (format version 4294967295)"},
        {R"({"imageIndex":[[[1,]]]})", "not a valid Corvanta file: trailing comma at line 1 column 20"},
        {R"({"name":"n","pages":[],"nodes":{},"next_id":1,"dev_snapshots":[]})",
         "not a valid Corvanta file: invalid type: sequence, expected a map at line 1 column 62"},
        {R"({"name":"n","pages":[],"nodes":{},"next_id":1,"votes":{"a":5}})",
         "not a valid Corvanta file: invalid type: integer `5`, expected a sequence at line 1 column 60"},
        {R"({"name":"n","pages":[],"nodes":{},"next_id":1,"color_profile":"p3"})",
         "not a valid Corvanta file: unknown variant `p3`, expected `srgb` or `displayP3` at line 1 column "
         "66"},
        {"{\"name\":\"n\"} {}", "not a valid Corvanta file: trailing characters at line 1 column 14"},
    };
    for (const auto& c : cases) {
        auto r = load_document_json(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().fmt(), c.error) << c.text;
    }
    // Only a whole number above 1 counts as newer. A negative, a fraction, text, even "2", and
    // null don't stop the file from loading.
    for (std::string v : {"-1", "1.5", "\"2\"", "null", "1"}) {
        auto r = load_document_json(minimal + R"(,"version":)" + v + "}");
        EXPECT_TRUE(r.ok()) << v;
    }
}

// In the node, snapshot and ballot maps a key given twice keeps the value given last.
TEST(DocFile, RepeatedMapKeysKeepTheLast) {
    // This differs from a field of the document itself: a second "name" at the top level is
    // refused as a duplicate.
    auto r = document_from_json_slice(
        R"({"name":"n","pages":[1],"next_id":1,
            "nodes":{"1":{"id":1,"name":"a","width":0,"height":0,"type":"page"},
                     "1":{"id":1,"name":"b","width":0,"height":0,"type":"page"}},
            "dev_snapshots":{"1":{"nodes":[]},"1":{"nodes":[{"id":1,"name":"c","width":0,"height":0,"type":"page"}]}},
            "votes":{"a":[1],"a":[2]}})");
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    EXPECT_EQ(r->node(1)->name, "b");
    // The first snapshot given for id 1 has no nodes and the second has one, so a size of 1 means
    // the second was kept.
    EXPECT_EQ(r->dev_snapshots().at(1)->nodes.size(), 1u);
    EXPECT_EQ(r->votes().at("a"), std::vector<NodeId>{2});
}

// Loading does more than parse: it reads the image index, mends a broken tree and lists what it
// found as problems. In this file page 1 names frame 2 as its parent and frame 2 names page 1,
// which is a cycle.
TEST(DocFile, HeaderIndexAndRepair) {
    auto r = load_document_json(
        R"({"name":"n","pages":[1],"nodes":{"1":{"id":1,"name":"p","width":0,"height":0,"type":"page","parent":2},
             "2":{"id":2,"name":"f","width":0,"height":0,"type":"frame","parent":1}},"next_id":1,
            "imageIndex":[{"hash":"b"},{"hash":"a"},{"hash":"b"},{"hash":5},"x"],"kind":{"board":null}})");
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    // The repeated b counts once, and the entries whose hash is a number or that aren't objects
    // are skipped without an error.
    EXPECT_EQ(r->image_index, (std::optional<std::set<std::string>>{{"a", "b"}}));
    EXPECT_EQ(r->document.kind(), DocumentKind::Board);
    ASSERT_FALSE(r->problems.empty());
    EXPECT_TRUE(std::find(r->problems.begin(), r->problems.end(), "page 1 has a parent") !=
                r->problems.end());
    // The page keeps its place as a root by losing its parent.
    EXPECT_FALSE(r->document.node(1)->parent);
    EXPECT_TRUE(r->document.check_tree().empty());
    // The file says 1, but that id belongs to the page, so the next free id comes out as 2.
    EXPECT_EQ(r->document.next_id(), 2u);

    // A file with no nodes at all isn't a problem: no page is added to it, and a missing index
    // reads as absent, not as an empty set.
    auto empty = load_document_json(R"({"name":"n","pages":[],"nodes":{},"next_id":1})");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->problems.empty());
    EXPECT_TRUE(empty->document.pages().empty());
    EXPECT_FALSE(empty->image_index);

    // Here there is a node but no page to hold it. The result has a new page named Page 1, and
    // rectangle 3 is gone.
    auto lost = read_document_json(
        R"({"name":"n","pages":[],"nodes":{"3":{"id":3,"name":"r","width":0,"height":0,"type":"rectangle"}},"next_id":1})");
    ASSERT_TRUE(lost.ok());
    ASSERT_EQ(lost->document.pages().size(), 1u);
    EXPECT_EQ(lost->document.node(lost->document.pages()[0])->name, "Page 1");
    EXPECT_FALSE(lost->document.has_node(3));

    // Both fields are given twice, first with a usable value and then with one of the wrong type.
    // The header is still read, but the earlier 1 and [] don't survive and both fields come out
    // absent.
    auto twice = read_file_header(R"({"version":1,"version":"x","imageIndex":[],"imageIndex":{}})");
    ASSERT_TRUE(twice.ok());
    EXPECT_FALSE(twice->version);
    EXPECT_FALSE(twice->image_index);
}

}  // namespace

namespace {

// The ways a colour given as text can sit at the bottom of interactions: in an expression chain, in a
// conditional's condition, in a colour mix's literal, and an overlay's background; each at the bottom of
// `c` conditionals and `e` operator levels, so that any depth can be reached.
std::string expr_chain(int e, std::string_view leaf) {
    // Each operator level wraps the expression so far as the sole argument of an add and opens
    // three levels: two objects and an array.
    std::string x(leaf);
    for (int i = 0; i < e; ++i)
        x = R"({"op":{"op":"add","args":[)" + x + "]}}";
    return x;
}
std::string conditionals(int c, std::string_view innermost) {
    // The text is built from the inside out. Each conditional opens four levels (action, blocks,
    // block, actions), and the closing wrapper adds three, so c conditionals put the innermost
    // action inside 3 + 4c levels.
    std::string a(innermost);
    for (int i = 0; i < c; ++i)
        a = R"({"type":"conditional","blocks":[{"actions":[)" + a + "]}]}";
    return R"([{"actions":[)" + a + "]}]";
}
// The colour is text in the innermost object. Written as an object it takes one level more than
// this text shows, which is what the depth test turns on.
constexpr std::string_view kColourLeaf = R"({"value":{"type":"color","value":"#ff0000"}})";
constexpr std::string_view kMixLeaf =
    R"({"value":{"type":"colorMix","value":{"from":{"literal":"#ff0000"},"to":{"variable":"a"},"t":0.5}}})";
// Adds one level around the expression.
std::string set_variable(std::string_view expr) {
    return R"({"type":"setVariable","variable":"v","value":null,"expr":)" + std::string(expr) + "}";
}
// Adds three levels, and holds the expression as the block's condition, with no actions.
std::string condition(std::string_view expr) {
    return R"({"type":"conditional","blocks":[{"condition":)" + std::string(expr) + "}]}";
}
constexpr std::string_view kOverlayLeaf = R"({"type":"openOverlay","dest":1,"background":"#ff0000"})";

// Wraps the interactions in three levels: the snapshot, its node list and the node.
std::string dev_snapshot(std::string_view interactions) {
    return R"({"nodes":[{"id":2,"name":"A","type":"frame","width":10,"height":20,"interactions":)" +
           std::string(interactions) + "}]}";
}

// Arrays and objects open at the deepest point of a JSON text without brackets inside its strings.
int text_depth(std::string_view text) {
    // The depth is raised before it is compared, so a lone pair of brackets counts as 1.
    int open = 0, deepest = 0;
    for (char ch : text) {
        if (ch == '[' || ch == '{') deepest = std::max(deepest, ++open);
        if (ch == ']' || ch == '}') --open;
    }
    return deepest;
}

}  // namespace

// A text can be shallow enough to parse and still become too deep once its colours are written as
// objects. Such a value has to be refused when it is applied, because otherwise the document would
// hold something that can't be read back. Every form is tried just at the edge and just below it.
TEST(DocChanges, ValuesThatWouldBeWrittenTooDeepAreRefused) {
    struct Form {
        const char* name;
        std::function<std::string(int, int)> text;  // the value at c conditionals and e operator levels
        bool entry;                                 // a dev snapshot entry, else the node property
    } forms[] = {
        {"expression chain",
         [](int c, int e) { return conditionals(c, set_variable(expr_chain(e, kColourLeaf))); }, false},
        {"condition", [](int c, int e) { return conditionals(c, condition(expr_chain(e, kColourLeaf))); },
         false},
        {"colour mix", [](int c, int e) { return conditionals(c, set_variable(expr_chain(e, kMixLeaf))); },
         false},
        {"dev snapshot", [](int c, int) { return dev_snapshot(conditionals(c, kOverlayLeaf)); }, true},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        // A value read at the budget's edge (127 levels), whose colour written as an object would be one
        // level too deep; and the deepest below it, which is kept.
        std::string at_edge, below;
        // The limits are wide enough for all four forms. An expression chain has a depth of 6 + 4c
        // + 3e, which first gives 127 at c = 1 and e = 39; a dev snapshot has 7 + 4c and gets
        // there at c = 30.
        for (int c = 0; c < 40; ++c) {
            for (int e = 0; e < 50; ++e) {
                const std::string t = f.text(c, e);
                const int d = text_depth(t);
                if (d == 127 && at_edge.empty()) at_edge = t;
                // The depth of an empty text is 0, so the first candidate under 127 is always
                // taken and deeper ones replace it.
                if (d < 127 && d > text_depth(below)) below = t;
            }
        }
        ASSERT_FALSE(at_edge.empty());
        // The snapshot form ignores e and grows in steps of four, so the deepest it gets below 127
        // is 123.
        ASSERT_GE(text_depth(below), 123);
        for (const bool refused : {true, false}) {
            const std::string& text = refused ? at_edge : below;
            SCOPED_TRACE(text_depth(text));
            // J expects the text to parse, even at 127 levels, so the refusal has to come from
            // applying the value and not from reading it.
            const json::Value value = J(text);
            auto kind = json::to_value(NodeKind::of(NodeKind::Frame));
            const NodeId page = 1;
            const Change make_page = Change::CreateNode{
                page, json::to_value(NodeKind::of(NodeKind::Page)), std::nullopt, "a0", {}};
            Document d = Document::new_empty("");
            PositionKeys keys;
            ASSERT_TRUE(d.apply_changes(keys, {make_page}).ok());
            std::vector<Change> changes;
            if (f.entry) {
                // Only page 1 exists here; a snapshot for node 2 is accepted without the node.
                changes.push_back(Change::PutEntry{EntryRef::dev_snapshot(2), value});
            } else {
                changes.push_back(Change::CreateNode{2, kind, page, "a0", {}});
                // The node is made first in the same list, since setting a property needs the node
                // to exist.
                changes.push_back(Change::SetProp{2, NodeProp::Interactions, value});
            }
            auto applied = d.apply_changes(keys, changes);
            // The same value given when the node is made.
            Document d2 = Document::new_empty("");
            // A second document is needed because node 2 may already exist in the first.
            PositionKeys keys2;
            ASSERT_TRUE(d2.apply_changes(keys2, {make_page}).ok());
            auto created = d2.apply_changes(
                keys2, {Change::CreateNode{2, kind, page, "a0", {{NodeProp::Interactions, value}}}});
            if (refused) {
                ASSERT_FALSE(applied.ok());
                EXPECT_EQ(applied.error().fmt(), f.entry ? "dev snapshot: recursion limit exceeded"
                                                         : "interactions: recursion limit exceeded");
                // The snapshot form is left out here: its value isn't a list of interactions, so
                // the result of creating a node with it says nothing about depth.
                if (!f.entry) {
                    ASSERT_FALSE(created.ok());
                    EXPECT_EQ(created.error().fmt(), "interactions: recursion limit exceeded");
                }
                // A refused value leaves nothing stored, so the round trip below is only for the
                // kept one.
                continue;
            }
            ASSERT_TRUE(applied.ok()) << applied.error().fmt();
            // What is kept reads back from its stored form.
            auto state = d.full_state(keys);
            ASSERT_TRUE(state.ok());
            // The round trip goes through the encoded form, where the colours are already written
            // out and the changes add their own nesting. Decoding would fail if the depth check
            // had let too much through.
            auto encoded = encode_changes(*state);
            ASSERT_TRUE(encoded.ok());
            auto decoded = decode_changes(*encoded);
            ASSERT_TRUE(decoded.ok()) << decoded.error().fmt();
            Document rebuilt = Document::new_empty("");
            PositionKeys rkeys;
            auto r = rebuilt.apply_change_list(rkeys, *decoded);
            ASSERT_TRUE(r.ok()) << r.error().fmt();
            // The decoded list must apply completely, with no change dropped.
            EXPECT_EQ(*r, 0u);
        }
    }
}
