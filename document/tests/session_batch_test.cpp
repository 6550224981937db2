// The batch rules of a session: their order, id spaces of nodes and entries, repeated numbers, access,
// and the shapes of the corrections sent after a rejection.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "session_test_util.hpp"

namespace corvanta::doc {
namespace {

using namespace corvanta::doc::testing;

TEST(SessionBatch, RulesInTheirOrder) {
    SessionLimits limits = test_limits();
    limits.max_batch_changes = 3;
    limits.max_layers = 3;
    Room room(limits);
    const ClientId a = room.join("Ann");  // 1
    const ClientId b = room.join("Bob");  // 2
    ASSERT_EQ(a, 1u);
    // Bob owns a comment thread, so his id space is taken.
    ASSERT_EQ(room.outcome(
                  b, 1, {Change::PutEntry{EntryRef::comment_thread(id_of(2, 1)), comment_json(id_of(2, 1))}}),
              "");
    const uint64_t seq = room.s.seq();

    struct Case {
        const char* what;
        std::vector<Change> changes;
        std::optional<uint64_t> base;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"too many changes, even when everything else is wrong too",
         {del(1), del(1), create(id_of(2, 5), NodeKind::Frame, 1), del(1)},
         seq + 1,
         "4 changes in one batch (at most 3)"},
        {"a future base",
         {create(id_of(2, 5), NodeKind::Frame, 1)},
         seq + 1,
         "protocol error: based on sequence 2, but the server is at 1"},
        {"a new node in another client's space",
         {create(id_of(2, 1), NodeKind::Frame, 1)},
         {},
         "new node 8589934593 isn't in client 1's id space"},
        {"a node rule", {create(1, NodeKind::Page, std::nullopt)}, {}, "node 1 already exists"},
        {"a change on a missing node",
         {set(id_of(1, 99), NodeProp::Name, "x")},
         {},
         "a layer it changes was deleted by someone else"},
        {"too many layers",
         {create(id_of(1, 1), NodeKind::Frame, 1, "a0"), create(id_of(1, 2), NodeKind::Frame, 1, "a1"),
          create(id_of(1, 3), NodeKind::Frame, 1, "a2")},
         {},
         "more than 3 layers"},
        {"a new thread in the space of a client with a history",
         {Change::PutEntry{EntryRef::comment_thread(id_of(2, 2)), comment_json(id_of(2, 2))}},
         {},
         "new comment thread 8589934594 isn't in client 1's id space (it is client 2's)"},
    };
    uint64_t number = 1;
    for (const auto& c : cases) {
        EXPECT_EQ(room.outcome(a, number++, c.changes, c.base), c.reason) << c.what;
    }
    // Nothing of it was applied; every number is in Ann's history as rejected.
    EXPECT_EQ(room.s.seq(), seq);
    EXPECT_EQ(room.s.document().nodes().size(), 1u);
    EXPECT_EQ(room.s.histories().at(a).rejected.size(), cases.size());
    EXPECT_EQ(room.s.histories().at(a).highest, cases.size());
    // A base below seq is fine, and so is an empty batch: each takes the next sequence number.
    EXPECT_EQ(room.outcome(a, 100, {}, 0), "");
    EXPECT_EQ(room.s.seq(), seq + 1);
}

TEST(SessionBatch, AcceptedBatchGoesToEveryoneAndTheLog) {
    Room room;
    const ClientId a = room.join("Ann");
    (void)room.s.take_log();
    auto out = room.send(a, 7, {create(id_of(a, 1), NodeKind::Frame, 1)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, Recipient::all());
    const auto* msg = out[0].message.get_if<ServerMessage::Batch>();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->batch->seq, 1u);
    EXPECT_EQ(msg->batch->client, a);
    EXPECT_EQ(msg->batch->batch, 7u);
    ASSERT_EQ(room.s.pending_log().size(), 1u);
    EXPECT_EQ(room.s.pending_log()[0], JournalEntry(JournalEntry::Accepted{msg->batch}));
    ASSERT_EQ(room.s.recent().size(), 1u);
    EXPECT_EQ(room.s.recent().items().front().batch, msg->batch);  // shared, not copied
    EXPECT_EQ(room.s.histories().at(a).highest, 7u);
}

TEST(SessionBatch, RepeatedNumbersGetNoAnswer) {
    Room room;
    const ClientId a = room.join("Ann");
    EXPECT_EQ(room.outcome(a, 5, {}), "");
    EXPECT_NE(room.outcome(a, 6, {del(id_of(9, 9)), create(1, NodeKind::Page, std::nullopt)}), "");
    (void)room.s.take_log();
    // The accepted 5, the rejected 6 and anything below: silence, nothing changes.
    for (uint64_t n : {5u, 6u, 1u, 0u})
        EXPECT_TRUE(room.send(a, n, {create(id_of(a, 1), NodeKind::Frame, 1)}).empty());
    EXPECT_EQ(room.s.seq(), 1u);
    EXPECT_TRUE(room.s.pending_log().empty());
    EXPECT_EQ(room.s.histories().at(a).rejected, std::deque<uint64_t>{6});
}

TEST(SessionBatch, MessagesOfOtherKindsAndStrangers) {
    Room room;
    const ClientId a = room.join("Ann");
    auto only = [](const Outbounds& out) { return out.size() == 1 ? out[0].message : ServerMessage{}; };
    EXPECT_EQ(only(room.s.handle_message(99, ClientMessage::Ping{})),
              ServerMessage(ServerMessage::Refused{"say hello first"}));
    EXPECT_EQ(only(room.s.handle_message(a, Room::hello("x"))),
              ServerMessage(ServerMessage::Refused{"already joined"}));
    EXPECT_EQ(
        only(room.s.handle_message(a, ClientMessage::ManageHello{})),
        ServerMessage(ServerMessage::Refused{"managing files and libraries needs a connection of its own"}));
    EXPECT_EQ(
        only(room.s.handle_message(a, ClientMessage::Report{})),
        ServerMessage(ServerMessage::Refused{"managing files and libraries needs a connection of its own"}));
    EXPECT_EQ(only(room.s.handle_message(a, ClientMessage::Ping{})), ServerMessage(ServerMessage::Pong{}));
    EXPECT_TRUE(room.s.handle_message(a, ClientMessage::Seen{5}).empty());
    const ClientId b = room.join("Bob");
    Presence p;
    p.ids = std::vector<uint64_t>{1};
    auto relayed = room.s.handle_message(b, p);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].to, Recipient::all_but(b));
    EXPECT_EQ(relayed[0].message, ServerMessage(ServerMessage::Presence{b, p}));
}

