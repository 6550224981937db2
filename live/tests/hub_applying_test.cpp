// Heavy batches applied off the hub thread: the room's events wait in order while other rooms go on,
// everyone sees what they would have seen had the batch been applied at once, and management, a stop and
// a failed log finish or drop the batch as they would have.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "hub_test_util.hpp"

namespace corvanta::live::hub::testing {
namespace {

using namespace std::chrono_literals;

// A hub whose batches deleting more than two layers are applied "away" (held on the batch lane until the
// test runs them), or every batch at once.
struct ApplyingHub : HubFixture {
    explicit ApplyingHub(bool away) {
        hub.heavy_batch_nodes = away ? 2 : SIZE_MAX;
        workers.hold(Lane::Batch);
    }
    size_t held() const { return workers.queued(Lane::Batch); }
    // Runs the oldest held batch; its answer comes in a round of its own.
    void finish_next() {
        Event event = run_held(Lane::Batch);
        ASSERT_TRUE(event.is<Event::BatchApplied>());
        round(std::move(event));
    }
    void finish_all() {
        for (int i = 0; i < 10 && held() != 0; ++i)
            finish_next();
    }
};

// A frame with three rectangles on the page, made by `client` as batch `number`; the frame is the
// client's node `first`, the rectangles the three after it.
CM frame_with_layers(ClientId client, uint64_t base, uint64_t number, uint32_t first = 1) {
    const json::Value frame = json::to_value(doc::NodeKind::of(doc::NodeKind::Frame));
    const json::Value rect = json::to_value(doc::NodeKind::of(doc::NodeKind::Rectangle));
    const doc::NodeId f = doc::make_node_id(client, first);
    std::vector<doc::Change> c{doc::Change::CreateNode{f, frame, doc::NodeId{1}, "a0", {}}};
    for (uint32_t i = 0; i < 3; ++i)
        c.push_back(doc::Change::CreateNode{doc::make_node_id(client, first + 1 + i), rect, f, "a0", {}});
    return CM{CM::Changes{base, number, std::move(c)}};
}

CM delete_node(uint64_t base, uint64_t number, doc::NodeId id) {
    return CM{CM::Changes{base, number, {doc::Change::DeleteNode{id}}}};
}

// What a connection was sent: the messages' kinds (with a batch's number and seq) in order, and its close.
std::vector<std::string> sent_shape(const std::vector<Sent>& sent) {
    std::vector<std::string> out;
    for (const auto& s : sent) {
        if (s.message) {
            std::string line = "message " + std::to_string(s.message->index());
            if (auto* b = s.message->get_if<SM::Batch>())
                line += " batch " + std::to_string(b->batch->batch) + " seq " + std::to_string(b->batch->seq);
            if (auto* r = s.message->get_if<SM::Rejected>()) line += " rejected " + std::to_string(r->batch);
            out.push_back(line);
        }
        if (s.close) out.push_back("close " + std::to_string(s.close->first) + " " + s.close->second);
    }
    return out;
}

// The batches of the file's log as (client, batch) in order, written or not.
std::vector<std::pair<ClientId, uint64_t>> log_of(const FakeFile& file) {
    std::vector<std::pair<ClientId, uint64_t>> out;
    for (const auto* part : {&file.synced, &file.flying, &file.framed}) {
        for (const auto& e : *part) {
            if (const auto* a = std::get_if<doc::JournalEntry::Accepted>(&e.v))
                out.emplace_back(a->batch->client, a->batch->batch);
            if (const auto* r = std::get_if<doc::JournalEntry::Rejected>(&e.v))
                out.emplace_back(r->client, r->number);
        }
    }
    return out;
}

TEST(HubApplying, TheRoomWaitsInOrderWhileOtherRoomsGoOnAndEveryoneSeesWhatTheyWould) {
    std::map<std::string, std::vector<std::string>> seen[2];
    std::vector<std::pair<ClientId, uint64_t>> logs[2];
    for (bool away : {false, true}) {
        SCOPED_TRACE(away ? "applied away" : "applied at once");
        ApplyingHub f(away);
        FakeConn& ann = f.member("f1", "Ann", net::IpAddr::v4(192, 0, 2, 1));
        FakeConn& bob = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
        FakeConn& dan = f.member("f1", "Dan", net::IpAddr::v4(192, 0, 2, 4));
        FakeConn& eve = f.member("f2", "Eve", net::IpAddr::v4(192, 0, 2, 5));
        const ClientId a = f.client_of(ann);
        // Making layers is no heavy batch: it is applied at once.
        f.round(ann.message(frame_with_layers(a, f.hub.rooms.at("f1").session.seq(), 1)));
        EXPECT_TRUE(f.held() == 0);
        for (FakeConn* c : {&ann, &bob, &dan})
            c->take();
        const uint64_t base = f.hub.rooms.at("f1").session.seq();

        // Ann deletes the frame (four layers); Bob renames the page, Dan leaves, Cy joins, and an
        // edit comes in the other room, in one round. Cy's welcome is built last.
        f.workers.hold(Lane::Welcome);
        FakeConn& cy = f.conn(net::IpAddr::v4(192, 0, 2, 3));
        f.round(ann.message(delete_node(base, 2, doc::make_node_id(a, 1))),
                bob.message(changes(base, 1, "B")), dan.left(),
                cy.hello(join_hello("f1", "edit-token", "Cy")),
                eve.message(changes(f.hub.rooms.at("f2").session.seq(), 1, "E")));
        EXPECT_NE(find<SM::Batch>(eve.take()), nullptr);
        if (away) {
            // The other room's edit went out; f1's people wait for the batch, and so do their presences.
            EXPECT_EQ(f.held(), 1u);
            EXPECT_TRUE(room_busy(f.hub, "f1"));
            EXPECT_TRUE(ann.take().empty());
            EXPECT_TRUE(bob.take().empty());
            EXPECT_FALSE(cy.admitted());
            EXPECT_TRUE(f.hub.clients.contains(dan.id));
            f.round(bob.message(CM{doc::Presence{}}));
            f.finish_all();
        } else {
            f.round(bob.message(CM{doc::Presence{}}));
        }
        f.round(f.run_held(Lane::Welcome));
        EXPECT_FALSE(room_busy(f.hub, "f1"));
        EXPECT_TRUE(cy.admitted());
        EXPECT_FALSE(f.hub.clients.contains(dan.id));
        EXPECT_FALSE(f.hub.rooms.at("f1").session.document().has_node(doc::make_node_id(a, 2)));
        seen[away]["ann"] = sent_shape(ann.take());
        seen[away]["bob"] = sent_shape(bob.take());
        seen[away]["cy"] = sent_shape(cy.take());
        logs[away] = log_of(f.disk->files.at("f1"));
    }
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(logs[1], logs[0]);
    EXPECT_EQ(logs[1].size(), 3u);
}

TEST(HubApplying, AHeldPresenceThatComesDueWhileTheSessionIsAwayGoesOnceItIsBack) {
    ApplyingHub f(true);
    FakeConn& ann = f.member("f1", "Ann", net::IpAddr::v4(192, 0, 2, 1));
    FakeConn& bob = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
    const ClientId a = f.client_of(ann);
    f.round(ann.message(frame_with_layers(a, f.hub.rooms.at("f1").session.seq(), 1)));
    // Bob's first presence goes at once; his second, 5 ms later, is held back for 33 ms.
    f.round(bob.message(CM{doc::Presence{}}));
    f.time += 5ms;
    f.round(bob.message(CM{doc::Presence{}}));
    EXPECT_EQ(count<SM::Presence>(ann.take()), 1u);

    // Ann's delete sends the session away; the held presence comes due meanwhile and waits for it.
    f.round(ann.message(delete_node(f.hub.rooms.at("f1").session.seq(), 2, doc::make_node_id(a, 1))));
    ASSERT_EQ(f.held(), 1u);
    f.time += 40ms;
    f.round();
    EXPECT_EQ(count<SM::Presence>(ann.take()), 0u);
    EXPECT_FALSE(next_deadline(f.hub));
    // Back: it goes with the round that takes the session in.
    f.finish_all();
    EXPECT_EQ(count<SM::Presence>(ann.take()), 1u);
}

TEST(HubApplying, LargeCorrectionsAreBuiltAwayWhileTheRoomWaitsInOrder) {
    std::map<std::string, std::vector<std::string>> seen[2];
    for (bool away : {false, true}) {
        SCOPED_TRACE(away ? "built away" : "built at once");
        ApplyingHub f(false);
        // Built on the batch lane either way: held there, or taken in within the round.
        if (!away) f.workers.release(Lane::Batch);
        FakeConn& ann = f.member("f1", "Ann", net::IpAddr::v4(192, 0, 2, 1));
        FakeConn& eve = f.member("f2", "Eve", net::IpAddr::v4(192, 0, 2, 5));
        const ClientId a = f.client_of(ann);
        // 2,000 frames on the page: its corrections take some 56 KiB, more than the hub builds itself.
        f.round(ann.message(frames_on_page(a, f.hub.rooms.at("f1").session.seq(), 1, 2000)));
        FakeConn& vic = f.conn(net::IpAddr::v4(192, 0, 2, 9));
        auto hello = vic.hello(join_hello("f1", "view-token", "Vic"));
        hello.get_if<Event::Hello>()->budget = std::make_shared<conn::MessageBudget>(100.0, 400.0);
        f.round(std::move(hello));
        ASSERT_TRUE(vic.admitted());
        f.received(vic);
        ann.take();
        const uint64_t base = f.hub.rooms.at("f1").session.seq();

        // Vic deletes the page; Ann renames it and an edit comes in the other room, in one round.
        f.round(vic.message(delete_node(base, 1, 1), 7), ann.message(changes(base, 2, "A")),
                eve.message(changes(f.hub.rooms.at("f2").session.seq(), 1, "E")));
        EXPECT_NE(find<SM::Batch>(eve.take()), nullptr);
        EXPECT_TRUE(f.held() == 0 || away);
        if (away) {
            // The corrections are built on the worker; the room's people wait for them.
            ASSERT_EQ(f.held(), 1u);
            EXPECT_FALSE(std::get<job::Apply>(f.hub.lines.files.at("f1").job).batch->session.has_value());
            EXPECT_TRUE(ann.take().empty());
            EXPECT_TRUE(vic.take().empty());
            f.finish_all();
        }
        auto vic_sent = vic.take();
        ASSERT_NE(find<SM::Rejected>(vic_sent), nullptr);
        EXPECT_EQ(find<SM::Rejected>(vic_sent)->corrections.size(), 2001u);
        seen[away]["vic"] = sent_shape(vic_sent);
        seen[away]["ann"] = sent_shape(ann.take());
    }
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[1]["vic"].front(), "message 2 rejected 1");
}

TEST(HubApplying, AMemberShedMeanwhileLeavesInItsTurn) {
    // Bob's queue holds two messages, the answers to his two pings, and is never read: the rename's relay
    // finds it full, and he is let go as one that can't keep up while Ann's delete is away. He leaves the
    // session after what came before his end: the delete and the rename that waited for it.
    std::map<std::string, std::vector<std::string>> seen[2];
    for (bool away : {false, true}) {
        SCOPED_TRACE(away ? "applied away" : "applied at once");
        ApplyingHub f(away);
        FakeConn& ann = f.member("f1", "Ann", net::IpAddr::v4(192, 0, 2, 1));
        const ClientId a = f.client_of(ann);
        f.round(ann.message(frame_with_layers(a, f.hub.rooms.at("f1").session.seq(), 1)));
        ann.take();
        FakeConn& bob = f.conn(net::IpAddr::v4(192, 0, 2, 2), 2);
        f.round(bob.hello(join_hello("f1", "edit-token", "Bob")));
        ASSERT_TRUE(bob.admitted());
        f.received(bob);
        f.round(bob.message(CM{CM::Ping{}}), bob.message(CM{CM::Ping{}}));
        ASSERT_FALSE(bob.shut_down());
        ann.take();
        const uint64_t base = f.hub.rooms.at("f1").session.seq();
        f.round(ann.message(changes(base, 2, "A")),
                ann.message(delete_node(base + 1, 3, doc::make_node_id(a, 1))),
                ann.message(changes(base + 2, 4, "A2")));
        EXPECT_TRUE(bob.shut_down());
        if (away) {
            EXPECT_TRUE(f.hub.clients.contains(bob.id));
            EXPECT_EQ(held_for(f.hub, "f1"), 2u);
        }
        f.round(ann.message(CM{CM::Ping{}}));
        f.finish_all();
        EXPECT_TRUE(bob.shut_down());
        EXPECT_FALSE(f.hub.clients.contains(bob.id));
        EXPECT_EQ(f.hub.rooms.at("f1").session.clients().size(), 1u);
        seen[away]["ann"] = sent_shape(ann.take());
    }
    EXPECT_EQ(seen[1], seen[0]);
}

TEST(HubApplying, ManagementWaitsForTheBatchAndAStopFinishesItFirst) {
    std::vector<std::string> seen[2];
    for (bool away : {false, true}) {
        SCOPED_TRACE(away ? "applied away" : "applied at once");
        ApplyingHub f(away);
        f.workers.release(Lane::Batch);
        FakeConn& admin = f.conn(net::IpAddr::v4(203, 0, 113, 1));
        f.round(admin.hello(CM{CM::ManageHello{2, "right-key", "cli/1"}}));
        admin.take();
        FakeConn& ann = f.member("f1", "Ann", net::IpAddr::v4(192, 0, 2, 1));
        FakeConn& bob = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
        const ClientId a = f.client_of(ann);
        f.round(ann.message(frame_with_layers(a, f.hub.rooms.at("f1").session.seq(), 1)));
        ann.take();
        bob.take();
        const uint64_t base = f.hub.rooms.at("f1").session.seq();
        // Bob's rename waits behind the delete, and the removal of Bob waits for the batch's answer, left
        // on the channel: the hub thread never waits for it. Once it is in, the removal finds both applied.
        f.take_answers = false;
        f.round(
            ann.message(delete_node(base, 2, doc::make_node_id(a, 1))), bob.message(changes(base, 1, "B")),
            admin.message(CM{
                CM::Manage{doc::ManageRequest{doc::ManageRequest::RemovePerson{"f1", f.client_of(bob)}}}}));
        if (away) {
            EXPECT_TRUE(room_busy(f.hub, "f1"));
            EXPECT_TRUE(f.hub.clients.contains(bob.id));
            EXPECT_TRUE(admin.take().empty());
            auto answer = f.hub.channel.try_recv();
            ASSERT_TRUE(answer.ok());
            f.round(std::move(answer).value());
        }
        EXPECT_TRUE(f.hub.lines.files.empty());
        EXPECT_TRUE(f.hub.lines.held.empty());
        EXPECT_EQ(f.hub.rooms.at("f1").session.seq(), base + 2);
        EXPECT_FALSE(f.hub.clients.contains(bob.id));
        seen[away] = sent_shape(ann.take());
        EXPECT_EQ(log_of(f.disk->files.at("f1")).size(), 3u);
    }
    EXPECT_EQ(seen[1], seen[0]);

    // A stop while a batch is away: the batch and what waited for it are in the saved session.
    ApplyingHub f(true);
    FakeConn& ann = f.member("f1", "Ann");
    const ClientId a = f.client_of(ann);
    f.round(ann.message(frame_with_layers(a, f.hub.rooms.at("f1").session.seq(), 1)));
    const uint64_t base = f.hub.rooms.at("f1").session.seq();
    f.round(ann.message(delete_node(base, 2, doc::make_node_id(a, 1))),
            ann.message(changes(base + 1, 3, "A")));
    ASSERT_EQ(f.held(), 1u);
    ASSERT_TRUE(f.workers.run_next(Lane::Batch));
    EXPECT_FALSE(handle(f.hub, Event{Event::Stop{}}));
    EXPECT_EQ(f.disk->saved, std::vector<std::string>{"f1"});
    EXPECT_EQ(log_of(f.disk->files.at("f1")),
              (std::vector<std::pair<ClientId, uint64_t>>{{a, 1}, {a, 2}, {a, 3}}));
    EXPECT_EQ(close_of(ann.take())->first, kCloseRestart);
}

// A management request waiting for a room's heavy batch is overtaken by no job that comes after it: the
// heavy batches of that room and of another that come meanwhile wait behind it, and it is answered once
// the batch it waited for has been applied. A room with no batch waiting behind it goes on meanwhile
// with messages that start no job.
TEST(HubApplying, ManagementWaitingForABatchIsNotOvertakenByLaterBatches) {
    ApplyingHub f(true);
    f.add_file("f3");
    FakeConn& admin = f.conn(net::IpAddr::v4(203, 0, 113, 1));
    f.round(admin.hello(CM{CM::ManageHello{2, "right-key", "cli/1"}}));
    admin.take();
    FakeConn& ann = f.member("f1", "Ann", net::IpAddr::v4(192, 0, 2, 1));
    FakeConn& bob = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
    FakeConn& eve = f.member("f2", "Eve", net::IpAddr::v4(192, 0, 2, 5));
    FakeConn& fay = f.member("f2", "Fay", net::IpAddr::v4(192, 0, 2, 6));
    FakeConn& gus = f.member("f3", "Gus", net::IpAddr::v4(192, 0, 2, 7));
    FakeConn& hal = f.member("f3", "Hal", net::IpAddr::v4(192, 0, 2, 8));
    const ClientId a = f.client_of(ann);
    const ClientId e = f.client_of(eve);
    auto seq = [&f](const char* file) { return f.hub.rooms.at(file).session.seq(); };
    f.round(ann.message(frame_with_layers(a, seq("f1"), 1)), eve.message(frame_with_layers(e, seq("f2"), 1)));
    f.round(ann.message(frame_with_layers(a, seq("f1"), 2, 5)));
    ASSERT_EQ(f.held(), 0u);
    for (FakeConn* c : {&ann, &bob, &eve, &fay, &gus, &hal})
        c->take();

    // Ann's delete goes away; the request waits for it.
    f.round(ann.message(delete_node(seq("f1"), 3, doc::make_node_id(a, 1))));
    ASSERT_EQ(f.held(), 1u);
    f.round(admin.message(CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::BlockIp{"198.51.100.7"}}}}));
    EXPECT_TRUE(admin.take().empty());

    // Heavy batches come after it in both rooms: they wait behind it. A presence goes on.
    f.round(eve.message(delete_node(seq("f2"), 2, doc::make_node_id(e, 1))),
            ann.message(delete_node(seq("f1") + 1, 4, doc::make_node_id(a, 5))),
            hal.message(CM{doc::Presence{}}));
    EXPECT_EQ(f.held(), 1u) << "a batch that came after the request went ahead of it";
    EXPECT_EQ(count<SM::Presence>(gus.take()), 1u);

    // The batch it waited for is applied: it is answered, then the batches behind it go.
    f.finish_next();
    EXPECT_EQ(count<SM::Manage>(admin.take()), 1u);
    f.finish_all();
    EXPECT_EQ(f.held(), 0u);
    EXPECT_TRUE(f.hub.lines.held.empty());
    EXPECT_FALSE(f.hub.rooms.at("f1").session.document().has_node(doc::make_node_id(a, 5)));
    EXPECT_FALSE(f.hub.rooms.at("f2").session.document().has_node(doc::make_node_id(e, 1)));
}

