// Admitting hellos: palette colours, guest names, the gate, each hello kind's checks and answers.
#include <gtest/gtest.h>

#include "hub_test_util.hpp"

namespace corvanta::live::hub::testing {
namespace {

TEST(HubAdmission, TwoPeopleJoinAFileThroughALinkAndSeeEachOthersBatch) {
    HubFixture f;
    FakeConn& a = f.conn();
    FakeConn& b = f.conn(net::IpAddr::v4(192, 0, 2, 2));
    f.round(a.hello(join_hello("f1", "edit-token", "  Ann  ")), b.hello(join_hello("f1", "edit-token", "")));
    ASSERT_TRUE(a.admitted());
    ASSERT_TRUE(b.admitted());

    auto sa = f.received(a);
    auto sb = f.received(b);
    ASSERT_NE(find<SM::Welcome>(sa), nullptr);
    ASSERT_NE(find<SM::Welcome>(sb), nullptr);
    // Each learns its own name and palette colour from the hub, whatever colour the hello asked for.
    const doc::Person* own_a = nullptr;
    for (const auto& s : sa)
        if (s.message && s.message->is<doc::Person>() &&
            s.message->get_if<doc::Person>()->client == f.client_of(a))
            own_a = s.message->get_if<doc::Person>();
    ASSERT_NE(own_a, nullptr);
    EXPECT_EQ(own_a->name, "Ann");
    EXPECT_EQ(own_a->color, "#0D99FF");
    const doc::Person* own_b = nullptr;
    for (const auto& s : sb)
        if (s.message && s.message->is<doc::Person>() &&
            s.message->get_if<doc::Person>()->client == f.client_of(b))
            own_b = s.message->get_if<doc::Person>();
    ASSERT_NE(own_b, nullptr);
    EXPECT_EQ(own_b->name, "Guest 1");
    EXPECT_EQ(own_b->color, "#9747FF");

    const uint64_t seq = f.hub.rooms.at("f1").session.seq();
    f.round(a.message(changes(seq, 1, "Renamed")));
    auto after_a = a.take();
    auto after_b = b.take();
    EXPECT_EQ(count<SM::Batch>(after_b), 1u);
    // The sender gets its own batch back as the acknowledgement the session rules give.
    EXPECT_EQ(count<SM::Batch>(after_a) + count<SM::Rejected>(after_a), 1u);
    EXPECT_EQ(count<SM::Rejected>(after_a), 0u);
    // The accepted batch is on disk.
    size_t batches = 0;
    for (const auto& e : f.disk->files["f1"].synced)
        if (std::holds_alternative<doc::JournalEntry::Accepted>(e.v)) ++batches;
    EXPECT_EQ(batches, 1u);
}

// An editor's batch and many joins reach the hub in one round: every joiner's first message of the
// room is its welcome, and the batch its welcome already holds never reaches it.
TEST(HubAdmission, NothingOfTheRoomReachesAJoinerBeforeItsWelcome) {
    HubFixture f;
    FakeConn& editor = f.member("f1", "Ann");
    FakeConn& watcher = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
    std::vector<FakeConn*> joiners;
    for (int i = 0; i < 40; ++i)
        joiners.push_back(&f.conn(net::IpAddr::v4(198, 51, 100, static_cast<uint8_t>(i + 1))));
    const uint64_t seq = f.hub.rooms.at("f1").session.seq();
    for (int i = 0; i < 40; ++i) {
        if (i == 0) f.step(editor.message(changes(seq, 1, "Renamed")));
        f.step(joiners[static_cast<std::size_t>(i)]->hello(join_hello("f1", "edit-token", "J")));
    }
    f.finish_round();
    const uint64_t after = f.hub.rooms.at("f1").session.seq();
    ASSERT_GT(after, seq);
    EXPECT_EQ(count<SM::Batch>(watcher.take()), 1u);
    for (FakeConn* j : joiners) {
        ASSERT_TRUE(j->admitted());
        const auto sent = j->take();
        ASSERT_FALSE(sent.empty());
        ASSERT_TRUE(sent.front().message && sent.front().message->is<SM::Welcome>());
        EXPECT_EQ(sent.front().message->get_if<SM::Welcome>()->seq, after);
        EXPECT_EQ(count<SM::Batch>(sent), 0u);
        EXPECT_EQ(count<SM::Welcome>(sent), 1u);
    }
}

TEST(HubAdmission, ALateJoinerGetsTheFullStateAndAResumingOneItsMissedBatches) {
    HubFixture f;
    FakeConn& a = f.member("f1", "Ann");
    FakeConn& b = f.conn(net::IpAddr::v4(192, 0, 2, 2));
    f.round(b.hello(join_hello("f1", "edit-token", "Bob")));
    auto welcome_b = b.take();
    const auto* wb = find<SM::Welcome>(welcome_b);
    ASSERT_NE(wb, nullptr);
    const ClientId bob = wb->client;
    const uint64_t secret = wb->secret;
    const uint64_t session = wb->session;
    const uint64_t seen = wb->seq;

    // Bob drops; Ann makes two batches while he is away.
    f.round(b.left());
    f.round(a.message(changes(seen, 1, "One")));
    f.round(a.message(changes(seen + 1, 2, "Two")));

    // A newcomer gets the whole document.
    FakeConn& c = f.conn(net::IpAddr::v4(192, 0, 2, 3));
    f.round(c.hello(join_hello("f1", "edit-token", "Cy")));
    auto newcomer = c.take();
    const auto* wc = find<SM::Welcome>(newcomer);
    ASSERT_NE(wc, nullptr);
    EXPECT_NE(wc->document.get_if<doc::DocContent::Changes>(), nullptr);

    // Bob comes back with his place and gets just the two batches he missed.
    FakeConn& b2 = f.conn(net::IpAddr::v4(192, 0, 2, 2));
    auto hello = join_hello("f1", "edit-token", "Bob");
    hello.resume = doc::Resume{session, bob, seen, secret};
    f.round(b2.hello(hello));
    auto back = b2.take();
    const auto* w = find<SM::Welcome>(back);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->client, bob);
    const auto* missed = w->document.get_if<doc::DocContent::Missed>();
    ASSERT_NE(missed, nullptr);
    EXPECT_EQ(missed->batches.size(), 2u);
}

TEST(HubAdmission, NewcomerWelcomeCarriesTheFullState) {
    HubFixture f;
    FakeConn& a = f.member("f1", "Ann");
    f.round(a.message(changes(f.hub.rooms.at("f1").session.seq(), 1, "One")));
    FakeConn& c = f.conn(net::IpAddr::v4(192, 0, 2, 3));
    f.round(c.hello(join_hello("f1", "edit-token", "Cy")));
    auto sent = c.take();
    const auto* w = find<SM::Welcome>(sent);
    ASSERT_NE(w, nullptr);
    EXPECT_NE(w->document.get_if<doc::DocContent::Changes>(), nullptr);
    EXPECT_EQ(w->seq, 1u);
}

TEST(HubAdmission, PaletteColoursAndGuestNames) {
    HubFixture f;
    std::vector<FakeConn*> people;
    for (int i = 0; i < 3; ++i)
        people.push_back(&f.member("f1", ""));
    // The second leaves: the next joiner gets that colour, the first free one in palette order.
    f.round(people[1]->left());
    FakeConn& d = f.member("f1", "\x01 Bob");
    const auto& room = f.hub.rooms.at("f1");
    EXPECT_EQ(room.session.clients().at(f.client_of(d)).color, "#9747FF");
    // Trimming comes before the control characters go, so the space after one stays.
    EXPECT_EQ(room.session.clients().at(f.client_of(d)).name, " Bob");
    EXPECT_EQ(room.session.clients().at(f.client_of(*people[2])).name, "Guest 3");

    // With all eight colours taken, the ninth person gets index 8 % 8, the tenth index 9 % 8.
    HubFixture g;
    std::vector<FakeConn*> many;
    for (int i = 0; i < 10; ++i)
        many.push_back(&g.member("f1", "P" + std::to_string(i)));
    const auto& r = g.hub.rooms.at("f1");
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(r.session.clients().at(g.client_of(*many[i])).color, kPalette[i]);
    EXPECT_EQ(r.session.clients().at(g.client_of(*many[8])).color, "#0D99FF");
    EXPECT_EQ(r.session.clients().at(g.client_of(*many[9])).color, "#9747FF");
}

TEST(HubAdmission, CleanText) {
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"Bob", 64, "Bob"},
        {"B\x01o\x7F"
         "b",
         64, "Bob"},
        {"\xC2\x85x\xC2\xA0y", 64, "x\xC2\xA0y"},  // U+0085 is a control character, U+00A0 is not
        {std::string(70, 'a'), 64, std::string(64, 'a')},
        {"\x01\x02\x03", 64, ""},
        {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_text(c.in, c.max), c.out) << c.in;
    // Control characters between visible ones don't count toward the limit.
    std::string interleaved;
    for (int i = 0; i < 64; ++i)
        interleaved += "a\x01";
    EXPECT_EQ(clean_text(interleaved, 64), std::string(64, 'a'));
}

