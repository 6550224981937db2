// The compact id set against a plain ordered set: every operation, ids arriving in order, in reverse
// and at random, and copies written after they were made.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "corvanta/document/tree/node_id_set.hpp"

namespace corvanta::doc {
namespace {

void expect_same(const NodeIdSet& got, const std::set<NodeId>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    EXPECT_EQ(std::vector<NodeId>(got.begin(), got.end()), std::vector<NodeId>(want.begin(), want.end()))
        << what;
    if (!want.empty()) {
        EXPECT_EQ(got.smallest(), *want.begin()) << what;
    }
}

TEST(NodeIdSet, BehavesAsAnOrderedSetWhateverOrderIdsComeIn) {
    std::mt19937_64 random(11);
    struct Case {
        const char* what;
        std::vector<NodeId> ids;
    };
    std::vector<Case> cases;
    {
        std::vector<NodeId> up, down, drawn, repeated;
        for (NodeId i = 0; i < 3000; ++i) {
            up.push_back(i * 3);
            down.push_back(9000 - i * 3);
            drawn.push_back(random() % 20000);
            repeated.push_back(random() % 300);
        }
        cases = {
            {"ascending", up}, {"descending", down}, {"at random", drawn}, {"mostly repeated", repeated}};
    }
    for (const Case& c : cases) {
        NodeIdSet set;
        std::set<NodeId> want;
        for (NodeId id : c.ids)
            EXPECT_EQ(set.insert(id), want.insert(id).second) << c.what;
        expect_same(set, want, c.what);
        for (NodeId probe = 0; probe < 20000; probe += 7)
            EXPECT_EQ(set.contains(probe), want.contains(probe)) << c.what << " " << probe;

        // A copy written afterwards leaves the original as it was, and equality follows the contents.
        NodeIdSet copy = set;
        EXPECT_EQ(copy, set);
        std::set<NodeId> copy_want = want;
        for (int i = 0; i < 2000; ++i) {
            const NodeId id = random() % 20000;
            if (i % 3 == 0) {
                EXPECT_EQ(copy.erase(id), copy_want.erase(id) == 1) << c.what;
            } else {
                EXPECT_EQ(copy.insert(id), copy_want.insert(id).second) << c.what;
            }
        }
        expect_same(copy, copy_want, c.what);
        expect_same(set, want, c.what);
        EXPECT_EQ(copy == set, copy_want == want);

        // Erasing everything, in an order of its own, leaves an empty set that takes ids again.
        std::vector<NodeId> all(want.begin(), want.end());
        std::shuffle(all.begin(), all.end(), random);
        for (NodeId id : all)
            EXPECT_TRUE(set.erase(id)) << c.what;
        EXPECT_TRUE(set.empty());
        EXPECT_EQ(set.begin(), set.end());
        EXPECT_FALSE(set.erase(5));
        EXPECT_TRUE(set.insert(5));
        expect_same(set, {5}, c.what);
    }
}

TEST(NodeIdSet, ErasingLeavesNoMoreThanABlockForEvery32Ids) {
    const std::size_t block = NodeIdSet::kBlock;
    // Each round fills the last block, starts the next, and empties the full one but for its first id:
    // without merging, every round would leave a block of 2 KiB holding one id.
    NodeIdSet drained;
    NodeId next = 0;
    for (int round = 0; round < 300; ++round) {
        const NodeId first = next;
        while (drained.insert(next++) && drained.size() % block != 1) {
        }
        for (NodeId id = first + 1; id + 1 < next; ++id)
            ASSERT_TRUE(drained.erase(id));
        EXPECT_LE(drained.blocks(), drained.size() / 32 + 2) << "round " << round;
    }
    // Churn at random, the set's ids spread wide.
    std::mt19937_64 random(3);
    NodeIdSet churned;
    std::set<NodeId> want;
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 3000; ++i) {
            const NodeId id = random() % 100000;
            churned.insert(id);
            want.insert(id);
        }
        for (int i = 0; i < 2900; ++i) {
            auto it = want.lower_bound(random() % 100000);
            if (it == want.end()) continue;
            ASSERT_TRUE(churned.erase(*it));
            want.erase(it);
        }
        EXPECT_LE(churned.blocks(), churned.size() / 32 + 2) << "round " << round;
    }
    expect_same(churned, want, "churned");
}

TEST(NodeIdSet, KeepsTheLargestIds) {
    std::mt19937_64 random(5);
    const std::size_t kept = 1000;
    struct Case {
        const char* what;
        std::vector<NodeId> ids;
    };
    std::vector<NodeId> up, down, drawn;
    for (NodeId i = 0; i < 10 * kept; ++i) {
        up.push_back(i);
        down.push_back(10 * kept - i);
        drawn.push_back(random() % (4 * kept));
    }
    const std::vector<Case> cases = {{"ascending", up}, {"descending", down}, {"at random, repeated", drawn}};
    for (const Case& c : cases) {
        std::set<NodeId> want(c.ids.begin(), c.ids.end());
        while (want.size() > kept)
            want.erase(want.begin());

        NodeIdSet walked;
        for (NodeId id : c.ids) {
            walked.insert_keeping(id, kept);
            EXPECT_LE(walked.size(), kept + NodeIdSet::kBlock) << c.what;
        }
        walked.keep_largest(kept);
        expect_same(walked, want, c.what);

        NodeIdSet whole(c.ids.begin(), c.ids.end());
        whole.keep_largest(kept);
        expect_same(whole, want, c.what);
        whole.keep_largest(kept + 5);  // already within
        expect_same(whole, want, c.what);
        whole.keep_largest(0);
        EXPECT_TRUE(whole.empty());
    }
    NodeIdSet none;
    none.insert_keeping(3, 0);
    EXPECT_TRUE(none.empty());
    none.keep_largest(0);
    EXPECT_FALSE(none.contains(3));
}

}  // namespace
}  // namespace corvanta::doc
