// The hub's publish lane and its stop with the server's own store on disk: the files a request decided
// are written, and the request answered, before the hub stops; a write that throws is a failed one.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hub_store_fixture.hpp"

namespace corvanta::server {
namespace {

using namespace hub_store_fixture;

// Workers that run each job at once on the calling thread, except the publish lane's, which wait for the
// test.
struct HeldPublishes final : hub::Workers {
    std::deque<Job> jobs;
    void run(hub::Lane lane, Job job) override {
        if (lane == hub::Lane::Publish) {
            jobs.push_back(std::move(job));
        } else {
            job(Charge());
        }
    }
    void drop(hub::Lane lane) override {
        if (lane == hub::Lane::Publish) jobs.clear();
    }
    void run_next() {
        ASSERT_FALSE(jobs.empty());
        Job job = std::move(jobs.front());
        jobs.pop_front();
        job(Charge());
    }
};

// A hub over the store `s` whose publish lane waits for the test, with two management sessions let in
// with the server key.
struct ManagedHub : HubOver<HeldPublishes> {
    Conn first{1};
    Conn second{2};

    explicit ManagedHub(store::Store s) : ManagedHub(std::string(s.server_key()), std::move(s)) {}
    ManagedHub(std::string key, store::Store&& s) : HubOver(std::move(s)) {
        (void)h->handle(first.hello(CM{CM::ManageHello{2, key, "test"}}));
        (void)h->handle(second.hello(CM{CM::ManageHello{2, key, "test"}}));
        h->end_round();
        (void)first.received();
        (void)second.received();
    }
    // A management request of `c`, in a round.
    void request(Conn& c, MR request) {
        (void)h->handle(c.message(CM{CM::Manage{std::move(request)}}));
        h->end_round();
    }
};

// The management replies `c` was sent.
std::vector<Reply> manage_replies(Conn& c) {
    std::vector<Reply> out;
    for (SM& m : c.received())
        if (auto* r = m.get_if<SM::Manage>()) out.push_back(std::move(r->reply));
    return out;
}

// The ids of the files a store opened on `dir` serves.
std::set<std::string> served(const stdfs::path& dir) {
    store::Store again = open_store(dir);
    std::set<std::string> ids;
    for (const auto& [id, entry] : store::StoreAccess::files(again))
        ids.insert(id);
    return ids;
}

// The stop comes after what the publish lane was to write for a request, and its answer: a removed file
// whose folder's deletion waited there behind a publish being prepared doesn't come back after a restart
// (the publish still being prepared is not made), and a publish whose folder is written, its answer not yet
// taken in by the hub, is answered with its links.
TEST(HubStop, TheFilesARequestDecidedAreWrittenAndAnsweredBeforeTheStop) {
    for (const bool removal : {true, false}) {
        SCOPED_TRACE(removal ? "a removal behind a publish being prepared"
                             : "a publish written, not taken in");
        TempDir dir;
        std::string old_id;
        std::optional<std::string> published_id;
        {
            store::Store s = open_store(dir.path);
            auto made =
                s.manage(net::IpAddr::v4(10, 0, 0, 1), MR{MR::Publish{"Old", one_page()}}, {}, std::nullopt);
            const auto* old = made.reply.get_if<Reply::Published>();
            ASSERT_NE(old, nullptr);
            old_id = old->file.id;
            ASSERT_TRUE(stdfs::exists(store::file_folder(dir.path, old_id)));

            ManagedHub m(std::move(s));
            Conn& publisher = m.first;
            Conn& remover = m.second;
            m.request(publisher, MR{MR::Publish{"Plan", one_page()}});
            ASSERT_EQ(m.held->jobs.size(), 1u);  // its preparation
            if (removal) {
                m.request(remover, MR{MR::RemoveFile{old_id}});
                ASSERT_EQ(m.held->jobs.size(), 2u);  // the folder's deletion, behind the preparation
            } else {
                m.held->run_next();
                m.take_answers();
                ASSERT_EQ(m.held->jobs.size(), 1u);  // the new file's folder
                // Written; its answer waits on the hub's channel, behind the stop.
                m.held->run_next();
            }
            m.h->stop();

            const auto to_publisher = manage_replies(publisher);
            const auto to_remover = manage_replies(remover);
            if (removal) {
                EXPECT_TRUE(to_publisher.empty());
                EXPECT_EQ(to_remover, std::vector<Reply>{Reply{Reply::Done{}}});
                EXPECT_FALSE(stdfs::exists(store::file_folder(dir.path, old_id)));
            } else {
                EXPECT_TRUE(to_remover.empty());
                ASSERT_EQ(to_publisher.size(), 1u);
                const auto* plan = to_publisher[0].get_if<Reply::Published>();
                ASSERT_NE(plan, nullptr);
                EXPECT_FALSE(plan->edit.token.empty());
                published_id = plan->file.id;
            }
        }
        // After a restart, the store serves what its requests were answered with, and nothing else.
        std::set<std::string> expected;
        if (!removal) expected = {old_id, *published_id};
        EXPECT_EQ(served(dir.path), expected);
    }
}

// File operations whose next rename throws once armed, as an allocation failing in a write would.
struct ThrowingRename final : store::disk::FileOps {
    std::atomic<bool> armed{false};
    int rename(const stdfs::path& from, const stdfs::path& to) override {
        if (armed.exchange(false)) throw std::bad_alloc();
        return FileOps::rename(from, to);
    }
};

// A publish whose folder's write throws on the publish lane ends as a failed write: the publisher is told
// the publish failed, the shared key is given back so that the next management request is answered at
// once, the stop ends, and nothing of the publish is served after a restart.
TEST(HubStop, AWriteThatThrowsOnThePublishLaneFailsItsRequestAndGivesTheKeyBack) {
    TempDir dir;
    {
        auto ops = std::make_shared<ThrowingRename>();
        ManagedHub m(open_store(dir.path, ops));
        Conn& publisher = m.first;
        Conn& lister = m.second;
        m.request(publisher, MR{MR::Publish{"Plan", one_page()}});
        m.held->run_next();  // its preparation
        m.take_answers();
        ASSERT_EQ(m.held->jobs.size(), 1u);  // the new file's folder
        ops->armed = true;
        EXPECT_NO_THROW(m.held->run_next());
        EXPECT_FALSE(ops->armed) << "the write never renamed anything";
        m.take_answers();
        const auto to_publisher = manage_replies(publisher);
        ASSERT_EQ(to_publisher.size(), 1u);
        EXPECT_TRUE(to_publisher[0].is<Reply::Failed>());

        m.request(lister, MR{MR::ListFiles{}});
        m.take_answers();
        EXPECT_EQ(manage_replies(lister).size(), 1u) << "the next request waited for the key";
        EXPECT_TRUE(m.held->jobs.empty());
        m.h->stop();
        EXPECT_TRUE(manage_replies(publisher).empty());
    }
    EXPECT_TRUE(served(dir.path).empty());
}

}  // namespace
}  // namespace corvanta::server
