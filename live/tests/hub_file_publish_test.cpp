// A publish of a file through the hub, by an owner session or by a session with the server's key: what
// the store computes from the request alone is prepared on a worker whose answer comes back as an event;
// the hub handles other rooms meanwhile, the store takes the preparation, and the publishing
// connection's replies keep their order.
#include <algorithm>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "hub_test_util.hpp"

namespace corvanta::live::hub::testing {
namespace {

using MR = doc::ManageRequest;
using MP = doc::ManageReply;

CM publish(std::string name) {
    return CM{CM::Manage{MR{MR::Publish{std::move(name), {}}}}};
}
CM owned_files() {
    return CM{CM::Manage{MR{MR::OwnedFiles{}}}};
}

// The owner session's Manage replies, as their Failed texts (the fake store answers with those).
std::vector<std::string> manage_replies(FakeConn& c) {
    std::vector<std::string> out;
    for (auto& s : c.take())
        if (s.message && s.message->is<SM::Manage>()) {
            const auto* failed = s.message->get_if<SM::Manage>()->reply.get_if<MP::Failed>();
            out.push_back(failed ? failed->reason : "?");
        }
    return out;
}

// The two kinds of session that publish files, each answered by a store call of its own.
enum class Publisher { Owner, Keyed };

// The publish lane's jobs are held until the test runs them.
struct FilePublishFixture : HubFixture {
    // The worker's preparations wait for this.
    std::promise<void> open_gate;
    std::shared_future<void> gate = open_gate.get_future().share();
    bool gate_open = false;
    // The publishing session (an owner session, or one with the server's key).
    FakeConn* owner = nullptr;
    // The store call that answers it.
    std::string store_call;

    explicit FilePublishFixture(Publisher kind = Publisher::Owner) {
        workers.hold(Lane::Publish);
        const bool keyed = kind == Publisher::Keyed;
        store_call = keyed ? "manage" : "manage_as_owner";
        (keyed ? disk->keyed_preparer : disk->preparer) = [gate = gate](std::string_view name,
                                                                        const std::vector<doc::Change>&) {
            gate.wait();
            store::PreparedPublish p;
            p.name = "prepared " + std::string(name);
            return p;
        };
        // The store's publish shows whether it took a preparation made ahead for the very request.
        (keyed ? disk->keyed : disk->owner) = [d = disk.get(), call = store_call](const MR& request) {
            d->calls.push_back(call);
            std::string said = "other";
            if (const auto* p = request.get_if<MR::Publish>()) {
                auto taken = std::exchange(d->prepared, std::nullopt);
                said = "published " + p->name + " with " + (taken ? taken->name : "nothing ahead");
            }
            return ManageOutcome{MP{MP::Failed{said}}, {}, {}, {}};
        };
        owner = &conn(net::IpAddr::v4(192, 0, 2, 9));
        round(owner->hello(keyed ? CM{CM::ManageHello{2, "right-key", "cli/1"}}
                                 : CM{CM::OwnerHello{doc::PROTOCOL, "app/1", "", ""}}));
        EXPECT_TRUE(owner->admitted());
        owner->take();
    }
    // How many times the store was asked to answer the publishing session.
    long store_calls() const { return std::count(disk->calls.begin(), disk->calls.end(), store_call); }
    ~FilePublishFixture() { open(); }
    void open() {
        if (!std::exchange(gate_open, true)) open_gate.set_value();
    }
    // The worker's answer, handled as the hub's next round.
    void answer() {
        open();
        Event event = run_held(Lane::Publish);
        ASSERT_TRUE(event.is<Event::PublishPrepared>());
        round(std::move(event));
    }
};

TEST(HubFilePublish, APublishIsPreparedOnAWorkerWhileOtherRoomsGoOnAndItsLaterMessagesWait) {
    for (const Publisher kind : {Publisher::Owner, Publisher::Keyed}) {
        FilePublishFixture f(kind);
        SCOPED_TRACE(f.store_call);
        FakeConn& a = f.member("f1", "Ann");
        FakeConn& b = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));

