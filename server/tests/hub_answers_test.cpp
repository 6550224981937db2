// The hub with the server's own store on disk: a library's listings and fetched bundles, the blocked
// addresses and a plugin's fetched bundle are built on another thread, and answered in the order they
// were asked.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../store/tests/plugins_fixtures.hpp"
#include "corvanta/base/fs.hpp"
#include "corvanta/store/library/publish.hpp"
#include "hub_store_fixture.hpp"

namespace corvanta::server {
namespace {

using namespace hub_store_fixture;

// Workers that run each job at once on the calling thread, except the answer lane's, which wait for the test.
struct HeldAnswers final : hub::Workers {
    std::deque<Job> jobs;
    void run(hub::Lane lane, Job job) override {
        if (lane == hub::Lane::Answer) {
            jobs.push_back(std::move(job));
        } else {
            job(Charge());
        }
    }
    void drop(hub::Lane lane) override {
        if (lane == hub::Lane::Answer) jobs.clear();
    }
};

// The hub over a store, with its answer lane held for the test.
struct HeldHub : HubOver<HeldAnswers> {
    explicit HeldHub(store::Store s) : HubOver(std::move(s)) {}
    ~HeldHub() { h->stop(); }
    // One round of these events, then the answers the workers have sent, each a round.
    template <class... Events>
    void round(Events... events) {
        ((void)h->handle(std::move(events)), ...);
        h->end_round();
        take_answers();
    }
    // The oldest job of the answer lane, then the round of its answer.
    void run_answer() {
        ASSERT_FALSE(held->jobs.empty());
        Job job = std::move(held->jobs.front());
        held->jobs.pop_front();
        job(Charge());
        round();
    }
};

TEST(HubAnswersElsewhere, ListingsAndFetchesAreBuiltElsewhereAndAnsweredInOrder) {
    using LQ = doc::LibraryRequest;
    using LR = doc::LibraryReply;
    TempDir dir;
    store::Store s = open_store(dir.path);
    const auto [file, token] = library_file(s);
    ASSERT_FALSE(file.empty());
    const stdfs::path version_file = store::library::version_path(store::file_folder(dir.path, file), 1);
    const std::string bundle = "the library's bundle, version 1";
    ASSERT_TRUE(store::disk::write_atomic(version_file, bundle, false).ok());

    HeldHub f(std::move(s));
    auto round = [&](auto... events) { f.round(std::move(events)...); };
    auto replies = [](Conn& c) {
        std::vector<LR> out;
        for (SM& m : c.received())
            if (auto* l = m.get_if<SM::Library>()) out.push_back(std::move(l->reply));
        return out;
    };
    auto ask = [](Conn& c, LQ q) { return c.message(CM{CM::Library{std::move(q)}}); };
    Conn lib(1);
    Conn other(2);
    round(lib.hello(CM{CM::LibraryHello{doc::PROTOCOL, file, token, "test"}}),
          other.hello(CM{CM::LibraryHello{doc::PROTOCOL, file, token, "test"}}));
    (void)replies(lib);
    (void)replies(other);

    // The statistics of one subscriber, reported by the other session.
    const doc::Usage used{"sub-a", {{1, 5}}};
    const doc::SubscriberStyles styles{"sub-a", {{"Brand/Red", 2}}, {{"space/s", 3}}};
    round(ask(other, LQ{LQ::FetchLibrary{1, used}}), ask(other, LQ{LQ::CountDetachments{used}}),
          ask(other, LQ{LQ::ReportStyles{styles}}));
    ASSERT_EQ(replies(other).size(), 3u);

    // Each listing, with a count asked right behind it: nothing is answered until the listing is built,
    // then both in the order asked. Reports of the other session meanwhile are answered at once, and
    // change what the next listing shows, not this one, which shows what a listing made at once showed.
    const struct {
        const char* what;
        LQ ask;
    } listings[] = {{"usage", LQ{LQ::ListUsage{}}},
                    {"detached", LQ{LQ::ListDetached{}}},
                    {"weeks", LQ{LQ::ListWeeks{}}},
                    {"styles", LQ{LQ::ListStyles{}}}};
    // The listing's answer, once the answer lane has built it.
    auto listed = [&](const LQ& q) {
        round(ask(lib, q));
        f.run_answer();
        auto got = replies(lib);
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? LR{} : got[0];
    };
    std::uint32_t n = 5;
    for (const auto& listing : listings) {
        SCOPED_TRACE(listing.what);
        const LR before = listed(listing.ask);
        EXPECT_FALSE(before.is<LR::Failed>());
        round(ask(lib, listing.ask), ask(lib, LQ{LQ::CountInsertions{used}}));
        EXPECT_TRUE(replies(lib).empty());
        ASSERT_EQ(f.held->jobs.size(), 1u);
        ++n;
        round(ask(other, LQ{LQ::FetchLibrary{1, doc::Usage{"sub-a", {{1, n}}}}}),
              ask(other, LQ{LQ::CountDetachments{doc::Usage{"sub-a", {{1, n}}}}}),
              ask(other, LQ{LQ::ReportStyles{doc::SubscriberStyles{"sub-a", {{"Brand/Blue", n}}, {}}}}));
        EXPECT_EQ(replies(other).size(), 3u);
        f.run_answer();
        EXPECT_EQ(replies(lib), (std::vector<LR>{before, LR{LR::Recorded{}}}));
        EXPECT_NE(listed(listing.ask), before);
    }

    // A fetched bundle is read from the file opened when it was asked for, even when that file is gone by
    // the time it is read.
    round(ask(lib, LQ{LQ::FetchLibrary{}}), ask(lib, LQ{LQ::FetchLibrary{1, std::nullopt}}));
    EXPECT_TRUE(replies(lib).empty());
    ASSERT_EQ(f.held->jobs.size(), 1u);
    stdfs::remove(version_file);
    f.run_answer();
    EXPECT_EQ(replies(lib), (std::vector<LR>{LR{LR::LibraryBundle{1, Bytes(bundle.begin(), bundle.end())}},
                                             LR{LR::Current{1}}}));
    // Once it is gone, a fetch is refused with the store's text.
    round(ask(lib, LQ{LQ::FetchLibrary{}}));
    EXPECT_EQ(replies(lib),
              std::vector<LR>{LR{LR::Failed{"can't open library.bin: " + fs::sys_error(ENOENT).text}}});
    EXPECT_TRUE(f.held->jobs.empty());
}

// A plugin's fetch is read and checked on the answer lane, from the bundle's file as it was opened, and
// answered in its turn.
TEST(HubAnswersElsewhere, APluginsFetchIsReadElsewhereFromTheFileOpenedForIt) {
    using DQ = doc::DirectoryRequest;
    using DR = doc::DirectoryReply;
    TempDir dir;
    store::Store s = open_store(dir.path);
    const Bytes bundle = plugin_fixtures::bundle_bytes(plugin_fixtures::manifest_json());
    auto published = s.directory_request(net::IpAddr::v4(10, 0, 0, 1), true, DQ{DQ::PublishPlugin{bundle}});
    ASSERT_TRUE(published.reply.is<DR::Published>());
    const doc::PluginEntry entry = published.reply.get_if<DR::Published>()->entry;
    const stdfs::path file = dir.path / "plugins" / (entry.sha256 + ".bin");
    ASSERT_TRUE(stdfs::exists(file));

    HeldHub f(std::move(s));
    Conn c(1);
    auto replies = [&] {
        std::vector<DR> out;
        for (SM& m : c.received())
            if (auto* d = m.get_if<SM::Directory>()) out.push_back(std::move(d->reply));
        return out;
    };
    f.round(c.hello(CM{CM::DirectoryHello{doc::PROTOCOL, "", "test"}}));
    (void)c.received();

    // Fetched, then listed: neither is answered until the bundle is read, though the file is gone by then.
    f.round(c.message(CM{CM::Directory{DQ{DQ::FetchPlugin{entry.id, std::nullopt}}}}),
            c.message(CM{CM::Directory{DQ{DQ::ListPlugins{""}}}}));
    EXPECT_TRUE(replies().empty());
    stdfs::path away = file;
    away += ".away";
    stdfs::rename(file, away);
    f.run_answer();
    auto got = replies();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (DR{DR::Bundle{entry, bundle}}));
    EXPECT_TRUE(got[1].is<DR::List>());

    // A bundle damaged on the disk isn't sent.
    Bytes damaged = bundle;
    damaged.back() ^= 1;
    plugin_fixtures::write_file(
        away, std::string_view(reinterpret_cast<const char*>(damaged.data()), damaged.size()));
    stdfs::rename(away, file);
    f.round(c.message(CM{CM::Directory{DQ{DQ::FetchPlugin{entry.id, std::nullopt}}}}));
    f.run_answer();
    const std::vector<DR> refused = {
        DR{DR::Failed{"that plugin's bundle is damaged on the server; tell the server's owner"}}};
    EXPECT_EQ(replies(), refused);
}

}  // namespace
}  // namespace corvanta::server