// A member whose report waits for its file to be written sends a rename meanwhile, while the room waits
// for a batch of another member: once the report is answered, the rename still waits its turn in the
// room, after that batch, and is applied to the room's session.
TEST(HubApplying, AMembersMessagesThatWaitedForItsReportStillWaitForTheRoom) {
    for (const bool away : {true, false}) {
        SCOPED_TRACE(away ? "applied away" : "parked for the file's compaction");
        ApplyingHub f(away);
        f.workers.hold(Lane::Publish);
        FakeConn& ann = f.member("f1", "Ann", net::IpAddr::v4(192, 0, 2, 1));
        FakeConn& bob = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
        const ClientId a = f.client_of(ann);
        const ClientId b = f.client_of(bob);
        f.round(ann.message(frame_with_layers(a, f.hub.rooms.at("f1").session.seq(), 1)));
        ann.take();
        bob.take();
        const uint64_t base = f.hub.rooms.at("f1").session.seq();

        // Bob's report leaves a file to write; Ann's batch makes the room wait; Bob renames the page.
        auto pending = std::make_shared<store::PendingWrite>();
        pending->write = []() -> Result<void, std::string> { return {}; };
        pending->answer = SM::Reported{std::nullopt};
        f.disk->pending_write = pending;
        f.round(bob.message(CM{CM::Report{"spam"}}));
        ASSERT_EQ(writing(f.hub), std::make_optional(bob.id));
        if (!away) f.disk->compact_at_next_check = true;
        f.round(ann.message(away ? delete_node(base, 2, doc::make_node_id(a, 1)) : changes(base, 2, "A")));
        ASSERT_TRUE(room_busy(f.hub, "f1"));
        f.round(bob.message(changes(base, 1, "B")));

        // The report is answered; the rename waits for Ann's batch, then follows it.
        Event written = f.run_held(Lane::Publish);
        ASSERT_TRUE(written.is<Event::PublishWritten>());
        f.round(std::move(written));
        EXPECT_EQ(count<SM::Reported>(bob.take()), 1u);
        EXPECT_EQ(f.hub.rooms.at("f1").session.seq(), base);
        if (away) {
            f.finish_all();
        } else {
            // The compaction ends, and the store rings.
            f.disk->compacting = false;
            f.round(Event{Event::BackgroundEnded{}});
        }
        EXPECT_FALSE(room_busy(f.hub, "f1"));
        EXPECT_EQ(f.hub.rooms.at("f1").session.seq(), base + 2);
        EXPECT_EQ(log_of(f.disk->files.at("f1")),
                  (std::vector<std::pair<ClientId, uint64_t>>{{a, 1}, {a, 2}, {b, 1}}));
        EXPECT_EQ(count<SM::Batch>(ann.take()), 2u);
    }
}

