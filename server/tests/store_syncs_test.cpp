// The hub with the server's own store on disk: the files the hub's requests write (a file's meta.json when
// it is opened or renamed, its links, the reports, the blocked addresses, a library's statistics, a new
// file's folder) are synced on other threads, never on the hub's, and a write that fails still refuses its
// request with the store's text.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../store/tests/library_fixture.hpp"
#include "../../store/tests/plugins_fixtures.hpp"
#include "../../store/tests/zip_fixture.hpp"
#include "corvanta/base/fs.hpp"
#include "corvanta/document/records/json/all.hpp"
#include "corvanta/store/library/publish.hpp"
#include "hub_store_fixture.hpp"

namespace corvanta::server {
namespace {

using namespace hub_store_fixture;

// The store's system calls, with the thread and file of every sync; renames onto `fail_name` fail.
class RecordingOps : public store::disk::FileOps {
  public:
    // One sync as it was asked for. The file is the path given to open, a folder's path with a
    // slash added, or "?" for a descriptor that wasn't opened through this class.
    struct Sync {
        std::thread::id thread;
        std::string file;
    };

    int open(const stdfs::path& file, int flags, mode_t mode) override {
        const int fd = FileOps::open(file, flags, mode);
        const std::lock_guard lock(mutex_);
        // Remembers the path because fsync is given only the number. Closing isn't tracked: a
        // number used again simply gets its new path here.
        if (fd >= 0) files_[fd] = file.string();
        return fd;
    }
    int fsync(int fd) override {
        // Noted before the real call, so a sync that fails is still held against the thread that
        // made it.
        note(fd);
        return FileOps::fsync(fd);
    }
    int sync_dir(const stdfs::path& dir) override {
        const std::lock_guard lock(mutex_);
        // The added slash keeps a folder apart from a file: an expected part such as "/meta.json"
        // can't match at the end of a folder's path.
        syncs_.push_back({std::this_thread::get_id(), dir.string() + "/"});
        return FileOps::sync_dir(dir);
    }
    // fdatasync syncs the change logs only, which the round's flush writes (not the requests here).
    int rename(const stdfs::path& from, const stdfs::path& to) override {
        {
            // The block ends the lock before the real rename. Only the last part of the path is
            // compared, so the failure hits that name in every folder, and errno is set as a
            // failed system call would leave it.
            const std::lock_guard lock(mutex_);
            if (to.filename() == fail_name_) {
                errno = EIO;
                return -1;
            }
        }
        return FileOps::rename(from, to);
    }

    void fail_renames_onto(std::string name) {
        const std::lock_guard lock(mutex_);
        fail_name_ = std::move(name);
    }
    // Returns a copy, so the test can walk through it while other threads go on adding syncs.
    std::vector<Sync> syncs() {
        const std::lock_guard lock(mutex_);
        return syncs_;
    }
    void forget() {
        const std::lock_guard lock(mutex_);
        // The paths of open descriptors stay, so a file opened before this call is still named in
        // later syncs.
        syncs_.clear();
    }