TEST(HubAdmission, RefusalsCarryTheStoreOrRuleText) {
    struct Case {
        const char* name;
        CM hello;
        std::string text;
    };
    auto bad_protocol = CM::ManageHello{7, "right-key", "cli/1"};
    std::vector<Case> cases = {
        {"bad link", CM{join_hello("f1", "nope")}, "this link isn't valid (it may have been revoked)"},
        {"missing file", CM{join_hello("zz", "edit-token")},
         "this file isn't on the server (it may have been removed)"},
        {"protocol", CM{bad_protocol}, "protocol 7 isn't supported (this server speaks 2)"},
        {"wrong key", CM{CM::ManageHello{2, "nope", "cli/1"}}, "wrong server key"},
        {"directory key", CM{CM::DirectoryHello{2, "nope", "cli/1"}}, "wrong server key"},
        {"not a hello", CM{CM::Ping{}}, "say hello first"},
        {"code", CM{CM::CodeHello{2, "cli/1", "999999"}}, "No session with that code"},
        {"owner", CM{CM::OwnerHello{2, "cli/1", "f1", "bad"}},
         "that owner token doesn't manage a file of that id here (it may have been removed or expired)"},
    };
    for (auto& c : cases) {
        HubFixture f;
        FakeConn& x = f.conn();
        f.round(x.hello(c.hello));
        EXPECT_FALSE(x.admitted()) << c.name;
        auto sent = x.take();
        const auto* refused = find<SM::Refused>(sent);
        ASSERT_NE(refused, nullptr) << c.name;
        EXPECT_EQ(refused->reason, c.text) << c.name;
        auto close = close_of(sent);
        ASSERT_TRUE(close) << c.name;
        EXPECT_EQ(close->first, kClosePolicy);
        EXPECT_TRUE(f.hub.clients.empty()) << c.name;
        EXPECT_TRUE(f.hub.rooms.empty()) << c.name;
    }
}

