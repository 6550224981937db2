// The hub with the server's own store on disk: the files the hub's requests write (a file's meta.json when
// it is opened or renamed, its links, the reports, the blocked addresses, a library's statistics, a new
// file's folder) are synced on other threads, never on the hub's, and a write that fails still refuses its
// request with the store's text. A library's listings and fetched bundles, the blocked addresses and a
// plugin's fetched bundle are built on another thread, and answered in the order they were asked.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../store/tests/library_fixture.hpp"
#include "../../store/tests/plugins_fixtures.hpp"
#include "../../store/tests/zip_fixture.hpp"
#include "corvanta/base/fs.hpp"
#include "corvanta/document/records/json/all.hpp"
#include "corvanta/live/hub/hub.hpp"
#include "corvanta/net/wire/wire.hpp"
#include "corvanta/server/serve_store.hpp"
#include "corvanta/store/disk.hpp"
#include "corvanta/store/library/publish.hpp"
#include "corvanta/store/store.hpp"
#include "corvanta/store/store_access.hpp"

namespace corvanta::server {
namespace {

namespace hub = live::hub;
namespace conn = live::conn;
namespace stdfs = std::filesystem;
using CM = doc::ClientMessage;
using SM = doc::ServerMessage;
using MR = doc::ManageRequest;
using Reply = doc::ManageReply;

// The store's system calls, with the thread and file of every sync; renames onto `fail_name` fail.
class RecordingOps : public store::disk::FileOps {
  public:
    struct Sync {
        std::thread::id thread;
        std::string file;
    };