  private:
    void note(int fd) {
        const std::lock_guard lock(mutex_);
        auto it = files_.find(fd);
        syncs_.push_back({std::this_thread::get_id(), it == files_.end() ? std::string("?") : it->second});
    }
    // Guards the three members below, which the store's threads and the test's thread use at the
    // same time.
    std::mutex mutex_;
    std::map<int, std::string> files_;
    std::vector<Sync> syncs_;
    std::string fail_name_;
};

// Looks for a part of the path, not the whole, so a sync of a temporary file whose name begins
// with the final name counts as well.
bool synced(const std::vector<RecordingOps::Sync>& syncs, const std::string& part) {
    for (const auto& s : syncs)
        if (s.file.find(part) != std::string::npos) return true;
    return false;
}

// The test's own thread plays the hub thread: it calls handle and end_round itself. A sync
// recorded with this thread's id was therefore made on the hub's thread, and the test comes down
// to comparing ids.
TEST(StoreSyncs, NoRequestSyncsAFileOnTheHubThread) {
    TempDir dir;
    auto ops = std::make_shared<RecordingOps>();
    store::Store s = open_store(dir.path, ops);
    // Shared and atomic because the store reads it through the function below, possibly from
    // another thread, while a later step moves the time forward.
    auto clock = std::make_shared<std::atomic<std::uint64_t>>(1700000000);
    store::StoreAccess::unix_secs(s) = [clock] { return clock->load(); };
    // Taken now, as the store is moved into the hub further down and can't be asked afterwards.
    const std::string key = s.server_key();

    const auto [file, token] = library_file(s);
    ASSERT_FALSE(file.empty());
    const stdfs::path folder = store::file_folder(dir.path, file);

    auto held = hub_store_of(std::move(s), true);
    ASSERT_TRUE(held.ok());
    auto [answers_tx, answers_rx] = unbounded_channel<hub::Event>();
    hub::Hub h(std::move(held).value(), net::SharedCounter{}, answers_rx);
    // Opening the store and filling it ran on this thread, syncs included. Dropping those leaves
    // only what the hub causes.
    ops->forget();

    Conn member(1);
    Conn manager(2);
    Conn library(3);
    // One event's round, then the workers' answers, each a round, until `c` is sent what `wanted` picks.
    auto ask = [&](Conn& c, hub::Event e, const std::function<bool(const SM&)>& wanted) -> std::optional<SM> {
        (void)h.handle(std::move(e));
        h.end_round();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < deadline; ++i) {
            // Looked at before waiting, since the event's own round may already have answered.
            for (SM& m : c.received())
                if (wanted(m)) return std::move(m);
            // The short wait only paces the loop: when nothing comes, the connection is looked at
            // again until the 20 seconds or the 1000 turns are used up.
            auto answer = answers_rx.recv_for(std::chrono::milliseconds(100));
            if (!answer.ok()) continue;
            (void)h.handle(std::move(answer).value());
            h.end_round();
        }
        return std::nullopt;
    };
    auto manage_reply = [](const SM& m) { return m.is<SM::Manage>(); };
    // An ASSERT can't be used in a lambda that returns a value, so a missing answer is recorded by
    // EXPECT and turned into a Failed reply, which the callers' checks then reject without
    // touching an empty optional.
    auto manage = [&](MR request) -> Reply {
        auto got = ask(manager, manager.message(CM{CM::Manage{std::move(request)}}), manage_reply);
        EXPECT_TRUE(got.has_value());
        return got ? got->get_if<SM::Manage>()->reply : Reply{Reply::Failed{"no answer"}};
    };
    auto library_request = [&](doc::LibraryRequest request) {
        auto got = ask(library, library.message(CM{CM::Library{std::move(request)}}),
                       [](const SM& m) { return m.is<SM::Library>(); });
        EXPECT_TRUE(got.has_value());
        return got && got->get_if<SM::Library>()->reply.is<doc::LibraryReply::Recorded>();
    };
    // No value means the report was kept, otherwise it is the error text. A missing answer must
    // therefore become a text, or it would pass for success.
    auto report = [&](std::string reason) -> std::optional<std::string> {
        auto got = ask(member, member.message(CM{CM::Report{std::move(reason)}}),
                       [](const SM& m) { return m.is<SM::Reported>(); });
        EXPECT_TRUE(got.has_value());
        return got ? got->get_if<SM::Reported>()->error : std::optional<std::string>{"no answer"};
    };

    CM::Join join;
    join.protocol = doc::PROTOCOL;
    join.file = file;
    join.token = token;
    join.name = "Ann";
    join.client = "test";
    // Each connection is answered before the steps begin. They enter in three ways: the member
    // with the file's token, the manager with the server's key, the library with the file and its
    // token.
    ASSERT_TRUE(ask(member, member.hello(CM{join}), [](const SM& m) { return m.is<SM::Welcome>(); }));
    ASSERT_TRUE(ask(manager, manager.hello(CM{CM::ManageHello{2, key, "test"}}), manage_reply));
    ASSERT_TRUE(ask(library, library.hello(CM{CM::LibraryHello{doc::PROTOCOL, file, token, "test"}}),
                    [](const SM& m) { return m.is<SM::Library>(); }));