TEST(SessionBatch, ViewAndCommentClients) {
    Room room;
    const ClientId viewer = room.join("Vi", Access::View);
    const ClientId commenter = room.join("Co", Access::Comment);
    const std::vector<Change> thread = {
        Change::PutEntry{EntryRef::comment_thread(id_of(commenter, 1)), comment_json(id_of(commenter, 1))}};
    EXPECT_EQ(room.outcome(viewer, 1, {}), "you can only view this file (your link is view-only)");
    EXPECT_EQ(room.s.histories().at(viewer).rejected, std::deque<uint64_t>{1});
    std::vector<Change> with_rename = thread;
    with_rename.push_back(set(1, NodeProp::Name, "mine"));
    auto out = room.send(commenter, 1, with_rename);
    ASSERT_NE(rejected_of(out), nullptr);
    EXPECT_EQ(rejected_of(out)->reason,
              "you can only view and comment on this file (your link is a comment link)");
    // Corrections: the page's name as it is, and the thread removed again.
    EXPECT_EQ(rejected_of(out)->corrections,
              (std::vector<Change>{set(1, NodeProp::Name, "Page 1"),
                                   Change::RemoveEntry{EntryRef::comment_thread(id_of(commenter, 1))}}));
    EXPECT_FALSE(room.s.document().has_entry(EntryRef::comment_thread(id_of(commenter, 1))));
    EXPECT_EQ(room.outcome(commenter, 2, thread), "");
}

