// The document: fresh ids, copies, and the tree operations and their checks (node changes applied, node
// properties and the comparison with fresh nodes are in document_apply_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>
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

TEST(Document, FreshIdsAndIdSpaces) {
    Document d = Document::new_empty("x");
    EXPECT_EQ(*d.add_page("Page 1"), 1u);
    EXPECT_EQ(d.next_id(), 2u);
    EXPECT_EQ(*d.add_page("Page 2"), 2u);
    EXPECT_EQ(d.pages(), (std::vector<NodeId>{1, 2}));

    Document e = Document::new_empty("");
    for (NodeId id : {1, 2, 3})
        ASSERT_TRUE(e.insert_page_node(Node::new_node(id, NodeKind::of(NodeKind::Page), "", 0, 0)).ok());
    DocumentTestAccess::set_next_id(e, 1);
    EXPECT_EQ(*e.add_page("p"), 4u);
    EXPECT_EQ(e.next_id(), 5u);

    // Client spaces.
    Document c = Document::new_empty("");
    ASSERT_TRUE(
        c.insert_page_node(Node::new_node(make_node_id(5, 9), NodeKind::of(NodeKind::Page), "", 0, 0)).ok());
    c.set_id_client(5);
    EXPECT_EQ(c.next_id(), make_node_id(5, 10));
    c.set_id_client(6);
    EXPECT_EQ(c.next_id(), make_node_id(6, 1));
    EXPECT_EQ(*c.add_page("p"), make_node_id(6, 1));

    // The last id of a space: the counter can't move past a taken id, so no page is added.
    Document full = Document::new_empty("");
    full.set_id_client(7);
    ASSERT_TRUE(
        full.insert_page_node(Node::new_node(last_id_of_client(7), NodeKind::of(NodeKind::Page), "", 0, 0))
            .ok());
    DocumentTestAccess::set_next_id(full, last_id_of_client(7));
    EXPECT_FALSE(full.add_page("p").ok());
    EXPECT_EQ(full.nodes().size(), 1u);
}

TEST(Document, HighestClientId) {
    Document d = Document::new_empty("");
    EXPECT_EQ(d.highest_client_id(), 0u);
    ASSERT_TRUE(d.insert_page_node(Node::new_node(make_node_id(kReservedClientId, 1),
                                                  NodeKind::of(NodeKind::Page), "", 0, 0))
                    .ok());
    EXPECT_EQ(d.highest_client_id(), 0u);
    ASSERT_TRUE(
        d.insert_page_node(Node::new_node(make_node_id(2, 1), NodeKind::of(NodeKind::Page), "", 0, 0)).ok());
    EXPECT_EQ(d.highest_client_id(), 2u);
    auto& styles = DocumentTestAccess::styles(d);
    for (std::string id : {"S:abc", "S:", "S:-5", "S:+99999999999999"})
        styles.push_back(Style{id, "", "", {}, {}});
    EXPECT_EQ(d.highest_client_id(), 2u);
    styles.push_back(Style{"S:" + std::to_string(make_node_id(3, 0)), "", "", {}, {}});
    EXPECT_EQ(d.highest_client_id(), 3u);
    Collection col;
    col.id = "c";
    col.modes.push_back(Mode{
        "x/mode" + std::to_string(make_node_id(9, 0)) + "/mode" + std::to_string(make_node_id(4, 0)), ""});
    DocumentTestAccess::variables(d).collections.push_back(col);
    EXPECT_EQ(d.highest_client_id(), 4u);
}

TEST(Document, CopiesShareUntilWritten) {
    Fixture f;
    ASSERT_EQ(f.apply({create(2, NodeKind::Frame, 1)}), "");
    Document copy = f.doc;
    copy.clear_touched();
    copy.node_mut(2)->name = "changed";
    EXPECT_EQ(f.n(2).name, "");
    EXPECT_EQ(copy.node(2)->name, "changed");
    EXPECT_TRUE(copy.touched().contains(2));
    EXPECT_TRUE(f.doc.touched().empty());
    DocumentTestAccess::styles(copy).push_back(Style{});
    EXPECT_TRUE(f.doc.styles().empty());
}

