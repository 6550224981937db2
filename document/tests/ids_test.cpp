/*
 * Checks how a node id is put together and how the next free one is found. The client fills the
 * upper 32 bits and the counter the lower 32, so client 2 with counter 1 gives 2 * 4294967296 + 1
 * = 8589934593. Client 0 is special: its range runs on through the other clients' spaces up to
 * kLastNodeId. The cases centre on the ends of a space, where a counter must stop rather than
 * spill over.
 */
#include "corvanta/document/tree/ids.hpp"

#include <gtest/gtest.h>

#include <set>

namespace corvanta::doc {
namespace {

constexpr NodeId kSpace5 = NodeId{5} << 32;

TEST(Ids, ClientAndCounterParts) {
    EXPECT_EQ(client_part(make_node_id(3, 7)), 3u);
    EXPECT_EQ(counter_part(make_node_id(3, 7)), 7u);
    EXPECT_EQ(make_node_id(2, 1), 8589934593u);
    EXPECT_EQ(first_id_of_client(1), 4294967296u);
    EXPECT_EQ(last_id_of_client(kReservedClientId), kLastNodeId);
}

TEST(Ids, FreshIdsSkipTakenIds) {
    struct Case {
        NodeId next_id;
        ClientId id_client;
        std::set<NodeId> taken;
        std::optional<NodeId> want;
        // The counter is passed by reference, so each case also fixes where the call leaves it.
        NodeId next_after;
    };
    // In the second row 1, 2 and 3 are taken, so 4 is handed out and the counter moves to 5.
    const std::vector<Case> cases = {
        {1, 0, {}, 1, 2},
        {1, 0, {1, 2, 3}, 4, 5},
        {kSpace5 + 1, 5, {kSpace5 + 1}, kSpace5 + 2, kSpace5 + 3},
        // The last id of the space is handed out and the counter stays on it.
        {last_id_of_client(5), 5, {}, last_id_of_client(5), last_id_of_client(5)},
        // Then nothing is left: a taken id is never handed out.
        {last_id_of_client(5), 5, {last_id_of_client(5)}, std::nullopt, last_id_of_client(5)},
        {kLastNodeId - 1, 0, {kLastNodeId - 1, kLastNodeId}, std::nullopt, kLastNodeId},
        {kLastNodeId, 0, {}, kLastNodeId, kLastNodeId},
    };
    for (const auto& c : cases) {
        NodeId next = c.next_id;
        auto got = fresh_node_id(next, c.id_client, [&](NodeId id) { return c.taken.count(id) == 1; });
        EXPECT_EQ(got, c.want) << c.next_id;
        EXPECT_EQ(next, c.next_after) << c.next_id;
    }
}

TEST(Ids, CounterStaysAheadOfInsertedIds) {
    EXPECT_EQ(next_id_after_insert(1, 0, 70), 71u);
    EXPECT_EQ(next_id_after_insert(100, 0, 70), 100u);
    EXPECT_EQ(next_id_after_insert(kSpace5 + 1, 5, kSpace5 + 9), kSpace5 + 10);
    // An id of client 6 lies outside client 5's space and doesn't move its counter.
    EXPECT_EQ(next_id_after_insert(kSpace5 + 1, 5, make_node_id(6, 9)), kSpace5 + 1);
    EXPECT_EQ(next_id_after_insert(1, 0, kLastNodeId), kLastNodeId);
}

TEST(Ids, CounterForAClientSpace) {
    PMap<NodeId, int> ids;
    for (NodeId id : {NodeId{3}, NodeId{70}, kSpace5 + 2, kSpace5 + 9, make_node_id(6, 1)})
        ids.insert(id, 0);
    EXPECT_EQ(next_id_for_client(ids, 1, 0, 5), kSpace5 + 10);
    // Client 7 has no ids here, so its counter starts at 1, not 0.
    EXPECT_EQ(next_id_for_client(ids, 1, 0, 7), make_node_id(7, 1));
    EXPECT_GE(next_id_for_client(ids, 1, 0, 0), 71u);
    EXPECT_EQ(next_id_for_client(PMap<NodeId, int>{}, 1, 0, 5), kSpace5 + 1);
    // The same space keeps a counter that is already ahead.
    EXPECT_EQ(next_id_for_client(ids, kSpace5 + 50, 5, 5), kSpace5 + 50);
    EXPECT_EQ(highest_id_of_client(ids, 6), make_node_id(6, 1));
    EXPECT_EQ(highest_id_of_client(ids, 4), std::nullopt);
    EXPECT_EQ(highest_id_of_client(ids, 0), make_node_id(6, 1));
}

}  // namespace
}  // namespace corvanta::doc
