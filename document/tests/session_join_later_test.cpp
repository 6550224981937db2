// Joining with the welcome's full state built later from a copy of the document: the copy holds the
// document as it was at the join whatever the session does afterwards, and the welcome it fills is the
// one an ordinary join gives.
#include <gtest/gtest.h>

#include <thread>

#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "session_test_util.hpp"

namespace corvanta::doc {
namespace {

using namespace corvanta::doc::testing;

TEST(SessionJoinLater, TheWelcomeHoldsTheDocumentAsItWasAtTheJoin) {
    Room room;
    const ClientId a = room.join("Ann");
    std::vector<Change> layers{create(id_of(a, 1), NodeKind::Frame, 1, "a0", {{NodeProp::Name, "Frame"}})};
    for (uint32_t i = 2; i <= 200; ++i)
        layers.push_back(create(id_of(a, i), NodeKind::Rectangle, id_of(a, 1)));
    ASSERT_EQ(room.outcome(a, 1, std::move(layers)), "");

    uint64_t number = 1;
    for (const bool packed : {false, true}) {
        const std::vector<Change> at_join = state_of(room.s.state());
        const uint64_t seq = room.s.seq();
        std::optional<DocState> later;
        auto r = room.s.join_later(Room::hello(packed ? "Packed" : "Plain"), Access::Edit, later);
        ASSERT_FALSE(r.refused());
        ASSERT_TRUE(later.has_value());
        // Everything but the document is what an ordinary join gives, in the same order.
        const Outbounds& out = r.joined().messages;
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0].to, Recipient::one(r.joined().client));
        EXPECT_EQ(out[1].to, Recipient::all_but(r.joined().client));
        EXPECT_TRUE(out[2].message.is<ServerMessage::Signal>());
        auto welcome = *out[0].message.get_if<ServerMessage::Welcome>();
        EXPECT_EQ(welcome.seq, seq);
        EXPECT_EQ(welcome.document, DocContent{DocContent::Changes{}});

        // The session goes on: a rename, a deletion and a new layer after the join.
        ++number;
        ASSERT_EQ(room.outcome(a, number,
                               {set(id_of(a, 1), NodeProp::Name, "Renamed " + std::to_string(number)),
                                del(id_of(a, static_cast<uint32_t>(number))),
                                create(id_of(a, 500 + static_cast<uint32_t>(number)), NodeKind::Text, 1)}),
                  "");
        ASSERT_NE(state_of(room.s.state()), at_join);

        // Filled on another thread from the copy alone, then the copy goes there too.
        std::thread([&] {
            ASSERT_TRUE(fill_welcome(welcome, *later, packed).ok());
            later.reset();
        }).join();
        if (packed) {
            EXPECT_EQ(welcome.document, DocContent{DocContent::Packed{*pack_changes(at_join)}});
        } else {
            EXPECT_EQ(welcome.document, DocContent{DocContent::Changes{at_join}});
        }
        EXPECT_EQ(room.s.document().node(id_of(a, 1))->name, "Renamed " + std::to_string(number));
    }
}

TEST(SessionJoinLater, MissedBatchesAndRefusalsLeaveNothingForLater) {
    Room room;
    const ClientId a = room.join("Ann");
    std::optional<DocState> later;
    // A reconnect within the recent batches gets them straight away.
    auto first = room.s.join_later(Room::hello("Bob"), Access::Edit, later);
    ASSERT_TRUE(later.has_value());
    const auto& w = *first.joined().messages[0].message.get_if<ServerMessage::Welcome>();
    ASSERT_EQ(room.outcome(a, 1, {create(id_of(a, 1), NodeKind::Frame, 1)}), "");
    ClientMessage::Join again = Room::hello("Bob");
    again.resume = Resume{room.s.session_id(), w.client, w.seq, w.secret};
    auto resumed = room.s.join_later(again, Access::Edit, later);
    ASSERT_FALSE(resumed.refused());
    EXPECT_FALSE(later.has_value());
    const auto& missed = *resumed.joined().messages[0].message.get_if<ServerMessage::Welcome>();
    ASSERT_TRUE(missed.document.is<DocContent::Missed>());
    EXPECT_EQ(missed.document.get_if<DocContent::Missed>()->batches.size(), 1u);

    later = room.s.state();
    ClientMessage::Join wrong = Room::hello("Cy");
    wrong.protocol = 1;
    EXPECT_TRUE(room.s.join_later(wrong, Access::Edit, later).refused());
    EXPECT_FALSE(later.has_value());
}

}  // namespace
}  // namespace corvanta::doc