// Files to write for a request, written at once when the publish worker runs them; then `answer`.
std::shared_ptr<store::PendingWrite> written(store::PendingAnswer answer) {
    auto pending = std::make_shared<store::PendingWrite>();
    pending->write = []() -> Result<void, std::string> { return {}; };
    pending->answer = std::move(answer);
    return pending;
}

// A publish with files to write finishes the room's batch first; the report that waited for it leaves a
// file to write too. The report's file is written first and alone: the publish is decided once it is
// answered, and another session's request waits for the publish's files in turn.
TEST(HubApplying, AReportLetThroughByAPublishIsWrittenBeforeThePublishIsDecided) {
    using MR = doc::ManageRequest;
    using MP = doc::ManageReply;
    for (const bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "publish prepared ahead" : "publish decided as it comes");
        ApplyingHub f(true);
        f.workers.hold(Lane::Publish);
        // The store's answers, in the order it gives them.
        std::vector<std::string> decided;
        f.disk->keyed = [&decided](const MR& request) {
            ManageOutcome out{MP{MP::Failed{"other"}}, {}, {}, {}};
            if (request.is<MR::Publish>()) {
                out = ManageOutcome{};
                out.pending = written(ManageOutcome{MP{MP::Failed{"published"}}, {}, {}, {}});
            }
            decided.push_back(out.pending ? "publish" : "other");
            return out;
        };
        if (prepared) {
            f.disk->keyed_preparer = [](std::string_view name, const std::vector<doc::Change>&) {
                store::PreparedPublish p;
                p.name = std::string(name);
                return p;
            };
        }
        FakeConn& admin = f.conn(net::IpAddr::v4(203, 0, 113, 1));
        FakeConn& other = f.conn(net::IpAddr::v4(203, 0, 113, 2));
        f.round(admin.hello(CM{CM::ManageHello{2, "right-key", "cli/1"}}),
                other.hello(CM{CM::ManageHello{2, "right-key", "cli/1"}}));
        FakeConn& ann = f.member("f1", "Ann", net::IpAddr::v4(192, 0, 2, 1));
        FakeConn& bob = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
        const ClientId a = f.client_of(ann);
        f.round(ann.message(frame_with_layers(a, f.hub.rooms.at("f1").session.seq(), 1)));
        for (FakeConn* c : {&admin, &other, &ann, &bob})
            c->take();
        const uint64_t base = f.hub.rooms.at("f1").session.seq();
        const CM publish{CM::Manage{MR{MR::Publish{"Plan", {}}}}};

        if (prepared) f.round(admin.message(publish));
        // Ann's delete is away; Bob's report waits for it, and will leave a file to write.
        f.round(ann.message(delete_node(base, 2, doc::make_node_id(a, 1))),
                bob.message(CM{CM::Report{"spam"}}));
        f.disk->pending_write = written(SM::Reported{std::nullopt});
        std::optional<Event> preparation;
        if (prepared) preparation = f.run_held(Lane::Publish);
        // The delete is applied; its answer is taken in after the publish.
        ASSERT_TRUE(f.workers.run_next(Lane::Batch));
        f.round(prepared ? std::move(*preparation) : admin.message(publish));
        EXPECT_FALSE(room_busy(f.hub, "f1"));
        EXPECT_EQ(writing(f.hub), std::make_optional(bob.id));
        EXPECT_EQ(f.workers.queued(Lane::Publish), 1u);
        EXPECT_TRUE(decided.empty());
        f.round(other.message(CM{CM::Manage{MR{MR::OwnedFiles{}}}}));

        // The report's file: it is answered, the publish decided and its files handed over; the other
        // session still waits.
        Event event = f.run_held(Lane::Publish);
        ASSERT_TRUE(event.is<Event::PublishWritten>());
        f.round(std::move(event));
        EXPECT_EQ(count<SM::Reported>(bob.take()), 1u);
        EXPECT_EQ(writing(f.hub), std::make_optional(admin.id));
        EXPECT_EQ(decided, std::vector<std::string>{"publish"});
        EXPECT_TRUE(other.take().empty());

        event = f.run_held(Lane::Publish);
        ASSERT_TRUE(event.is<Event::PublishWritten>());
        f.round(std::move(event));
        EXPECT_EQ(count<SM::Manage>(admin.take()), 1u);
        EXPECT_EQ(count<SM::Manage>(other.take()), 1u);
        EXPECT_EQ(decided, (std::vector<std::string>{"publish", "other"}));
        EXPECT_FALSE(writing(f.hub));
        EXPECT_TRUE(lines_idle(f.hub));
        EXPECT_TRUE(f.hub.lines.held.empty());
    }
}

