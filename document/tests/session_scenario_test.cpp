// Several clients edit one document at once, with stale bases, conflicting deletes, rejections and a
// reconnect; each client's view, built only from what the session sent it, ends equal to the session's.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "session_test_util.hpp"

namespace corvanta::doc {
namespace {

using namespace corvanta::doc::testing;

// A client as the session sees it: the state the session confirmed (built from the welcome and every
// relayed batch, in the session's order) and its own batches still waiting for an answer. A rejection
// is checked the way a client uses it: its own batch applied locally (as far as it goes) and then the
// corrections must give back exactly the confirmed state.
struct Peer {
    ClientId id = 0;
    uint64_t secret = 0;
    uint64_t seen = 0;
    uint64_t next_number = 1;
    DocState confirmed;
    std::deque<std::vector<Change>> pending;
    std::deque<ServerMessage> inbox;
    int corrections_checked = 0;

    void take_welcome(const ServerMessage::Welcome& w) {
        id = w.client;
        secret = w.secret;
        seen = w.seq;
        pending.clear();
        if (const auto* full = w.document.get_if<DocContent::Changes>()) {
            auto built = Session::from_snapshot(full->changes);
            ASSERT_TRUE(built.ok()) << built.error().fmt();
            confirmed = std::move(built->first);
        } else {
            for (const BatchRef& b : w.document.get_if<DocContent::Missed>()->batches)
                apply_batch(*b);
        }
        seen = w.seq;
    }
    void apply_batch(const Batch& b) {
        DocState copy = confirmed;
        auto r = copy.document.apply_changes(copy.position_keys, b.changes);
        ASSERT_TRUE(r.ok()) << "client " << id << ": " << r.error().fmt();
        confirmed = std::move(copy);
        seen = b.seq;
        if (b.client == id && !pending.empty()) pending.pop_front();
    }
    ClientMessage edit(std::vector<Change> changes) {
        pending.push_back(changes);
        return ClientMessage::Changes{seen, next_number++, std::move(changes)};
    }
    void take_rejection(const ServerMessage::Rejected& r) {
        ASSERT_FALSE(pending.empty());
        DocState local = confirmed;
        (void)local.document.apply_changes(local.position_keys, pending.front());  // as far as it goes
        pending.pop_front();
        auto fixed = local.document.apply_changes(local.position_keys, r.corrections);
        ASSERT_TRUE(fixed.ok()) << "client " << id << ": " << fixed.error().fmt();
        EXPECT_EQ(state_of(local), state_of(confirmed)) << "client " << id << " batch " << r.batch;
        ++corrections_checked;
    }
    void read_inbox() {
        while (!inbox.empty()) {
            ServerMessage m = std::move(inbox.front());
            inbox.pop_front();
            if (const auto* b = m.get_if<ServerMessage::Batch>()) {
                apply_batch(*b->batch);
            } else if (const auto* r = m.get_if<ServerMessage::Rejected>()) {
                take_rejection(*r);
            }
        }
    }
};

struct Scenario {
    Room room;
    std::map<ClientId, Peer> peers;

    void deliver(const Outbounds& out) {
        for (const Outbound& o : out) {
            for (auto& [id, p] : peers) {
                const bool to = o.to.kind == Recipient::Kind::All ||
                                (o.to.kind == Recipient::Kind::One && o.to.client == id) ||
                                (o.to.kind == Recipient::Kind::AllBut && o.to.client != id);
                if (to && room.s.clients().contains(id)) p.inbox.push_back(o.message);
            }
        }
    }
    ClientId join(std::string name, std::optional<Resume> resume = {}) {
        ClientMessage::Join hello = Room::hello(std::move(name));
        hello.resume = resume;
        auto r = room.s.join(hello, Access::Edit);
        EXPECT_FALSE(r.refused());
        const ClientId id = r.joined().client;
        Peer& p = peers[id];
        p.inbox.clear();
        p.take_welcome(*r.joined().messages[0].message.get_if<ServerMessage::Welcome>());
        r.joined().messages.erase(r.joined().messages.begin());
        deliver(r.joined().messages);
        return id;
    }
    void edit(ClientId c, std::vector<Change> changes) {
        deliver(room.s.handle_message(c, peers[c].edit(std::move(changes))));
    }
    void read_all() {
        for (auto& [id, p] : peers) {
            if (room.s.clients().contains(id)) p.read_inbox();
        }
    }
};

TEST(SessionScenario, ConcurrentEditorsConverge) {
    Scenario sc;
    const ClientId a = sc.join("Ann");
    const ClientId b = sc.join("Bob");
    const ClientId c = sc.join("Cy");
    const NodeId fa = make_node_id(a, 1);
    const NodeId fb = make_node_id(b, 1);

    // Ann and Bob each add a frame without having seen the other's (the same key, ordered by id).
    sc.edit(a, {create(fa, NodeKind::Frame, 1, "a0", {{NodeProp::Name, "A"}})});
    sc.edit(b, {create(fb, NodeKind::Frame, 1, "a0", {{NodeProp::Name, "B"}})});
    sc.read_all();
    // Stale base: Cy renames Ann's frame based on an old sequence while Ann renames it too.
    sc.edit(a, {set(fa, NodeProp::Name, "A2")});
    sc.edit(c, {set(fa, NodeProp::Name, "C"), create(make_node_id(c, 1), NodeKind::Rectangle, fa)});
    // Conflicting deletes: Bob deletes Ann's frame while Ann, not yet told, edits inside it.
    sc.edit(b, {del(fa)});
    sc.edit(a, {set(make_node_id(c, 1), NodeProp::Width, 40.0)});
    // Both delete Bob's frame: the second delete of a gone node changes nothing and is accepted.
    sc.edit(a, {del(fb)});
    sc.edit(b, {del(fb)});
    // Cy leaves before reading anything, and the others go on.
    sc.room.s.leave(c);
    const NodeId fa2 = make_node_id(a, 2);
    sc.edit(a, {create(fa2, NodeKind::Frame, 1, "a1")});
    sc.edit(b, {set(fa2, NodeProp::Name, "late"), set(fa, NodeProp::Name, "ghost")});  // fa is gone
    sc.read_all();
    // Cy comes back within the recent window and gets only the batches it missed.
    const Peer& cy = sc.peers[c];
    const uint64_t seen = cy.seen;
    sc.join("Cy", Resume{sc.room.s.session_id(), c, seen, cy.secret});
    sc.edit(c, {create(make_node_id(c, 2), NodeKind::Ellipse, fa2)});
    sc.read_all();

    const auto server = state_of(sc.room.s.state());
    for (auto& [id, p] : sc.peers) {
        EXPECT_EQ(state_of(p.confirmed), server) << "client " << id;
        EXPECT_TRUE(p.pending.empty());
    }
    EXPECT_EQ(sc.peers[a].corrections_checked + sc.peers[b].corrections_checked, 2);
    EXPECT_FALSE(sc.room.s.document().has_node(fa));
    EXPECT_FALSE(sc.room.s.document().has_node(fb));
    EXPECT_TRUE(sc.room.s.document().has_node(make_node_id(c, 2)));
    // Bob's batch on the deleted frame was rejected as a whole.
    EXPECT_EQ(sc.room.s.histories().at(b).rejected.size(), 1u);
}

}  // namespace
}  // namespace corvanta::doc
