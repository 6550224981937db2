// Delivery: nothing of a round leaves before its logs are synced, a failed log reconnects the file's
// people, slow readers are shed, and the stop closes everyone with 1012 after saving.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "hub_test_util.hpp"

namespace corvanta::live::hub::testing {
namespace {

TEST(HubFlush, NothingOfARoundIsQueuedBeforeItsLogsAreSynced) {
    HubFixture f;
    FakeConn& a = f.member("f1", "Ann");
    FakeConn& b = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
    FakeConn& c = f.member("f2", "Cy", net::IpAddr::v4(192, 0, 2, 3));
    a.take();
    // What each connection was handed by the time the logs are synced, and what the gate let go then.
    std::map<ConnId, std::vector<Sent>> queued_at_sync;
    uint64_t durable_at_sync = 0;
    size_t syncing = 0;
    f.disk->on_flush = [&] {
        const size_t n = f.disk->files["f1"].flying.size() + f.disk->files["f2"].flying.size();
        if (n == 0) return;  // a later round's, with nothing to sync
        syncing = n;
        for (auto* x : {&a, &b, &c})
            queued_at_sync[x->id] = x->take();
        durable_at_sync = f.hub.gate->durable();
    };
    f.disk->calls.clear();
    f.round(a.message(changes(f.hub.rooms.at("f1").session.seq(), 1, "A")),
            c.message(changes(f.hub.rooms.at("f2").session.seq(), 1, "C")));
    // Both files' records were synced by the round's one flush, and none of the round's messages could
    // leave before: they wait at the gate for that flush, which lets them go once it has ended.
    EXPECT_EQ(syncing, 2u);
    EXPECT_EQ(std::count(f.disk->calls.begin(), f.disk->calls.end(), "begin_flush"), 1);
    EXPECT_EQ(count<SM::Batch>(queued_at_sync[b.id]), 1u);
    for (auto* x : {&a, &b, &c}) {
        ASSERT_FALSE(queued_at_sync[x->id].empty());
        for (const Sent& s : queued_at_sync[x->id]) {
            EXPECT_GT(s.gate, durable_at_sync);
            EXPECT_LE(s.gate, f.hub.gate->durable());
        }
    }
}

TEST(HubFlush, AFailedLogReconnectsTheFilesPeopleAndRelaysNothingOfTheRound) {
    HubFixture f;
    FakeConn& a = f.member("f1", "Ann");
    FakeConn& b = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
    FakeConn& c = f.member("f2", "Cy", net::IpAddr::v4(192, 0, 2, 3));
    FakeConn& d = f.member("f2", "Di", net::IpAddr::v4(192, 0, 2, 4));
    FakeConn& lib = f.conn();
    f.round(lib.hello(CM{CM::LibraryHello{2, "f1", "edit-token", "app/1"}}));
    for (auto* x : {&a, &b, &c, &lib})
        x->take();
    f.disk->fail_logs.insert("f1");
    f.round(a.message(changes(f.hub.rooms.at("f1").session.seq(), 1, "Lost")),
            c.message(changes(f.hub.rooms.at("f2").session.seq(), 1, "Kept")));
    for (auto* x : {&a, &b}) {
        auto sent = x->take();
        EXPECT_EQ(count<SM::Batch>(sent), 0u);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(*sent[0].close,
                  std::make_pair(kCloseRestart,
                                 std::string("The server couldn't save the latest changes; reconnecting")));
    }
    EXPECT_FALSE(f.hub.rooms.contains("f1"));
    // The other file's round goes out; the library session of the failed file stays.
    EXPECT_EQ(count<SM::Batch>(d.take()), 1u);
    EXPECT_TRUE(f.hub.clients.contains(lib.id));
    EXPECT_TRUE(lib.take().empty());
    // Nothing of the failed round is on disk, and nobody saw it.
    for (const auto& e : f.disk->files["f1"].synced)
        EXPECT_FALSE(std::holds_alternative<doc::JournalEntry::Accepted>(e.v));
}

// With the flushes held by the disk: what a round queues carries the tag of the flush begun at its
// end, later rounds go on while it syncs (their messages wait for the next flush), the next flush begins
// once it has ended, and a failed log's people get a close that drops what waits for that flush.
TEST(HubFlush, BehindTheRoundsWhatARoundQueuedWaitsForItsFlush) {
    HubFixture f;
    f.disk->hold_flushes = true;
    conn::SendGate& gate = *f.hub.gate;
    // The flush under way ends: its answer is handled in a round of its own.
    auto land = [&] {
        ASSERT_TRUE(f.disk->flush_done);
        f.disk->flush_done();
        auto ev = f.hub.channel.try_recv();
        ASSERT_TRUE(ev.ok());
        f.round(std::move(ev).value());
    };
    FakeConn& a = f.member("f1", "Ann");
    land();
    FakeConn& b = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
    land();
    FakeConn& c = f.member("f2", "Cy", net::IpAddr::v4(192, 0, 2, 3));
    land();
    a.take();
    b.take();
    ASSERT_EQ(f.hub.flight, 0u);

    f.round(a.message(changes(f.hub.rooms.at("f1").session.seq(), 1, "A")));
    const uint64_t first = f.hub.flight;
    ASSERT_NE(first, 0u);
    EXPECT_LT(gate.durable(), first);
    auto sent = b.take();
    ASSERT_EQ(count<SM::Batch>(sent), 1u);
    EXPECT_EQ(sent[0].gate, first);
    EXPECT_EQ(f.disk->files["f1"].flying.size(), 1u);  // not synced yet

    // The next round runs meanwhile; its batch waits for the next flush, which isn't begun yet.
    const auto begun = std::count(f.disk->calls.begin(), f.disk->calls.end(), "begin_flush");
    f.round(a.message(changes(f.hub.rooms.at("f1").session.seq(), 2, "B")));
    sent = b.take();
    ASSERT_EQ(count<SM::Batch>(sent), 1u);
    EXPECT_EQ(sent[0].gate, first + 1);
    EXPECT_EQ(std::count(f.disk->calls.begin(), f.disk->calls.end(), "begin_flush"), begun);
    land();
    EXPECT_EQ(gate.durable(), first);
    EXPECT_EQ(f.hub.flight, first + 1);  // the round that handled the answer began the next flush

    // A connection with half its queue waiting at the gate: the flush still syncing is waited for at
    // the end of the round, and the next begun.
    gate.set_crowd(2);
    f.round(a.message(changes(f.hub.rooms.at("f1").session.seq(), 3, "C")),
            a.message(changes(f.hub.rooms.at("f1").session.seq() + 1, 4, "D")));
    EXPECT_EQ(gate.durable(), first + 1);
    EXPECT_EQ(f.hub.flight, first + 2);
    EXPECT_EQ(count<SM::Batch>(b.take()), 2u);
    gate.set_crowd(512);

    // That flush fails for f1: its people are closed, dropping what waits for it; f2 goes on.
    f.disk->fail_logs.insert("f1");
    f.round(c.message(changes(f.hub.rooms.at("f2").session.seq(), 1, "C")));
    land();
    EXPECT_EQ(gate.durable(), first + 2);
    for (auto* x : {&a, &b}) {
        sent = x->take();
        const auto close = std::find_if(sent.begin(), sent.end(), [](const Sent& s) { return s.close; });
        ASSERT_NE(close, sent.end());
        EXPECT_EQ(close->close->first, kCloseRestart);
        EXPECT_EQ(close->gate, 0u);  // not held back itself
        EXPECT_EQ(x->bell->dropping, first + 2);
    }
    EXPECT_FALSE(f.hub.rooms.contains("f1"));
    EXPECT_TRUE(f.hub.rooms.contains("f2"));
}

// A member that sent a batch and left is sent nothing of it once its log fails, as the one who stayed:
// whether it left in the batch's round (its writer kept for that round's flush) or in a later round while
// that flush still synced (also in a round that queued something for it before it left, its writer then
// kept for that round's flush, with the failed flush's end taken in the same round after the leave), and
// with the hub hosting the file (which syncs before anything is queued); and when a removal of the file
// waited for that flush, and is handled right after its failure, dropping from the next flush on.
TEST(HubFlush, AMemberThatLeftGetsNothingOfARoundWhoseLogFailed) {
    struct Case {
        const char* label;
        bool hosted;
        bool later;  // it leaves in the round after its batch's, while that one's flush syncs
        bool sent_to_before = false;  // ... after that round relayed another batch to it
        bool removed = false;         // ... and the file's removal is asked for in that round
    };
    for (const Case& c :
         {Case{"left in the round", false, false}, Case{"left while the round's flush synced", false, true},
          Case{"left after a relay while the round's flush synced", false, true, true},
          Case{"left after a relay while the round's flush synced, the file then removed", false, true, true,
               true},
          Case{"hosted", true, false}}) {
        SCOPED_TRACE(c.label);
        HubFixture f;
        FakeConn& admin = f.conn(net::IpAddr::v4(203, 0, 113, 1));
        f.round(admin.hello(CM{CM::ManageHello{2, "right-key", "cli/1"}}));
        admin.take();
        if (c.hosted) {
            doc::Session session = doc::Session::create(new_file(), test_limits());
            session.start_log();
            auto host = session.join(join_hello("f1", "", "Host"), doc::Access::Edit);
            ASSERT_FALSE(host.refused());
            const ClientId host_id = host.joined().client;
            host_file(f.hub, HostedFile{"f1", std::move(session), host_id, std::make_shared<Inbox>()});
        }
        FakeConn& a = f.member("f1", "Ann");
        FakeConn& b = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
        a.take();
        b.take();
        f.disk->fail_logs.insert("f1");
        const CM batch = changes(f.hub.rooms.at("f1").session.seq(), 1, "Lost");
        if (c.later) {
            f.disk->hold_flushes = true;
            f.round(a.message(batch));
            ASSERT_NE(f.hub.flight, 0u);
            if (c.removed) {
                // Bob's batch is relayed to Ann and Ann leaves while the flush syncs; the removal asked
                // for meanwhile waits for it, and is handled in the round that takes in its failure.
                f.disk->next_outcome =
                    ManageOutcome{doc::ManageReply{doc::ManageReply::Done{}}, {}, std::string("f1"), {}};
                f.round(b.message(changes(f.hub.rooms.at("f1").session.seq(), 1, "More")), a.left(),
                        admin.message(CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::ListFiles{}}}}));
                EXPECT_TRUE(admin.take().empty());
                ASSERT_TRUE(f.disk->flush_done);
                f.disk->flush_done();
                auto ended = f.hub.channel.try_recv();
                ASSERT_TRUE(ended.ok());
                f.round(std::move(ended).value());
                EXPECT_EQ(admin.take().size(), 1u);
            } else if (c.sent_to_before) {
                // The flush fails while the next round runs: Bob's batch is relayed to Ann, Ann leaves,
                // and then the failed flush's end comes in.
                ASSERT_TRUE(f.disk->flush_done);
                f.disk->flush_done();
                auto ended = f.hub.channel.try_recv();
                ASSERT_TRUE(ended.ok());
                f.round(b.message(changes(f.hub.rooms.at("f1").session.seq(), 1, "More")), a.left(),
                        std::move(ended).value());
            } else {
                f.round(a.left());
                // The flush fails; the hub takes its end in a round of its own.
                ASSERT_TRUE(f.disk->flush_done);
                f.disk->flush_done();
                auto ended = f.hub.channel.try_recv();
                ASSERT_TRUE(ended.ok());
                f.round(std::move(ended).value());
            }
        } else {
            f.round(a.message(batch), a.left());
        }
        EXPECT_FALSE(f.hub.clients.contains(a.id));
        EXPECT_EQ(count<SM::Batch>(a.take()), 0u);
        auto stayed = b.take();
        EXPECT_EQ(count<SM::Batch>(stayed), 0u);
        EXPECT_EQ(close_of(stayed),
                  std::make_optional(std::make_pair(kCloseRestart, std::string(text::kSaveFailed))));
        for (const auto& e : f.disk->files["f1"].synced)
            EXPECT_FALSE(std::holds_alternative<doc::JournalEntry::Accepted>(e.v));
    }
}

