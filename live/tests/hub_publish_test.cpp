// Plugin and library publishing through the hub: the module is validated (the library's bundle read)
// on a worker whose answer comes back as an event; the hub handles other rooms meanwhile, and the
// publishing connection's replies keep their order.
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvanta/store/library/bundle.hpp"
#include "corvanta/store/plugins/bundle.hpp"
#include "corvanta/store/plugins/module_check.hpp"
#include "hub_test_util.hpp"

namespace corvanta::live::hub::testing {
namespace {

namespace plugins = store::plugins;
using DR = doc::DirectoryRequest;
using DP = doc::DirectoryReply;

// A plugin module (a memory and corvanta_run(i32) -> i32) carrying `tag` in a custom section, so each
// test validates bytes of its own; `broken` makes the body read a local it doesn't have.
std::vector<uint8_t> plugin_module(const std::string& tag, bool broken = false) {
    std::vector<uint8_t> m = {0x00, 0x61,
                              0x73, 0x6D,
                              0x01, 0x00,
                              0x00, 0x00,  // header
                              0x01, 0x06,
                              0x01, 0x60,
                              0x01, 0x7F,
                              0x01, 0x7F,  // (i32) -> i32
                              0x03, 0x02,
                              0x01, 0x00,  // one function
                              0x05, 0x03,
                              0x01, 0x00,
                              0x01,  // memory 1
                              0x07, 0x19,
                              0x02, 0x06,
                              'm',  'e',
                              'm',  'o',
                              'r',  'y',
                              0x02, 0x00,
                              0x0C, 'c',
                              'o',  'r',
                              'v',  'a',
                              'n',  't',
                              'a',  '_',
                              'r',  'u',
                              'n',  0x00,
                              0x00, 0x0A,
                              0x06, 0x01,
                              0x04, 0x00,
                              0x20, static_cast<uint8_t>(broken ? 7 : 0),
                              0x0B};
    m.push_back(0x00);
    m.push_back(static_cast<uint8_t>(tag.size() + 1));
    m.push_back(static_cast<uint8_t>(tag.size()));
    m.insert(m.end(), tag.begin(), tag.end());
    return m;
}

Bytes bundle_of(const std::vector<uint8_t>& module) {
    plugins::Bundle b;
    b.manifest = R"({"id": "sticky", "name": "Sticky Notes", "version": "1.0.0", "main": "plugin.wasm"})";
    b.code = module;
    return b.write();
}

CM publish(Bytes bundle) {
    return CM{CM::Directory{DR{DR::PublishPlugin{std::move(bundle)}}}};
}

// The directory's check as the store makes it, taking the check a worker made ahead when one is handed.
DP check_as_the_directory(const DR& request, const plugins::BundleCheck* ahead) {
    if (const auto* p = request.get_if<DR::PublishPlugin>()) {
        auto manifest = plugins::read_and_check(p->bundle, UINT64_MAX, plugins::Validator(), ahead);
        if (!manifest.ok()) return DP{DP::Failed{manifest.error()}};
        doc::PluginEntry entry;
        entry.id = manifest->id;
        return DP{DP::Published{entry}};
    }
    return DP{DP::List{}};
}

std::vector<DP> directory_replies(FakeConn& c) {
    std::vector<DP> out;
    for (auto& s : c.take())
        if (s.message && s.message->is<SM::Directory>())
            out.push_back(s.message->get_if<SM::Directory>()->reply);
    return out;
}

// Checks, made as the server's store makes them, are held on their lane until the test runs them.
struct PublishFixture : HubFixture {
    FakeConn* dir = nullptr;
    // For each publish the directory answered: whether a check made ahead was handed with it.
    std::vector<bool> checked_ahead;

