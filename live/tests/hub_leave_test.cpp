// Leaving, removal and what management outcomes close: revoked links, removed files, blocked
// addresses; and the inbox of a hosted room.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "hub_test_util.hpp"

namespace corvanta::live::hub::testing {
namespace {

TEST(HubLeave, TheLastMemberLeavingHandsTheFileBackAndForgetsRemovedAddresses) {
    HubFixture f;
    FakeConn& a = f.member("f1", "Ann");
    FakeConn& b = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
    EXPECT_FALSE(remove_person(f.hub, "f1", f.client_of(b)));
    EXPECT_TRUE(f.hub.removed.at("f1").contains(net::IpAddr::v4(192, 0, 2, 2)));
    auto sent = b.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(*sent[0].close, std::make_pair(kCloseGoingAway, std::string(text::kRemovedClose)));

    // The removed address is refused for this file while the room lives.
    FakeConn& back = f.conn(net::IpAddr::v4(192, 0, 2, 2));
    f.round(back.hello(join_hello("f1", "edit-token", "Bob")));
    EXPECT_EQ(find<SM::Refused>(back.take())->reason, "you were removed from this session");

    f.round(a.left());
    EXPECT_FALSE(f.hub.rooms.contains("f1"));
    EXPECT_EQ(f.disk->files["f1"].closes, 1);
    EXPECT_FALSE(f.hub.removed.contains("f1"));
}

// A request on a file whose room emptied while the store compacted the file in the background: the room
// closes once the compaction has ended, and its closing goes on with the store's next flush. The request
// waits for that, and is answered then, though no other event comes.
TEST(HubLeave, ARequestOnAFileWhoseRoomEmptiedDuringACompactionIsAnswered) {
    using MR = doc::ManageRequest;
    using LQ = doc::LibraryRequest;
    struct Case {
        const char* what;
        bool library;
        CM request;
    };
    const std::vector<Case> cases = {
        {"a rename", false, CM{CM::Manage{MR{MR::RenameFile{"f1", "Plan"}}}}},
        {"a new link", false, CM{CM::Manage{MR{MR::CreateLink{"f1", doc::Access::View, "Review"}}}}},
        {"a revoke", false, CM{CM::Manage{MR{MR::RevokeLink{"f1", "view-token"}}}}},
        {"a removal", false, CM{CM::Manage{MR{MR::RemoveFile{"f1"}}}}},
        {"a library's publish", true, CM{CM::Library{LQ{LQ::PublishLibrary{Bytes{1, 2, 3}}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HubFixture f;
        FakeConn& asker = f.conn(net::IpAddr::v4(203, 0, 113, 1));
        f.round(c.library ? asker.hello(CM{CM::LibraryHello{2, "f1", "edit-token", "app/1"}})
                          : asker.hello(CM{CM::ManageHello{2, "right-key", "cli/1"}}));
        ASSERT_TRUE(asker.admitted());
        asker.take();
        FakeConn& ann = f.member("f1", "Ann");

        // The file is being compacted in the background as its last member leaves: the room stays until
        // that has ended, and the request waits.
        f.disk->unsettled.insert("f1");
        f.disk->works_in_background = true;
        f.round(ann.left());
        f.round(asker.message(c.request));
        EXPECT_TRUE(f.hub.rooms.contains("f1"));
        EXPECT_TRUE(asker.take().empty());

        // The compaction ends and rings. Nothing else comes.
        f.disk->unsettled.clear();
        f.disk->works_in_background = false;
        f.disk->closings_wait_for_flush = true;
        ASSERT_TRUE(f.disk->background_wake);
        std::exchange(f.disk->background_wake, nullptr)();
        f.rounds_until_idle();
        EXPECT_FALSE(f.hub.rooms.contains("f1"));
        EXPECT_EQ(f.disk->files["f1"].closes, 1);
        EXPECT_TRUE(f.disk->closing_at_flush.empty());
        EXPECT_TRUE(f.hub.lines.held.empty());
        const auto sent = asker.take();
        EXPECT_EQ(c.library ? count<SM::Library>(sent) : count<SM::Manage>(sent), 1u);
    }
}

TEST(HubLeave, RemovePersonErrors) {
    HubFixture f;
    EXPECT_EQ(*remove_person(f.hub, "f1", 1), "nobody is in this file");
    f.member("f1", "Ann");
    EXPECT_EQ(*remove_person(f.hub, "f1", 77), "nobody with client id 77 is in this file");
    // Owners manage only their own file.
    FakeConn& owner = f.conn();
    f.round(owner.hello(CM{CM::OwnerHello{2, "app/1", "f2", "owner-f2"}}));
    owner.take();
    f.round(owner.message(CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::RemovePerson{"f1", 1}}}}));
    auto sent = owner.take();
    auto reply = find<SM::Manage>(sent);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::get<doc::ManageReply::Failed>(reply->reply.v).reason,
              "an owner token manages only its own file");
    EXPECT_TRUE(f.hub.clients.contains(owner.id));
}

TEST(HubLeave, OnlyTheFirst256RemovedAddressesAreRemembered) {
    HubFixture f;
    FakeConn& keep = f.member("f1", "Keeper", net::IpAddr::v4(10, 9, 9, 9));
    (void)keep;
    for (int i = 0; i < 257; ++i) {
        FakeConn& p = f.member(
            "f1", "P", net::IpAddr::v4(10, 0, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256)));
        ASSERT_FALSE(remove_person(f.hub, "f1", f.client_of(p)));
        end_round(f.hub);
    }
    EXPECT_EQ(f.hub.removed.at("f1").size(), 256u);
    EXPECT_FALSE(f.hub.removed.at("f1").contains(net::IpAddr::v4(10, 0, 1, 0)));
}

TEST(HubOutcome, RevokedLinksRemovedFilesAndBlockedAddressesCloseTheirSessions) {
    HubFixture f;
    FakeConn& edit = f.member("f1", "Ed");
    FakeConn& viewer = f.conn(net::IpAddr::v4(192, 0, 2, 7));
    f.round(viewer.hello(join_hello("f1", "view-token", "Vi")));
    FakeConn& lib = f.conn();
    f.round(lib.hello(CM{CM::LibraryHello{2, "f1", "edit-token", "app/1"}}));
    FakeConn& other = f.member("f2", "Ot", net::IpAddr::v4(198, 51, 100, 1));
    FakeConn& admin = f.conn(net::IpAddr::v4(203, 0, 113, 1));
    f.round(admin.hello(CM{CM::ManageHello{2, "right-key", "cli/1"}}));
    for (auto* c : {&edit, &viewer, &lib, &other, &admin})
        c->take();

    // The edit link stops working: its member goes with 1001, its library session with a refusal.
    f.disk->next_outcome = {doc::ManageReply{doc::ManageReply::Done{}}, {{"f1", "link-edit-f1"}}, {}, {}};
    f.round(admin.message(CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::ListFiles{}}}}));
    EXPECT_EQ(*close_of(edit.take()), std::make_pair(kCloseGoingAway, std::string(text::kLinkStopped)));
    auto l = lib.take();
    EXPECT_EQ(find<SM::Refused>(l)->reason, "the link you joined with was revoked");
    EXPECT_TRUE(f.hub.clients.contains(viewer.id));
    EXPECT_EQ(count<SM::Left>(viewer.take()), 1u);

    // The file is removed: its people are refused, without a departure message to anyone.
    f.disk->next_outcome = {doc::ManageReply{doc::ManageReply::Done{}}, {}, std::string("f1"), {}};
    f.round(admin.message(CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::ListFiles{}}}}));
    auto v = viewer.take();
    EXPECT_EQ(find<SM::Refused>(v)->reason, "this file was removed from the server");
    EXPECT_EQ(count<SM::Left>(v), 0u);
    EXPECT_FALSE(f.hub.rooms.contains("f1"));
    EXPECT_EQ(f.disk->files["f1"].closes, 0);

    // An address is blocked: every session from it goes, whatever its kind.
    f.disk->next_outcome = {
        doc::ManageReply{doc::ManageReply::Done{}}, {}, {}, net::IpAddr::v4(198, 51, 100, 1)};
    f.round(admin.message(CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::ListFiles{}}}}));
    EXPECT_EQ(find<SM::Refused>(other.take())->reason,
              "this server no longer accepts connections from your address");
    EXPECT_TRUE(f.hub.clients.contains(admin.id));
}