// A room of three editors, a viewer and a member coming and going, whose file's log keeps failing (a full
// disk): the member sends a batch and leaves while the flush of a failed round syncs, and the flush after
// it fails for the file too. Nothing of those rounds reaches anyone: the member that left keeps the mark
// of the first failed flush, which the second doesn't raise past what waits for the first.
TEST(HubFlush, AMemberThatLeftDuringFailedFlushesGetsNothingOfThem) {
    enum class Shape { LeftInTheNextRound, SentBeforeLeftInTheNextRound, LeftAsTheFailureCameIn };
    for (const Shape shape :
         {Shape::LeftInTheNextRound, Shape::SentBeforeLeftInTheNextRound, Shape::LeftAsTheFailureCameIn}) {
        SCOPED_TRACE(static_cast<int>(shape));
        HubFixture f;
        FakeConn& e1 = f.member("f1", "E1", net::IpAddr::v4(192, 0, 2, 1));
        FakeConn& e2 = f.member("f1", "E2", net::IpAddr::v4(192, 0, 2, 2));
        FakeConn& e3 = f.member("f1", "E3", net::IpAddr::v4(192, 0, 2, 3));
        FakeConn& v = f.member("f1", "V", net::IpAddr::v4(192, 0, 2, 4));
        FakeConn& c = f.member("f1", "C", net::IpAddr::v4(192, 0, 2, 5));
        FakeConn* const everyone[] = {&e1, &e2, &e3, &v, &c};
        for (FakeConn* x : everyone)
            x->take();
        auto seq = [&] { return f.hub.rooms.at("f1").session.seq(); };
        f.disk->hold_flushes = true;
        f.disk->fail_logs.insert("f1");
        // The flush under way ends (failing), and the hub takes its end in a round of its own.
        auto flush_fails = [&] {
            ASSERT_TRUE(f.disk->flush_done);
            f.disk->flush_done();
            auto ended = f.hub.channel.try_recv();
            ASSERT_TRUE(ended.ok());
            f.round(std::move(ended).value());
        };
        switch (shape) {
            case Shape::LeftInTheNextRound:
                f.round(e1.message(changes(seq(), 1, "A")));
                f.round(e2.message(changes(seq(), 1, "B")), c.message(changes(seq(), 1, "C")), c.left());
                flush_fails();
                flush_fails();
                break;
            case Shape::SentBeforeLeftInTheNextRound:
                f.round(e1.message(changes(seq(), 1, "A")), c.message(changes(seq(), 1, "C")));
                f.round(e2.message(changes(seq(), 1, "B")), c.left());
                flush_fails();
                flush_fails();
                break;
            case Shape::LeftAsTheFailureCameIn: {
                f.round(e1.message(changes(seq(), 1, "A")));
                f.round(c.message(changes(seq(), 1, "C")));
                const uint64_t base = seq();
                ASSERT_TRUE(f.disk->flush_done);
                f.disk->flush_done();
                auto ended = f.hub.channel.try_recv();
                ASSERT_TRUE(ended.ok());
                f.round(e2.message(changes(base, 1, "B")), c.left(), std::move(ended).value());
                flush_fails();
                break;
            }
        }
        for (FakeConn* x : everyone) {
            const auto sent = x->take();
            EXPECT_EQ(count<SM::Batch>(sent), 0u) << "connection " << x->id;
            if (x != &c) {
                EXPECT_EQ(close_of(sent),
                          std::make_optional(std::make_pair(kCloseRestart, std::string(text::kSaveFailed))));
            }
        }
    }
}