        // A publish, a request right behind it on the same connection, then its end.
        f.round(f.owner->message(publish("Plan")), f.owner->message(owned_files()), f.owner->left());
        EXPECT_TRUE(waits(f.hub, f.owner->id));
        EXPECT_EQ(f.store_calls(), 0);
        // While the preparation is held on the worker, an edit in another room is relayed at once.
        const uint64_t seq = f.hub.rooms.at("f1").session.seq();
        f.round(a.message(changes(seq, 1, "Renamed")));
        EXPECT_EQ(count<SM::Batch>(b.take()), 1u);
        EXPECT_TRUE(manage_replies(*f.owner).empty());
        EXPECT_TRUE(f.hub.clients.contains(f.owner->id));

        // The answer: the store makes the publish with the preparation, then the later request is
        // answered, then the connection's end is handled.
        f.answer();
        EXPECT_EQ(manage_replies(*f.owner),
                  (std::vector<std::string>{"published Plan with prepared Plan", "other"}));
        EXPECT_EQ(f.store_calls(), 2);
        EXPECT_FALSE(waits(f.hub, f.owner->id));
        EXPECT_FALSE(f.hub.clients.contains(f.owner->id));
    }
}

// The hub keeps a publish's name while it is prepared; its changes (a document of many thousand, whose
// freeing costs milliseconds) are let go of by the worker, and come back to the hub only when the store may
// still read them: the preparation stopped short of the snapshot.
TEST(HubFilePublish, APublishsChangesComeBackOnlyWhenThePreparationStoppedShort) {
    for (const bool snapshot : {true, false}) {
        SCOPED_TRACE(snapshot ? "prepared whole" : "stopped short");
        FilePublishFixture f;
        f.disk->preparer = [gate = f.gate, snapshot](std::string_view name, const std::vector<doc::Change>&) {
            gate.wait();
            store::PreparedPublish p;
            p.name = std::string(name);
            if (snapshot) p.snapshot = Result<Bytes, std::string>(Bytes{1, 2, 3});
            return p;
        };
        f.disk->owner = [](const MR& request) {
            const auto* p = request.get_if<MR::Publish>();
            const std::string said =
                p ? p->name + " with " + std::to_string(p->changes.size()) + " changes" : "?";
            return ManageOutcome{MP{MP::Failed{said}}, {}, {}, {}};
        };
        f.round(f.owner->message(CM{CM::Manage{MR{MR::Publish{"Plan", {doc::Change::DeleteNode{2}}}}}}));
        f.answer();
        EXPECT_EQ(manage_replies(*f.owner),
                  (std::vector<std::string>{snapshot ? "Plan with 0 changes" : "Plan with 1 changes"}));
    }
}

TEST(HubFilePublish, TwoPublishesInARowEachWaitForTheirOwnPreparation) {
    FilePublishFixture f;
    f.round(f.owner->message(publish("One")), f.owner->message(publish("Two")),
            f.owner->message(owned_files()));
    f.answer();
    EXPECT_EQ(manage_replies(*f.owner), (std::vector<std::string>{"published One with prepared One"}));
    EXPECT_TRUE(waits(f.hub, f.owner->id));
    f.answer();
    EXPECT_EQ(manage_replies(*f.owner),
              (std::vector<std::string>{"published Two with prepared Two", "other"}));
    EXPECT_TRUE(lines_idle(f.hub));
}