// Management sessions (`sessions`, at 203.0.113.1, .2, ...) whose publishes the store decides by name, in
// order (`decided`), each leaving files to write; the publish worker held. Ann and Bob in f1, where Ann has
// a frame: her delete of it is a heavy batch, applied away, and Bob's report waits for it, leaving a file to
// write once it is let through.
struct ReportLetThrough : ApplyingHub {
    std::vector<std::string> decided;
    std::vector<FakeConn*> sessions;
    FakeConn* ann = nullptr;
    FakeConn* bob = nullptr;
    uint64_t base = 0;
    doc::NodeId frame;

    explicit ReportLetThrough(int managers) : ApplyingHub(true) {
        using MP = doc::ManageReply;
        workers.hold(Lane::Publish);
        disk->keyed = [this](const doc::ManageRequest& request) {
            ManageOutcome out;
            out.pending = written(ManageOutcome{MP{MP::Failed{"published"}}, {}, {}, {}});
            decided.push_back(request.get_if<doc::ManageRequest::Publish>()->name);
            return out;
        };
        for (int i = 0; i < managers; ++i) {
            FakeConn& c = conn(net::IpAddr::v4(203, 0, 113, static_cast<uint8_t>(1 + i)));
            round(c.hello(CM{CM::ManageHello{2, "right-key", "cli/1"}}));
            sessions.push_back(&c);
        }
        ann = &member("f1", "Ann", net::IpAddr::v4(192, 0, 2, 1));
        bob = &member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
        const ClientId a = client_of(*ann);
        round(ann->message(frame_with_layers(a, hub.rooms.at("f1").session.seq(), 1)));
        for (FakeConn* c : sessions)
            c->take();
        bob->take();
        base = hub.rooms.at("f1").session.seq();
        frame = doc::make_node_id(a, 1);
    }
    static CM publish(std::string name) {
        return CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::Publish{std::move(name), {}}}}};
    }
    // Ann's delete goes away; Bob's report waits for it.
    void delete_and_report() {
        round(ann->message(delete_node(base, 2, frame)), bob->message(CM{CM::Report{"spam"}}));
        disk->pending_write = written(SM::Reported{std::nullopt});
    }
    // The first write's files are written and the delete applied on its worker, its answer taken in after:
    // the report is let through and its file is the one written next.
    void first_write_lets_the_report_through() {
        Event event = run_held(Lane::Publish);
        ASSERT_TRUE(event.is<Event::PublishWritten>());
        ASSERT_TRUE(workers.run_next(Lane::Batch));
        round(std::move(event));
        EXPECT_EQ(writing(hub), std::make_optional(bob->id));
    }
    // Every write after, until none is under way.
    void write_all() {
        for (int i = 0; i < 8 && writing(hub); ++i) {
            Event event = run_held(Lane::Publish);
            ASSERT_TRUE(event.is<Event::PublishWritten>());
            round(std::move(event));
        }
        EXPECT_FALSE(writing(hub));
        EXPECT_EQ(count<SM::Reported>(bob->take()), 1u);
        EXPECT_TRUE(lines_idle(hub));
        EXPECT_TRUE(hub.lines.held.empty());
    }
};