// A member closed with a reason (its file removed, its link revoked, its address blocked, itself removed)
// while the flush of a round that sent it something still syncs: should that flush fail for its file,
// what waits for it is dropped, but the close and its reason still reach the member, after nothing of the
// failed round. Without them its connection would simply end, owing it the answer to its batch.
TEST(HubFlush, AMemberClosedWithAReasonWhileItsRoundsFlushFailsStillGetsTheClose) {
    struct Case {
        const char* label;
        uint16_t code;
        std::string_view reason;
        ManageOutcome outcome;  // of a management request (none: the member is removed from the session)
        bool by_request = true;
    };
    const net::IpAddr ann = net::IpAddr::v4(192, 0, 2, 1);
    const Case cases[] = {
        {"file removed", kClosePolicy, text::kFileRemoved,
         ManageOutcome{doc::ManageReply{doc::ManageReply::Done{}}, {}, std::string("f1"), {}}},
        {"link revoked", kCloseGoingAway, text::kLinkStopped,
         ManageOutcome{doc::ManageReply{doc::ManageReply::Done{}}, {{"f1", "link-edit-f1"}}, {}, {}}},
        {"address blocked", kClosePolicy, text::kAddressBlocked,
         ManageOutcome{doc::ManageReply{doc::ManageReply::Done{}}, {}, {}, ann}},
        {"removed from the session", kCloseGoingAway, text::kRemovedClose,
         ManageOutcome{doc::ManageReply{doc::ManageReply::Done{}}, {}, {}, {}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HubFixture f;
        FakeConn& a = f.member("f1", "Ann", ann);
        FakeConn& admin = f.conn(net::IpAddr::v4(203, 0, 113, 1));
        f.round(admin.hello(CM{CM::ManageHello{2, "right-key", "cli/1"}}));
        a.take();
        admin.take();
        ASSERT_EQ(f.hub.flight, 0u);

        // Ann's batch is answered at the gate, behind the flush of its round, which will fail.
        f.disk->hold_flushes = true;
        f.disk->fail_logs.insert("f1");
        f.round(a.message(changes(f.hub.rooms.at("f1").session.seq(), 1, "Lost")));
        const uint64_t flight = f.hub.flight;
        ASSERT_NE(flight, 0u);

        // Ann is closed while that flush syncs. A request waits for the flush to land first (the store
        // takes in the flush under way before it decides): Ann is then closed by the failed flush, and the
        // request is answered after it.
        if (c.by_request) {
            f.disk->next_outcome = c.outcome;
            f.round(admin.message(CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::ListFiles{}}}}));
            ASSERT_TRUE(f.hub.clients.contains(a.id));
            EXPECT_TRUE(admin.take().empty());
        } else {
            ASSERT_FALSE(remove_person(f.hub, "f1", f.client_of(a)));
            end_round(f.hub);
            ASSERT_FALSE(f.hub.clients.contains(a.id));
        }

        // The flush fails for f1; the hub takes its end in a round of its own.
        ASSERT_TRUE(f.disk->flush_done);
        f.disk->flush_done();
        auto ended = f.hub.channel.try_recv();
        ASSERT_TRUE(ended.ok());
        f.round(std::move(ended).value());
        ASSERT_FALSE(f.hub.clients.contains(a.id));

        EXPECT_EQ(a.bell->dropping, flight);
        auto sent = a.take();
        EXPECT_EQ(count<SM::Batch>(sent), 0u);
        if (c.by_request) {
            EXPECT_EQ(close_of(sent),
                      std::make_optional(std::make_pair(kCloseRestart, std::string(text::kSaveFailed))));
            EXPECT_EQ(admin.take().size(), 1u);
        } else {
            EXPECT_EQ(close_of(sent), std::make_optional(std::make_pair(c.code, std::string(c.reason))));
        }
    }
}