TEST(SessionBatch, NodeIdSpaces) {
    Room room;
    const ClientId a = room.join("Ann");  // 1
    const ClientId b = room.join("Bob");  // 2
    const ClientId c = room.join("Cy");   // 3
    const NodeId cs = id_of(c, 1);
    EXPECT_EQ(room.outcome(b, 1, {create(cs, NodeKind::Frame, 1)}),
              "new node 12884901889 isn't in client 2's id space");
    EXPECT_EQ(
        room.outcome(c, 1, {create(cs, NodeKind::Frame, 1), create(id_of(c, 2), NodeKind::Rectangle, cs)}),
        "");
    EXPECT_EQ(room.outcome(c, 2, {del(cs)}), "");
    EXPECT_EQ(room.s.deleted_nodes(), (NodeIdSet{cs, id_of(c, 2)}));
    // Deleted ids may be created again by anyone, and then leave the set.
    EXPECT_EQ(room.outcome(b, 2, {create(cs, NodeKind::Frame, 1)}), "");
    EXPECT_EQ(room.s.deleted_nodes(), (NodeIdSet{id_of(c, 2)}));
    // A client's own space, and ids of client 0, are not open to others.
    EXPECT_NE(room.outcome(a, 1, {create(id_of(0, 50), NodeKind::Frame, 1)}), "");
}

TEST(SessionBatch, EntryOwners) {
    Room room;
    const ClientId a = room.join("Ann");  // 1
    const ClientId b = room.join("Bob");  // 2
    auto put = [](uint64_t id) {
        return std::vector<Change>{Change::PutEntry{EntryRef::comment_thread(id), comment_json(id)}};
    };
    struct Case {
        const char* what;
        ClientId sender;
        uint64_t thread;
        bool accepted;
    };
    const Case cases[] = {
        {"client part 0: anyone", a, id_of(0, 7), true},
        {"the sender's own", a, id_of(a, 1), true},
        {"another client with a history", a, id_of(b, 1), false},
        {"that client itself", b, id_of(b, 1), true},
        {"a client part below 2^31 without a history", a, id_of(2147483647u, 1), true},
        {"a client part of 2^31", a, id_of(2147483648u, 1), false},
    };
    uint64_t number = 1;
    for (const auto& c : cases) {
        EXPECT_EQ(room.outcome(c.sender, number++, put(c.thread)).empty(), c.accepted) << c.what;
    }
    // A whole-list replacement that drops Bob's thread and adds Ann's passes; the dropped thread is
    // noted as removed and may be put again by anyone.
    json::Array list = {comment_json(id_of(a, 1)), comment_json(id_of(a, 2))};
    EXPECT_EQ(room.outcome(a, number++, {Change::SetDoc{DocKey::Comments, json::Value(list)}}), "");
    EXPECT_TRUE(room.s.deleted_entries().contains(EntryRef::comment_thread(id_of(b, 1))));
    EXPECT_FALSE(room.s.deleted_entries().contains(EntryRef::comment_thread(id_of(a, 2))));
    EXPECT_EQ(room.outcome(a, number++, put(id_of(b, 1))), "");
    EXPECT_FALSE(room.s.deleted_entries().contains(EntryRef::comment_thread(id_of(b, 1))));

    // A long list replaced by a batch as large as a batch may be: the list is compared once, not once
    // per change (that would take hours here). Every thread of Bob's that went is noted as removed.
    std::vector<Change> many_threads;
    for (uint32_t i = 2; i < 20002; ++i)
        many_threads.push_back(put(id_of(b, i))[0]);
    ASSERT_EQ(room.outcome(b, number++, many_threads), "");
    // The list replaced by a long one in a single change: each side's ids are gathered once rather than
    // scanned for every entry, and an entry of a foreign id space among them is still refused.
    json::Array long_list;
    for (uint32_t i = 10; i < 100010; ++i)
        long_list.push_back(comment_json(id_of(a, i)));
    json::Array foreign = long_list;
    foreign.push_back(comment_json(id_of(2147483648u, 1)));
    EXPECT_EQ(
        room.outcome(a, number++, {Change::SetDoc{DocKey::Comments, json::Value(std::move(foreign))}}),
        "new comment thread 9223372036854775809 isn't in client 1's id space (it is client 2147483648's)");
    EXPECT_EQ(
        room.outcome(a, number++, {Change::SetDoc{DocKey::Comments, json::Value(std::move(long_list))}}), "");
    EXPECT_EQ(room.s.document().comments().size(), 100000u);
    EXPECT_TRUE(room.s.deleted_entries().contains(EntryRef::comment_thread(id_of(b, 20001))));
    EXPECT_FALSE(room.s.deleted_entries().contains(EntryRef::comment_thread(id_of(a, 10))));
    std::vector<Change> clears(room.s.limits().max_batch_changes,
                               Change::SetDoc{DocKey::Comments, json::Value(json::Array{})});
    EXPECT_EQ(room.outcome(a, number++, std::move(clears)), "");
    EXPECT_TRUE(room.s.document().comments().empty());
    EXPECT_TRUE(room.s.deleted_entries().contains(EntryRef::comment_thread(id_of(b, 20001))));
    EXPECT_TRUE(room.s.deleted_entries().contains(EntryRef::comment_thread(id_of(a, 1))));
}

