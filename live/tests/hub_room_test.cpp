// Room messages and presence: the size check before the session, the 33 ms throttle with the newest
// presence winning, presence cleaning, and sleeping until the next due presence.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include "corvanta/base/no_wait.hpp"
#include "corvanta/base/worker_pool.hpp"
#include "hub_test_util.hpp"

namespace corvanta::live::hub::testing {
namespace {

using namespace std::chrono_literals;

doc::Presence at(double x, double y = 0) {
    doc::Presence p;
    p.place = doc::PresencePlace{1, x, y};
    return p;
}

std::vector<double> relayed_x(FakeConn& c) {
    std::vector<double> xs;
    for (const auto& s : c.take())
        if (s.message)
            if (auto* p = s.message->get_if<SM::Presence>()) xs.push_back(p->presence.place->x);
    return xs;
}

TEST(HubPresence, OnePerIntervalPerSenderTheNewestWinning) {
    HubFixture f;
    FakeConn& a = f.member("f1", "Ann");
    FakeConn& b = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
    a.take();

    // Presences at 0, 10 and 20 ms: the first goes at once, the third at 33 ms, the second never.
    f.round(a.message(CM{at(0)}));
    EXPECT_EQ(relayed_x(b), std::vector<double>{0});
    f.time += 10ms;
    f.round(a.message(CM{at(10)}));
    f.time += 10ms;
    f.round(a.message(CM{at(20)}));
    EXPECT_TRUE(relayed_x(b).empty());
    // The room keeps the newest presence even while it is held back.
    EXPECT_EQ(f.hub.rooms.at("f1").presence.at(f.client_of(a)).place->x, 20);
    // The hub would sleep exactly until the held one is due.
    ASSERT_TRUE(next_deadline(f.hub));
    EXPECT_EQ(*next_deadline(f.hub) - (f.time - 20ms), std::chrono::nanoseconds(33ms));
    f.time += 12ms;  // 32 ms: not yet
    f.round();
    EXPECT_TRUE(relayed_x(b).empty());
    f.time += 1ms;  // 33 ms: released by a round without events
    f.round();
    EXPECT_EQ(relayed_x(b), std::vector<double>{20});
    EXPECT_FALSE(next_deadline(f.hub));

    // 40 ms after the last relayed one, a presence goes at once.
    f.time += 40ms;
    f.round(a.message(CM{at(40)}));
    EXPECT_EQ(relayed_x(b), std::vector<double>{40});

    // Throttles are per sender: Bob's first presence goes at once.
    f.round(b.message(CM{at(99)}));
    EXPECT_EQ(relayed_x(a), std::vector<double>{99});
}

TEST(HubPresence, AHeldPresenceOfSomeoneWhoLeftIsNeverRelayed) {
    HubFixture f;
    FakeConn& a = f.member("f1", "Ann");
    FakeConn& b = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
    f.round(a.message(CM{at(1)}));
    f.time += 5ms;
    f.round(a.message(CM{at(2)}));
    b.take();
    f.round(a.left());
    f.time += 100ms;
    f.round();
    EXPECT_TRUE(relayed_x(b).empty());
    EXPECT_FALSE(next_deadline(f.hub));
}

TEST(HubPresence, CleaningDropsOnlyTheFailingPart) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        doc::Presence in;
        bool place;
        bool region;
    } cases[] = {
        {"fine",
         {doc::PresencePlace{1, 1, 2}, std::nullopt, doc::PresenceRegion{1, 0, 0, 10, 10}, std::nullopt},
         true,
         true},
        {"nan pointer",
         {doc::PresencePlace{1, nan, 2}, std::nullopt, doc::PresenceRegion{1, 0, 0, 10, 10}, std::nullopt},
         false,
         true},
        {"zero width",
         {doc::PresencePlace{1, 1, 2}, std::nullopt, doc::PresenceRegion{1, 0, 0, 0, 10}, std::nullopt},
         true,
         false},
        {"negative height",
         {doc::PresencePlace{1, 1, 2}, std::nullopt, doc::PresenceRegion{1, 0, 0, 5, -1}, std::nullopt},
         true,
         false},
        {"infinite height",
         {doc::PresencePlace{1, 1, inf}, std::nullopt, doc::PresenceRegion{1, 0, 0, 5, inf}, std::nullopt},
         false,
         false},
    };
    for (const auto& c : cases) {
        auto out = clean_presence(c.in);
        EXPECT_EQ(out.place.has_value(), c.place) << c.name;
        EXPECT_EQ(out.region.has_value(), c.region) << c.name;
    }
    doc::Presence many;
    many.ids = std::vector<uint64_t>(10001, 7);
    EXPECT_EQ(clean_presence(many).ids->size(), 10000u);
}

