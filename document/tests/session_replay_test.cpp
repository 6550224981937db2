// Full state, snapshots, rebuilding a session and replaying its change log.
#include <gtest/gtest.h>

#include "corvanta/base/encoding.hpp"
#include "corvanta/base/hash.hpp"
#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "session_test_util.hpp"

namespace corvanta::doc {
namespace {

using namespace corvanta::doc::testing;

// A session with edits, a rejection, a component on the libraries' store page and a departed client.
struct Edited {
    Room room;
    ClientId a = 0;
    ClientId b = 0;
    Edited() {
        a = room.join("Ann");
        b = room.join("Bob");
        const NodeId store = make_node_id(a, 1);
        const NodeId comp = make_node_id(a, 2);
        json::Object libs;
        libs.set("store", json::Value(store));
        EXPECT_EQ(room.outcome(a, 1,
                               {Change::CreateNode{store, kind_json(NodeKind::Page), std::nullopt, "a1", {}},
                                create(comp, NodeKind::Component, store, "a0", {{NodeProp::Name, "Button"}}),
                                Change::SetDoc{DocKey::Libraries, json::Value(std::move(libs))}}),
                  "");
        EXPECT_EQ(room.s.document().pages(), std::vector<NodeId>{1});
        EXPECT_EQ(room.outcome(b, 1,
                               {create(make_node_id(b, 1), NodeKind::Frame, 1, "a0"),
                                create(make_node_id(b, 2), NodeKind::Instance, make_node_id(b, 1), "a0",
                                       {{NodeProp::Source, json::Value(comp)}})}),
                  "");
        EXPECT_NE(room.outcome(b, 2, {set(make_node_id(9, 9), NodeProp::Name, "x")}), "");
        EXPECT_EQ(room.outcome(a, 2,
                               {Change::PutEntry{EntryRef::comment_thread(make_node_id(a, 5)),
                                                 comment_json(make_node_id(a, 5))}}),
                  "");
        room.s.leave(b);
    }
};

void expect_same(const Session& x, const Session& y) {
    EXPECT_EQ(state_of(x.state()), state_of(y.state()));
    EXPECT_EQ(x.seq(), y.seq());
    EXPECT_EQ(x.histories(), y.histories());
    EXPECT_EQ(x.next_client(), y.next_client());
    EXPECT_EQ(x.session_id(), y.session_id());
    EXPECT_EQ(x.deleted_nodes(), y.deleted_nodes());
    EXPECT_EQ(x.deleted_entries(), y.deleted_entries());
}

TEST(SessionReplay, SnapshotRebuildAndLogReplay) {
    Edited e;
    Session& live = e.room.s;
    // The store page and its component are in the full state, after the listed page.
    const auto full = *live.full_state();
    bool has_component = false;
    for (const Change& c : full) {
        if (const auto* cr = std::get_if<Change::CreateNode>(&c.v))
            has_component |= cr->id == make_node_id(e.a, 2);
    }
    EXPECT_TRUE(has_component);

    // Snapshot through its bytes, then rebuild: the same state, no clients, no secrets, no access.
    const Bytes bytes = encode_snapshot(*live.snapshot());
    auto snap = decode_snapshot(bytes);
    ASSERT_TRUE(snap.ok()) << snap.error().fmt();
    auto rebuilt = Session::restore(*snap, test_limits());
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().fmt();
    expect_same(*rebuilt, live);
    EXPECT_TRUE(rebuilt->clients().empty());
    EXPECT_TRUE(rebuilt->secrets().empty());
    EXPECT_TRUE(rebuilt->access().empty());
    EXPECT_EQ(rebuilt->recent().size(), live.recent().size());
    EXPECT_FALSE(rebuilt->full_state_only());
    EXPECT_TRUE(rebuilt->document().has_node(make_node_id(e.a, 2)));
    EXPECT_EQ(rebuilt->document().pages(), std::vector<NodeId>{1});
    ASSERT_TRUE(rebuilt->logging());

    // More edits on the live session, logged; replayed over the rebuilt one they give the same state.
    (void)live.take_log();
    const ClientId c = e.room.join("Cy");
    ASSERT_EQ(e.room.outcome(c, 1, {create(make_node_id(c, 1), NodeKind::Text, 1, "a2")}), "");
    ASSERT_NE(e.room.outcome(c, 2, {del(1)}), "");  // the only page
    ASSERT_EQ(e.room.outcome(e.a, 3, {set(make_node_id(e.b, 1), NodeProp::Name, "Frame")}), "");
    ASSERT_EQ(e.room.outcome(e.a, 4, {del(make_node_id(e.b, 1))}), "");
    for (const JournalEntry& entry : live.pending_log()) {
        auto decoded = decode_journal_entry(encode_journal_entry(entry));
        ASSERT_TRUE(decoded.ok());
        ASSERT_TRUE(rebuilt->replay_batch(*decoded).ok());
    }
    expect_same(*rebuilt, live);
    EXPECT_TRUE(rebuilt->pending_log().empty());  // replay records nothing
    // A client of the rebuilt session reconnects and gets the batches it missed; one with a refused
    // batch gets the whole file (its view may still show the refused change).
    ClientMessage::Join again = Room::hello("Ann");
    again.resume = Resume{live.session_id(), e.a, 4, 12345};  // it saw the batches up to 4
    auto joined = rebuilt->join(again, Access::Edit);
    ASSERT_FALSE(joined.refused());
    const auto& w = *joined.joined().messages[0].message.get_if<ServerMessage::Welcome>();
    EXPECT_EQ(w.client, e.a);
    EXPECT_TRUE(w.rejected.empty());
    ASSERT_TRUE(w.document.is<DocContent::Missed>());
    EXPECT_EQ(w.document.get_if<DocContent::Missed>()->batches.size(), 2u);
    ClientMessage::Join cy = Room::hello("Cy");
    cy.resume = Resume{live.session_id(), c, 4, 12345};
    auto cy_joined = rebuilt->join(cy, Access::Edit);
    ASSERT_FALSE(cy_joined.refused());
    const auto& cy_welcome = *cy_joined.joined().messages[0].message.get_if<ServerMessage::Welcome>();
    EXPECT_EQ(cy_welcome.client, c);
    EXPECT_EQ(cy_welcome.rejected, std::vector<uint64_t>{2});
    EXPECT_TRUE(cy_welcome.document.is<DocContent::Changes>());
}

TEST(SessionReplay, EntryRules) {
    Room room;
    const ClientId a = room.join("Ann");
    ASSERT_EQ(room.outcome(a, 1, {}), "");
    ASSERT_EQ(room.outcome(a, 2, {}), "");
    Session& s = room.s;
    auto batch = [&](uint64_t seq) {
        return JournalEntry(JournalEntry::Accepted{std::make_shared<const Batch>(Batch{{}, a, 9, seq})});
    };
    EXPECT_TRUE(s.replay_batch(batch(2)).ok());  // already part of the state
    EXPECT_EQ(s.seq(), 2u);
    auto gap = s.replay_batch(batch(4));
    ASSERT_FALSE(gap.ok());
    EXPECT_EQ(gap.error().fmt(), "protocol error: batch 4 after 2");
    ASSERT_TRUE(s.replay_batch(batch(3)).ok());
    EXPECT_EQ(s.seq(), 3u);
    EXPECT_EQ(s.histories().at(a).highest, 9u);

    s.set_next_client(7);
    ASSERT_TRUE(s.replay_batch(JournalEntry::ClientAdded{40}).ok());
    EXPECT_EQ(s.next_client(), 41u);
    EXPECT_EQ(s.histories().at(40), History{});
    ASSERT_TRUE(s.replay_batch(JournalEntry::ClientAdded{4294967295u}).ok());
    EXPECT_EQ(s.next_client(), 4294967295u);

    ASSERT_TRUE(s.replay_batch(JournalEntry::Rejected{a, 5}).ok());  // not above 9
    EXPECT_TRUE(s.histories().at(a).rejected.empty());
    ASSERT_TRUE(s.replay_batch(JournalEntry::Rejected{a, 10}).ok());
    EXPECT_EQ(s.histories().at(a).rejected, std::deque<uint64_t>{10});
    ASSERT_TRUE(s.replay_batch(JournalEntry::Rejected{77, 10}).ok());  // no history: nothing
    EXPECT_FALSE(s.histories().contains(77));
    EXPECT_EQ(s.pending_log().size(), 3u);  // Ann's id and her two live batches: replay records nothing
}

TEST(SessionReplay, ImageChangesThatFailAreDropped) {
    // A logged batch whose image bytes aren't what their key hashes to: the image change is dropped, the
    // rest applies, the reduced batch is kept for reconnecting clients, and they get the full state.
    Room room;
    const ClientId a = room.join("Ann");
    const std::string key = hex::lower(hash::sha256(std::string_view("other bytes")));
    auto image = json::parse(R"({"width":1,"height":1,"bytes":")" + base64::encode("bytes") + R"("})");
    ASSERT_TRUE(image.ok());
    auto logged = std::make_shared<const Batch>(
        Batch{{Change::PutEntry{EntryRef::image(key), *image}, set(1, NodeProp::Name, "Cover")}, a, 3, 1});
    ASSERT_TRUE(room.s.replay_batch(JournalEntry::Accepted{logged}).ok());
    EXPECT_EQ(room.s.seq(), 1u);
    EXPECT_EQ(room.s.document().node(1)->name, "Cover");
    EXPECT_TRUE(room.s.document().images().empty());
    ASSERT_EQ(room.s.recent().size(), 1u);
    EXPECT_EQ(room.s.recent().items().front().batch->changes,
              std::vector<Change>{set(1, NodeProp::Name, "Cover")});
    EXPECT_TRUE(room.s.full_state_only());

    // A snapshot whose recent batches touch an image restores with the same flag.
    Room live;
    const ClientId b = live.join("Bob");
    ASSERT_EQ(live.outcome(b, 1, {Change::RemoveEntry{EntryRef::image("gone")}}), "");
    EXPECT_FALSE(live.s.full_state_only());
    auto restored = Session::restore(*live.s.snapshot(), test_limits());
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ(restored->recent().size(), 1u);
    EXPECT_TRUE(restored->full_state_only());
}

TEST(SessionReplay, RebuildFromChanges) {
    auto none = Session::from_snapshot({});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().fmt(), "a snapshot needs a page");

