// Joining, leaving, access per link kind, reconnection and signals: the people side of a session.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "corvanta/document/session/session_core.hpp"
#include "session_test_access.hpp"
#include "session_test_util.hpp"

namespace corvanta::doc {
namespace {

using Join = ClientMessage::Join;

Join hello(std::string name = "Ann", std::string client = "app/1 signals comments") {
    Join j;
    j.protocol = 2;
    j.token = "tok";
    j.name = std::move(name);
    j.color = "#FF0000";
    j.client = std::move(client);
    return j;
}

struct Core : ::testing::Test {
    SessionCore s;
    void SetUp() override {
        SessionTestAccess::token(s) = "tok";
        SessionTestAccess::session_id(s) = 77;
        SessionTestAccess::limits(s).max_people = 10;
        SessionTestAccess::limits(s).max_recent_bytes = 1 << 20;
        s.start_log();
    }
    // A join with an empty full state standing in for the document.
    JoinResult join(const Join& j, Access a = Access::Edit) {
        auto plan = s.plan_join(j, a);
        if (plan.index() == 0) return {ServerMessage::Refused{std::get<0>(plan)}};
        const auto& p = std::get<1>(plan);
        DocContent content = DocContent::Changes{};
        if (p.missed) content = DocContent::Missed{*p.missed};
        return {s.finish_join(p, j, std::move(content))};
    }
    const ServerMessage::Welcome& welcome(const JoinResult& r) {
        return *r.joined().messages.at(0).message.get_if<ServerMessage::Welcome>();
    }
    Join resume(const Join& j, ClientId id, uint64_t secret, uint64_t last_seq) {
        Join r = j;
        r.resume = Resume{s.session_id(), id, last_seq, secret};
        return r;
    }
    void accept_batches(uint64_t from, uint64_t to) {
        for (uint64_t q = from; q <= to; ++q) {
            SessionTestAccess::seq(s) = q;
            s.push_recent_batch(std::make_shared<const Batch>(Batch{{}, 1, q, q}));
        }
    }
};

TEST_F(Core, RefusalsInOrder) {
    // Every check below fails for the first hello; each row mends one more field.
    SessionTestAccess::limits(s).max_people = 3;
    s.set_next_client(kNoClientLeft);
    SessionTestAccess::clients(s)[9] = ClientInfo{9, "x", "y"};
    SessionTestAccess::clients(s)[10] = ClientInfo{10, "x", "y"};
    SessionTestAccess::clients(s)[11] = ClientInfo{11, "x", "y"};
    Join j = hello(std::string(65, 'n'));
    j.protocol = 1;
    j.token = "tox";
    EXPECT_EQ(join(j).reason(), "protocol 1 isn't supported (this server speaks 2)");
    j.protocol = 2;
    EXPECT_EQ(join(j).reason(), "wrong session token");
    j.token = "tok!";
    EXPECT_EQ(join(j).reason(), "wrong session token");
    j.token = "tok";
    EXPECT_EQ(join(j).reason(), "the session is full");
    SessionTestAccess::clients(s).erase(11);
    EXPECT_EQ(join(j).reason(), "name or colour too long");
    j.name = std::string(64, 'n');
    j.color = std::string(65, 'c');
    EXPECT_EQ(join(j).reason(), "name or colour too long");
    j.color = "";
    for (int i = 0; i < 64; ++i)
        j.color += "\u00e9";  // 64 characters, 128 bytes
    EXPECT_EQ(join(j).reason(), "no client ids left in this session");
    // Nothing changed through the refusals.
    EXPECT_TRUE(s.pending_log().empty());
    EXPECT_TRUE(s.histories().empty());
    EXPECT_EQ(s.clients().size(), 2u);
    s.set_next_client(5);
    auto ok = join(j);
    ASSERT_FALSE(ok.refused());
    EXPECT_EQ(ok.joined().client, 5u);
    EXPECT_EQ(s.next_client(), 6u);
}

TEST_F(Core, AccessPerLinkKind) {
    struct Case {
        Access link;
        const char* client;
        Access joined;
    };
    const Case cases[] = {
        {Access::Edit, "app/1", Access::Edit},
        {Access::View, "app/1 comments", Access::View},
        {Access::Comment, "app/1 comments", Access::Comment},
        {Access::Comment, "app/1 Comments", Access::View},  // the word is case-sensitive
        {Access::Comment, "app/1", Access::View},
    };
    for (const auto& c : cases) {
        SetUp();
        SessionTestAccess::clients(s).clear();
        SessionTestAccess::access(s).clear();
        auto r = join(hello("A", c.client), c.link);
        ASSERT_FALSE(r.refused());
        const ClientId id = r.joined().client;
        EXPECT_EQ(welcome(r).access, c.joined) << c.client;
        EXPECT_EQ(s.access().contains(id), c.joined != Access::Edit) << c.client;
        if (c.joined != Access::Edit) {
            EXPECT_EQ(s.access().at(id), c.joined);
        }
    }
}

TEST_F(Core, BatchAccessRules) {
    SessionTestAccess::access(s)[2] = Access::View;
    SessionTestAccess::access(s)[3] = Access::Comment;
    const std::vector<Change> none;
    const std::vector<Change> comments = {
        Change::PutEntry{EntryRef::comment_thread(1), json::Value(nullptr)},
        Change::RemoveEntry{EntryRef::comment_thread(2)},
        Change::SetDoc{DocKey::Comments, json::Value(json::Array{})},
        Change::SetDoc{DocKey::CommentOrder, json::Value(json::Array{})},
    };
    std::vector<Change> mixed = comments;
    mixed.push_back(Change::SetProp{1, NodeProp::Name, json::Value("x")});
    const std::vector<Change> style = {Change::RemoveEntry{EntryRef::style("S:1")}};

    EXPECT_EQ(s.access_rejection(2, none)->text, session_text::kViewOnly);
    EXPECT_EQ(s.access_rejection(2, comments)->text, session_text::kViewOnly);
    EXPECT_FALSE(s.access_rejection(3, none).has_value());
    EXPECT_FALSE(s.access_rejection(3, comments).has_value());
    EXPECT_EQ(s.access_rejection(3, mixed)->text, session_text::kCommentOnly);
    EXPECT_EQ(s.access_rejection(3, style)->text, session_text::kCommentOnly);
    EXPECT_EQ(s.access_rejection(3, mixed)->kind, DocError::Kind::Plain);
    EXPECT_FALSE(s.access_rejection(1, mixed).has_value());
}

TEST_F(Core, NewClientGetsIdSecretHistoryAndLogEntry) {
    auto a = join(hello("Ann"));
    auto b = join(hello("Bob", "app/1"));
    ASSERT_FALSE(a.refused());
    ASSERT_FALSE(b.refused());
    const auto& wb = welcome(b);
    EXPECT_EQ(wb.client, 2u);
    EXPECT_EQ(wb.session, 77u);
    EXPECT_NE(wb.secret, 0u);
    EXPECT_EQ(wb.secret, s.secrets().at(2));
    EXPECT_EQ(wb.batch, 0u);
    EXPECT_TRUE(wb.rejected.empty());
    ASSERT_EQ(wb.people.size(), 1u);
    EXPECT_EQ(wb.people[0], (Person{1, "Ann", "#FF0000"}));
    // Bob's arrival goes to everyone else; Bob didn't ask for signals.
    ASSERT_EQ(b.joined().messages.size(), 2u);
    EXPECT_EQ(b.joined().messages[1].to, Recipient::all_but(2));
    EXPECT_EQ(b.joined().messages[1].message, ServerMessage(Person{2, "Bob", "#FF0000"}));
    // Ann asked for signals: she gets her own "ready".
    ASSERT_EQ(a.joined().messages.size(), 3u);
    EXPECT_EQ(a.joined().messages[2].message, ServerMessage(ServerMessage::Signal{1, "ready", ""}));
    EXPECT_EQ(s.pending_log(),
              (std::vector<JournalEntry>{JournalEntry::ClientAdded{1}, JournalEntry::ClientAdded{2}}));
    EXPECT_EQ(s.signal_clients(), std::set<ClientId>{1});
}

TEST_F(Core, Reconnection) {
    auto a = join(hello("Ann"));
    const uint64_t secret = welcome(a).secret;
    SessionTestAccess::histories(s)[1].record(4, true);
    accept_batches(11, 20);

    struct Case {
        const char* what;
        uint64_t last;
        int missed;  // -1: full state
    };
    const Case cases[] = {
        {"at 10 gets batches 11 to 20", 10, 10}, {"at 9 gets the full state", 9, -1},
        {"at 20 gets nothing missed", 20, 0},    {"at 21 gets the full state", 21, -1},
        {"at 15 gets 16 to 20", 15, 5},
    };
    for (const auto& c : cases) {
        auto r = join(resume(hello("Ann"), 1, secret, c.last));
        ASSERT_FALSE(r.refused()) << c.what;
        EXPECT_EQ(r.joined().client, 1u) << c.what;
        const auto& w = welcome(r);
        EXPECT_EQ(w.batch, 4u);
        EXPECT_EQ(w.rejected, std::vector<uint64_t>{4});
        EXPECT_EQ(w.secret, secret);
        if (c.missed < 0) {
            EXPECT_TRUE(w.document.is<DocContent::Changes>()) << c.what;
        } else {
            const auto* m = w.document.get_if<DocContent::Missed>();
            ASSERT_NE(m, nullptr) << c.what;
            ASSERT_EQ(m->batches.size(), static_cast<size_t>(c.missed)) << c.what;
            if (c.missed > 0) {
                EXPECT_EQ(m->batches.front()->seq, c.last + 1) << c.what;
            }
        }
    }
    EXPECT_EQ(s.next_client(), 2u);  // no new id was taken
    EXPECT_EQ(s.pending_log().size(), 1u);

    // With full_state_only, every reconnecting client gets the full state.
    SessionTestAccess::full_state_only(s) = true;
    EXPECT_TRUE(welcome(join(resume(hello("Ann"), 1, secret, 20))).document.is<DocContent::Changes>());
    SessionTestAccess::full_state_only(s) = false;
    // A client that went before the corrections of a refused batch reached it gets the full state at its
    // next join, and only then; a client id without a history is never marked.
    s.owe_full_state(1);
    s.owe_full_state(99);
    EXPECT_EQ(s.owed_full_state(), std::set<ClientId>{1});
    EXPECT_TRUE(welcome(join(resume(hello("Ann"), 1, secret, 20))).document.is<DocContent::Changes>());
    EXPECT_TRUE(s.owed_full_state().empty());
    EXPECT_TRUE(welcome(join(resume(hello("Ann"), 1, secret, 20))).document.is<DocContent::Missed>());

    // A wrong secret, a wrong session, secret 0, or an id without history: a new client.
    const Join wrong[] = {resume(hello("Ann"), 1, secret + 1, 20), resume(hello("Ann"), 1, 0, 20),
                          resume(hello("Ann"), 7, secret, 20)};
    ClientId expect = 2;
    for (const Join& j : wrong) {
        auto r = join(j);
        ASSERT_FALSE(r.refused());
        EXPECT_EQ(r.joined().client, expect++);
    }
    Join other_session = resume(hello("Ann"), 1, secret, 20);
    other_session.resume->session = 78;
    EXPECT_EQ(join(other_session).joined().client, expect);
}

TEST_F(Core, ReconnectAfterRestartClaimsTheStoredSecret) {
    SessionTestAccess::histories(s)[4] = History{};  // restored from a snapshot: no secrets
    auto r = join(resume(hello("Ann"), 4, 1234, 0));
    ASSERT_FALSE(r.refused());
    EXPECT_EQ(r.joined().client, 4u);
    EXPECT_EQ(s.secrets().at(4), 1234u);
    EXPECT_EQ(welcome(r).secret, 1234u);
    s.leave(4);
    // Another secret for the same id is now a new client.
    auto other = join(resume(hello("Eve"), 4, 999, 0));
    EXPECT_NE(other.joined().client, 4u);
    // Without a stored secret, a claim for an id that is joined now is a new client too.
    SessionTestAccess::histories(s)[50] = History{};
    SessionTestAccess::clients(s)[50] = ClientInfo{50, "Zed", "#000000"};
    EXPECT_NE(join(resume(hello("Eve"), 50, 5, 0)).joined().client, 50u);
}

TEST_F(Core, FullRoomStillTakesAReconnectingClient) {
    SessionTestAccess::limits(s).max_people = 2;
    auto a = join(hello("Ann"));
    join(hello("Bob"));
    EXPECT_EQ(join(hello("Cy")).reason(), "the session is full");
    auto again = join(resume(hello("Ann"), 1, welcome(a).secret, 0));
    ASSERT_FALSE(again.refused());
    EXPECT_EQ(again.joined().client, 1u);
    EXPECT_EQ(s.clients().size(), 2u);
}

TEST_F(Core, IdsRunOutButReconnectionsStillWork) {
    s.set_next_client(4294967294u);
    auto last = join(hello("Ann"));
    ASSERT_FALSE(last.refused());
    EXPECT_EQ(last.joined().client, 4294967294u);
    EXPECT_EQ(join(hello("Bob")).reason(), "no client ids left in this session");
    auto back = join(resume(hello("Ann"), 4294967294u, welcome(last).secret, 0));
    EXPECT_FALSE(back.refused());
}

TEST_F(Core, LeaveAndSpotlight) {
    join(hello("Ann"));
    join(hello("Bob"));
    join(hello("Cy", "app/1"));  // no signals
    // Ann takes the spotlight: Bob (signals) hears it, Cy doesn't.
    auto on = s.handle_signal(1, "spotlight", "on");
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0], (Outbound{Recipient::one(2), ServerMessage::Signal{1, "spotlight", "on"}}));
    // Bob takes it over; Ann's "off" leaves it with Bob.
    s.handle_signal(2, "spotlight", "on");
    s.handle_signal(1, "spotlight", "");
    EXPECT_EQ(s.spotlight(), 2u);
    // A newcomer with signals learns who holds the spotlight.
    auto d = join(hello("Dee"));
    ASSERT_EQ(d.joined().messages.size(), 4u);
    EXPECT_EQ(d.joined().messages[3].message, ServerMessage(ServerMessage::Signal{2, "spotlight", "on"}));
    // Bob leaves: the others hear it and the spotlight is cleared.
    auto left = s.leave(2);
    EXPECT_EQ(left, (Outbounds{{Recipient::all_but(2), ServerMessage::Left{2}}}));
    EXPECT_FALSE(s.spotlight().has_value());
    EXPECT_TRUE(s.leave(2).empty());
    EXPECT_EQ(join(hello("Eve")).joined().messages.size(), 3u);  // no spotlight signal
    // The histories outlive the departure.
    EXPECT_TRUE(s.histories().contains(2));
}