    int open(const stdfs::path& file, int flags, mode_t mode) override {
        const int fd = FileOps::open(file, flags, mode);
        const std::lock_guard lock(mutex_);
        if (fd >= 0) files_[fd] = file.string();
        return fd;
    }
    int fsync(int fd) override {
        note(fd);
        return FileOps::fsync(fd);
    }
    int sync_dir(const stdfs::path& dir) override {
        const std::lock_guard lock(mutex_);
        syncs_.push_back({std::this_thread::get_id(), dir.string() + "/"});
        return FileOps::sync_dir(dir);
    }
    // fdatasync syncs the change logs only, which the round's flush writes (not the requests here).
    int rename(const stdfs::path& from, const stdfs::path& to) override {
        {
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
    std::vector<Sync> syncs() {
        const std::lock_guard lock(mutex_);
        return syncs_;
    }
    void forget() {
        const std::lock_guard lock(mutex_);
        syncs_.clear();
    }

  private:
    void note(int fd) {
        const std::lock_guard lock(mutex_);
        auto it = files_.find(fd);
        syncs_.push_back({std::this_thread::get_id(), it == files_.end() ? std::string("?") : it->second});
    }
    std::mutex mutex_;
    std::map<int, std::string> files_;
    std::vector<Sync> syncs_;
    std::string fail_name_;
};

// One connection as the hub sees it: the messages queued for it, decoded.
struct Conn {
    std::uint64_t id;
    conn::OutgoingReceiver queue;
    conn::Writer writer;
    conn::GoAheadReceiver go;

    explicit Conn(std::uint64_t i) : id(i) {
        auto [tx, rx] = bounded_channel<conn::Outgoing>(4096);
        queue = std::move(rx);
        writer = conn::Writer(std::move(tx), net::SharedCounter{}, net::SharedCounter{}, net::SharedCounter{},
                              64ull << 20, UINT64_MAX, UINT64_MAX);
    }
    hub::Event hello(CM message) {
        auto [tx, rx] = oneshot_channel<conn::GoAhead>();
        go = std::move(rx);
        return hub::Event{hub::Event::Hello{writer, std::move(tx), id, 100, net::Socket{},
                                            net::IpAddr::v4(10, 0, 0, 1), std::move(message), nullptr}};
    }
    hub::Event message(CM m) const { return hub::Event{hub::Event::Message{id, 100, std::move(m)}}; }
    std::vector<SM> received() {
        std::vector<SM> out;
        for (int i = 0; i < 10000; ++i) {
            auto item = queue.try_recv();
            if (!item.ok()) break;
            if (auto* b = std::get_if<conn::Outgoing::Binary>(&item->v)) {
                auto m = net::wire::decode_server(*b->bytes, UINT64_MAX);
                if (m.ok()) out.push_back(std::move(m).value());
            }
        }
        return out;
    }
};

struct TempDir {
    stdfs::path path;
    TempDir() {
        std::string pattern = (stdfs::temp_directory_path() / "corvanta-syncs-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        stdfs::remove_all(path, ec);
    }
};

std::vector<doc::Change> one_page() {
    doc::Document d = doc::Document::new_empty("Doc");
    EXPECT_TRUE(d.add_page("Page 1").ok());
    d.set_current_page(d.pages().front());
    auto full = doc::Session::create(std::move(d), doc::SessionLimits{}).full_state();
    EXPECT_TRUE(full.ok());
    return full.ok() ? std::move(full).value() : std::vector<doc::Change>{};
}

bool synced(const std::vector<RecordingOps::Sync>& syncs, const std::string& part) {
    for (const auto& s : syncs)
        if (s.file.find(part) != std::string::npos) return true;
    return false;
}

// The store of the data directory `dir` (the test ends when it can't be opened).
store::Store open_store(const stdfs::path& dir, std::shared_ptr<store::disk::FileOps> ops = nullptr) {
    auto opened = store::Store::open(dir, store::Settings{}, std::move(ops));
    if (!std::holds_alternative<store::Store>(opened)) {
        ADD_FAILURE() << "the store couldn't be opened";
        std::abort();
    }
    return std::move(std::get<store::Store>(opened));
}

// A file of `s` holding a team library, made before the hub starts: its id and edit link's token.
std::pair<std::string, std::string> library_file(store::Store& s) {
    auto made = s.manage(net::IpAddr::v4(10, 0, 0, 1), MR{MR::Publish{"Doc", one_page()}}, {}, std::nullopt);
    auto* published = made.reply.get_if<Reply::Published>();
    if (!published) {
        ADD_FAILURE() << "the file wasn't published";
        return {};
    }
    store::StoreAccess::files(s).at(published->file.id).meta.library = store::LibraryMeta{"lib", "Lib", 1};
    return {published->file.id, published->edit.token};
}

TEST(StoreSyncs, NoRequestSyncsAFileOnTheHubThread) {
    TempDir dir;
    auto ops = std::make_shared<RecordingOps>();
    store::Store s = open_store(dir.path, ops);
    auto clock = std::make_shared<std::atomic<std::uint64_t>>(1700000000);
    store::StoreAccess::unix_secs(s) = [clock] { return clock->load(); };
    const std::string key = s.server_key();

    const auto [file, token] = library_file(s);
    ASSERT_FALSE(file.empty());
    const stdfs::path folder = store::file_folder(dir.path, file);

    auto held = hub_store_of(std::move(s), true);
    ASSERT_TRUE(held.ok());
    auto [answers_tx, answers_rx] = unbounded_channel<hub::Event>();
    hub::Hub h(std::move(held).value(), net::SharedCounter{}, answers_rx);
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
            for (SM& m : c.received())
                if (wanted(m)) return std::move(m);
            auto answer = answers_rx.recv_for(std::chrono::milliseconds(100));
            if (!answer.ok()) continue;
            (void)h.handle(std::move(answer).value());
            h.end_round();
        }
        return std::nullopt;
    };
    auto manage_reply = [](const SM& m) { return m.is<SM::Manage>(); };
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
    ASSERT_TRUE(ask(member, member.hello(CM{join}), [](const SM& m) { return m.is<SM::Welcome>(); }));
    ASSERT_TRUE(ask(manager, manager.hello(CM{CM::ManageHello{2, key, "test"}}), manage_reply));
    ASSERT_TRUE(ask(library, library.hello(CM{CM::LibraryHello{doc::PROTOCOL, file, token, "test"}}),
                    [](const SM& m) { return m.is<SM::Library>(); }));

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
             auto count = [&](std::uint32_t n) {
                 return library_request(doc::LibraryRequest{
                     doc::LibraryRequest::CountInsertions{doc::Usage{"subscriber", {{1, n}}}}});
             };
             EXPECT_TRUE(count(1));
             *clock += 120;
             EXPECT_TRUE(count(2));
         },
         {"/usage.json", "/actions.json"}},
        {"the library's next version is published",
         [&] {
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

    const std::vector<RecordingOps::Sync> syncs = ops->syncs();
    for (const std::string& part : expected)
        EXPECT_TRUE(synced(syncs, part)) << part << " was never synced";
    for (const auto& sync : syncs)
        EXPECT_NE(sync.thread, std::this_thread::get_id()) << sync.file << " was synced on the hub thread";

    // A write that fails refuses its request with the store's text, and changes nothing.
    const std::string eio = fs::sys_error(EIO).text;
    ops->fail_renames_onto("links.json");
    EXPECT_EQ(manage(MR{MR::CreateLink{file, doc::Access::Edit, "Lost"}}),
              Reply{Reply::Failed{"couldn't keep the link: " + eio}});
    auto links = manage(MR{MR::ListLinks{file}});
    ASSERT_TRUE(links.is<Reply::Links>());
    EXPECT_EQ(links.get_if<Reply::Links>()->links.size(), 2u);
    ops->fail_renames_onto("reports.json");
    EXPECT_EQ(report("again"), "couldn't keep the report: " + eio);
    ops->fail_renames_onto("blocked.json");
    EXPECT_EQ(manage(MR{MR::BlockIp{"192.0.2.8"}}),
              Reply{Reply::Failed{"couldn't keep the blocked addresses: " + eio}});
    ops->fail_renames_onto("");
    for (const auto& sync : ops->syncs())
        EXPECT_NE(sync.thread, std::this_thread::get_id()) << sync.file << " was synced on the hub thread";
    h.stop();
}

// The store's system calls on a disk that can fill up: while full, every write to a file's log or to
// its new snapshot fails with ENOSPC.
class FillingOps : public store::disk::FileOps {
  public:
    std::atomic<bool> full{false};
    std::atomic<int> refused_snapshots{0};
    std::atomic<int> synced_logs{0};

    int open(const stdfs::path& file, int flags, mode_t mode) override {
        const int fd = FileOps::open(file, flags, mode);
        const std::lock_guard lock(mutex_);
        if (fd >= 0) files_[fd] = file.string();
        return fd;
    }
    ssize_t write(int fd, const void* data, std::size_t len) override {
        if (full.load()) {
            std::string file;
            {
                const std::lock_guard lock(mutex_);
                if (auto it = files_.find(fd); it != files_.end()) file = it->second;
            }
            if (file.ends_with("/log.bin") || file.find("/snapshot.bin") != std::string::npos) {
                if (file.find("/snapshot.bin") != std::string::npos) ++refused_snapshots;
                errno = ENOSPC;
                return -1;
            }
        }
        return FileOps::write(fd, data, len);
    }
    int fdatasync(int fd) override {
        const int rc = FileOps::fdatasync(fd);
        if (rc == 0) ++synced_logs;
        return rc;
    }

  private:
    std::mutex mutex_;
    std::map<int, std::string> files_;
};

TEST(StoreSyncs, AChangeOfTheRoundARoomEmptiedInWhoseLogFailedIsFoundWhenTheFileOpensAgain) {
    // The disk is full: the last member sends a change and leaves in the same round, the round's log
    // fails and so does the save after it. The hub is told of the failure like any other (nothing of
    // that round counts as kept) and goes on; the session stays in memory and the next join, once the
    // disk has room, finds the change, written out before the file is used.
    TempDir dir;
    auto ops = std::make_shared<FillingOps>();
    store::Store s = open_store(dir.path, ops);
    auto made = s.manage(net::IpAddr::v4(10, 0, 0, 1), MR{MR::Publish{"Doc", one_page()}}, {}, std::nullopt);
    auto* published = made.reply.get_if<Reply::Published>();
    ASSERT_NE(published, nullptr);
    const std::string file = published->file.id;
    const std::string token = published->edit.token;

    auto held = hub_store_of(std::move(s), true);
    ASSERT_TRUE(held.ok());
    auto [answers_tx, answers_rx] = unbounded_channel<hub::Event>();
    hub::Hub h(std::move(held).value(), net::SharedCounter{}, answers_rx);
    // Rounds of the hub's own answers (its flushes' ends, the store's background jobs) for `d` at most,
    // or until `until` holds.
    auto settle = [&](std::chrono::milliseconds d, const std::function<bool()>& until) {
        const auto deadline = std::chrono::steady_clock::now() + d;
        for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < deadline; ++i) {
            if (until && until()) return;
            auto answer = answers_rx.recv_for(std::chrono::milliseconds(20));
            if (!answer.ok()) continue;
            (void)h.handle(std::move(answer).value());
            h.end_round();
        }
    };
    auto welcome_of = [&](Conn& c, std::string name) -> std::optional<SM::Welcome> {
        CM::Join join;
        join.protocol = doc::PROTOCOL;
        join.file = file;
        join.token = token;
        join.name = std::move(name);
        join.client = "test";
        (void)h.handle(c.hello(CM{join}));
        h.end_round();
        std::optional<SM::Welcome> welcome;
        settle(std::chrono::seconds(20), [&] {
            for (SM& m : c.received())
                if (auto* w = m.get_if<SM::Welcome>()) welcome = std::move(*w);
            return welcome.has_value();
        });
        return welcome;
    };

    Conn ann(1);
    const auto first = welcome_of(ann, "Ann");
    ASSERT_TRUE(first.has_value());
    // The join's round synced before the disk fills.
    settle(std::chrono::seconds(20), [&] { return ops->synced_logs.load() > 0; });
    ASSERT_GT(ops->synced_logs.load(), 0);
    (void)ann.received();

    ops->full = true;
    (void)h.handle(ann.message(
        CM{CM::Changes{first->seq, 1, {doc::Change::SetProp{1, doc::NodeProp::Name, json::Value("Kept")}}}}));
    (void)h.handle(hub::Event{hub::Event::Left{ann.id}});
    h.end_round();
    // The round's flush fails, then the save after it.
    settle(std::chrono::seconds(20), [&] { return ops->refused_snapshots.load() > 0; });
    ASSERT_GT(ops->refused_snapshots.load(), 0) << "no save was tried";
    ops->full = false;

    Conn bo(2);
    const auto second = welcome_of(bo, "Bo");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->seq, first->seq + 1) << "the change of the round the room emptied in was lost";
    h.stop();
}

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
struct HeldHub {
    hub::EventSender keep_open;  // the hub's workers answer through its channel
    hub::EventReceiver answers;
    HeldAnswers* held = nullptr;
    std::unique_ptr<hub::Hub> h;