    // Filled by the first step and used by the one that revokes the link, so those steps must keep
    // their order.
    std::string made_link;
    struct Step {
        const char* what;
        std::function<void()> run;
        std::vector<std::string> synced;  // what the step syncs (parts of the files' paths)
    };
    const std::vector<Step> steps = {
        {"a link is made",
         [&] {
             auto r = manage(MR{MR::CreateLink{file, doc::Access::View, "Review"}});
             ASSERT_TRUE(r.is<Reply::Link>());
             made_link = r.get_if<Reply::Link>()->link.link.id;
         },
         {"/links.json"}},
        {"a join code is made",
         [&] {
             EXPECT_TRUE(manage(MR{MR::MakeCode{file, token}}).is<Reply::Code>());
         },
         {"/links.json"}},
        {"a link is revoked",
         [&] {
             EXPECT_TRUE(manage(MR{MR::RevokeLink{file, made_link}}).is<Reply::Done>());
         },
         {"/links.json"}},
        {"the file is renamed",
         [&] {
             EXPECT_TRUE(manage(MR{MR::RenameFile{file, "Renamed"}}).is<Reply::Done>());
         },
         {"/meta.json"}},
        {"an address is blocked",
         [&] {
             EXPECT_TRUE(manage(MR{MR::BlockIp{"192.0.2.7"}}).is<Reply::Done>());
             // Listed by another thread, as it stands once blocked.
             EXPECT_EQ(manage(MR{MR::ListBlocked{}}), Reply{Reply::Blocked{{"192.0.2.7"}}});
         },
         {"/blocked.json"}},
        {"a member reports the file",
         [&] {
             EXPECT_EQ(report("spam"), std::nullopt);
             // Listed by another thread, as it stands once kept.
             auto reports = manage(MR{MR::ListReports{}});
             ASSERT_TRUE(reports.is<Reply::Reports>());
             ASSERT_EQ(reports.get_if<Reply::Reports>()->reports.size(), 1u);
             EXPECT_EQ(reports.get_if<Reply::Reports>()->reports[0].reason, "spam");
         },
         {"/reports.json"}},
        {"a library's use is counted, a minute after its statistics were read",
         [&] {
             // Counts go through the library connection; the result is true only for a Recorded
             // reply.
             auto count = [&](std::uint32_t n) {
                 return library_request(doc::LibraryRequest{
                     doc::LibraryRequest::CountInsertions{doc::Usage{"subscriber", {{1, n}}}}});
             };
             // The first count has the statistics read; the clock then jumps 120 seconds, past the
             // minute, without the test having to wait for it.
             EXPECT_TRUE(count(1));
             *clock += 120;
             EXPECT_TRUE(count(2));
         },
         {"/usage.json", "/actions.json"}},
        {"the library's next version is published",
         [&] {
             // The length is given because the bytes hold zeros: without it the string would end
             // at the first one. They are only the start of a PNG, its signature and the beginning
             // of its header.
             std::string image("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\0\0\0\x01\0", 24);
             const std::string zip = store::testing::make_zip(
                 {{"library/manifest.json", R"({"id":"lib","name":"Lib","version":2})"},
                  {"library/document.json", store::testing::library_document({"image-0"})},
                  {"library/images/image-0", image, 0}});
             auto got = ask(library,
                            library.message(CM{CM::Library{doc::LibraryRequest{
                                doc::LibraryRequest::PublishLibrary{Bytes(zip.begin(), zip.end())}}}}),
                            [](const SM& m) { return m.is<SM::Library>(); });
             ASSERT_TRUE(got.has_value());
             // The 2 is the version in the manifest above.
             EXPECT_EQ(got->get_if<SM::Library>()->reply, doc::LibraryReply{doc::LibraryReply::Published{2}});
         },
         {"/library-2.bin", "/meta.json"}},
        {"a file is published",
         [&] {
             EXPECT_TRUE(manage(MR{MR::Publish{"Second", one_page()}}).is<Reply::Published>());
         },
         {"/snapshot.bin"}},
    };
    // The member's join rewrote the file's meta.json (its opening time) in the background.
    std::vector<std::string> expected = {folder.string() + "/meta.json"};
    // The steps only collect what they expect. The syncs are judged once, after the last step,
    // because some writes go on in the background after their request was answered.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        for (const std::string& part : step.synced)
            expected.push_back(part);
    }
    // The writes no request waits for end on their own.
    for (int i = 0; i < 200 && !(synced(ops->syncs(), "/meta.json") && synced(ops->syncs(), "/usage.json"));
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // If the wait above ran out, the checks below name what is missing. Both loops use this one
    // copy, so they judge the same syncs.
    const std::vector<RecordingOps::Sync> syncs = ops->syncs();
    for (const std::string& part : expected)
        EXPECT_TRUE(synced(syncs, part)) << part << " was never synced";
    for (const auto& sync : syncs)
        EXPECT_NE(sync.thread, std::this_thread::get_id()) << sync.file << " was synced on the hub thread";

    // A write that fails refuses its request with the store's text, and changes nothing.
    const std::string eio = fs::sys_error(EIO).text;
    // The store puts a new links.json in place by a rename, so failing that step refuses the write
    // at its very end, when the new contents are already written elsewhere.
    ops->fail_renames_onto("links.json");
    EXPECT_EQ(manage(MR{MR::CreateLink{file, doc::Access::Edit, "Lost"}}),
              Reply{Reply::Failed{"couldn't keep the link: " + eio}});
    auto links = manage(MR{MR::ListLinks{file}});
    ASSERT_TRUE(links.is<Reply::Links>());
    // The refused link must not be listed: a third entry would mean it stayed in memory though its
    // write failed.
    EXPECT_EQ(links.get_if<Reply::Links>()->links.size(), 2u);
    ops->fail_renames_onto("reports.json");
    // A report is refused through the error in its own answer, not through a Failed reply as the
    // manager's requests are.
    EXPECT_EQ(report("again"), "couldn't keep the report: " + eio);
    ops->fail_renames_onto("blocked.json");
    EXPECT_EQ(manage(MR{MR::BlockIp{"192.0.2.8"}}),
              Reply{Reply::Failed{"couldn't keep the blocked addresses: " + eio}});
    ops->fail_renames_onto("");
    // Goes through the whole record again, now with the syncs of the refused writes in it: the way
    // to a failure mustn't bring work back to the hub's thread either.
    for (const auto& sync : ops->syncs())
        EXPECT_NE(sync.thread, std::this_thread::get_id()) << sync.file << " was synced on the hub thread";
    h.stop();
}

// The serving store compacts a file in the background while its last member leaves, and a request on
// the file comes meanwhile: the room closes once the compaction has ended, its closing goes on with the
// store's next flush, and the request is answered then, though no other event comes.
TEST(StoreSyncs, ARequestOnAFileWhoseRoomEmptiedDuringItsCompactionIsAnswered) {
    TempDir dir;
    store::Settings settings;
    // Low enough for the three batches sent below to start a compaction.
    settings.compact_after = 3;
    auto opened = store::Store::open(dir.path, settings, nullptr);
    ASSERT_TRUE(std::holds_alternative<store::Store>(opened));
    store::Store s = std::move(std::get<store::Store>(opened));
    const std::string key = s.server_key();
    // Published directly on the store, before the hub owns it, so the file and its token are known
    // without a manager's request.
    auto made = s.manage(net::IpAddr::v4(10, 0, 0, 1), MR{MR::Publish{"Doc", one_page()}}, {}, std::nullopt);
    auto* published = made.reply.get_if<Reply::Published>();
    ASSERT_NE(published, nullptr);
    const std::string file = published->file.id;
    const std::string token = published->edit.token;
    // The compaction's first step waits until the member has left and the request has come.
    auto go = std::make_shared<Completion>();
    // Holds the compaction back until the test calls set on the shared object. The function keeps
    // its own reference to it, and the 20-second limit lets a failed test end instead of hanging
    // on this wait.
    store::StoreAccess::before_compaction_encode(s) = [go] {
        (void)go->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    };

    auto held = hub_store_of(std::move(s), true);
    ASSERT_TRUE(held.ok());
    auto [answers_tx, answers_rx] = unbounded_channel<hub::Event>();
    hub::Hub h(std::move(held).value(), net::SharedCounter{}, answers_rx);
    // The hub's rounds for `d` at most, each taking what came on its channel, until `until` holds.
    auto rounds = [&](std::chrono::milliseconds d, const std::function<bool()>& until) {
        const auto deadline = std::chrono::steady_clock::now() + d;
        for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < deadline; ++i) {
            // Checked before each wait, so a condition that already holds costs no further round.
            // The caller must test the outcome itself, as running out of time returns in the same
            // way.
            if (until()) return;
            auto answer = answers_rx.recv_for(std::chrono::milliseconds(20));
            if (!answer.ok()) continue;
            (void)h.handle(std::move(answer).value());
            h.end_round();
        }
    };
    Conn ann(1);
    Conn manager(2);
    CM::Join join;
    join.protocol = doc::PROTOCOL;
    join.file = file;
    join.token = token;
    join.name = "Ann";
    join.client = "test";
    (void)h.handle(ann.hello(CM{join}));
    (void)h.handle(manager.hello(CM{CM::ManageHello{2, key, "test"}}));
    h.end_round();
    std::optional<SM::Welcome> welcome;
    bool hello_answered = false;
    // The two answers may come in different rounds, so each pass keeps what it found and the wait
    // ends only when both are there.
    rounds(std::chrono::seconds(20), [&] {
        for (SM& m : ann.received())
            if (auto* w = m.get_if<SM::Welcome>()) welcome = std::move(*w);
        for (SM& m : manager.received())
            hello_answered = hello_answered || m.is<SM::Manage>();
        return welcome.has_value() && hello_answered;
    });
    ASSERT_TRUE(welcome.has_value());
    ASSERT_TRUE(hello_answered);
    std::uint64_t seq = welcome->seq;
    // Each batch holds one change and starts from the state the one before left, so seq and batch
    // rise together: with a welcome at 5, the batches go out at 5, 6 and 7.
    for (std::uint64_t batch = 1; batch <= 3; ++batch, ++seq) {
        (void)h.handle(ann.message(CM{CM::Changes{
            seq,
            batch,
            {doc::Change::SetProp{1, doc::NodeProp::Name, json::Value("N" + std::to_string(batch))}}}}));
        // Each batch gets a round of its own; the third reaches compact_after.
        h.end_round();
    }
    (void)h.handle(hub::Event{hub::Event::Left{ann.id}});
    (void)h.handle(manager.message(CM{CM::Manage{MR{MR::RenameFile{file, "Renamed"}}}}));
    // The leaving and the rename share this round while the compaction is still held. Releasing it
    // only on the next line makes the order certain: the room is empty and the request waiting
    // before the compaction can go on.
    h.end_round();
    go->set();
    std::optional<Reply> answer;
    // Nothing more is sent from here on, so an answer can come only from what the store's own work
    // puts on the channel.
    rounds(std::chrono::seconds(20), [&] {
        for (SM& m : manager.received())
            if (auto* r = m.get_if<SM::Manage>()) answer = r->reply;
        return answer.has_value();
    });
    // Compared as an optional, so an answer that never came fails the check instead of being read.
    EXPECT_EQ(answer, std::make_optional(Reply{Reply::Done{}}));
    h.stop();
}

}  // namespace
}  // namespace corvanta::server