TEST(HubRoom, ABatchOverTheSizeLimitIsRefusedToTheSenderOnlyAndNotLogged) {
    HubFixture f;
    FakeConn& a = f.member("f1", "Ann");
    FakeConn& b = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
    a.take();
    const auto before = f.disk->files["f1"].synced.size();
    const uint64_t seq = f.hub.rooms.at("f1").session.seq();
    f.disk->refuse_changes = "this file has reached the server's limit of 64 MiB: that change wasn't kept";
    f.round(a.message(changes(seq, 5, "Big")));
    auto sent = a.take();
    ASSERT_EQ(sent.size(), 1u);
    const auto* r = sent[0].message->get_if<SM::Rejected>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->batch, 5u);
    EXPECT_EQ(r->reason, *f.disk->refuse_changes);
    EXPECT_TRUE(r->corrections.empty());
    EXPECT_TRUE(b.take().empty());
    EXPECT_EQ(f.hub.rooms.at("f1").session.seq(), seq);
    EXPECT_EQ(f.disk->files["f1"].synced.size(), before);
}

// The face of the store the hub serves with has no call that waits: settling its background work, a flush
// waited for or written at once, the stop's save and an opening made at once are the other face's,
// reached only with a no_wait::Allow held.
template <class S>
concept Settles = requires(S& s) {
    s.settle();
};
template <class S>
concept SettlesTheFlush = requires(S& s) {
    s.settle_flush();
};
template <class S>
concept FlushesAtOnce = requires(S& s) {
    s.flush_logs();
};
template <class S>
concept Saves = requires(S& s, const OpenFiles& files) {
    s.save(files);
};
template <class S>
concept OpensAtOnce = requires(S& s) {
    s.open_file(std::string_view{});
};
template <class S>
concept WaitsWhenAllowed = requires(S& s, const no_wait::Allow& allowed) {
    s.waits(allowed).settle();
};
static_assert(!Settles<HubStore> && !SettlesTheFlush<HubStore> && !FlushesAtOnce<HubStore> &&
              !Saves<HubStore> && !OpensAtOnce<HubStore>);
static_assert(WaitsWhenAllowed<HubStore>);

// A wait planted in the store's flush, which the hub begins at a round's end: the hub's thread reaches it
// while it serves, and the process ends at once, whatever the build, once the check is on.
TEST(HubRoomDeathTest, AWaitPlantedOnTheHubsThreadEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            no_wait::enforce();
            HubFixture f;
            FakeConn& a = f.member("f1", "Ann");
            f.disk->on_flush = [] {
                Completion never;
                (void)never.wait_until(std::chrono::steady_clock::now() + 5s);
            };
            f.round(a.message(changes(f.hub.rooms.at("f1").session.seq(), 5, "Planted")));
        },
        "the hub's thread reached a wait: a job's completion");
}