    PublishFixture() {
        workers.hold(Lane::Check);
        disk->checker = [](std::span<const uint8_t> bundle) -> BundleChecked {
            return std::make_shared<const plugins::BundleCheck>(plugins::check_bundle_ahead(bundle));
        };
        disk->directory = [this](const DR& r) {
            if (r.is<DR::PublishPlugin>()) checked_ahead.push_back(disk->checked != nullptr);
            return check_as_the_directory(r, disk->checked.get());
        };
        dir = &conn(net::IpAddr::v4(192, 0, 2, 9));
        round(dir->hello(CM{CM::DirectoryHello{doc::PROTOCOL, "right-key", "cli/1"}}));
        EXPECT_TRUE(dir->admitted());
        dir->take();
    }
    // The next check, its answer handled as the hub's next round.
    void answer() {
        Event event = run_held(Lane::Check);
        ASSERT_TRUE(event.is<Event::ModuleChecked>());
        round(std::move(event));
    }
};

TEST(HubPublish, TheModuleIsCheckedOnAWorkerWhileOtherRoomsGoOn) {
    PublishFixture f;
    FakeConn& a = f.member("f1", "Ann");
    FakeConn& b = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
    const uint64_t runs = plugins::validation_runs();

    // A publish, and a listing right behind it on the same connection.
    f.round(f.dir->message(publish(bundle_of(plugin_module("worker")))),
            f.dir->message(CM{CM::Directory{DR{DR::ListPlugins{""}}}}));
    EXPECT_TRUE(waits(f.hub, f.dir->id));
    // Meanwhile an edit in another room is relayed at once.
    const uint64_t seq = f.hub.rooms.at("f1").session.seq();
    f.round(a.message(changes(seq, 1, "Renamed")));
    EXPECT_EQ(count<SM::Batch>(b.take()), 1u);
    EXPECT_TRUE(directory_replies(*f.dir).empty());

    // The answer: the publish's reply, then the listing's, as they were asked; the module validated once,
    // the worker's check handed to the directory with the publish.
    f.answer();
    EXPECT_EQ(f.checked_ahead, std::vector<bool>{true});
    auto replies = directory_replies(*f.dir);
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_TRUE(replies[0].is<DP::Published>());
    EXPECT_EQ(replies[0].get_if<DP::Published>()->entry.id, "sticky");
    EXPECT_TRUE(replies[1].is<DP::List>());
    EXPECT_FALSE(waits(f.hub, f.dir->id));
    EXPECT_EQ(plugins::validation_runs(), runs + 1);
}

TEST(HubPublish, ABrokenModuleIsRefusedOnceAndTheConnectionsEndWaitsItsTurn) {
    PublishFixture f;
    const uint64_t runs = plugins::validation_runs();
    // Two publishes in a row, then the connection ends: each publish waits for its own check.
    f.round(f.dir->message(publish(bundle_of(plugin_module("broken", true)))),
            f.dir->message(publish(bundle_of(plugin_module("second")))), f.dir->left());
    EXPECT_TRUE(f.hub.clients.contains(f.dir->id));
    f.answer();
    auto replies = directory_replies(*f.dir);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(replies[0].is<DP::Failed>());
    EXPECT_EQ(replies[0].get_if<DP::Failed>()->reason,
              "Sticky Notes: not a valid plugin module: local variable out of range (max 1)");
    // The second publish waits for its own check; the end comes after its reply.
    EXPECT_TRUE(waits(f.hub, f.dir->id));
    EXPECT_TRUE(f.hub.clients.contains(f.dir->id));
    f.answer();
    replies = directory_replies(*f.dir);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].is<DP::Published>());
    EXPECT_FALSE(f.hub.clients.contains(f.dir->id));
    EXPECT_FALSE(waits(f.hub, f.dir->id));
    EXPECT_EQ(plugins::validation_runs(), runs + 2);
    EXPECT_EQ(f.checked_ahead, (std::vector<bool>{true, true}));
}

TEST(HubPublish, ACheckRunAsSoonAsItIsAskedForAnswersThePublishInItsRound) {
    PublishFixture f;
    f.workers.release(Lane::Check);
    f.round(f.dir->message(publish(bundle_of(plugin_module("inline")))));
    EXPECT_EQ(f.checked_ahead, std::vector<bool>{true});
    auto replies = directory_replies(*f.dir);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].is<DP::Published>());
    EXPECT_TRUE(lines_idle(f.hub));
    // A store that makes no check ahead has the publish checked as it is answered, in the same round.
    f.disk->checker = nullptr;
    f.round(f.dir->message(publish(bundle_of(plugin_module("unchecked")))));
    EXPECT_EQ(f.checked_ahead, (std::vector<bool>{true, false}));
    replies = directory_replies(*f.dir);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].is<DP::Published>());
    EXPECT_TRUE(lines_idle(f.hub));
}