TEST(HubFilePublish, WithoutAPreparationTheStoreMakesThePublishItself) {
    struct Case {
        std::string label;
        Publisher kind;
    };
    for (const Case& c :
         {Case{"owner, no preparation", Publisher::Owner}, Case{"keyed, no preparation", Publisher::Keyed}}) {
        FilePublishFixture f(c.kind);
        f.open();
        (c.kind == Publisher::Keyed ? f.disk->keyed_preparer : f.disk->preparer) = nullptr;
        f.round(f.owner->message(publish("Plan")), f.owner->message(owned_files()));
        EXPECT_EQ(manage_replies(*f.owner),
                  (std::vector<std::string>{"published Plan with nothing ahead", "other"}))
            << c.label;
        EXPECT_EQ(f.store_calls(), 2) << c.label;
        EXPECT_TRUE(lines_idle(f.hub)) << c.label;
        EXPECT_EQ(f.workers.queued(Lane::Publish), 0u) << c.label;
    }
}

// What the worker's writes wait for; opened before the test ends, whatever the test did, so that the
// worker is let go.
struct WriteGate {
    std::promise<void> promise;
    std::shared_future<void> gate = promise.get_future().share();
    bool opened = false;
    void open() {
        if (!std::exchange(opened, true)) promise.set_value();
    }
    ~WriteGate() { open(); }
};

// When the store decides a publish with files still to write, they are written on the worker: the
// publish is answered once they are, other sessions' requests wait for that answer, rooms go on.
TEST(HubFilePublish, APublishsFilesAreWrittenOnTheWorkerWhileOtherRequestsWaitForItsAnswer) {
    FilePublishFixture f(Publisher::Keyed);
    WriteGate written;
    f.disk->keyed = [d = f.disk.get(), write_gate = written.gate](const MR& request) {
        d->calls.push_back("manage");
        ManageOutcome out{MP{MP::Failed{"other"}}, {}, {}, {}};
        if (const auto* p = request.get_if<MR::Publish>()) {
            auto pending = std::make_shared<store::PendingWrite>();
            pending->write = [write_gate]() -> Result<void, std::string> {
                write_gate.wait();
                return {};
            };
            pending->answer = ManageOutcome{MP{MP::Failed{"published " + p->name}}, {}, {}, {}};
            out = ManageOutcome{};
            out.pending = std::move(pending);
        }
        return out;
    };
    FakeConn& other = f.conn(net::IpAddr::v4(192, 0, 2, 7));
    f.round(other.hello(CM{CM::ManageHello{2, "right-key", "cli/1"}}));
    other.take();
    FakeConn& a = f.member("f1", "Ann");
    FakeConn& b = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));

    f.round(f.owner->message(publish("Plan")), f.owner->message(owned_files()));
    f.answer();  // prepared: the store decides, the files go to the worker
    EXPECT_EQ(writing(f.hub), std::make_optional(f.owner->id));
    EXPECT_EQ(f.store_calls(), 1);
    // Meanwhile another session's request waits, and a room goes on.
    f.round(other.message(owned_files()));
    EXPECT_EQ(f.store_calls(), 1);
    EXPECT_TRUE(manage_replies(other).empty());
    f.round(a.message(changes(f.hub.rooms.at("f1").session.seq(), 1, "Renamed")));
    EXPECT_EQ(count<SM::Batch>(b.take()), 1u);
    EXPECT_TRUE(manage_replies(*f.owner).empty());

    // Written: the publish is answered, then its connection's next request, then the other session's.
    written.open();
    Event event = f.run_held(Lane::Publish);
    ASSERT_TRUE(event.is<Event::PublishWritten>());
    f.round(std::move(event));
    EXPECT_EQ(manage_replies(*f.owner), (std::vector<std::string>{"published Plan", "other"}));
    EXPECT_EQ(manage_replies(other), std::vector<std::string>{"other"});
    EXPECT_EQ(f.store_calls(), 3);
    EXPECT_FALSE(writing(f.hub));
    EXPECT_TRUE(lines_idle(f.hub));
    EXPECT_TRUE(f.hub.lines.held.empty());
}