// A removed file's log goes with it, records no flush has taken included (the store lets go of them):
// what its people were sent of those waits at the gate for a flush that won't hold them, and is dropped
// unsent, while the refusal and the close still reach them. What the flush under way took reaches them
// once it has ended.
TEST(HubOutcome, ARemovedFilesPeopleGetNothingOfRecordsNoFlushTook) {
    HubFixture f;
    FakeConn& a = f.member("f1", "Ann");
    FakeConn& b = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
    FakeConn& admin = f.conn(net::IpAddr::v4(203, 0, 113, 1));
    f.round(admin.hello(CM{CM::ManageHello{2, "right-key", "cli/1"}}));
    for (auto* c : {&a, &b, &admin})
        c->take();
    f.disk->hold_flushes = true;
    f.round(a.message(changes(f.hub.rooms.at("f1").session.seq(), 1, "Taken by the flush")));
    ASSERT_NE(f.hub.flight, 0u);
    f.round(a.message(changes(f.hub.rooms.at("f1").session.seq(), 2, "Left for the next")));
    ASSERT_FALSE(f.disk->files["f1"].framed.empty());
    f.disk->keyed = [&](const doc::ManageRequest&) {
        f.disk->files["f1"].framed.clear();
        return ManageOutcome{doc::ManageReply{doc::ManageReply::Done{}}, {}, std::string("f1"), {}};
    };
    f.round(admin.message(CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::RemoveFile{"f1"}}}}));
    ASSERT_TRUE(f.disk->flush_done);
    f.disk->flush_done();
    auto ended = f.hub.channel.try_recv();
    ASSERT_TRUE(ended.ok());
    f.round(std::move(ended).value());
    for (auto* x : {&a, &b}) {
        SCOPED_TRACE(x == &a ? "Ann" : "Bob");
        auto sent = x->take();
        EXPECT_EQ(count<SM::Batch>(sent), 1u);
        ASSERT_NE(find<SM::Refused>(sent), nullptr);
        EXPECT_EQ(find<SM::Refused>(sent)->reason, text::kFileRemoved);
        EXPECT_EQ(close_of(sent),
                  std::make_optional(std::make_pair(kClosePolicy, std::string(text::kFileRemoved))));
    }
    EXPECT_EQ(count<SM::Manage>(admin.take()), 1u);
}