// A copy held by another thread (as a background snapshot writer would hold one) is never written in
// place: the writer here makes its own node and list; once the other thread has dropped its copy, the
// writer is the sole owner again and writes in place.
TEST(Document, CopyHeldOnAnotherThreadIsNeverWrittenInPlace) {
    Fixture f;
    ASSERT_EQ(f.apply({create(2, NodeKind::Frame, 1, "a0", {{NodeProp::Name, json::Value("before")}})}), "");
    f.doc.put_stored_image("k", StoredImage{std::make_shared<const std::string>("old"), 1, 1});

    std::promise<void> holding;
    std::promise<void> written;
    std::shared_future<void> written_seen = written.get_future().share();
    std::string seen_name;
    std::string seen_image;
    std::thread reader([copy = f.doc, &holding, written_seen, &seen_name, &seen_image]() mutable {
        holding.set_value();
        written_seen.wait();
        try {
            if (const Node* n = copy.node(2)) seen_name = n->name;
            if (auto it = copy.images().find("k"); it != copy.images().end()) seen_image = *it->second.bytes;
        } catch (...) {
        }
        copy = Document{};  // dropped before the thread ends
    });
    holding.get_future().wait();
    const Node* shared_node = f.doc.node(2);
    Node* mine = f.doc.node_mut(2);
    EXPECT_NE(mine, shared_node);
    mine->name = "after";
    f.doc.put_stored_image("k", StoredImage{std::make_shared<const std::string>("new"), 1, 1});
    written.set_value();
    reader.join();
    EXPECT_EQ(seen_name, "before");
    EXPECT_EQ(seen_image, "old");

    // The other copy is gone: the next write needs no copy.
    EXPECT_EQ(f.doc.node_mut(2), mine);
    EXPECT_EQ(f.doc.node(2)->name, "after");
}

TEST(Tree, OperationsRefuseInOrder) {
    Fixture f;
    ASSERT_EQ(f.apply({create(2, NodeKind::Frame, 1), create(3, NodeKind::Frame, 2),
                       create(4, NodeKind::Rectangle, 1), create(5, NodeKind::BooleanOp, 1),
                       create(6, NodeKind::Page, std::nullopt, "a1")}),
              "");
    struct Case {
        NodeId node, parent;
        std::string text;
    } cases[] = {
        {9, 1, "no such node 9"},
        {1, 99, "pages can't be moved into nodes"},  // a page, even when the target doesn't exist
        {2, 99, "no such node 99"},
        {2, 4, "4 can't contain children"},
        {2, 2, "moving 2 into 2 would create a cycle"},
        {2, 3, "moving 2 into 3 would create a cycle"},
    };
    for (const auto& c : cases) {
        Document before = f.doc;
        auto r = f.doc.move_node(c.node, c.parent, 0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().fmt(), c.text);
        EXPECT_EQ(f.doc.nodes().size(), before.nodes().size());
    }
    EXPECT_TRUE(f.doc.move_node(4, 5, 0).ok());  // a boolean operation holds layers
    // Inserts and placements report in the same way.
    auto frame = [](NodeId id) { return Node::new_node(id, NodeKind::of(NodeKind::Frame), "", 0, 0); };
    auto page = [](NodeId id) { return Node::new_node(id, NodeKind::of(NodeKind::Page), "", 0, 0); };
    EXPECT_EQ(f.doc.insert_page_node(frame(7)).error().fmt(), "7 is not a page");
    EXPECT_EQ(f.doc.insert_page_node(page(6)).error().fmt(), "node 6 already exists");
    EXPECT_EQ(f.doc.insert_node(frame(7), 99, std::nullopt).error().fmt(), "no such node 99");
    EXPECT_EQ(f.doc.insert_node(frame(7), 4, std::nullopt).error().fmt(), "4 can't contain children");
    EXPECT_EQ(f.doc.insert_node(frame(2), 1, std::nullopt).error().fmt(), "node 2 already exists");
    EXPECT_EQ(f.doc.place_child(9, 0).error().fmt(), "no such node 9");
    EXPECT_EQ(f.doc.place_child(6, 0).error().fmt(), "page");
    EXPECT_FALSE(f.doc.has_node(7));
    // Deleting the only listed page: refused; the current page moves to the other page.
    Document one = Document::new_empty("");
    ASSERT_TRUE(one.add_page("p").ok());
    EXPECT_EQ(one.delete_node(1).error().fmt(), "a file needs at least one page");
    f.doc.set_current_page(1);
    ASSERT_TRUE(f.doc.delete_node(1).ok());
    EXPECT_EQ(f.doc.current_page(), std::optional<NodeId>(6));
    EXPECT_FALSE(f.doc.has_node(2));
    EXPECT_FALSE(f.doc.has_node(3));
    // What is gone is no longer among the nodes to check.
    EXPECT_FALSE(f.doc.touched().contains(3));
    EXPECT_TRUE(f.doc.subtree(1).empty());
}