// Other requests that write files, a removal and a plugin directory request, take the same road: the
// disk's part on the worker, other sessions' requests waiting for the answer, which comes in the kind of
// the request; a removed file's room closes at once.
TEST(HubFilePublish, ARemovalsAndAPluginsFilesAreWrittenOnTheWorkerAndAnsweredInTheirKind) {
    using DR = doc::DirectoryRequest;
    using DP = doc::DirectoryReply;
    for (const bool removal : {true, false}) {
        SCOPED_TRACE(removal ? "removal" : "directory");
        FilePublishFixture f(Publisher::Keyed);
        WriteGate written;
        auto pending_of = [write_gate = written.gate](store::PendingAnswer answer) {
            auto pending = std::make_shared<store::PendingWrite>();
            pending->write = [write_gate]() -> Result<void, std::string> {
                write_gate.wait();
                return {};
            };
            pending->commit = [](Result<void, std::string> r) { return r; };
            pending->answer = std::move(answer);
            return pending;
        };
        f.disk->keyed = [pending_of](const MR& request) {
            ManageOutcome out{MP{MP::Failed{"other"}}, {}, {}, {}};
            if (request.is<MR::RemoveFile>()) {
                out = ManageOutcome{MP{MP::Failed{"not yet"}}, {}, std::string("f1"), {}};
                out.pending = pending_of(ManageOutcome{MP{MP::Failed{"removed"}}, {}, {}, {}});
            }
            return out;
        };
        f.disk->directory = [d = f.disk.get(), pending_of](const DR&) {
            d->pending_write = pending_of(DP{DP::Ready{true}});
            return DP{DP::Ready{false}};
        };
        FakeConn& dir = f.conn(net::IpAddr::v4(192, 0, 2, 7));
        f.round(dir.hello(CM{CM::DirectoryHello{doc::PROTOCOL, "right-key", "cli/1"}}));
        dir.take();
        auto directory_replies = [&dir] {
            std::vector<bool> ready;
            for (auto& s : dir.take())
                if (s.message && s.message->is<SM::Directory>())
                    ready.push_back(s.message->get_if<SM::Directory>()->reply.get_if<DP::Ready>()->publisher);
            return ready;
        };
        FakeConn& a = f.member("f1", "Ann");
        FakeConn& b = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
        f.add_file("f2");
        FakeConn& c = f.member("f2", "Cy");
        FakeConn& d = f.member("f2", "Di", net::IpAddr::v4(192, 0, 2, 3));
        const CM list{CM::Directory{DR{DR::ListPlugins{""}}}};
        FakeConn& writer = removal ? *f.owner : dir;
        FakeConn& other = removal ? dir : *f.owner;

        f.round(writer.message(removal ? CM{CM::Manage{MR{MR::RemoveFile{"f1"}}}} : list),
                writer.message(removal ? owned_files() : list));
        EXPECT_EQ(writing(f.hub), std::make_optional(writer.id));
        // A removed file's room closes at once; the answer waits for its folder.
        EXPECT_EQ(f.hub.rooms.contains("f1"), !removal);
        if (removal) {
            for (FakeConn* m : {&a, &b}) {
                auto closed = close_of(m->take());
                ASSERT_TRUE(closed);
                EXPECT_EQ(closed->second, text::kFileRemoved);
            }
        }
        // Another session's request waits; another room goes on.
        f.round(other.message(removal ? list : owned_files()));
        f.round(c.message(changes(f.hub.rooms.at("f2").session.seq(), 1, "Renamed")));
        EXPECT_EQ(count<SM::Batch>(d.take()), 1u);
        EXPECT_TRUE(manage_replies(*f.owner).empty());
        EXPECT_TRUE(directory_replies().empty());

        // Written (and every write after it at once): each answer in its kind and in the order asked,
        // the writing connection's next request before the other session's.
        written.open();
        for (int i = 0; i < 8 && writing(f.hub); ++i) {
            Event event = f.run_held(Lane::Publish);
            ASSERT_TRUE(event.is<Event::PublishWritten>());
            f.round(std::move(event));
        }
        EXPECT_FALSE(writing(f.hub));
        const std::vector<std::string> managed =
            removal ? std::vector<std::string>{"removed", "other"} : std::vector<std::string>{"other"};
        const std::vector<bool> listed = removal ? std::vector<bool>{true} : std::vector<bool>{true, true};
        EXPECT_EQ(manage_replies(*f.owner), managed);
        EXPECT_EQ(directory_replies(), listed);
        EXPECT_TRUE(lines_idle(f.hub));
    }
}