// While the store works in the background (a save after a room emptied, taken in by a flush), the hub
// comes round when a piece of it ends, even when no other event comes, so that what the save holds open
// is let go; it sets no timer to look for it.
TEST(HubFlush, TheHubComesRoundWhenTheStoresBackgroundWorkEnds) {
    HubFixture f;
    end_round(f.hub);
    EXPECT_FALSE(f.disk->background_wake);  // nothing in the background: nothing asked
    f.disk->works_in_background = true;
    end_round(f.hub);
    EXPECT_EQ(next_deadline(f.hub), std::nullopt);
    ASSERT_TRUE(f.disk->background_wake);
    auto wake = std::exchange(f.disk->background_wake, nullptr);
    end_round(f.hub);
    EXPECT_FALSE(f.disk->background_wake);  // asked once until it rings
    wake();
    auto rung = f.hub.channel.try_recv();
    ASSERT_TRUE(rung.ok());
    EXPECT_TRUE(rung.value().is<Event::BackgroundEnded>());
    EXPECT_FALSE(f.hub.channel.try_recv().ok());
    // Its round flushes, which takes in what ended, and asks again while the store still works.
    f.disk->calls.clear();
    f.round(std::move(rung).value());
    EXPECT_NE(std::find(f.disk->calls.begin(), f.disk->calls.end(), "finish_flush"), f.disk->calls.end());
    EXPECT_TRUE(f.disk->background_wake);
}