TEST(HubRoom, ABatchWaitingForItsFilesCompactionHoldsTheRoomBackUntilItEnds) {
    HubFixture f;
    FakeConn& a = f.member("f1", "Ann");
    FakeConn& b = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
    a.take();
    b.take();
    const uint64_t seq = f.hub.rooms.at("f1").session.seq();
    f.disk->compact_at_next_check = true;
    f.round(a.message(changes(seq, 1, "First")));
    f.round(b.message(changes(seq, 1, "Second")), b.message(CM{CM::Ping{}}));
    // Nothing of either reaches anyone while the file compacts, however many rounds go by.
    f.round();
    EXPECT_TRUE(a.take().empty());
    EXPECT_TRUE(b.take().empty());
    EXPECT_EQ(f.hub.rooms.at("f1").session.seq(), seq);

    // The compaction ends, and the store rings.
    f.disk->compacting = false;
    f.round(Event{Event::BackgroundEnded{}});
    // Ann's batch first, then Bob's (made against the same state, it comes after hers), then his ping.
    EXPECT_EQ(f.hub.rooms.at("f1").session.seq(), seq + 2);
    auto to_bob = b.take();
    ASSERT_GE(to_bob.size(), 2u);
    EXPECT_NE(to_bob.front().message->get_if<SM::Batch>(), nullptr);
    EXPECT_EQ(count<SM::Batch>(to_bob), 2u);
    EXPECT_NE(to_bob.back().message->get_if<SM::Pong>(), nullptr);
    EXPECT_EQ(count<SM::Batch>(a.take()), 2u);
}

// A batch parked for its file's compaction is looked at again only once the store tells of an end of
// its work (its ring, a flush's end): rounds in which the store tells of nothing don't look, however
// many go by, and the round of its ring lets the batch go on.
TEST(HubRoom, ABatchParkedForACompactionGoesOnWhenTheStoreTellsOfAnEnd) {
    HubFixture f;
    FakeConn& a = f.member("f1", "Ann");
    FakeConn& b = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
    a.take();
    b.take();
    const uint64_t seq = f.hub.rooms.at("f1").session.seq();
    f.disk->flush_due = false;
    f.disk->compact_at_next_check = true;
    f.round(a.message(changes(seq, 1, "First")));
    EXPECT_TRUE(room_busy(f.hub, "f1"));
    // The compaction ends, untold.
    f.disk->compacting = false;
    for (int i = 0; i < 3; ++i)
        f.round();
    EXPECT_TRUE(room_busy(f.hub, "f1"));
    EXPECT_EQ(f.hub.rooms.at("f1").session.seq(), seq);
    EXPECT_TRUE(b.take().empty());
    // Its ring.
    f.round(Event{Event::BackgroundEnded{}});
    EXPECT_FALSE(room_busy(f.hub, "f1"));
    EXPECT_EQ(f.hub.rooms.at("f1").session.seq(), seq + 1);
    EXPECT_EQ(count<SM::Batch>(b.take()), 1u);
}

TEST(HubRoom, MessagesAreChargedByKindAndManagementIsNot) {
    HubFixture f;
    FakeConn& a = f.member("f1", "Ann");
    FakeConn& m = f.conn(net::IpAddr::v4(203, 0, 113, 5));
    f.round(m.hello(CM{CM::ManageHello{2, "right-key", "cli/1"}}));
    m.take();
    f.disk->message_allowance = 2;
    f.round(m.message(CM{CM::Ping{}}), m.message(CM{CM::Ping{}}), m.message(CM{CM::Ping{}}));
    EXPECT_EQ(count<SM::Pong>(m.take()), 3u);
    f.round(a.message(CM{CM::Ping{}}), a.message(CM{CM::Ping{}}), a.message(CM{CM::Ping{}}));
    auto sent = a.take();
    const auto* refused = find<SM::Refused>(sent);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->reason, "too many messages from your address: wait a minute and try again");
    EXPECT_FALSE(f.hub.clients.contains(a.id));
}

TEST(HubRoom, WrongMessagesCloseEachKindWithItsSentence) {
    struct Case {
        CM hello;
        std::string text;
    };
    std::vector<Case> cases = {
        {CM{CM::ManageHello{2, "right-key", "cli/1"}},
         "only requests to manage files are spoken on this connection"},
        {CM{CM::LibraryHello{2, "f1", "edit-token", "app/1"}},
         "only library requests are spoken on this connection"},
        {CM{CM::DirectoryHello{2, "", "app/1"}},
         "only plugin directory requests are spoken on this connection"},
        {CM{CM::OwnerHello{2, "app/1", "f1", "owner-f1"}},
         "only publishing and managing your own files are spoken on this connection"},
    };
    for (auto& c : cases) {
        HubFixture f;
        FakeConn& x = f.conn();
        f.round(x.hello(c.hello));
        x.take();
        f.round(x.message(CM{CM::Ping{}}));
        EXPECT_EQ(count<SM::Pong>(x.take()), 1u) << c.text;
        f.round(x.message(CM{CM::Report{"spam"}}));
        auto sent = x.take();
        ASSERT_NE(find<SM::Refused>(sent), nullptr) << c.text;
        EXPECT_EQ(find<SM::Refused>(sent)->reason, c.text);
        EXPECT_EQ(close_of(sent)->first, kClosePolicy);
        EXPECT_TRUE(f.hub.clients.empty());
    }
}