TEST(SessionBatch, CorrectionShapes) {
    Room room;
    const ClientId a = room.join("Ann");
    const ClientId b = room.join("Bob");
    const NodeId f = id_of(a, 1);
    const NodeId r = id_of(a, 2);
    ASSERT_EQ(room.outcome(a, 1,
                           {create(f, NodeKind::Frame, 1, "a0", {{NodeProp::Name, "F"}}),
                            create(r, NodeKind::Rectangle, f, "a0", {{NodeProp::Name, "R"}})}),
              "");
    // Bob renames the frame Ann deletes first.
    ASSERT_EQ(room.outcome(a, 2, {del(f)}), "");
    auto out = room.send(b, 1, {set(f, NodeProp::Name, "G"), set(1, NodeProp::Visible, false)});
    ASSERT_NE(rejected_of(out), nullptr);
    EXPECT_EQ(rejected_of(out)->reason, "a layer it changes was deleted by someone else");
    EXPECT_EQ(rejected_of(out)->corrections, (std::vector<Change>{set(1, NodeProp::Visible, true), del(f)}));

    // A rejected batch that deleted the page gets it back with everything under it, parents first.
    const NodeId g = id_of(b, 1);
    ASSERT_EQ(
        room.outcome(b, 2, {create(g, NodeKind::Frame, 1, "a5"), create(id_of(b, 2), NodeKind::Ellipse, g)}),
        "");
    auto page_out =
        room.send(b, 3,
                  {Change::CreateNode{id_of(b, 3), kind_json(NodeKind::Page), std::nullopt, "a1", {}}, del(1),
                   set(id_of(b, 99), NodeProp::Name, "x")});
    const auto* rej = rejected_of(page_out);
    ASSERT_NE(rej, nullptr);
    ASSERT_EQ(rej->corrections.size(), 5u);
    EXPECT_EQ(rej->corrections[0], del(id_of(b, 3)));   // created by the batch: gone again
    EXPECT_EQ(rej->corrections[1], del(id_of(b, 99)));  // never existed
    const auto* p = std::get_if<Change::CreateNode>(&rej->corrections[2].v);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id, 1u);
    EXPECT_FALSE(p->parent.has_value());
    EXPECT_EQ(std::get<Change::CreateNode>(rej->corrections[3].v).id, g);
    EXPECT_EQ(std::get<Change::CreateNode>(rej->corrections[4].v).id, id_of(b, 2));

    // An order key is corrected with the whole list; a document-level key with its value.
    auto order = room.send(
        a, 3,
        {Change::SetDoc{DocKey::StyleOrder, json::Value(json::Array{"S:9"})},
         Change::SetDoc{DocKey::Name, "renamed"}, del(id_of(9, 9)), create(1, NodeKind::Page, std::nullopt)});
    ASSERT_NE(rejected_of(order), nullptr);
    const auto& cs = rejected_of(order)->corrections;
    // The re-created page 1 gets all 46 properties back, then the two document-level corrections.
    ASSERT_EQ(cs.size(), 48u);
    EXPECT_EQ(cs[0], set(1, NodeProp::Parent, nullptr));
    EXPECT_EQ(cs[1], set(1, NodeProp::Position, "a0"));
    EXPECT_EQ(cs[cs.size() - 2], Change(Change::SetDoc{DocKey::Styles, json::Value(json::Array{})}));
    EXPECT_EQ(cs.back(), Change(Change::SetDoc{DocKey::Name, "File"}));

    // A rejected batch as large as a batch may be, every change naming its own entry: one correction
    // per target in first-seen order, a repeated target folded into its first (a quadratic search for
    // repeats would hold the room for minutes here).
    const ClientId viewer = room.join("Vi", Access::View);
    std::vector<Change> many;
    const uint64_t threads = room.s.limits().max_batch_changes - 2;
    many.reserve(threads + 2);
    for (uint64_t i = 0; i < threads; ++i)
        many.push_back(Change::RemoveEntry{EntryRef::comment_thread(id_of(viewer, i))});
    many.push_back(Change::RemoveEntry{EntryRef::comment_thread(id_of(viewer, 0))});
    many.push_back(Change::SetDoc{DocKey::Name, "x"});
    auto big = room.send(viewer, 1, std::move(many));
    ASSERT_NE(rejected_of(big), nullptr);
    const auto& fixes = rejected_of(big)->corrections;
    ASSERT_EQ(fixes.size(), threads + 1);
    EXPECT_EQ(fixes[0], Change(Change::RemoveEntry{EntryRef::comment_thread(id_of(viewer, 0))}));
    EXPECT_EQ(fixes[threads - 1],
              Change(Change::RemoveEntry{EntryRef::comment_thread(id_of(viewer, threads - 1))}));
    EXPECT_EQ(fixes.back(), Change(Change::SetDoc{DocKey::Name, "File"}));

    // A deep chain whose ids fall with depth, every layer of it deleted by a rejected batch: each deleted
    // id in ascending order brings back its node once, the deepest first, and nothing under a node that
    // came back already is walked again (a chain of this depth would otherwise take most of an hour).
    const uint32_t depth = 100000;
    std::vector<Change> chain;
    chain.push_back(create(id_of(a, depth), NodeKind::Frame, 1, "a9"));
    for (uint32_t i = depth - 1; i >= 1; --i)
        chain.push_back(create(id_of(a, i), NodeKind::Frame, id_of(a, i + 1)));
    ASSERT_EQ(room.outcome(a, 4, std::move(chain)), "");
    std::vector<Change> cut;
    for (uint32_t i = 1; i <= depth; ++i)
        cut.push_back(del(id_of(a, i)));
    auto back = room.send(viewer, 2, std::move(cut));
    ASSERT_NE(rejected_of(back), nullptr);
    const auto& again = rejected_of(back)->corrections;
    ASSERT_EQ(again.size(), depth);
    for (uint32_t i : {1u, 2u, depth / 2, depth - 1}) {
        const auto& c = std::get<Change::CreateNode>(again[i - 1].v);
        EXPECT_EQ(c.id, id_of(a, i));
        EXPECT_EQ(c.parent, id_of(a, i + 1));
    }
    EXPECT_EQ(std::get<Change::CreateNode>(again.back().v).parent, NodeId{1});

    // A rejected batch naming every thread of a long list, and as many that aren't there: the threads
    // come back with their values, the others are removed again, and the list is indexed once rather
    // than scanned for every entry.
    const uint32_t count = 100000;
    json::Array threads_list;
    for (uint32_t i = 1; i <= count; ++i)
        threads_list.push_back(comment_json(id_of(a, i)));
    ASSERT_EQ(room.outcome(a, 5, {Change::SetDoc{DocKey::Comments, json::Value(std::move(threads_list))}}),
              "");
    std::vector<Change> touch;
    for (uint32_t i = 1; i <= 2 * count; ++i)
        touch.push_back(Change::RemoveEntry{EntryRef::comment_thread(id_of(a, i))});
    auto undo = room.send(viewer, 3, std::move(touch));
    ASSERT_NE(rejected_of(undo), nullptr);
    const auto& restored = rejected_of(undo)->corrections;
    ASSERT_EQ(restored.size(), 2 * count);
    for (uint32_t i : {1u, count / 3, count}) {
        const EntryRef thread = EntryRef::comment_thread(id_of(a, i));
        EXPECT_EQ(restored[i - 1], Change(Change::PutEntry{thread, **room.s.document().entry_value(thread)}));
    }
    EXPECT_EQ(restored.back(), Change(Change::RemoveEntry{EntryRef::comment_thread(id_of(a, 2 * count))}));
}