    explicit HeldHub(store::Store s) {
        auto hub_store = hub_store_of(std::move(s), true);
        EXPECT_TRUE(hub_store.ok());
        auto [tx, rx] = unbounded_channel<hub::Event>();
        keep_open = std::move(tx);
        answers = std::move(rx);
        auto workers = std::make_unique<HeldAnswers>();
        held = workers.get();
        h = std::make_unique<hub::Hub>(std::move(hub_store).value(), net::SharedCounter{}, answers,
                                       std::move(workers));
    }
    ~HeldHub() { h->stop(); }
    // One round of these events, then the answers the workers have sent, each a round.
    template <class... Events>
    void round(Events... events) {
        ((void)h->handle(std::move(events)), ...);
        h->end_round();
        for (int i = 0; i < 100; ++i) {
            auto answer = answers.try_recv();
            if (!answer.ok()) break;
            (void)h->handle(std::move(answer).value());
            h->end_round();
        }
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

// The serving store compacts a file in the background while its last member leaves, and a request on
// the file comes meanwhile: the room closes once the compaction has ended, its closing goes on with the
// store's next flush, and the request is answered then, though no other event comes.
TEST(StoreSyncs, ARequestOnAFileWhoseRoomEmptiedDuringItsCompactionIsAnswered) {
    TempDir dir;
    store::Settings settings;
    settings.compact_after = 3;
    auto opened = store::Store::open(dir.path, settings, nullptr);
    ASSERT_TRUE(std::holds_alternative<store::Store>(opened));
    store::Store s = std::move(std::get<store::Store>(opened));
    const std::string key = s.server_key();
    auto made = s.manage(net::IpAddr::v4(10, 0, 0, 1), MR{MR::Publish{"Doc", one_page()}}, {}, std::nullopt);
    auto* published = made.reply.get_if<Reply::Published>();
    ASSERT_NE(published, nullptr);
    const std::string file = published->file.id;
    const std::string token = published->edit.token;
    // The compaction's first step waits until the member has left and the request has come.
    auto go = std::make_shared<Completion>();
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
    for (std::uint64_t batch = 1; batch <= 3; ++batch, ++seq) {
        (void)h.handle(ann.message(CM{CM::Changes{
            seq,
            batch,
            {doc::Change::SetProp{1, doc::NodeProp::Name, json::Value("N" + std::to_string(batch))}}}}));
        h.end_round();
    }
    (void)h.handle(hub::Event{hub::Event::Left{ann.id}});
    (void)h.handle(manager.message(CM{CM::Manage{MR{MR::RenameFile{file, "Renamed"}}}}));
    h.end_round();
    go->set();
    std::optional<Reply> answer;
    rounds(std::chrono::seconds(20), [&] {
        for (SM& m : manager.received())
            if (auto* r = m.get_if<SM::Manage>()) answer = r->reply;
        return answer.has_value();
    });
    EXPECT_EQ(answer, std::make_optional(Reply{Reply::Done{}}));
    h.stop();
}

}  // namespace
}  // namespace corvanta::server