TEST_F(Core, ChatAndRename) {
    join(hello("Ann"));
    join(hello("Bob"));
    join(hello("Cy", "app/1"));
    auto chat = s.handle_signal(2, "chat", std::string(150, 'z'));
    EXPECT_EQ(chat,
              (Outbounds{{Recipient::one(1), ServerMessage::Signal{2, "chat", std::string(100, 'z')}}}));
    EXPECT_TRUE(s.handle_signal(2, "ready", "").empty());
    EXPECT_TRUE(s.handle_signal(2, "wave", "").empty());
    // Only Bob has signals besides Ann: Ann's chat reaches Bob alone.
    EXPECT_EQ(s.handle_signal(1, "chat", "hi").size(), 1u);

    auto renamed = s.handle_signal(2, "name", "  Rob  ");
    EXPECT_EQ(renamed, (Outbounds{{Recipient::all(), Person{2, "Rob", "#FF0000"}}}));
    EXPECT_EQ(s.clients().at(2).name, "Rob");
    EXPECT_TRUE(s.handle_signal(2, "name", "Rob").empty());       // same name
    EXPECT_TRUE(s.handle_signal(2, "name", "\x01\x02").empty());  // dropped
    SessionTestAccess::limits(s).max_name_chars = 3;
    EXPECT_TRUE(s.rename(2, "Robert").empty());
    EXPECT_TRUE(s.rename(99, "Al").empty());  // not joined
}