// The deleted set as a plain set keeps it: every id inserted, then the smallest dropped beyond the cap.
std::set<NodeId> deleted_reference(std::set<NodeId> before, const std::vector<NodeId>& ids) {
    before.insert(ids.begin(), ids.end());
    while (before.size() > kMaxDeletedNodes)
        before.erase(before.begin());
    return before;
}

std::set<NodeId> deleted_as_set(const NodeIdSet& ids) {
    return {ids.begin(), ids.end()};
}

TEST(SessionBatch, DeletedSetKeepsTheLargestIds) {
    std::mt19937_64 random(7);
    auto ascending = [](NodeId from, size_t n) {
        std::vector<NodeId> ids(n);
        for (size_t i = 0; i < n; ++i)
            ids[i] = from + i;
        return ids;
    };
    auto drawn = [&random](size_t n, NodeId below) {
        std::vector<NodeId> ids(n);
        for (auto& id : ids)
            id = 1 + random() % below;
        return ids;
    };
    const size_t cap = kMaxDeletedNodes;
    struct Case {
        const char* what;
        std::vector<NodeId> before;
        std::vector<NodeId> ids;
    };
    const std::vector<Case> cases = {
        {"a small batch into an empty set", {}, ascending(10, 100)},
        {"a batch of exactly the cap", ascending(1, 5), ascending(1000, cap)},
        {"more ids than the cap, ascending", ascending(1, 1000), ascending(500, cap + 70000)},
        {"more than the cap, most ids repeated", {}, drawn(3 * cap, cap + cap / 2)},
        {"repeats straddling the cut",
         {},
         [&] {
             std::vector<NodeId> ids = ascending(1, cap + 10);
             for (size_t i = 0; i < cap; ++i)
                 ids.push_back(20 + i % 50);
             ids.push_back(cap + 9);
             return ids;
         }()},
        {"a full set of larger ids keeps itself", ascending(id_of(9, 1), cap), ascending(1, cap + 1)},
        {"a full set of smaller ids gives way", ascending(1, cap), ascending(id_of(9, 1), cap + 3)},
        {"a full set interleaved with the batch", drawn(cap, 4 * cap), drawn(2 * cap, 4 * cap)},
    };
    for (const auto& c : cases) {
        SessionCore core;
        core.add_deleted_nodes(NodeIdSet(c.before.begin(), c.before.end()));
        const std::set<NodeId> before = deleted_as_set(core.deleted_nodes());
        core.add_deleted_nodes(NodeIdSet(c.ids.begin(), c.ids.end()));
        EXPECT_EQ(deleted_as_set(core.deleted_nodes()), deleted_reference(before, c.ids)) << c.what;
    }
}