TEST(HubRoom, AMemberReportIsAnswered) {
    HubFixture f;
    FakeConn& a = f.member("f1", "Ann");
    f.round(a.message(CM{CM::Report{"spam"}}), a.message(CM{CM::Report{""}}));
    auto sent = a.take();
    ASSERT_EQ(count<SM::Reported>(sent), 2u);
    EXPECT_FALSE(sent[0].message->get_if<SM::Reported>()->error);
    EXPECT_EQ(*sent[1].message->get_if<SM::Reported>()->error, "say what is wrong");
}

// Vic joining f1 again on `conn`, resuming the session of `welcome` from `seq`, in one round after the
// events `before`: the Welcome it is given, for the same client id, or none when it isn't admitted.
template <typename... E>
std::optional<SM::Welcome> resumed(HubFixture& f, FakeConn& conn, const SM::Welcome& welcome, uint64_t seq,
                                   E&&... before) {
    auto hello = join_hello("f1", "view-token", "Vic");
    hello.resume = doc::Resume{welcome.session, welcome.client, seq, welcome.secret};
    f.round(std::forward<E>(before)..., conn.hello(hello));
    const auto sent = conn.take();
    const auto* got = find<SM::Welcome>(sent);
    if (!conn.admitted() || got == nullptr) return std::nullopt;
    EXPECT_EQ(got->client, welcome.client);
    return *got;
}

TEST(HubRoom, ASingleRefusalIsServedWhateverItCostsAndOnlyAFloodIsShed) {
    HubFixture f;
    FakeConn& a = f.member("f1", "Ann");
    // Ann puts 1,000 frames on the page: deleting the page comes back as 1,001 re-created layers (about
    // 28 KiB, some 14 messages of a bucket).
    const ClientId ann = f.client_of(a);
    f.round(a.message(frames_on_page(ann, f.hub.rooms.at("f1").session.seq(), 1, 1000)));
    ASSERT_NE(find<SM::Batch>(a.take()), nullptr);

    // A viewer whose bucket holds 5 messages, refilled one a second.
    auto budget = std::make_shared<conn::MessageBudget>(1.0, 5.0);
    FakeConn& v = f.conn(net::IpAddr::v4(192, 0, 2, 9));
    auto hello = v.hello(join_hello("f1", "view-token", "Vic"));
    hello.get_if<Event::Hello>()->budget = budget;
    f.round(std::move(hello));
    ASSERT_TRUE(v.admitted());
    const auto welcome = *find<SM::Welcome>(v.take());
    const uint64_t seq = f.hub.rooms.at("f1").session.seq();
    auto del = [&](uint64_t number, doc::NodeId id) {
        return v.message(CM{CM::Changes{seq, number, {doc::Change::DeleteNode{id}}}}, 7);
    };
    auto corrections = [](const std::vector<Sent>& sent) -> std::optional<size_t> {
        const auto* r = find<SM::Rejected>(sent);
        return r ? std::optional<size_t>(r->corrections.size()) : std::nullopt;
    };
    // One layer's correction is within what the message itself pays for.
    f.round(del(1, doc::make_node_id(ann, 5)));
    EXPECT_EQ(corrections(v.take()), 1u);
    EXPECT_EQ(budget->owed(clock::monotonic_now()), 0.0);
    // The whole page costs more than the full bucket holds: served with every correction all the same,
    // the rest owed (the viewer's reading waits until it is paid back).
    f.round(del(2, 1));
    EXPECT_EQ(corrections(v.take()), 1001u);
    EXPECT_GT(budget->owed(clock::monotonic_now()), 5.0);
    EXPECT_GT(budget->owing(clock::monotonic_now()), std::chrono::seconds(5));
    // A refusal that costs nothing (a delete of a layer nobody has) is served while the viewer owes.
    f.round(del(3, doc::make_node_id(ann, 9999)));
    EXPECT_EQ(corrections(v.take()), 0u);
    // Another costly one while it owes more than a full bucket: not built, and the viewer is let go as
    // one that sends too many messages.
    f.round(del(4, 1));
    auto sent = v.take();
    EXPECT_EQ(find<SM::Rejected>(sent), nullptr);
    ASSERT_NE(find<SM::Refused>(sent), nullptr);
    EXPECT_EQ(find<SM::Refused>(sent)->reason, "too many messages");
    ASSERT_TRUE(sent.back().close.has_value());
    EXPECT_EQ(sent.back().close->first, 1008);
    EXPECT_FALSE(f.hub.clients.contains(v.id));
    // The refusal is recorded all the same; Ann sees the viewer leave and goes on editing.
    EXPECT_NE(find<SM::Left>(a.take()), nullptr);
    f.round(a.message(changes(f.hub.rooms.at("f1").session.seq(), 2, "Still here")));
    EXPECT_NE(find<SM::Batch>(a.take()), nullptr);
    EXPECT_EQ(f.hub.rooms.at("f1").session.histories().at(welcome.client).rejected,
              (std::deque<uint64_t>{1, 2, 3, 4}));

    // Its view may still show the page gone: coming back, it gets the whole file, not what it missed.
    FakeConn& back = f.conn(net::IpAddr::v4(192, 0, 2, 9));
    const auto rejoined = resumed(f, back, welcome, seq);
    ASSERT_TRUE(rejoined);
    EXPECT_TRUE(rejoined->document.is<doc::DocContent::Changes>());
}