// A loop that stopped reading while the hub was behind is rung as the hub takes messages in: once what is
// still on its way is down to the mark the loop gave, and once only, until a loop waits again.
TEST(HubFlush, LoopsWaitingForTheHubAreRungOnceItHasCaughtUp) {
    struct CountingBell final : conn::Doorbell {
        void ring() noexcept override { ++rings; }
        int rings = 0;
    };
    HubFixture f;
    auto bell = std::make_shared<CountingBell>();
    f.hub.gate->add_bell(bell);
    FakeConn& a = f.member("f1", "Ann");
    constexpr uint64_t kMark = 1000;
    constexpr uint64_t kSize = 50;
    struct Case {
        bool waiting;
        uint64_t left;  // on its way once the message is taken in
        int rings;
    };
    for (const Case& c : {Case{false, 0, 0}, Case{true, kMark + 1, 0}, Case{true, kMark, 1}, Case{true, 0, 2},
                          Case{false, 0, 2}}) {
        if (c.waiting) f.hub.gate->wait_for_hub(kMark);
        f.hub.in_flight.swap(c.left + kSize);
        f.round(a.message(CM{CM::Ping{}}, kSize));
        EXPECT_EQ(bell->rings, c.rings) << "waiting " << c.waiting << ", left " << c.left;
    }
}