    // One empty page: one create change, then the document-level changes; rebuilt equal.
    Room room;
    const auto full = *room.s.full_state();
    ASSERT_FALSE(full.empty());
    EXPECT_TRUE(std::holds_alternative<Change::CreateNode>(full[0].v));
    for (size_t i = 1; i < full.size(); ++i)
        EXPECT_FALSE(full[i].is_node_change());
    auto rebuilt = Session::from_snapshot(full);
    ASSERT_TRUE(rebuilt.ok());
    EXPECT_EQ(rebuilt->second, 0u);
    EXPECT_EQ(state_of(rebuilt->first), full);
}

TEST(SessionReplay, NewSessionIdsAndKeys) {
    Document d = new_file();
    PositionKeys keys;
    ASSERT_TRUE(d.apply_changes(keys, {create(make_node_id(7, 1), NodeKind::Frame, 1, "a5"),
                                       create(make_node_id(3, 1), NodeKind::Frame, 1, "a6"),
                                       create(make_node_id(3, 2), NodeKind::Frame, 1, "a7")})
                    .ok());
    Session s = Session::create(d, test_limits());
    EXPECT_EQ(s.next_client(), 8u);
    EXPECT_NE(s.session_id(), Session::create(d, test_limits()).session_id());
    // Children keyed afresh in their order, a0, a1, a2.
    const auto& children = s.document().node(1)->children;
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(*s.state().position_keys.lookup(children[0]), "a0");
    EXPECT_EQ(*s.state().position_keys.lookup(children[1]), "a1");
    EXPECT_EQ(*s.state().position_keys.lookup(children[2]), "a2");
    EXPECT_TRUE(s.document().touched().empty());

    Document top = new_file();
    PositionKeys k2;
    ASSERT_TRUE(top.apply_changes(k2, {create(make_node_id(4294967294u, 1), NodeKind::Frame, 1)}).ok());
    Room full(test_limits(), top);
    EXPECT_EQ(full.s.next_client(), 4294967295u);
    EXPECT_EQ(full.s.join(Room::hello("x"), Access::Edit).reason(), "no client ids left in this session");
}

}  // namespace
}  // namespace corvanta::doc