TEST(HubRoom, AMemberShedBeforeItsCorrectionsReachItGetsTheWholeFileAtItsNextJoin) {
    HubFixture f;
    FakeConn& a = f.member("f1", "Ann");
    const ClientId ann = f.client_of(a);
    // A viewer whose queue takes 4 KiB once it holds anything.
    FakeConn& v = f.conn(net::IpAddr::v4(192, 0, 2, 9), 1024, 4096);
    auto hello = v.hello(join_hello("f1", "view-token", "Vic"));
    hello.get_if<Event::Hello>()->budget = std::make_shared<conn::MessageBudget>(100.0, 400.0);
    f.round(std::move(hello));
    ASSERT_TRUE(v.admitted());
    const auto welcome = *find<SM::Welcome>(f.received(v));
    // Ann puts 200 frames on the page; the viewer hasn't read them yet when it deletes the page, whose
    // corrections (some 6 KiB) don't fit behind them.
    f.round(a.message(frames_on_page(ann, f.hub.rooms.at("f1").session.seq(), 1, 200)));
    ASSERT_FALSE(v.shut_down());
    f.round(v.message(CM{CM::Changes{welcome.seq + 1, 1, {doc::Change::DeleteNode{1}}}}, 7));
    EXPECT_TRUE(v.shut_down());
    EXPECT_EQ(find<SM::Rejected>(v.take()), nullptr);
    EXPECT_FALSE(f.hub.clients.contains(v.id));
    EXPECT_EQ(f.hub.rooms.at("f1").session.owed_full_state(), std::set<ClientId>{welcome.client});

    // Its view may show the page gone: coming back it gets the whole file, not the batch it missed.
    FakeConn& back = f.conn(net::IpAddr::v4(192, 0, 2, 9));
    const auto rejoined = resumed(f, back, welcome, welcome.seq);
    ASSERT_TRUE(rejoined);
    EXPECT_TRUE(rejoined->document.is<doc::DocContent::Changes>());
    // Once: the join after that resumes as usual.
    FakeConn& third = f.conn(net::IpAddr::v4(192, 0, 2, 9));
    const auto third_welcome = resumed(f, third, welcome, rejoined->seq, back.left());
    ASSERT_TRUE(third_welcome);
    EXPECT_TRUE(third_welcome->document.is<doc::DocContent::Missed>());
}