TEST(Tree, MoveRemovesEveryOccurrenceAndClampsIndex) {
    Fixture f;
    ASSERT_EQ(f.apply({create(2, NodeKind::Frame, 1), create(3, NodeKind::Frame, 1, "a1"),
                       create(4, NodeKind::Frame, 1, "a2")}),
              "");
    f.doc.node_mut(1)->children.push_back(2);  // listed twice
    ASSERT_TRUE(f.doc.move_node(2, 3, 1000).ok());
    EXPECT_EQ(f.n(1).children, (std::vector<NodeId>{3, 4}));
    EXPECT_EQ(f.n(3).children, (std::vector<NodeId>{2}));
    EXPECT_EQ(f.doc.subtree(1), (std::vector<NodeId>{1, 3, 2, 4}));
    EXPECT_EQ(f.doc.subtree(4), (std::vector<NodeId>{4}));
    // Counted to a bound: the whole count within it, some number past it otherwise; nothing for no node.
    EXPECT_EQ(f.doc.subtree_size(1, 4), 4u);
    EXPECT_GT(f.doc.subtree_size(1, 3), 3u);
    EXPECT_GT(f.doc.subtree_size(1, 0), 0u);
    EXPECT_EQ(f.doc.subtree_size(3, 100), 2u);
    EXPECT_EQ(f.doc.subtree_size(99, 100), 0u);
}