TEST(SessionBatch, ABatchDeletingMoreLayersThanTheSetKeeps) {
    Room room;
    const ClientId a = room.join("Ann");  // 1
    const ClientId b = room.join("Bob");  // 2
    // Bob's deleted frames hold the largest ids; Ann's first few the smallest.
    ASSERT_EQ(room.outcome(b, 1, {create(id_of(b, 1), NodeKind::Frame, 1), del(id_of(b, 1))}), "");
    ASSERT_EQ(room.outcome(a, 1, {create(id_of(a, 1), NodeKind::Frame, 1), del(id_of(a, 1))}), "");

    // A frame with more layers under it than the set keeps, one of them created and deleted twice.
    const uint32_t layers = static_cast<uint32_t>(kMaxDeletedNodes) + 40000;
    const NodeId frame = id_of(a, 2);
    const NodeId twice = id_of(a, 3 + layers + 7);
    std::vector<Change> build{create(frame, NodeKind::Frame, 1)};
    for (uint32_t i = 0; i < layers; ++i)
        build.push_back(create(id_of(a, 3 + i), NodeKind::Rectangle, frame));
    ASSERT_EQ(room.outcome(a, 2, std::move(build)), "");

    const std::set<NodeId> before = deleted_as_set(room.s.deleted_nodes());
    std::vector<Change> remove{create(twice, NodeKind::Rectangle, frame), del(twice),
                               create(twice, NodeKind::Rectangle, frame), del(twice), del(frame)};
    ASSERT_EQ(room.outcome(a, 3, std::move(remove)), "");

    std::vector<NodeId> gone{twice, twice, frame};
    for (uint32_t i = 0; i < layers; ++i)
        gone.push_back(id_of(a, 3 + i));
    const std::set<NodeId> expected = deleted_reference(before, gone);
    EXPECT_EQ(deleted_as_set(room.s.deleted_nodes()), expected);
    EXPECT_EQ(expected.size(), kMaxDeletedNodes);
    EXPECT_TRUE(expected.contains(id_of(b, 1)));
    EXPECT_FALSE(expected.contains(id_of(a, 1)));
}

