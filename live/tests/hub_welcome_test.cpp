// Welcomes built by workers: the joiner gets its welcome before anything else of the room, nothing the
// welcome already holds comes after it, and a member that goes before its welcome is ready is simply
// forgotten.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "corvanta/document/changes/changes.hpp"
#include "hub_test_util.hpp"

namespace corvanta::live::hub::testing {
namespace {

using namespace std::chrono_literals;

// A hub whose welcomes are built when the test says (or, `held` off, as soon as they are asked for);
// each answer the test asks for is taken in a round of its own.
struct WorkerHub : HubFixture {
    explicit WorkerHub(bool held = true) {
        if (held) workers.hold(Lane::Welcome);
    }
    // Builds the next welcome and takes its answer in a round of its own.
    void answer() {
        Event ready = run_held(Lane::Welcome);
        ASSERT_TRUE(ready.is<Event::WelcomeReady>());
        round(std::move(ready));
    }
    FakeConn& joined(const std::string& file, std::string name, uint8_t host) {
        FakeConn& c = conn(net::IpAddr::v4(192, 0, 2, host));
        round(c.hello(join_hello(file, "edit-token", std::move(name))));
        EXPECT_TRUE(c.admitted());
        EXPECT_TRUE(c.take().empty());
        answer();
        EXPECT_NE(find<SM::Welcome>(c.take()), nullptr);
        return c;
    }
    uint64_t seq(const std::string& file) { return hub.rooms.at(file).session.seq(); }
};

// The page's name in a welcome's document, whichever form it came in.
std::string page_name(const SM::Welcome& w) {
    std::vector<doc::Change> changes;
    if (const auto* list = w.document.get_if<doc::DocContent::Changes>()) changes = list->changes;
    if (const auto* packed = w.document.get_if<doc::DocContent::Packed>())
        changes = doc::unpack_changes(packed->bytes, 1 << 20).value();
    for (const auto& c : changes) {
        if (const auto* create = std::get_if<doc::Change::CreateNode>(&c.v); create && create->id == 1) {
            for (const auto& [prop, value] : create->props)
                if (prop == doc::NodeProp::Name) return std::string(value.as_string());
        }
    }
    return "";
}

std::vector<std::string> batch_names(const std::vector<Sent>& sent) {
    std::vector<std::string> names;
    for (const auto& s : sent) {
        if (const auto* b = s.message ? s.message->get_if<SM::Batch>() : nullptr) {
            names.emplace_back(std::get<doc::Change::SetProp>(b->batch->changes.at(0).v).value.as_string());
        }
    }
    return names;
}

TEST(HubWelcome, TheJoinerGetsItsWelcomeFirstAndNothingItAlreadyHolds) {
    for (const std::string words : {"app/1", "app/1 packed"}) {
        SCOPED_TRACE(words);
        WorkerHub f;
        FakeConn& ann = f.joined("f1", "Ann", 1);
        FakeConn& other = f.joined("f2", "Other", 3);

        // One round: a batch before the join, the join, a batch after it; then another batch.
        FakeConn& bob = f.conn(net::IpAddr::v4(192, 0, 2, 2));
        f.round(ann.message(changes(f.seq("f1"), 1, "before")),
                bob.hello(join_hello("f1", "edit-token", "Bob", words)),
                ann.message(changes(f.seq("f1") + 1, 2, "after")));
        EXPECT_TRUE(bob.admitted());
        f.round(ann.message(changes(f.seq("f1"), 3, "later")), bob.message(CM{CM::Report{"spam"}}));
        // The room goes on for everyone else meanwhile, and for the other file.
        EXPECT_EQ(batch_names(ann.take()), (std::vector<std::string>{"before", "after", "later"}));
        f.round(other.message(changes(f.seq("f2"), 1, "elsewhere")));
        EXPECT_EQ(batch_names(other.take()), (std::vector<std::string>{"elsewhere"}));
        // Nothing reaches the joiner before its welcome.
        EXPECT_TRUE(bob.take().empty());

        f.answer();
        const auto first = bob.take();
        ASSERT_EQ(first.size(), 1u);
        ASSERT_TRUE(first[0].message && first[0].message->is<SM::Welcome>());
        const auto& welcome = *first[0].message->get_if<SM::Welcome>();
        EXPECT_EQ(welcome.document.is<doc::DocContent::Packed>(), words.ends_with("packed"));
        // The welcome holds the batch before the join and nothing after it; what came after follows in
        // the order it was sent.
        EXPECT_EQ(page_name(welcome), "before");
        EXPECT_EQ(welcome.seq, f.seq("f1") - 2);
        // What was held follows once the welcome has left the queue.
        f.round();
        const auto sent = bob.take();
        EXPECT_EQ(batch_names(sent), (std::vector<std::string>{"after", "later"}));
        EXPECT_EQ(find<doc::Person>(sent)->name, "Bob");
        ASSERT_NE(find<SM::Reported>(sent), nullptr);
        EXPECT_TRUE(f.hub.clients.at(bob.id).waiting == std::nullopt);

        // From now on the joiner is served as everyone else.
        f.round(ann.message(changes(f.seq("f1"), 4, "now")));
        EXPECT_EQ(batch_names(bob.take()), (std::vector<std::string>{"now"}));
    }
}

// A person reconnects in the round in which a batch is relayed to its old connection: the new
// connection's first message is its welcome, which holds the batch (listed as missed or in the full
// state), and the batch doesn't come again after it. The welcome built at once and later.
TEST(HubWelcome, AReconnectRacingABatchGetsTheBatchOnlyInItsWelcome) {
    for (const bool worker : {false, true}) {
        for (const bool full : {false, true}) {
            SCOPED_TRACE(std::string(worker ? "later" : "at once") + (full ? ", full state" : ", missed"));
            WorkerHub f(worker);
            FakeConn& ann = f.conn(net::IpAddr::v4(192, 0, 2, 1));
            f.round(ann.hello(join_hello("f1", "edit-token", "Ann")));
            if (worker) f.answer();
            FakeConn& bob = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
            if (worker) f.answer();
            ann.take();
            bob.take();

            const ClientId id = f.client_of(ann);
            const auto& session = f.hub.rooms.at("f1").session;
            auto hello = join_hello("f1", "edit-token", "Ann");
            // A last number ahead of the session's can't be resumed from: the full state it is.
            hello.resume = doc::Resume{session.session_id(), id, session.seq() + (full ? 5 : 0),
                                       session.secrets().at(id)};
            FakeConn& again = f.conn(net::IpAddr::v4(192, 0, 2, 1));
            f.round(bob.message(changes(f.seq("f1"), 1, "raced")), again.hello(hello));
            if (worker && full) f.answer();
            f.round();

            const auto sent = again.take();
            ASSERT_FALSE(sent.empty());
            ASSERT_TRUE(sent[0].message && sent[0].message->is<SM::Welcome>());
            const auto& welcome = *sent[0].message->get_if<SM::Welcome>();
            EXPECT_EQ(welcome.client, id);
            EXPECT_EQ(welcome.seq, f.seq("f1"));
            if (full) {
                EXPECT_EQ(page_name(welcome), "raced");
            } else {
                const auto* missed = welcome.document.get_if<doc::DocContent::Missed>();
                ASSERT_NE(missed, nullptr);
                EXPECT_EQ(missed->batches.size(), 1u);
            }
            EXPECT_EQ(count<SM::Batch>(sent), 0u);
        }
    }
}

TEST(HubWelcome, ALongLineGoesOutAFewAtATimeAsTheQueueEmpties) {
    WorkerHub f;
    FakeConn& ann = f.joined("f1", "Ann", 1);
    FakeConn& bob = f.conn(net::IpAddr::v4(192, 0, 2, 2));
    f.round(bob.hello(join_hello("f1", "edit-token", "Bob")));
    const size_t line = 3 * kHeldPerFlush + 5;
    for (size_t i = 1; i <= line; ++i)
        f.round(ann.message(changes(f.seq("f1"), i, "held-" + std::to_string(i))));
    ann.take();
    f.answer();
    ASSERT_NE(find<SM::Welcome>(bob.take()), nullptr);

    std::vector<std::string> names;
    size_t rounds = 0;
    for (; rounds < 20 && names.size() < line + 1; ++rounds) {
        // Nothing more is handed over while the queue still holds what was.
        f.round();
        f.round();
        auto sent = bob.take();
        EXPECT_LE(sent.size(), kHeldPerFlush);
        if (!f.hub.answered.empty()) {
            // No timer: the hub is told by the connection's loop once the queue is down to its mark, which
            // the emptied queue has reached.
            EXPECT_EQ(next_deadline(f.hub), std::nullopt);
            ASSERT_TRUE(bob.bell->drain_mark.has_value());
            EXPECT_LE(bob.writer.connection_counter().load(), *bob.bell->drain_mark);
        }
        for (auto& n : batch_names(sent))
            names.push_back(n);
        // What the room sends meanwhile joins the end of the line.
        if (rounds == 1) f.round(ann.message(changes(f.seq("f1"), line + 1, "meanwhile")));
    }
    ASSERT_EQ(names.size(), line + 1);
    for (size_t i = 0; i < line; ++i)
        EXPECT_EQ(names[i], "held-" + std::to_string(i + 1));
    EXPECT_EQ(names.back(), "meanwhile");
    EXPECT_TRUE(f.hub.answered.empty());
    f.round(ann.message(changes(f.seq("f1"), line + 2, "now")));
    EXPECT_EQ(batch_names(bob.take()), (std::vector<std::string>{"now"}));

    // A member held back longer than any queue could take is let go.
    FakeConn& cy = f.conn(net::IpAddr::v4(192, 0, 2, 3));
    f.round(cy.hello(join_hello("f1", "edit-token", "Cy")));
    for (size_t i = 0; i <= kMaxHeld && f.hub.clients.contains(cy.id); ++i) {
        f.round(ann.message(changes(f.seq("f1"), line + 3 + i, "flood-" + std::to_string(i))));
        ann.take();
        bob.take();
    }
    EXPECT_TRUE(f.hub.clients.contains(ann.id));
    EXPECT_FALSE(f.hub.clients.contains(cy.id));
    EXPECT_TRUE(cy.shut_down());
    f.answer();
}

// The welcome has gone to the joiner's queue, not yet written, when a round answers the joiner's ping:
// the round looks at the joiner's line first (its queue isn't empty yet: the loop is to say when it is
// down to what is held), then holds the pong behind it, and nothing is left for a flush. The mark the
// loop watches is where the queue stands once the welcome is written and only the line is left, pong
// and all: the loop says so then (or the hub comes round at once), and the line goes out without any
// other event.
TEST(HubWelcome, WhatIsHeldAfterTheLineWasLookedAtGoesOnceTheWelcomeIsWritten) {
    WorkerHub f;
    FakeConn& ann = f.joined("f1", "Ann", 1);
    FakeConn& bob = f.conn(net::IpAddr::v4(192, 0, 2, 2));
    f.round(bob.hello(join_hello("f1", "edit-token", "Bob")));
    f.answer();
    f.round(bob.message(CM{CM::Ping{}}));
    ann.take();
    std::vector<Sent> sent = bob.take();
    ASSERT_NE(find<SM::Welcome>(sent), nullptr);
    for (int i = 0; i < 10 && f.hub.clients.at(bob.id).waiting; ++i) {
        // What the hub's loop and the connection's would do, with no other event coming.
        const auto deadline = next_deadline(f.hub);
        if (deadline && *deadline <= f.time) {
            f.round();
        } else {
            ASSERT_TRUE(bob.bell->drain_mark.has_value());
            ASSERT_LE(bob.writer.connection_counter().load(), *bob.bell->drain_mark)
                << "the queue holds only the line, and its loop never tells the hub";
            bob.bell->drain_mark.reset();
            f.round(Event{Event::Drained{bob.id}});
        }
        for (auto& s : bob.take())
            sent.push_back(std::move(s));
    }
    EXPECT_EQ(count<SM::Pong>(sent), 1u);
    EXPECT_NE(find<doc::Person>(sent), nullptr);
    EXPECT_FALSE(f.hub.clients.at(bob.id).waiting.has_value());
}

// What is held for a joiner counts against its connection's queued bytes (and the server's) until it
// is handed over, the line itself under the connection's cap whatever the welcome ahead of it takes: a
// line longer than the cap lets it go long before the most a member may have held.
TEST(HubWelcome, AHeldLineCountsAgainstTheQueuedByteCaps) {
    WorkerHub f;
    FakeConn& ann = f.joined("f1", "Ann", 1);
    f.round(ann.message(changes(f.seq("f1"), 1, std::string(4000, 'y'))));
    FakeConn& bob = f.conn(net::IpAddr::v4(192, 0, 2, 2), 1024, 3 << 10);
    f.round(bob.hello(join_hello("f1", "edit-token", "Bob")));
    const std::string name(1000, 'x');
    for (uint64_t n = 2; n <= 3; ++n)
        f.round(ann.message(changes(f.seq("f1"), n, name)));
    // The welcome, over the cap by itself, goes and waits in the queue, unread; the batches since it and
    // all that follows are held, counted with it.
    f.answer();
    ann.take();
    ASSERT_TRUE(f.hub.clients.contains(bob.id));
    const Client& c = f.hub.clients.at(bob.id);
    ASSERT_TRUE(c.waiting && c.waiting->welcomed);
    const uint64_t held = c.waiting->held_bytes;
    EXPECT_GT(held, 2000u);
    EXPECT_GT(c.writer.connection_counter().load(), held + 4000);
    EXPECT_EQ(f.server_queued.load(), c.writer.connection_counter().load());
    size_t rounds = 0;
    for (; rounds < 40 && f.hub.clients.contains(bob.id); ++rounds) {
        f.round(ann.message(changes(f.seq("f1"), rounds + 4, name)));
        ann.take();
    }
    EXPECT_LE(rounds, 2u);
    EXPECT_FALSE(f.hub.clients.contains(bob.id));
    EXPECT_TRUE(bob.shut_down());
    EXPECT_TRUE(f.hub.clients.contains(ann.id));
    // Let go, nothing is held for it any more.
    bob.take();
    EXPECT_EQ(f.server_queued.load(), 0u);
}

TEST(HubWelcome, AJoinerThatGoesOrCantBeWelcomedIsLetGo) {
    WorkerHub f;
    FakeConn& ann = f.joined("f1", "Ann", 1);
    f.round();  // what followed Ann's welcome
    ann.take();
    const auto& session = f.hub.rooms.at("f1").session;
    auto client_ids_logged = [&] {
        size_t n = 0;
        const auto& file = f.disk->files.at("f1");
        for (const auto* entries : {&file.synced, &file.framed, &file.flying})
            for (const auto& e : *entries)
                n += std::holds_alternative<doc::JournalEntry::ClientAdded>(e.v) ? 1 : 0;
        return n;
    };
    const size_t logged = client_ids_logged();
    const ClientId next = session.next_client();

    // Gone before its welcome was built: it never joined, and the late answer finds nobody.
    FakeConn& gone = f.conn(net::IpAddr::v4(192, 0, 2, 2));
    f.round(gone.hello(join_hello("f1", "edit-token", "Gone")));
    f.round(gone.left());
    f.answer();
    EXPECT_FALSE(f.hub.clients.contains(gone.id));
    EXPECT_TRUE(gone.take().empty());
    EXPECT_TRUE(ann.take().empty());

    // A welcome that couldn't be built: the join is refused with the reason, and nothing of it was made:
    // no client id handed out or logged, nobody in the room told of a join or a departure.
    FakeConn& broken = f.conn(net::IpAddr::v4(192, 0, 2, 3));
    f.round(broken.hello(join_hello("f1", "edit-token", "", "app/1 packed")));
    f.round(Event{Event::WelcomeReady{broken.id, nullptr, "can't encode: too deep"}});
    auto sent = broken.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(*find<SM::Refused>(sent), SM::Refused{"can't encode: too deep"});
    EXPECT_EQ(*close_of(sent), std::make_pair(kClosePolicy, std::string("can't encode: too deep")));
    EXPECT_FALSE(f.hub.clients.contains(broken.id));
    EXPECT_TRUE(ann.take().empty());
    EXPECT_EQ(session.clients().size(), 1u);
    EXPECT_EQ(session.next_client(), next);
    EXPECT_EQ(client_ids_logged(), logged);
    f.answer();  // the worker's own answer comes too late
    EXPECT_TRUE(broken.take().empty());
    // The next guest is numbered as if the refused one had never asked.
    FakeConn& guest = f.joined("f1", "", 5);
    EXPECT_EQ(session.clients().at(f.client_of(guest)).name, "Guest 1");
    EXPECT_EQ(find<doc::Person>(ann.take())->name, "Guest 1");

    // Stopping with a welcome still to build closes its member like everyone else.
    FakeConn& last = f.conn(net::IpAddr::v4(192, 0, 2, 4));
    f.round(last.hello(join_hello("f1", "edit-token", "Last")));
    EXPECT_FALSE(handle(f.hub, Event{Event::Stop{}}));
    EXPECT_EQ(close_of(last.take())->first, kCloseRestart);
}

// A list that can't be packed goes in the welcome as it is; a state that can't be built fails it.
TEST(HubWelcome, AWelcomeThatCantBePackedGoesUnpacked) {
    auto session = doc::Session::create(new_file(), test_limits());
    auto full = session.full_state();
    ASSERT_TRUE(full.ok());
    WelcomeJob job{7, {}, session.state(), true, {}};
    job.welcome.session = session.session_id();
    job.welcome.client = 3;
    job.welcome.seq = session.seq();
    const SM::Welcome head = job.welcome;
    auto ready = build_welcome(job, [](std::vector<doc::Change>&&) -> doc::DocResult<Bytes> {
        return Err{doc::DocError::plain("no room to pack")};
    });
    ASSERT_NE(ready.bytes, nullptr) << ready.error;
    auto welcome = net::wire::decode_server(net::wire::encode_welcome_tail(head, *ready.bytes), UINT64_MAX);
    ASSERT_TRUE(welcome.ok());
    const auto* w = welcome->get_if<SM::Welcome>();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->client, 3u);
    const auto* changes = w->document.get_if<doc::DocContent::Changes>();
    ASSERT_NE(changes, nullptr);
    EXPECT_EQ(changes->changes, *full);
}

}  // namespace
}  // namespace corvanta::live::hub::testing