// Two sessions' publishes wait, in turn, for a third one's files. The first one's turn finishes the room's
// batch, and the report that waited for it leaves a file to write: that one is written first, and the
// publishes keep their turns after it.
TEST(HubApplying, RequestsWaitingForAWriteKeepTheirTurnsWhenAReportIsLetThroughMeanwhile) {
    ReportLetThrough f(3);
    FakeConn& w = *f.sessions[0];
    f.round(w.message(f.publish("W")));
    ASSERT_EQ(writing(f.hub), std::make_optional(w.id));
    f.delete_and_report();
    f.round(f.sessions[1]->message(f.publish("K")));
    f.round(f.sessions[2]->message(f.publish("O")));
    f.first_write_lets_the_report_through();
    EXPECT_EQ(f.decided, std::vector<std::string>{"W"});
    f.write_all();
    EXPECT_EQ(f.decided, (std::vector<std::string>{"W", "K", "O"}));
}

// A session's next request, sent while its own files were being written, goes first once it is answered,
// ahead of the other sessions' requests that waited meanwhile: also when its turn finishes the room's batch
// and the report that waited for it leaves a file to write first (whether or not a ping comes before it).
TEST(HubApplying, AWritersNextRequestKeepsItsTurnWhenItLetsAReportThrough) {
    for (const bool ping_first : {false, true}) {
        SCOPED_TRACE(ping_first ? "a ping before the request" : "the request alone");
        ReportLetThrough f(2);
        FakeConn& w = *f.sessions[0];
        FakeConn& k = *f.sessions[1];
        f.round(w.message(f.publish("W1")));
        ASSERT_EQ(writing(f.hub), std::make_optional(w.id));
        // Ann's delete is away and Bob's report waits for it; W sends its next publish, then K.
        f.delete_and_report();
        if (ping_first) f.round(w.message(CM{CM::Ping{}}));
        f.round(w.message(f.publish("W2")));
        f.round(k.message(f.publish("K")));
        // W's next publish lets the report through, which is written first.
        f.first_write_lets_the_report_through();
        EXPECT_EQ(f.decided, std::vector<std::string>{"W1"});
        f.write_all();
        EXPECT_EQ(f.decided, (std::vector<std::string>{"W1", "W2", "K"}));
        const auto sent = w.take();
        EXPECT_EQ(count<SM::Manage>(sent), 2u);
        EXPECT_EQ(count<SM::Pong>(sent), ping_first ? 1u : 0u);
        EXPECT_EQ(count<SM::Manage>(k.take()), 1u);
    }
}