// How a viewer refused a page delete goes, and whether its connection wrote the corrections first.
enum class LetGo {
    Dropped,    // its peer never read: the loop dropped the corrections unwritten and the connection ended
    TakenOver,  // it resumed on a new connection while the old one still held them
    Written,    // its loop wrote their last byte, then the connection ended
};

TEST(HubRoom, CorrectionsReachAViewerOnlyOnceItsConnectionHasWrittenTheirLastByte) {
    struct Case {
        const char* what;
        uint32_t frames;  // 200: corrections built on the hub's thread; 2000: on the batch lane
        LetGo how;
        bool whole_file;  // its resume brings the whole file rather than the batches it missed
    };
    const Case cases[] = {
        {"dropped unwritten, built here", 200, LetGo::Dropped, true},
        {"dropped unwritten, built on the lane", 2000, LetGo::Dropped, true},
        {"taken over, built here", 200, LetGo::TakenOver, true},
        {"taken over, built on the lane", 2000, LetGo::TakenOver, true},
        {"written, built here", 200, LetGo::Written, false},
        {"written, built on the lane", 2000, LetGo::Written, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HubFixture f;
        FakeConn& a = f.member("f1", "Ann");
        const ClientId ann = f.client_of(a);
        f.round(a.message(frames_on_page(ann, f.hub.rooms.at("f1").session.seq(), 1, c.frames)));
        ASSERT_NE(find<SM::Batch>(a.take()), nullptr);
        FakeConn& v = f.conn(net::IpAddr::v4(192, 0, 2, 9));
        auto hello = v.hello(join_hello("f1", "view-token", "Vic"));
        hello.get_if<Event::Hello>()->budget = std::make_shared<conn::MessageBudget>(100.0, 400.0);
        f.round(std::move(hello));
        ASSERT_TRUE(v.admitted());
        const auto welcome = *find<SM::Welcome>(f.received(v));
        // The viewer deletes the page: refused, with every layer's correction queued for it.
        f.round(v.message(CM{CM::Changes{welcome.seq, 1, {doc::Change::DeleteNode{1}}}}, 7));
        FakeConn& back = f.conn(net::IpAddr::v4(192, 0, 2, 9));
        std::optional<SM::Welcome> rejoined;
        switch (c.how) {
            case LetGo::Dropped:
                v.drop_unwritten();
                f.round(v.left());
                rejoined = resumed(f, back, welcome, welcome.seq);
                break;
            case LetGo::TakenOver:
                rejoined = resumed(f, back, welcome, welcome.seq);
                EXPECT_FALSE(f.hub.clients.contains(v.id));
                break;
            case LetGo::Written: {
                const auto sent = v.take();
                ASSERT_NE(find<SM::Rejected>(sent), nullptr);
                EXPECT_EQ(find<SM::Rejected>(sent)->corrections.size(), c.frames + 1u);
                f.round(v.left());
                rejoined = resumed(f, back, welcome, welcome.seq);
                break;
            }
        }
        ASSERT_TRUE(rejoined);
        EXPECT_EQ(rejoined->rejected, std::vector<uint64_t>{1});
        if (c.whole_file) {
            EXPECT_TRUE(rejoined->document.is<doc::DocContent::Changes>());
            // Once: the resume after that brings what it missed.
            FakeConn& third = f.conn(net::IpAddr::v4(192, 0, 2, 9));
            const auto again = resumed(f, third, welcome, rejoined->seq, back.left());
            ASSERT_TRUE(again);
            EXPECT_TRUE(again->document.is<doc::DocContent::Missed>());
        } else {
            const auto* missed = rejoined->document.get_if<doc::DocContent::Missed>();
            ASSERT_NE(missed, nullptr);
            EXPECT_TRUE(missed->batches.empty());
        }
        EXPECT_TRUE(f.hub.rooms.at("f1").session.owed_full_state().empty());
    }
}

}  // namespace
}  // namespace corvanta::live::hub::testing