TEST(HubOutcome, ABlockedIpv6AddressClosesItsSlash64) {
    HubFixture f;
    auto canonical = *net::IpAddr::parse("2001:db8:1:2::");
    FakeConn& c = f.member("f1", "Six", canonical);
    FakeConn& admin = f.conn(net::IpAddr::v4(203, 0, 113, 1));
    f.round(admin.hello(CM{CM::ManageHello{2, "right-key", "cli/1"}}));
    c.take();
    f.disk->next_outcome = {
        doc::ManageReply{doc::ManageReply::Done{}}, {}, {}, *net::IpAddr::parse("2001:db8:1:2::5")};
    f.round(admin.message(CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::ListFiles{}}}}));
    EXPECT_FALSE(f.hub.clients.contains(c.id));
}

TEST(HubOutcome, CommentAccessShowsAsViewWithoutTheWord) {
    for (bool comments : {false, true}) {
        HubFixture f;
        FakeConn& admin = f.conn();
        f.round(admin.hello(CM{CM::ManageHello{2, "right-key", comments ? "cli/1 comments" : "cli/1"}}));
        admin.take();
        doc::LinkInfo link;
        link.access = doc::Access::Comment;
        f.disk->next_outcome = {doc::ManageReply{doc::ManageReply::Links{{link}}}, {}, {}, {}};
        f.round(admin.message(CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::ListFiles{}}}}));
        auto sent = admin.take();
        const auto* m = find<SM::Manage>(sent);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(std::get<doc::ManageReply::Links>(m->reply.v).links[0].access,
                  comments ? doc::Access::Comment : doc::Access::View);
    }
}

