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

// A hub whose welcomes are built on a worker; its answers come back on a channel the test reads.
struct WorkerHub : HubFixture {
    std::pair<conn::HubSender, conn::HubReceiver> channel = unbounded_channel<ConnEvent>();
    WorkerHub() {
        hub.welcomes = std::make_unique<WelcomeWorkers>(1);
        hub.events = &channel.second;
    }
    ~WorkerHub() { hub.events = nullptr; }
    // Takes the worker's next answer in a round of its own.
    void answer() {
        auto ready = channel.second.recv_for(30s);
        ASSERT_TRUE(ready.ok());
        ASSERT_TRUE(ready->is<ConnEvent::WelcomeReady>());
        round(std::move(ready).value());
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

TEST(HubWelcome, AJoinerThatGoesOrCantBeWelcomedIsLetGo) {
    WorkerHub f;
    FakeConn& ann = f.joined("f1", "Ann", 1);

    // Gone before its welcome was built: the room hears it left, and the late answer finds nobody.
    FakeConn& gone = f.conn(net::IpAddr::v4(192, 0, 2, 2));
    f.round(gone.hello(join_hello("f1", "edit-token", "Gone")));
    f.round(gone.left());
    f.answer();
    EXPECT_FALSE(f.hub.clients.contains(gone.id));
    EXPECT_TRUE(gone.take().empty());
    EXPECT_EQ(count<SM::Left>(ann.take()), 1u);

    // A welcome that couldn't be built: the member is refused with the reason and leaves the room.
    FakeConn& broken = f.conn(net::IpAddr::v4(192, 0, 2, 3));
    f.round(broken.hello(join_hello("f1", "edit-token", "Broken")));
    f.round(ConnEvent{ConnEvent::WelcomeReady{broken.id, nullptr, "can't encode: too deep"}});
    auto sent = broken.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(*find<SM::Refused>(sent), SM::Refused{"can't encode: too deep"});
    EXPECT_EQ(*close_of(sent), std::make_pair(kClosePolicy, std::string("can't encode: too deep")));
    EXPECT_FALSE(f.hub.clients.contains(broken.id));
    EXPECT_EQ(count<SM::Left>(ann.take()), 1u);
    f.answer();  // the worker's own answer comes too late
    EXPECT_TRUE(broken.take().empty());

    // Stopping with a welcome still to build closes its member like everyone else.
    FakeConn& last = f.conn(net::IpAddr::v4(192, 0, 2, 4));
    f.round(last.hello(join_hello("f1", "edit-token", "Last")));
    EXPECT_FALSE(handle(f.hub, ConnEvent{ConnEvent::Stop{}}));
    EXPECT_EQ(close_of(last.take())->first, kCloseRestart);
}

}  // namespace
}  // namespace corvanta::live::hub::testing
