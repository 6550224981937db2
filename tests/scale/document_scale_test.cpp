// Deep and wide trees: a chain 500,000 layers deep and a frame with 500,000 children are built, applied,
// compared and deleted. Every walk is iterative, so neither shape can exhaust the stack, and nothing here
// is quadratic (a quadratic step would take hours at this size, not seconds).
#include <gtest/gtest.h>

#include <vector>

#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/document/tree/document.hpp"

namespace json = corvanta::json;
using namespace corvanta::doc;

namespace {

constexpr NodeId kCount = 500000;

std::vector<Change> page_batch() {
    return {Change::CreateNode{1, json::to_value(NodeKind::of(NodeKind::Page)), std::nullopt, "a0", {}}};
}

// Builds the shape through one batch, rebuilds it from its own full state, compares, and deletes it.
void exercise(bool chain) {
    Document doc = Document::new_empty("");
    PositionKeys keys;
    ASSERT_TRUE(doc.apply_changes(keys, page_batch()).ok());

    const json::Value frame = json::to_value(NodeKind::of(NodeKind::Frame));
    std::vector<Change> batch;
    batch.reserve(kCount);
    for (NodeId i = 0; i < kCount; ++i) {
        const NodeId id = 2 + i;
        const NodeId parent = chain ? id - 1 : 2;
        if (!chain && i == 0) {
            batch.push_back(Change::CreateNode{id, frame, NodeId{1}, "a0", {}});
        } else {
            batch.push_back(
                Change::CreateNode{id, frame, parent, "a0", {{NodeProp::Name, json::Value("n")}}});
        }
    }
    {
        Document copy = doc;
        PositionKeys kcopy = keys;
        auto applied = copy.apply_changes(kcopy, batch);
        ASSERT_TRUE(applied.ok()) << applied.error().fmt();
        EXPECT_TRUE(applied->deleted.empty());
        doc = std::move(copy);
        keys = std::move(kcopy);
    }
    batch = {};
    EXPECT_EQ(doc.nodes().size(), kCount + 1);
    EXPECT_TRUE(doc.check_tree().empty());

    // The full state: each node of the page's subtree as the change that creates it.
    std::vector<Change> state;
    const std::vector<NodeId> order = doc.subtree(1);
    ASSERT_EQ(order.size(), kCount + 1);
    state.reserve(order.size());
    for (NodeId id : order) {
        const PositionKey* k = keys.lookup(id);
        auto c = Document::diff_node(*doc.node(id), k ? *k : "");
        ASSERT_TRUE(c.ok());
        state.push_back(std::move(c).value());
    }

    // Rebuilt from its full state, the document holds equal nodes.
    Document rebuilt = Document::new_empty("");
    PositionKeys rkeys;
    auto r = rebuilt.apply_changes(rkeys, state);
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    state = {};
    ASSERT_EQ(rebuilt.nodes().size(), doc.nodes().size());
    for (auto it = doc.nodes().begin(), jt = rebuilt.nodes().begin(); it != doc.nodes().end(); ++it, ++jt) {
        ASSERT_EQ(it.key(), jt.key());
        ASSERT_TRUE(*it.value() == *jt.value());
    }
    rebuilt = Document();

    // A copy deletes the whole shape; the original keeps it.
    Document copy = doc;
    PositionKeys kcopy = keys;
    auto del = copy.apply_changes(kcopy, {Change::DeleteNode{2}});
    ASSERT_TRUE(del.ok());
    EXPECT_EQ(del->deleted.size(), kCount);
    EXPECT_EQ(copy.nodes().size(), 1u);
    EXPECT_EQ(doc.nodes().size(), kCount + 1);
}

TEST(DocumentScale, ChainHalfAMillionDeep) {
    exercise(true);
}
TEST(DocumentScale, HalfAMillionChildren) {
    exercise(false);
}

}  // namespace