TEST(HubDeliver, ASlowReaderIsShedWhileAnotherRoomKeepsReceiving) {
    HubFixture f;
    f.server_cap = 6000;  // room for a handful of batches in all the queues together
    FakeConn& w1 = f.member("f1", "Writer");
    FakeConn& slow = f.member("f1", "Slow", net::IpAddr::v4(192, 0, 2, 3));
    FakeConn& w2 = f.member("f2", "Other", net::IpAddr::v4(192, 0, 2, 4));
    FakeConn& reader = f.member("f2", "Reader", net::IpAddr::v4(192, 0, 2, 2));
    w1.take();
    w2.take();

    int i = 1;
    for (; i <= 60 && f.hub.clients.contains(slow.id); ++i) {
        f.round(w1.message(
            changes(f.hub.rooms.at("f1").session.seq(), i, std::string(300, 'x') + std::to_string(i))));
        w1.take();
    }
    EXPECT_FALSE(f.hub.clients.contains(slow.id));
    EXPECT_TRUE(slow.shut_down());
    // Its writer thread ends and drops what was queued, which gives the bytes back.
    slow.take();
    EXPECT_LT(f.server_queued.load(), 1000u);

    uint64_t seen = 0;
    for (int k = 1; k <= 20; ++k) {
        f.round(w2.message(
            changes(f.hub.rooms.at("f2").session.seq(), k, std::string(300, 'y') + std::to_string(k))));
        w2.take();
        seen += count<SM::Batch>(reader.take());
    }
    EXPECT_EQ(seen, 20u);
    EXPECT_TRUE(f.hub.clients.contains(reader.id));
}

// The shedding rule itself, over three connections that share the server's counter.
TEST(HubDeliver, OverTheServerCapTheMostQueuedConnectionIsShed) {
    net::SharedCounter server;
    const uint64_t cap = 1000;
    FakeConn a(1, net::IpAddr::v4(10, 0, 0, 1), server, 1024, UINT64_MAX, cap);
    FakeConn b(2, net::IpAddr::v4(10, 0, 0, 2), server, 1024, UINT64_MAX, cap);
    FakeConn c(3, net::IpAddr::v4(10, 0, 0, 3), server, 1024, UINT64_MAX, cap);
    std::map<ConnId, Client> clients;
    for (auto* x : {&a, &b, &c})
        clients.emplace(
            x->id, Client{x->writer, SessionKind{SessionKind::Member{}}, 0, {}, "f", {}, x->address, {}});
    auto bytes = [](size_t n) { return std::make_shared<const Bytes>(n, uint8_t{7}); };
    // b holds 600 queued bytes, c 300.
    conn::DeliveryBudget b1, b2;
    ASSERT_EQ(b.writer.send_within_budget(bytes(600), b1, false), conn::SendOutcome::Queued);
    ASSERT_EQ(c.writer.send_within_budget(bytes(300), b2, false), conn::SendOutcome::Queued);

    std::vector<ConnId> close_list;
    // 200 more would pass the cap: b is shed, and a gets its message past the cap.
    conn::DeliveryBudget m1;
    EXPECT_TRUE(deliver(clients, a.id, bytes(200), m1, close_list));
    EXPECT_EQ(close_list, std::vector<ConnId>{b.id});
    EXPECT_EQ(a.queue.queued(), 1u);
    // Another message in the same pass: b is not picked again, c is.
    conn::DeliveryBudget m2;
    EXPECT_TRUE(deliver(clients, a.id, bytes(200), m2, close_list));
    EXPECT_EQ(close_list, (std::vector<ConnId>{b.id, c.id}));
    // A third: a itself now holds the most: it is the one to go.
    conn::DeliveryBudget m3;
    EXPECT_FALSE(deliver(clients, a.id, bytes(200), m3, close_list));
    EXPECT_EQ(a.queue.queued(), 2u);
    // An unknown connection is nothing to do.
    conn::DeliveryBudget m4;
    EXPECT_TRUE(deliver(clients, 99, bytes(1), m4, close_list));
}