// A team hello whose file's team link is new is answered once links.json holds the link, the way a
// request's files are: a second one that comes meanwhile waits its turn (it could otherwise make a link
// of its own, and the later links.json would drop the first one's).
TEST(HubFilePublish, ATeamHelloWhoseLinkIsNewIsAnsweredOnceTheLinkIsWritten) {
    FilePublishFixture f(Publisher::Keyed);
    WriteGate written;
    auto pending = std::make_shared<store::PendingWrite>();
    pending->write = [write_gate = written.gate]() -> Result<void, std::string> {
        write_gate.wait();
        return {};
    };
    f.disk->pending_write = pending;
    FakeConn& first = f.conn(net::IpAddr::v4(192, 0, 2, 8));
    FakeConn& second = f.conn(net::IpAddr::v4(192, 0, 2, 9));
    f.round(first.hello(CM{CM::TeamHello{doc::PROTOCOL, "app/1", "f1"}}));
    EXPECT_EQ(writing(f.hub), std::make_optional(first.id));
    f.round(second.hello(CM{CM::TeamHello{doc::PROTOCOL, "app/1", "f1"}}));
    EXPECT_TRUE(first.take().empty());
    EXPECT_TRUE(second.take().empty());

    written.open();
    Event event = f.run_held(Lane::Publish);
    ASSERT_TRUE(event.is<Event::PublishWritten>());
    f.round(std::move(event));
    // The second finds the link made: the store gives its token with nothing to write.
    for (FakeConn* c : {&first, &second}) {
        auto answered = c->take();
        ASSERT_EQ(answered.size(), 2u);
        ASSERT_TRUE(answered[0].message && answered[0].message->is<SM::Invite>());
        EXPECT_EQ(answered[0].message->get_if<SM::Invite>()->token, "team-token");
        EXPECT_EQ(*answered[1].close, std::make_pair(kCloseNormal, std::string()));
    }
    EXPECT_FALSE(writing(f.hub));
    EXPECT_TRUE(lines_idle(f.hub));
    EXPECT_TRUE(f.hub.lines.held.empty());
    // Each hello passed the address gate once (each pass charges the address a connection), the second
    // one before it waited.
    EXPECT_EQ(std::count(f.disk->calls.begin(), f.disk->calls.end(), "admit_connection"), 2);
}

TEST(HubFilePublish, APublishStillBeingPreparedWhenTheHubStopsIsNotMade) {
    for (const Publisher kind : {Publisher::Owner, Publisher::Keyed}) {
        FilePublishFixture f(kind);
        SCOPED_TRACE(f.store_call);
        f.round(f.owner->message(publish("Plan")));
        f.open();
        stop(f.hub);
        auto sent = f.owner->take();
        EXPECT_EQ(count<SM::Manage>(sent), 0u);
        EXPECT_EQ(close_of(sent),
                  std::make_optional(std::make_pair(kCloseRestart, std::string(text::kRestarting))));
        EXPECT_EQ(f.store_calls(), 0);
    }
}