TEST(Tree, DeletingListsWhatItRemovedOrTheLargestOfItAndWalksABrokenTreeOnce) {
    Fixture f;
    std::vector<Change> build{create(2, NodeKind::Frame, 1)};
    for (NodeId id = 3; id <= 12; ++id)
        build.push_back(create(id, NodeKind::Rectangle, 2));
    build.push_back(create(13, NodeKind::Frame, 1, "a1"));
    ASSERT_EQ(f.apply(build), "");
    f.doc.node_mut(2)->children.push_back(3);  // listed twice
    f.doc.node_mut(2)->children.push_back(2);  // and itself below itself
    {
        Document copy = f.doc;
        PositionKeys keys = f.keys;
        auto all = copy.apply_changes(keys, {Change::DeleteNode{2}, Change::DeleteNode{13}});
        ASSERT_TRUE(all.ok()) << all.error().fmt();
        // Every node of both subtrees once; the keys go with the nodes.
        EXPECT_EQ(all->deleted, (NodeIdSet{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
        EXPECT_EQ(copy.nodes().size(), 1u);
        EXPECT_EQ(keys.lookup(7), nullptr);
    }
    // Kept to four: the four largest.
    PositionKeys keys = f.keys;
    auto kept = f.doc.apply_changes(keys, {Change::DeleteNode{2}, Change::DeleteNode{13}}, 4);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->deleted, (NodeIdSet{10, 11, 12, 13}));
}

TEST(Tree, CheckTreeFindsAndRepairFixes) {
    Fixture f;
    ASSERT_EQ(f.apply({create(2, NodeKind::Frame, 1), create(3, NodeKind::Frame, 2)}), "");
    EXPECT_TRUE(f.doc.check_tree().empty());
    f.doc.node_mut(2)->children = {3, 3, 3};
    f.doc.node_mut(1)->parent = 2;
    f.doc.node_mut(2)->children.push_back(77);
    auto problems = f.doc.check_tree();
    std::vector<std::string> want = {
        "1 not listed in parent 2",
        "page 1 has a parent",
        "child 3 listed twice in 2",
        "child 3 listed twice in 2",
        "child 77 of 2 missing",
        "1 is not under a page (cycle or detached)",
        "2 is not under a page (cycle or detached)",
        "3 is not under a page (cycle or detached)",
    };
    EXPECT_EQ(problems, want);
    ASSERT_TRUE(f.doc.repair().ok());
    EXPECT_TRUE(f.doc.check_tree().empty());
    EXPECT_FALSE(f.n(1).parent);
    EXPECT_EQ(f.n(2).children, (std::vector<NodeId>{3}));

    // Every other rule, in node order, then the nodes no page reaches; the repair keeps the pages and
    // the children that name their parent back.
    auto loaded = load_document_json(R"({"name":"n","pages":[1,2],"next_id":1,"nodes":{
        "1":{"id":1,"name":"p","width":0,"height":0,"type":"page","children":[2,3]},
        "2":{"id":2,"name":"f","width":0,"height":0,"type":"frame","parent":1,"children":[3]},
        "3":{"id":3,"name":"g","width":0,"height":0,"type":"frame","parent":2},
        "5":{"id":5,"name":"q","width":0,"height":0,"type":"page"},
        "9":{"id":8,"name":"h","width":0,"height":0,"type":"frame","parent":1}}})");
    ASSERT_TRUE(loaded.ok()) << loaded.error().fmt();
    EXPECT_EQ(loaded->problems, (std::vector<std::string>{
                                    "child 3 of 1 has another parent",
                                    "page list mismatch for 2",
                                    "page list mismatch for 5",
                                    "node key 9 has id 8",
                                    "9 not listed in parent 1",
                                    "9 is not under a page (cycle or detached)",
                                }));
    const Document& repaired = loaded->document;
    EXPECT_TRUE(repaired.check_tree().empty());
    EXPECT_EQ(repaired.pages(), (std::vector<NodeId>{1, 5}));
    EXPECT_EQ(repaired.current_page(), std::optional<NodeId>(1));
    EXPECT_EQ(repaired.node(1)->children, (std::vector<NodeId>{2}));
    EXPECT_FALSE(repaired.has_node(9));

    // A repaired file keeps only the ready-for-dev snapshots of ready, changed nodes whose snapshot starts
    // with the node itself, and forgets a library store that is no page.
    auto node = [](NodeId id, std::string extra) {
        return "\"" + std::to_string(id) + "\":{\"id\":" + std::to_string(id) +
               R"(,"name":"","width":0,"height":0,"type":"frame","parent":1)" + extra + "}";
    };
    const std::string ready = R"(,"dev_status":"readyForDev","dev_changed":true)";
    auto snap = [](NodeId key, std::string first) {
        return "\"" + std::to_string(key) + R"(":{"nodes":[)" + first + "]}";
    };
    auto snap_node = [](NodeId id) {
        return R"({"id":)" + std::to_string(id) + R"(,"name":"","width":0,"height":0,"type":"frame"})";
    };
    auto snapped = load_document_json(
        R"({"name":"n","pages":[1],"next_id":1,"libraries":{"store":2},"nodes":{)"
        R"("1":{"id":1,"name":"p","width":0,"height":0,"type":"page","children":[2,3,4,6,77]},)" +
        node(2, ready) + "," + node(3, R"(,"dev_status":"readyForDev")") + "," + node(4, ready) + "," +
        node(6, ready) + R"(},"dev_snapshots":{)" + snap(2, snap_node(2)) + "," + snap(3, snap_node(3)) +
        "," + snap(4, snap_node(5)) + "," + snap(6, "") + "," + snap(7, snap_node(7)) + "}}");
    ASSERT_TRUE(snapped.ok()) << snapped.error().fmt();
    EXPECT_EQ(snapped->problems, (std::vector<std::string>{"child 77 of 1 missing"}));
    std::vector<NodeId> kept;
    for (const auto& [k, v] : snapped->document.dev_snapshots())
        kept.push_back(k);
    EXPECT_EQ(kept, (std::vector<NodeId>{2}));
    EXPECT_FALSE(snapped->document.libraries().store);

    // 150 broken nodes give exactly 100 problems.
    Fixture g;
    for (NodeId id = 10; id < 160; ++id) {
        Node n = Node::new_node(id, NodeKind::of(NodeKind::Frame), "", 0, 0);
        n.parent = 1;
        DocumentTestAccess::nodes(g.doc).insert(id, std::make_shared<Node>(n));
    }
    EXPECT_EQ(g.doc.check_tree().size(), 100u);

    // No page left: one new current page "Page 1", the unreachable nodes gone.
    Document lost = Document::new_empty("");
    DocumentTestAccess::nodes(lost).insert(
        5, std::make_shared<Node>(Node::new_node(5, NodeKind::of(NodeKind::Frame), "", 0, 0)));
    ASSERT_FALSE(lost.check_tree().empty());
    ASSERT_TRUE(lost.repair().ok());
    ASSERT_EQ(lost.pages().size(), 1u);
    EXPECT_EQ(lost.node(lost.pages()[0])->name, "Page 1");
    EXPECT_EQ(lost.current_page(), std::optional<NodeId>(lost.pages()[0]));
    EXPECT_FALSE(lost.has_node(5));
}

}  // namespace