TEST(HubDeliver, AFullQueueDisconnectsThatConnection) {
    HubFixture f;
    FakeConn& a = f.member("f1", "Ann");
    auto tiny_ptr = std::make_unique<FakeConn>(70, net::IpAddr::v4(192, 0, 2, 70), f.server_queued, 4);
    FakeConn& tiny = *tiny_ptr;
    f.conns.push_back(std::move(tiny_ptr));
    f.round(tiny.hello(join_hello("f1", "edit-token", "Tiny")));
    f.received(tiny);
    for (int i = 1; i <= 8; ++i)
        f.round(a.message(changes(f.hub.rooms.at("f1").session.seq(), i, "n" + std::to_string(i))));
    EXPECT_FALSE(f.hub.clients.contains(tiny.id));
    EXPECT_TRUE(tiny.shut_down());
    EXPECT_TRUE(f.hub.clients.contains(a.id));
}

TEST(HubStop, EveryoneGets1012AndEveryOpenFileIsSaved) {
    HubFixture f;
    FakeConn& a = f.member("f1", "Ann");
    FakeConn& c = f.member("f2", "Cy", net::IpAddr::v4(192, 0, 2, 3));
    FakeConn& m = f.conn();
    f.round(m.hello(CM{CM::ManageHello{2, "right-key", "cli/1"}}));
    m.take();
    a.take();
    EXPECT_FALSE(handle(f.hub, Event{Event::Stop{}}));
    for (auto* x : {&a, &c, &m}) {
        auto sent = x->take();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(*sent.back().close, std::make_pair(kCloseRestart, std::string("The server is restarting")));
    }
    EXPECT_EQ(f.disk->saves, 1);
    EXPECT_EQ(f.disk->saved, (std::vector<std::string>{"f1", "f2"}));
    EXPECT_TRUE(f.hub.clients.empty());
    EXPECT_FALSE(f.hub.store);
}

TEST(HubRun, RoundsTakeAtMost256EventsAndAClosedChannelStops) {
    HubFixture f;
    FakeConn& m = f.conn();
    f.round(m.hello(CM{CM::ManageHello{2, "right-key", "cli/1"}}));
    m.take();
    EventSender tx = std::move(f.tx);
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(tx.send(m.message(CM{CM::Ping{}})).ok());
    // Count the flushes: one after 256 events, one after the other 44, one at the stop.
    std::vector<size_t> pongs_at_flush;
    f.disk->on_flush = [&] { pongs_at_flush.push_back(m.queue.queued()); };
    { auto drop = std::move(tx); }
    run(f.hub);
    // Replies to sessions are queued at once; the flushes mark the ends of the rounds.
    ASSERT_EQ(pongs_at_flush.size(), 3u);
    EXPECT_EQ(pongs_at_flush[0], 256u);
    EXPECT_EQ(pongs_at_flush[1], 300u);
    EXPECT_EQ(pongs_at_flush[2], 300u);
    auto sent = m.take();
    EXPECT_EQ(count<SM::Pong>(sent), 300u);
    EXPECT_EQ(sent.back().close->first, kCloseRestart);
    EXPECT_EQ(f.disk->saves, 1);
}

}  // namespace
}  // namespace corvanta::live::hub::testing