TEST(HubAdmission, TheRightKeyPassesTheAddressGateAWrongOneDoesNot) {
    HubFixture f;
    const auto blocked = net::IpAddr::v4(198, 51, 100, 9);
    f.disk->blocked.insert(blocked);
    FakeConn& good = f.conn(blocked);
    FakeConn& bad = f.conn(blocked);
    f.round(good.hello(CM{CM::ManageHello{2, "right-key", "cli/1"}}),
            bad.hello(CM{CM::ManageHello{2, "wrong", "cli/1"}}));
    EXPECT_TRUE(good.admitted());
    EXPECT_NE(find<SM::Manage>(good.take()), nullptr);
    EXPECT_FALSE(bad.admitted());
    EXPECT_EQ(find<SM::Refused>(bad.take())->reason, "blocked");
}

TEST(HubAdmission, SessionKindsGetTheirFirstReply) {
    HubFixture f;
    FakeConn& lib = f.conn();
    FakeConn& lib_comments = f.conn();
    FakeConn& dir = f.conn();
    FakeConn& dir_key = f.conn();
    FakeConn& owner = f.conn();
    f.round(lib.hello(CM{CM::LibraryHello{2, "f1", "comment-token", "app/1"}}),
            lib_comments.hello(CM{CM::LibraryHello{2, "f1", "comment-token", "app/1 comments"}}),
            dir.hello(CM{CM::DirectoryHello{2, "", "app/1"}}),
            dir_key.hello(CM{CM::DirectoryHello{2, "right-key", "app/1"}}),
            owner.hello(CM{CM::OwnerHello{2, "app/1", "f1", ""}}));
    auto ready = [](FakeConn& c) {
        auto sent = c.take();
        EXPECT_TRUE(c.admitted());
        return sent;
    };
    auto l = ready(lib);
    EXPECT_EQ(std::get<doc::LibraryReply::Ready>(find<SM::Library>(l)->reply.v).access, doc::Access::View);
    auto lc = ready(lib_comments);
    EXPECT_EQ(std::get<doc::LibraryReply::Ready>(find<SM::Library>(lc)->reply.v).access,
              doc::Access::Comment);
    auto d = ready(dir);
    EXPECT_FALSE(std::get<doc::DirectoryReply::Ready>(find<SM::Directory>(d)->reply.v).publisher);
    auto dk = ready(dir_key);
    EXPECT_TRUE(std::get<doc::DirectoryReply::Ready>(find<SM::Directory>(dk)->reply.v).publisher);
    auto o = ready(owner);
    EXPECT_NE(find<SM::ServerInfo>(o), nullptr);
    // An owner hello without a token manages no file.
    EXPECT_FALSE(f.hub.clients.at(owner.id).link.has_value());
}