// A library's publish: its bundle is read on the check lane while the hub goes on; the session's later
// requests wait behind it, and a bundle read while another request's files are being written is published
// once that one is answered.
TEST(HubPublish, ALibrarysBundleIsReadOnAWorkerAndItsPublishKeepsItsTurn) {
    using LQ = doc::LibraryRequest;
    using LR = doc::LibraryReply;
    HubFixture f;
    f.workers.hold(Lane::Check);
    f.workers.hold(Lane::Publish);
    std::vector<std::string> reads;
    f.disk->library_opener = [&reads](std::span<const uint8_t> bundle) -> LibraryOpened {
        reads.emplace_back(bundle.begin(), bundle.end());
        return std::make_shared<const store::library::OpenedBundle>();
    };
    // The store publishes "v1" (leaving its file to write) and "v2" (written at once), saying whether the
    // bundle was read ahead; anything else finds no library.
    std::vector<bool> read_ahead;
    f.disk->library = [&read_ahead, d = f.disk.get()](const LQ& request) -> LR {
        const auto* p = request.get_if<LQ::PublishLibrary>();
        if (!p) return LR::NoLibrary{};
        read_ahead.push_back(d->opened != nullptr);
        if (std::string(p->bundle.begin(), p->bundle.end()) != "v1") return LR::Published{2};
        auto pending = std::make_shared<store::PendingWrite>();
        pending->write = []() -> Result<void, std::string> { return {}; };
        pending->commit = [](Result<void, std::string> r) { return r; };
        pending->answer = LR{LR::Published{1}};
        d->pending_write = std::move(pending);
        return LR::Failed{"not written yet"};
    };
    auto publish = [](std::string b) {
        return CM{CM::Library{LQ{LQ::PublishLibrary{Bytes(b.begin(), b.end())}}}};
    };
    const CM fetch{CM::Library{LQ{LQ::FetchLibrary{}}}};
    auto library_replies = [](FakeConn& c) {
        std::vector<LR> out;
        for (auto& s : c.take())
            if (s.message && s.message->is<SM::Library>())
                out.push_back(s.message->get_if<SM::Library>()->reply);
        return out;
    };
    FakeConn& a = f.member("f1", "Ann");
    FakeConn& b = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
    FakeConn& first = f.conn(net::IpAddr::v4(192, 0, 2, 7));
    FakeConn& second = f.conn(net::IpAddr::v4(192, 0, 2, 8));
    FakeConn& commenter = f.conn(net::IpAddr::v4(192, 0, 2, 9));
    f.round(first.hello(CM{CM::LibraryHello{2, "f1", "edit-token", "app/1"}}),
            second.hello(CM{CM::LibraryHello{2, "f1", "edit-token", "app/1"}}),
            commenter.hello(CM{CM::LibraryHello{2, "f1", "comment-token", "app/1"}}));
    for (FakeConn* c : {&a, &b, &first, &second, &commenter})
        c->take();

    // A publish and a fetch right behind it, and another session's publish: the fetch waits for the
    // publish; an edit in the room goes on.
    f.round(first.message(publish("v1")), first.message(fetch), second.message(publish("v2")));
    EXPECT_TRUE(waits(f.hub, first.id));
    f.round(a.message(changes(f.hub.rooms.at("f1").session.seq(), 1, "Renamed")));
    EXPECT_EQ(count<SM::Batch>(b.take()), 1u);
    EXPECT_TRUE(first.take().empty());
    // A link that can't publish is answered at once by the store, nothing read for it.
    f.round(commenter.message(publish("v9")));
    EXPECT_EQ(library_replies(commenter).size(), 1u);
    EXPECT_EQ(read_ahead, std::vector<bool>{false});
    EXPECT_TRUE(reads.empty());

    // Read: the publish is made with what was read, its version's file left to write; the fetch waits on.
    Event event = f.run_held(Lane::Check);
    ASSERT_TRUE(event.is<Event::LibraryRead>());
    f.round(std::move(event));
    EXPECT_EQ(reads, std::vector<std::string>{"v1"});
    EXPECT_EQ(read_ahead, (std::vector<bool>{false, true}));
    EXPECT_EQ(writing(f.hub), std::make_optional(first.id));
    EXPECT_TRUE(first.take().empty());

    // The other session's bundle, read while that file is being written, is published once it is answered.
    event = f.run_held(Lane::Check);
    ASSERT_TRUE(event.is<Event::LibraryRead>());
    f.round(std::move(event));
    EXPECT_EQ(read_ahead, (std::vector<bool>{false, true}));
    EXPECT_TRUE(second.take().empty());
    event = f.run_held(Lane::Publish);
    ASSERT_TRUE(event.is<Event::PublishWritten>());
    f.round(std::move(event));
    EXPECT_EQ(library_replies(first), (std::vector<LR>{LR::Published{1}, LR::NoLibrary{}}));
    EXPECT_EQ(library_replies(second), std::vector<LR>{LR::Published{2}});
    EXPECT_EQ(read_ahead, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(reads, (std::vector<std::string>{"v1", "v2"}));
    EXPECT_TRUE(lines_idle(f.hub));
    EXPECT_FALSE(writing(f.hub));
}

// A library's publish whose session the hub closes while its bundle is read (its link revoked, its address
// blocked by a request that came after the publish) is still made once the bundle is in, as it would have
// been had the bundle been read as it came: the store's answer goes nowhere, and the connection's end, which
// waited behind it, follows it.
TEST(HubPublish, ALibrarysPublishIsMadeWhenItsSessionIsClosedWhileItsBundleIsRead) {
    using LQ = doc::LibraryRequest;
    using LR = doc::LibraryReply;
    const net::IpAddr address = net::IpAddr::v4(192, 0, 2, 7);
    struct Case {
        const char* name;
        ManageOutcome outcome;
        std::string_view reason;
    };
    const doc::ManageReply done{doc::ManageReply::Done{}};
    const Case cases[] = {
        {"link revoked", {done, {{"f1", "link-edit-f1"}}, std::nullopt, std::nullopt}, text::kLinkRevoked},
        {"address blocked", {done, {}, std::nullopt, address}, text::kAddressBlocked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HubFixture f;
        f.workers.hold(Lane::Check);
        f.disk->library_opener = [](std::span<const uint8_t>) -> LibraryOpened {
            return std::make_shared<const store::library::OpenedBundle>();
        };
        // The publishes the store made, with whether the bundle was read ahead.
        std::vector<std::pair<std::string, bool>> published;
        f.disk->library = [&published, d = f.disk.get()](const LQ& request) -> LR {
            const auto* p = request.get_if<LQ::PublishLibrary>();
            if (!p) return LR::NoLibrary{};
            published.emplace_back(std::string(p->bundle.begin(), p->bundle.end()), d->opened != nullptr);
            return LR::Published{1};
        };
        FakeConn& lib = f.conn(address);
        FakeConn& admin = f.conn(net::IpAddr::v4(203, 0, 113, 1));
        f.round(lib.hello(CM{CM::LibraryHello{2, "f1", "edit-token", "app/1"}}),
                admin.hello(CM{CM::ManageHello{2, "right-key", "cli/1"}}));
        lib.take();
        admin.take();

        const std::string v1 = "v1";
        f.round(lib.message(CM{CM::Library{LQ{LQ::PublishLibrary{Bytes(v1.begin(), v1.end())}}}}));
        ASSERT_TRUE(waits(f.hub, lib.id));
        f.disk->next_outcome = c.outcome;
        f.round(admin.message(CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::OwnedFiles{}}}}),
                lib.left());
        EXPECT_EQ(count<SM::Manage>(admin.take()), 1u);
        const auto closed = close_of(lib.take());
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->second, c.reason);
        EXPECT_FALSE(f.hub.clients.contains(lib.id));

        Event event = f.run_held(Lane::Check);
        ASSERT_TRUE(event.is<Event::LibraryRead>());
        f.round(std::move(event));
        EXPECT_EQ(published, (std::vector<std::pair<std::string, bool>>{{"v1", true}}));
        EXPECT_TRUE(lines_idle(f.hub));
        EXPECT_FALSE(writing(f.hub));
    }
}

}  // namespace
}  // namespace corvanta::live::hub::testing