TEST(HubApplying, ARoomWhoseLogFailedMeanwhileDropsTheBatchAndItsJoinerOpensTheFileAgain) {
    ApplyingHub f(true);
    FakeConn& ann = f.member("f1", "Ann");
    const ClientId a = f.client_of(ann);
    f.round(ann.message(frame_with_layers(a, f.hub.rooms.at("f1").session.seq(), 1)));
    ann.take();
    const uint64_t base = f.hub.rooms.at("f1").session.seq();
    // The rename's log fails at the round's flush, while the delete is away and Cy's join waits for it.
    f.disk->fail_logs.insert("f1");
    FakeConn& cy = f.conn(net::IpAddr::v4(192, 0, 2, 3));
    f.round(ann.message(changes(base, 2, "A")),
            ann.message(delete_node(base + 1, 3, doc::make_node_id(a, 1))),
            cy.hello(join_hello("f1", "edit-token", "Cy")));
    f.disk->fail_logs.clear();
    EXPECT_FALSE(f.hub.rooms.contains("f1"));
    EXPECT_EQ(close_of(ann.take())->second, std::string(text::kSaveFailed));
    EXPECT_FALSE(cy.admitted());
    f.finish_all();
    // The batch went with the room; Cy's join opened the file afresh.
    EXPECT_TRUE(cy.admitted());
    EXPECT_NE(find<SM::Welcome>(cy.take()), nullptr);
    EXPECT_EQ(f.hub.rooms.at("f1").session.clients().size(), 1u);
    EXPECT_EQ(f.disk->files.at("f1").opens, 2);
}

}  // namespace
}  // namespace corvanta::live::hub::testing