TEST(HubAdmission, CodeAndTeamHellosGetOneAnswerAndANormalClose) {
    HubFixture f;
    FakeConn& code = f.conn();
    FakeConn& team = f.conn();
    f.round(code.hello(CM{CM::CodeHello{2, "app/1", "123456"}}),
            team.hello(CM{CM::TeamHello{2, "app/1", "f2"}}));
    for (auto* c : {&code, &team}) {
        EXPECT_FALSE(c->admitted());
        auto sent = c->take();
        ASSERT_EQ(sent.size(), 2u);
        ASSERT_TRUE(sent[0].message && sent[0].message->is<SM::Invite>());
        EXPECT_EQ(*sent[1].close, std::make_pair(kCloseNormal, std::string()));
    }
    EXPECT_TRUE(f.hub.clients.empty());
}

TEST(HubAdmission, AReconnectTakesTheClientIdOverAndTheOldDepartureChangesNothing) {
    HubFixture f;
    FakeConn& a = f.conn();
    f.round(a.hello(join_hello("f1", "edit-token", "Ann")));
    a.take();
    const ClientId ann = f.client_of(a);
    const auto& session = f.hub.rooms.at("f1").session;
    auto hello = join_hello("f1", "edit-token", "Ann");
    hello.resume = doc::Resume{session.session_id(), ann, session.seq(), session.secrets().at(ann)};
    FakeConn& again = f.conn();
    f.round(again.hello(hello));
    ASSERT_TRUE(again.admitted());
    EXPECT_EQ(f.client_of(again), ann);
    EXPECT_TRUE(a.shut_down());
    EXPECT_FALSE(f.hub.clients.contains(a.id));
    f.round(a.left());
    EXPECT_EQ(f.hub.rooms.at("f1").conns.at(ann), again.id);
}

TEST(HubAdmission, PackedClientsGetAPackedWelcomeAndPlainExtras) {
    HubFixture f;
    FakeConn& a = f.conn();
    f.round(a.hello(join_hello("f1", "edit-token", "Ann", "app/1 packed hosting")));
    auto sent = f.received(a);
    const auto* w = find<SM::Welcome>(sent);
    ASSERT_NE(w, nullptr);
    EXPECT_NE(w->document.get_if<doc::DocContent::Packed>(), nullptr);
    EXPECT_NE(find<doc::Person>(sent), nullptr);
    EXPECT_NE(find<SM::ServerInfo>(sent), nullptr);
}

}  // namespace
}  // namespace corvanta::live::hub::testing
