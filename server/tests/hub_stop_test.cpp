// The hub's stop with the server's own store on disk: the files a request decided are written, and the
// request answered, before the hub stops.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <memory>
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
            const std::string key = s.server_key();
            auto made =
                s.manage(net::IpAddr::v4(10, 0, 0, 1), MR{MR::Publish{"Old", one_page()}}, {}, std::nullopt);
            const auto* old = made.reply.get_if<Reply::Published>();
            ASSERT_NE(old, nullptr);
            old_id = old->file.id;
            ASSERT_TRUE(stdfs::exists(store::file_folder(dir.path, old_id)));

            auto hub_store = hub_store_of(std::move(s), true);
            ASSERT_TRUE(hub_store.ok());
            auto [tx, rx] = unbounded_channel<hub::Event>();
            auto workers = std::make_unique<HeldPublishes>();
            HeldPublishes& held = *workers;
            hub::Hub h(std::move(hub_store).value(), net::SharedCounter{}, rx, std::move(workers));
            // The answers on the hub's channel, each a round.
            auto take_answers = [&] {
                for (int i = 0; i < 100; ++i) {
                    auto answer = rx.try_recv();
                    if (!answer.ok()) break;
                    (void)h.handle(std::move(answer).value());
                    h.end_round();
                }
            };
            Conn publisher(1);
            Conn remover(2);
            (void)h.handle(publisher.hello(CM{CM::ManageHello{2, key, "test"}}));
            (void)h.handle(remover.hello(CM{CM::ManageHello{2, key, "test"}}));
            h.end_round();
            (void)publisher.received();
            (void)remover.received();

            (void)h.handle(publisher.message(CM{CM::Manage{MR{MR::Publish{"Plan", one_page()}}}}));
            h.end_round();
            ASSERT_EQ(held.jobs.size(), 1u);  // its preparation
            if (removal) {
                (void)h.handle(remover.message(CM{CM::Manage{MR{MR::RemoveFile{old_id}}}}));
                h.end_round();
                ASSERT_EQ(held.jobs.size(), 2u);  // the folder's deletion, behind the preparation
            } else {
                held.run_next();
                take_answers();
                ASSERT_EQ(held.jobs.size(), 1u);  // the new file's folder
                // Written; its answer waits on the hub's channel, behind the stop.
                held.run_next();
            }
            h.stop();

            auto manage_replies = [](Conn& c) {
                std::vector<Reply> out;
                for (SM& m : c.received())
                    if (auto* r = m.get_if<SM::Manage>()) out.push_back(std::move(r->reply));
                return out;
            };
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
        store::Store again = open_store(dir.path);
        std::set<std::string> served;
        for (const auto& [id, entry] : store::StoreAccess::files(again))
            served.insert(id);
        std::set<std::string> expected;
        if (!removal) expected = {old_id, *published_id};
        EXPECT_EQ(served, expected);
    }
}

}  // namespace
}  // namespace corvanta::server