// The bytes of the binary form of a list of changes, without the count before them.
uint64_t written_size(const std::vector<Change>& changes) {
    uint64_t n = 0;
    for (const Change& c : changes) {
        Bytes one;
        ByteWriter w(one);
        write_change(w, c);
        n += one.size();
    }
    return n;
}

TEST(SessionBatch, CorrectionsArePaidForFromTheBytesTheyTakeAsTheyAreBuilt) {
    Room room;
    const ClientId a = room.join("Ann");
    const ClientId v = room.join("Vi", Access::View);
    // A frame with 2,000 layers under the page, and a layer whose name is 100 KiB long.
    const NodeId f = id_of(a, 1);
    const NodeId named = id_of(a, 5000);
    std::vector<Change> layers{create(f, NodeKind::Frame, 1, "a0")};
    for (uint32_t i = 0; i < 2000; ++i)
        layers.push_back(create(id_of(a, 2 + i), NodeKind::Rectangle, f));
    layers.push_back(create(named, NodeKind::Rectangle, 1));
    layers.push_back(set(named, NodeProp::Name, std::string(100 * 1024, 'n')));
    ASSERT_EQ(room.outcome(a, 1, layers), "");
    (void)room.s.take_log();

    // Refused, with the corrections left to be built elsewhere: the rejection is recorded as always and
    // answered with none; what is left builds the same corrections as the session does.
    const std::vector<Change> delete_page{del(1)};
    std::optional<CorrectionsLater> later;
    auto out = room.s.handle_message(v, ClientMessage::Changes{room.s.seq(), 1, delete_page}, &later);
    ASSERT_NE(rejected_of(out), nullptr);
    EXPECT_TRUE(rejected_of(out)->corrections.empty());
    EXPECT_EQ(room.s.histories().at(v).rejected, std::deque<uint64_t>{1});
    EXPECT_EQ(room.s.take_log().size(), 1u);
    ASSERT_TRUE(later.has_value());
    const std::vector<Change> whole = room.s.corrections(delete_page).value();
    ASSERT_EQ(whole.size(), 2003u);
    EXPECT_EQ(build_corrections(later->state, later->changes, nullptr).value(), whole);
    // A batch accepted meanwhile leaves the copy as it was at the rejection.
    ASSERT_EQ(room.outcome(a, 2, {del(f)}), "");
    EXPECT_EQ(build_corrections(later->state, later->changes, nullptr).value(), whole);

    struct Case {
        const char* what;
        std::vector<Change> changes;
        int refuse_at;  // the ask that is refused (0: none)
    };
    const Case cases[] = {
        {"the whole page, paid", delete_page, 0},
        {"the whole page, refused at the first ask", delete_page, 1},
        {"the whole page, refused at the second ask", delete_page, 2},
        {"one long name, counted at its length", {set(named, NodeProp::Name, "x")}, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint64_t> asked;
        CorrectionsPayment payment{[&](uint64_t bytes) {
            asked.push_back(bytes);
            return static_cast<int>(asked.size()) != c.refuse_at;
        }};
        auto built = build_corrections(later->state, c.changes, &payment);
        ASSERT_TRUE(built.ok()) << c.what;
        ASSERT_FALSE(asked.empty()) << c.what;
        if (c.refuse_at != 0) {
            // Nothing is built past a refused ask.
            EXPECT_FALSE(built->has_value()) << c.what;
            EXPECT_EQ(asked.size(), static_cast<size_t>(c.refuse_at)) << c.what;
            continue;
        }
        ASSERT_TRUE(built->has_value()) << c.what;
        // Asked again every 16 KiB built, and last for exactly the bytes the corrections take.
        EXPECT_EQ(asked.back(), written_size(**built)) << c.what;
        for (size_t i = 1; i + 1 < asked.size(); ++i)
            EXPECT_GE(asked[i] - asked[i - 1], kCorrectionsPayStep) << c.what;
    }
}

}  // namespace
}  // namespace corvanta::doc