// A session rebuilt from disk no longer knows whose view still shows a change it refused (that is known
// only while the session lives): every client whose history lists a refused batch gets the whole file at
// its next join, once. A session that stayed in memory goes by what the hub marked.
TEST(SessionRebuilt, ARefusalInAHistoryBringsTheWholeFileOnceAfterARebuildFromDisk) {
    using testing::Room;
    Room room;
    const ClientId ann = room.join("Ann");
    const ClientId bob = room.join("Bob", Access::View);
    ASSERT_EQ(room.outcome(ann, 1, {testing::create(testing::id_of(ann, 1), NodeKind::Frame, 1, "a0")}), "");
    ASSERT_NE(room.outcome(bob, 1, {testing::del(1)}), "");  // in the snapshot's histories
    auto snap = room.s.snapshot();
    ASSERT_TRUE(snap.ok());
    (void)room.s.take_log();
    const ClientId cy = room.join("Cy", Access::View);
    ASSERT_NE(room.outcome(cy, 1, {testing::del(1)}), "");  // in the log only
    ASSERT_EQ(room.outcome(ann, 2, {testing::set(testing::id_of(ann, 1), NodeProp::Name, "Frame")}), "");

    auto rebuilt = Session::restore(*snap, testing::test_limits());
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().fmt();
    for (const JournalEntry& entry : room.s.pending_log())
        ASSERT_TRUE(rebuilt->replay_batch(entry).ok());
    ASSERT_EQ(rebuilt->seq(), room.s.seq());
    EXPECT_EQ(rebuilt->owed_full_state(), (std::set<ClientId>{bob, cy}));

    // Whether a resume at the session's last batch brings the whole file (else no missed batch).
    auto whole_file = [](Session& s, ClientId client, uint64_t secret) {
        ClientMessage::Join j = Room::hello("Someone");
        j.resume = Resume{s.session_id(), client, s.seq(), secret};
        auto r = s.join(j, Access::View);
        EXPECT_FALSE(r.refused());
        if (r.refused()) return false;
        EXPECT_EQ(r.joined().client, client);
        const auto& w = *r.joined().messages.at(0).message.get_if<ServerMessage::Welcome>();
        if (const auto* m = w.document.get_if<DocContent::Missed>()) {
            EXPECT_TRUE(m->batches.empty());
            return false;
        }
        return true;
    };
    struct Case {
        const char* what;
        ClientId client;
        bool whole_file;
    };
    const Case cases[] = {
        {"no refused batch", ann, false},
        {"a refusal the snapshot holds", bob, true},
        {"a refusal the log holds", cy, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(whole_file(*rebuilt, c.client, 5), c.whole_file) << c.what;
    // Once: the next join of each resumes with what it missed.
    for (const Case& c : cases) {
        rebuilt->leave(c.client);
        EXPECT_FALSE(whole_file(*rebuilt, c.client, 5)) << c.what;
    }
    EXPECT_TRUE(rebuilt->owed_full_state().empty());
    // A refusal in the rebuilt session's own life is left to the hub's mark.
    const ClientId dee = rebuilt->join(Room::hello("Dee"), Access::View).joined().client;
    ASSERT_NE(
        rebuilt->handle_message(dee, ClientMessage::Changes{rebuilt->seq(), 1, {testing::del(1)}}).size(),
        0u);
    rebuilt->leave(dee);
    EXPECT_FALSE(whole_file(*rebuilt, dee, rebuilt->secrets().at(dee)));

    // The session that stayed in memory: the same histories, and nothing owed.
    for (const ClientId client : {bob, cy})
        EXPECT_FALSE(whole_file(room.s, client, room.s.secrets().at(client)));
}

}  // namespace
}  // namespace corvanta::doc