TEST(HubInbox, SequenceNumbersLimitsAndPresence) {
    Inbox box;
    int wakes = 0;
    box.wake = [&] { ++wakes; };
    inbox::push(box, InboxEvent{InboxEvent::Joined{"A", "#0D99FF", 5}});
    inbox::push(box, InboxEvent{InboxEvent::Changes{SM::Rejected{1, "no", {}}}});
    inbox::set_presence(box, 5, doc::Presence{});
    inbox::push(box, InboxEvent{InboxEvent::Left{5}});
    EXPECT_EQ(wakes, 4);
    EXPECT_EQ(box.state.events.size(), 2u);
    EXPECT_EQ(box.state.changes.size(), 1u);
    EXPECT_EQ(box.state.events[0].first, 0u);
    EXPECT_EQ(box.state.changes[0].first, 1u);
    EXPECT_EQ(box.state.events[1].first, 2u);
    EXPECT_TRUE(box.state.presence.empty());

    for (int i = 0; i < 10000; ++i)
        inbox::push(box, InboxEvent{InboxEvent::Left{7}});
    EXPECT_EQ(box.state.events.size(), 10000u);
    EXPECT_EQ(box.state.events.front().first, 3u);  // the two oldest were dropped

    Inbox crowd;
    for (doc::ClientId c = 0; c < 4097; ++c)
        inbox::set_presence(crowd, c, doc::Presence{});
    EXPECT_EQ(crowd.state.presence.size(), 4096u);
    EXPECT_TRUE(crowd.state.presence_warned);
    inbox::set_presence(crowd, 0, doc::Presence{doc::PresencePlace{1, 2, 3}, {}, {}, {}});
    EXPECT_TRUE(crowd.state.presence.at(0).place);
}

TEST(HubInbox, AHostedRoomRoutesToTheInboxAndKeepsItsHost) {
    HubFixture f;
    auto box = std::make_shared<Inbox>();
    doc::Session session = doc::Session::create(new_file(), test_limits());
    session.start_log();
    auto host = session.join(join_hello("f1", "", "Host"), doc::Access::Edit);
    ASSERT_FALSE(host.refused());
    const ClientId host_id = host.joined().client;
    host_file(f.hub, HostedFile{"f1", std::move(session), host_id, box});
    FakeConn& a = f.member("f1", "Ann");
    EXPECT_EQ(box->state.events.size(), 1u);  // Ann joined
    f.round(a.message(changes(f.hub.rooms.at("f1").session.seq(), 1, "X")));
    EXPECT_EQ(box->state.changes.size(), 1u);
    EXPECT_EQ(*remove_person(f.hub, "f1", host_id), "the person hosting can't be removed");
    f.round(a.left());
    EXPECT_TRUE(f.hub.rooms.contains("f1"));
    // The host's own messages go through the room.
    f.round(Event{Event::HostMessage{changes(f.hub.rooms.at("f1").session.seq(), 1, "Y")}});
    EXPECT_EQ(f.hub.rooms.at("f1").session.seq(), 2u);
}

}  // namespace
}  // namespace corvanta::live::hub::testing