// At the stop, the files a request decided to write are written and the request is answered before its
// connection is closed: a removal whose folder's deletion waits on the lane behind a publish's preparation
// (its people told already), a publish whose files wait there, and one whose files are written but whose
// answer the hub hasn't taken in. A publish still being prepared is not made.
TEST(HubFilePublish, AtTheStopTheFilesBeingWrittenAreWrittenAndAnswered) {
    enum class At { RemovalBehindAPreparation, PublishQueued, PublishWrittenNotTakenIn };
    const std::pair<At, const char*> cases[] = {
        {At::RemovalBehindAPreparation, "a removal queued behind a preparation"},
        {At::PublishQueued, "a publish's files queued"},
        {At::PublishWrittenNotTakenIn, "a publish's files written, their answer not taken in"}};
    for (const auto& [at, label] : cases) {
        SCOPED_TRACE(label);
        FilePublishFixture f(Publisher::Keyed);
        std::vector<std::string> written;  // what the writes did, in order
        auto pending_of = [&written](std::string what, std::string answer) {
            auto pending = std::make_shared<store::PendingWrite>();
            pending->write = [&written, what]() -> Result<void, std::string> {
                written.push_back(what);
                return {};
            };
            pending->answer = ManageOutcome{MP{MP::Failed{std::move(answer)}}, {}, {}, {}};
            return pending;
        };
        f.disk->keyed = [pending_of](const MR& request) {
            if (request.is<MR::RemoveFile>()) {
                ManageOutcome out{MP{MP::Done{}}, {}, std::string("f1"), {}};
                out.pending = pending_of("f1 deleted", "removed");
                return out;
            }
            ManageOutcome out{MP{MP::Done{}}, {}, {}, {}};
            out.pending = pending_of("Plan written", "published Plan");
            return out;
        };
        FakeConn& ann = f.member("f1", "Ann");
        FakeConn& remover = f.conn(net::IpAddr::v4(192, 0, 2, 7));
        f.round(remover.hello(CM{CM::ManageHello{2, "right-key", "cli/1"}}));
        remover.take();

        f.round(f.owner->message(publish("Plan")));
        std::vector<std::string> owner_answers;
        std::vector<std::string> remover_answers;
        std::vector<std::string> writes;
        if (at == At::RemovalBehindAPreparation) {
            f.round(remover.message(CM{CM::Manage{MR{MR::RemoveFile{"f1"}}}}));
            EXPECT_EQ(writing(f.hub), std::make_optional(remover.id));
            EXPECT_EQ(f.workers.queued(Lane::Publish), 2u);
            auto closed = close_of(ann.take());
            ASSERT_TRUE(closed);
            EXPECT_EQ(closed->second, text::kFileRemoved);
            remover_answers = {"removed"};
            writes = {"f1 deleted"};
        } else {
            f.answer();
            EXPECT_EQ(writing(f.hub), std::make_optional(f.owner->id));
            if (at == At::PublishWrittenNotTakenIn) {
                // Written on the lane; its answer waits on the hub's channel, behind the stop.
                ASSERT_TRUE(f.run_held(Lane::Publish).is<Event::PublishWritten>());
                EXPECT_EQ(written, std::vector<std::string>{"Plan written"});
            }
            owner_answers = {"published Plan"};
            writes = {"Plan written"};
        }
        f.open();
        EXPECT_FALSE(handle(f.hub, Event{Event::Stop{}}));
        EXPECT_EQ(written, writes);
        const std::pair<uint16_t, std::string> restarting{kCloseRestart, std::string(text::kRestarting)};
        for (auto [c, answers] : {std::pair{f.owner, owner_answers}, std::pair{&remover, remover_answers}}) {
            const auto sent = c->take();
            std::vector<std::string> got;
            for (const Sent& s : sent)
                if (s.message && s.message->is<SM::Manage>()) {
                    const auto* failed = s.message->get_if<SM::Manage>()->reply.get_if<MP::Failed>();
                    got.push_back(failed ? failed->reason : "?");
                }
            EXPECT_EQ(got, answers);
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.back().close, std::make_optional(restarting));
        }
    }
}

}  // namespace
}  // namespace corvanta::live::hub::testing
