// Change logs: framing, the end-of-round write and sync of every open log, compaction, the free-space
// gate, and what each injected failure of a system call leads to.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/store/disk_format.hpp"
#include "corvanta/store/store_access.hpp"
#include "files_test_util.hpp"
#include "publish_fixture.hpp"

namespace corvanta::store {
namespace {

using namespace testing;
using doc::JournalEntry;
using Call = FaultyOps::Call;

// A store with files "f" (and more when asked) published at generation 1, opened for a session.
struct Live {
    TempDir tmp;
    std::shared_ptr<FaultyOps> ops;
    std::optional<Store> store;
    std::map<std::string, doc::Session> sessions;
    std::map<std::string, doc::ClientId> clients;

    explicit Live(Settings settings = {}, std::vector<std::string> ids = {"f"},
                  std::shared_ptr<FaultyOps> with = nullptr)
        : ops(with ? std::move(with) : std::make_shared<FaultyOps>()) {
        doc::Session base = new_session();
        for (const auto& id : ids)
            make_folder(tmp.path(), id, base);
        store.emplace(open_store(tmp.path(), settings, ops));
        StoreAccess::unix_secs(*store) = [] { return std::uint64_t{1700001000}; };
        for (const auto& id : ids) {
            auto s = store->open_file(id);
            EXPECT_TRUE(s.ok());
            sessions.emplace(id, std::move(s).value());
            clients[id] = join(sessions.at(id));
            store->log_changes(id, sessions.at(id));
        }
    }
    stdfs::path folder(const std::string& id = "f") const { return tmp / ("files/" + id); }
    doc::Session& session(const std::string& id = "f") { return sessions.at(id); }
    Journal* journal(const std::string& id = "f") {
        auto& j = StoreAccess::files(*store).at(id).journal;
        return j ? &*j : nullptr;
    }
    // One accepted batch framed into the file's journal.
    void edit(const std::string& id = "f") {
        static std::uint32_t n = 100;
        add_frame(session(id), clients.at(id), ++n);
        store->log_changes(id, session(id));
    }
    // An edit flushed, then another framed: what that flush synced (the session's sequence number and
    // log.bin), which a failure of the next flush leaves as it is.
    std::pair<std::uint64_t, Bytes> synced_then_edit() {
        edit();
        EXPECT_TRUE(store->flush_logs().empty());
        std::pair<std::uint64_t, Bytes> synced{session().seq(), read_all(folder() / "log.bin")};
        edit();
        return synced;
    }
    std::vector<JournalEntry> on_disk(const std::string& id = "f") {
        auto p = disk::parse_log(read_all(folder(id) / "log.bin"));
        EXPECT_TRUE(p.ok());
        EXPECT_FALSE(p->stop);
        return p.ok() ? p->entries : std::vector<JournalEntry>{};
    }
};

// File operations that note each call made on the thread watched (the one that opens files, as the
// hub's does), besides failing on demand.
class WatchedOps : public FaultyOps {
  public:
    void watch(std::optional<std::thread::id> thread) {
        const std::lock_guard lock(watch_mutex_);
        watched_ = thread;
        if (thread) {
            seen_.clear();
            elsewhere_.clear();
        }
    }
    // The calls made on the thread watched, since it was.
    std::vector<std::string> seen() {
        const std::lock_guard lock(watch_mutex_);
        return seen_;
    }
    // How many times `call` was made on another thread while one was watched.
    long seen_elsewhere(std::string_view call) {
        const std::lock_guard lock(watch_mutex_);
        return std::count(elsewhere_.begin(), elsewhere_.end(), call);
    }
    int open(const stdfs::path& file, int flags, mode_t mode) override {
        note("open " + file.native());
        return FaultyOps::open(file, flags, mode);
    }
    ssize_t write(int fd, const void* data, std::size_t len) override {
        note("write");
        return FaultyOps::write(fd, data, len);
    }
    int fsync(int fd) override {
        note("fsync");
        return FaultyOps::fsync(fd);
    }
    int fdatasync(int fd) override {
        note("fdatasync");
        return FaultyOps::fdatasync(fd);
    }
    int ftruncate(int fd, off_t length) override {
        note("ftruncate");
        return FaultyOps::ftruncate(fd, length);
    }
    int rename(const stdfs::path& from, const stdfs::path& to) override {
        note("rename to " + to.native());
        return FaultyOps::rename(from, to);
    }
    int sync_dir(const stdfs::path& dir) override {
        note("sync_dir " + dir.native());
        return FaultyOps::sync_dir(dir);
    }

  private:
    void note(std::string call) {
        const std::lock_guard lock(watch_mutex_);
        if (!watched_) return;
        (*watched_ == std::this_thread::get_id() ? seen_ : elsewhere_).push_back(std::move(call));
    }
    std::mutex watch_mutex_;
    std::optional<std::thread::id> watched_;
    std::vector<std::string> seen_;
    std::vector<std::string> elsewhere_;
};

TEST(JournalLog, FramesFlushesAndCounts) {
    Live live;
    Store& s = *live.store;
    const std::uint64_t bytes_before = StoreAccess::files(s).at("f").bytes;
    Journal& j = *live.journal();
    EXPECT_EQ(j.entries, 1u);  // the client's id
    EXPECT_TRUE(j.dirty);
    EXPECT_EQ(StoreAccess::files(s).at("f").meta.updated, 1700001000u);
    live.edit();
    live.edit();
    EXPECT_EQ(j.entries, 3u);
    const std::uint64_t pending = j.pending.size();
    EXPECT_GT(pending, 0u);
    // File info counts the bytes not yet written.
    EXPECT_EQ(s.file_info("f", StoreAccess::files(s).at("f"), std::nullopt).bytes, bytes_before + pending);

    EXPECT_TRUE(s.flush_logs().empty());
    EXPECT_TRUE(j.pending.empty());
    EXPECT_EQ(j.written, 13 + pending);
    EXPECT_EQ(StoreAccess::files(s).at("f").bytes, bytes_before + pending);
    EXPECT_EQ(live.on_disk().size(), 3u);

    // Nothing pending: nothing written, nothing synced.
    const auto syncs = live.ops->fdatasyncs.load();
    EXPECT_TRUE(s.flush_logs().empty());
    EXPECT_EQ(live.ops->fdatasyncs.load(), syncs);

    // An empty entry list, or a file without a journal, changes nothing.
    StoreAccess::files(s).at("f").meta.updated = 5;
    s.log_changes("f", live.session());
    EXPECT_EQ(j.entries, 3u);
    EXPECT_EQ(StoreAccess::files(s).at("f").meta.updated, 5u);
    doc::Session other = new_session();
    join(other);
    s.log_changes("nope", other);
}

TEST(JournalLog, CompactionByCountAndBySize) {
    Settings by_count;
    by_count.compact_after = 3;
    Live live(by_count);
    live.edit();  // two entries so far
    EXPECT_EQ(live.journal()->generation, 1u);
    live.edit();  // the third compacts in the same call
    Journal& j = *live.journal();
    EXPECT_EQ(j.generation, 2u);
    EXPECT_EQ(j.entries, 0u);
    EXPECT_EQ(j.written, 13u);
    EXPECT_FALSE(j.dirty);
    EXPECT_EQ(read_all(live.folder() / "log.bin"), disk::log_header(2));
    auto snap = disk::read_snapshot(read_all(live.folder() / "snapshot.bin"));
    ASSERT_TRUE(snap.ok());
    EXPECT_EQ(snap->generation, 2u);
    EXPECT_EQ(snap->snapshot.seq, live.session().seq());
    auto meta = read_record_file<Meta>(live.folder() / "meta.json", kMetaCap);
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(meta->seq, live.session().seq());
    EXPECT_EQ(meta->updated, 1700001000u);
    EXPECT_EQ(StoreAccess::files(*live.store).at("f").bytes,
              stdfs::file_size(live.folder() / "snapshot.bin") + 13);

    // By size: written + pending reaching compact_bytes exactly.
    Live sized;
    Journal& k = *sized.journal();
    StoreAccess::settings(*sized.store).compact_bytes = k.written + k.pending.size();
    sized.edit();
    EXPECT_EQ(sized.journal()->generation, 2u);
}

TEST(JournalLog, FailedFlushesCloseTheLog) {
    struct Case {
        std::string name;
        FaultyOps::Fault fault;
    };
    const std::vector<Case> cases = {
        {"write fails", {.call = Call::Write, .err = EIO, .path_part = "/log.bin", .suffix = true}},
        {"disk full", {.call = Call::Write, .err = ENOSPC, .path_part = "/log.bin", .suffix = true}},
        {"torn write",
         {.call = Call::Write, .err = ENOSPC, .path_part = "/log.bin", .suffix = true, .short_write = 11}},
        {"sync fails", {.call = Call::Fdatasync, .err = EIO}},
        {"sync finds the disk full", {.call = Call::Fdatasync, .err = ENOSPC}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Live live;
        Store& s = *live.store;
        const auto [synced_seq, synced] = live.synced_then_edit();
        live.ops->add(c.fault);
        EXPECT_EQ(s.flush_logs(), std::vector<std::string>{"f"});
        EXPECT_EQ(live.journal(), nullptr);
        // Later changes are dropped silently and the id isn't handed out again.
        live.edit();
        EXPECT_TRUE(s.flush_logs().empty());
        live.ops->clear();
        // Reopened from disk, the file holds what was synced (a torn record is cut off).
        s.close_file("f", std::move(live.session()));
        live.sessions.erase("f");
        let_warm_go(s, "f");
        auto again = s.open_file("f");
        ASSERT_TRUE(again.ok());
        // Reopened, the file holds what was synced and nothing more: what the failed write or sync left
        // in the log (a torn record, or a whole one that may never have reached the disk) was cut off.
        EXPECT_EQ(again->seq(), synced_seq);
        EXPECT_EQ(read_all(live.folder() / "log.bin"), synced);
    }
}

TEST(JournalLog, AFailedLogIsCutBackBeforeTheFileIsReadAgain) {
    // A sync fails after its write went through: the record is in the page cache, and reading the file
    // would find it though it may never reach the disk (a welcome would hand out a state that a crash
    // takes back). The log is cut back to what was synced before the file can be read again; when the
    // cut fails too, the file can't be opened until a later try cuts it (an opening, or the stop, after
    // which the next store wouldn't know to).
    struct Case {
        std::string name;
        std::vector<FaultyOps::Fault> cut_faults;  // besides the failed sync
        int failed_openings = 0;
        bool stop = false;  // the store stops (its last save) before the next opening
    };
    const std::vector<Case> cases = {
        {"cut back at once", {}, 0},
        {"cut back at the next opening", {{.call = Call::Ftruncate, .err = EIO, .once = true}}, 0},
        {"truncation fails", {{.call = Call::Ftruncate, .err = EROFS}}, 2},
        {"its sync fails", {{.call = Call::Fsync, .err = EIO, .path_part = "/log.bin", .suffix = true}}, 1},
        {"cut back at the stop", {{.call = Call::Ftruncate, .err = EIO}}, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Live live;
        Store& s = *live.store;
        const auto [synced_seq, synced] = live.synced_then_edit();
        live.edit();
        live.ops->add({.call = Call::Fdatasync, .err = EIO, .once = true});
        for (const FaultyOps::Fault& f : c.cut_faults)
            live.ops->add(f);
        EXPECT_EQ(s.flush_logs(), std::vector<std::string>{"f"});
        // The room goes (its people reconnect); nothing of the failed round was acknowledged.
        live.sessions.erase("f");
        for (int i = 0; i < c.failed_openings; ++i) {
            auto refused = s.open_file("f");
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error(), text::kCantOpen);
            if (i + 1 == c.failed_openings) live.ops->clear();
        }
        if (c.stop) {
            s.save({});
            EXPECT_EQ(read_all(live.folder() / "log.bin"), synced);
        }
        auto again = s.open_file("f");
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(again->seq(), synced_seq);
        EXPECT_EQ(read_all(live.folder() / "log.bin"), synced);
        // The log goes on from there.
        live.sessions.emplace("f", std::move(again).value());
        live.clients["f"] = join(live.session());
        live.edit();
        EXPECT_TRUE(s.flush_logs().empty());
        const Bytes after = read_all(live.folder() / "log.bin");
        EXPECT_GT(after.size(), synced.size());
        EXPECT_TRUE(std::equal(synced.begin(), synced.end(), after.begin()));
        EXPECT_EQ(live.on_disk().size(), disk::parse_log(synced)->entries.size() + 2);
    }
}

TEST(JournalLog, AHeldLogIsCutByTheFilesReadingNotByTheThreadThatOpensIt) {
    // A file held since its failed log left bytes that never reached the disk is opened as the hub opens
    // it: the opening thread touches no file (the disk is known to be failing), and the reading cuts the
    // log back on the open threads before it reads it; the file opens with what was synced. When that cut
    // fails, the opening is refused (the disk's fault when it found no room) and the file stays held: the
    // next opening cuts it.
    struct Case {
        std::string name;
        int cut_error = 0;  // of the reading's first cut (0: it cuts)
        std::string_view refusal;
        std::string line;
    };
    const std::string held =
        "its log holds changes that never reached the disk, and they couldn't be cut off (";
    const std::vector<Case> cases = {
        {"the reading cuts the log"},
        {"the reading's first cut fails", EIO, text::kCantOpen,
         "file f can't be opened: " + held + fs::sys_error(EIO).text + ")"},
        {"the reading's first cut finds no room", ENOSPC, text::kDiskFull,
         "file f can't be opened while the server's disk is full: " + held + fs::sys_error(ENOSPC).text +
             ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ops = std::make_shared<WatchedOps>();
        Live live({}, {"f"}, ops);
        Store& s = *live.store;
        const auto [synced_seq, synced] = live.synced_then_edit();
        live.ops->add({.call = Call::Fdatasync, .err = EIO, .once = true});
        // The flush's own cut fails (and the reading's first, when it does).
        live.ops->add({.call = Call::Ftruncate, .err = EIO, .once = true});
        if (c.cut_error != 0) live.ops->add({.call = Call::Ftruncate, .err = c.cut_error, .once = true});
        EXPECT_EQ(s.flush_logs(), std::vector<std::string>{"f"});
        live.sessions.erase("f");
        ASSERT_EQ(StoreAccess::files(s).at("f").state, FileState::Held);
        const Bytes uncut = read_all(live.folder() / "log.bin");
        ASSERT_GT(uncut.size(), synced.size());

        // As the serving store: its writes and readings away from the thread that serves.
        s.set_writes_elsewhere(true);
        auto open = [&] {
            ops->watch(std::this_thread::get_id());
            auto opened = open_in_background(s, "f");
            ops->watch(std::nullopt);
            EXPECT_EQ(ops->seen(), std::vector<std::string>{}) << "file operations on the opening thread";
            EXPECT_EQ(ops->seen_elsewhere("ftruncate"), 1) << "the log wasn't cut by the reading";
            return opened;
        };
        if (c.cut_error != 0) {
            auto refused = open();
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error(), c.refusal);
            EXPECT_TRUE(has_notice(s, c.line));
            EXPECT_EQ(StoreAccess::files(s).at("f").state, FileState::Held);
            EXPECT_EQ(read_all(live.folder() / "log.bin"), uncut);
        }
        auto again = open();
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(again->seq(), synced_seq);
        EXPECT_EQ(StoreAccess::files(s).at("f").state, FileState::Open);
        EXPECT_FALSE(StoreAccess::files(s).at("f").uncut);
        EXPECT_EQ(read_all(live.folder() / "log.bin"), synced);
    }
}

TEST(JournalLog, ManyFilesSyncTogether) {
    std::vector<std::string> ids;
    for (int i = 0; i < 24; ++i)
        ids.push_back("file" + std::to_string(i));
    Live live({}, ids);
    Store& s = *live.store;
    ASSERT_TRUE(s.flush_logs().empty());
    for (const auto& id : ids) {
        live.edit(id);
        live.edit(id);
    }
    // Threads share the files, each writing a run of them before syncing them in turn: a failed write
    // or sync is its own file's alone, and every file written is synced.
    live.ops->add({.call = Call::Fdatasync, .err = EIO, .path_part = "/file7/"});
    live.ops->add({.call = Call::Write, .err = ENOSPC, .path_part = "/file12/"});
    const auto syncs = live.ops->fdatasyncs.load();
    EXPECT_EQ(s.flush_logs(), (std::vector<std::string>{"file12", "file7"}));
    EXPECT_EQ(live.ops->fdatasyncs.load() - syncs, ids.size() - 1);
    for (const auto& id : ids) {
        if (id == "file7" || id == "file12") continue;
        EXPECT_EQ(live.on_disk(id).size(), 3u) << id;
        EXPECT_TRUE(live.journal(id)->pending.empty());
    }
}

// The flush in two halves: the syncs run in the background while new records are framed; those wait
// for the next flush, the file's size counts them all along, and a failure is reported by the half that
// takes the flush in.
TEST(JournalLog, AFlushInTheBackgroundTakesWhatWasFramedBeforeIt) {
    Live live({}, {"f", "g"});
    Store& s = *live.store;
    ASSERT_TRUE(s.flush_logs().empty());
    EXPECT_FALSE(s.begin_flush([](bool) {}));  // nothing to write: nothing begun
    EXPECT_TRUE(s.finish_flush().empty());

    std::mutex m;
    std::condition_variable changed;
    bool hold = true;
    int ended = 0;
    live.ops->before_fdatasync = [&] {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return !hold; });
    };
    auto let_go = [&] {
        {
            const std::lock_guard lock(m);
            hold = false;
        }
        changed.notify_all();
    };
    bool all_kept = false;
    auto done = [&](bool kept) {
        const std::lock_guard lock(m);
        ++ended;
        all_kept = kept;
        changed.notify_all();
    };
    const std::uint64_t before = StoreAccess::files(s).at("f").bytes;
    live.edit("f");
    live.edit("g");
    const std::uint64_t framed = live.journal("f")->pending.size();
    ASSERT_TRUE(s.begin_flush(done));
    // Meanwhile: another record of f, kept for the next flush; the size counts both.
    live.edit("f");
    EXPECT_EQ(live.journal("f")->in_flight, framed);
    EXPECT_GT(live.journal("f")->pending.size(), 0u);
    const std::uint64_t second = live.journal("f")->pending.size();
    let_go();
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return ended == 1; }));
    }
    EXPECT_TRUE(all_kept);
    EXPECT_TRUE(s.finish_flush().empty());
    EXPECT_EQ(live.journal("f")->in_flight, 0u);
    EXPECT_EQ(StoreAccess::files(s).at("f").bytes, before + framed);
    EXPECT_EQ(live.on_disk("f").size(), 2u);
    EXPECT_EQ(live.on_disk("g").size(), 2u);
    EXPECT_EQ(live.journal("f")->pending.size(), second);
    EXPECT_TRUE(s.flush_logs().empty());
    EXPECT_EQ(live.on_disk("f").size(), 3u);

    // A sync that fails in the background: its file is reported when the flush is taken in, and its
    // log is closed; the other file's records are on disk.
    live.ops->before_fdatasync = nullptr;
    live.ops->add({.call = Call::Fdatasync, .err = EIO, .path_part = "/f/"});
    live.edit("f");
    live.edit("g");
    std::optional<bool> failed_kept;
    ASSERT_TRUE(s.begin_flush([&](bool kept) { failed_kept = kept; }));
    // Anything else that writes a log waits for the flush first.
    live.edit("g");
    s.settle();
    EXPECT_EQ(failed_kept, false);  // told before the flush is taken in: its items may not go
    EXPECT_EQ(live.journal("f"), nullptr);
    EXPECT_EQ(s.finish_flush(), std::vector<std::string>{"f"});
    EXPECT_EQ(live.on_disk("g").size(), 3u);
}

TEST(JournalLog, CompactionFailures) {
    struct Case {
        std::string name;
        FaultyOps::Fault fault;
        bool cut_short;
        std::string error;  // the text after "compaction failed: " or inside the cut-short notice
    };
    const std::vector<Case> cases = {
        {"snapshot write",
         {.call = Call::Write, .err = ENOSPC, .path_part = "snapshot.bin.tmp"},
         false,
         "couldn't write the snapshot: No space left on device"},
        {"snapshot sync",
         {.call = Call::Fsync, .err = EIO, .path_part = "snapshot.bin.tmp"},
         false,
         "couldn't write the snapshot: Input/output error"},
        {"snapshot rename",
         {.call = Call::Rename, .err = EIO, .path_part = "snapshot.bin"},
         false,
         "couldn't write the snapshot: Input/output error"},
        {"folder sync after the snapshot",
         {.call = Call::SyncDir, .err = EIO, .once = true},
         false,
         "couldn't write the snapshot: Input/output error"},
        {"log header write",
         {.call = Call::Write, .err = ENOSPC, .path_part = "log.bin.tmp"},
         true,
         "couldn't start the log: No space left on device"},
        {"log rename",
         {.call = Call::Rename, .err = EIO, .path_part = "/log.bin", .suffix = true},
         true,
         "couldn't start the log: Input/output error"},
        {"log open",
         {.call = Call::Open, .err = EMFILE, .path_part = "/log.bin", .suffix = true},
         true,
         "couldn't open the log: Too many open files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Live live;
        Store& s = *live.store;
        live.edit();
        live.edit();
        ASSERT_TRUE(s.flush_logs().empty());
        const std::uint64_t seq = live.session().seq();
        live.ops->add(c.fault);
        s.compact("f", live.session());
        live.ops->clear();
        if (!c.cut_short) {
            ASSERT_NE(live.journal(), nullptr);
            EXPECT_EQ(live.journal()->generation, 1u);
            EXPECT_TRUE(s.notices().empty());
            // The old log goes on taking changes.
            live.edit();
            EXPECT_TRUE(s.flush_logs().empty());
        } else {
            EXPECT_EQ(live.journal(), nullptr);
            EXPECT_EQ(std::vector<std::string>(s.notices().begin(), s.notices().end()),
                      std::vector<std::string>{"file f: compaction was cut short (" + c.error +
                                               "); it was closed"});
            EXPECT_EQ(s.flush_logs(), std::vector<std::string>{"f"});
            EXPECT_TRUE(s.flush_logs().empty());
        }
        // Whatever happened, the file reopens with every synced change.
        const std::uint64_t want = live.session().seq();
        s.close_file("f", std::move(live.session()));
        live.sessions.erase("f");
        let_warm_go(s, "f");
        auto again = s.open_file("f");
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->seq(), c.cut_short ? seq : want);
    }
}

// File operations that tell whether a log was synced under a name that a rename gave and whose folder
// was not synced since: a crash may take that name back to the file it named before, and what was synced
// into the log with it.
class NamingOps : public FaultyOps {
  public:
    int rename(const stdfs::path& from, const stdfs::path& to) override {
        const int r = FaultyOps::rename(from, to);
        std::lock_guard lock(mutex);
        if (r == 0) unsynced_names.insert(to.native());
        return r;
    }
    int sync_dir(const stdfs::path& dir) override {
        const int r = FaultyOps::sync_dir(dir);
        std::lock_guard lock(mutex);
        if (r == 0)
            std::erase_if(unsynced_names,
                          [&](const std::string& n) { return stdfs::path(n).parent_path() == dir; });
        return r;
    }
    int fsync(int fd) override { return note_sync(fd, FaultyOps::fsync(fd)); }
    int fdatasync(int fd) override { return note_sync(fd, FaultyOps::fdatasync(fd)); }

    std::set<std::string> unsynced_names;
    int logs_synced_unnamed = 0;

  private:
    int note_sync(int fd, int r) {
        std::lock_guard lock(mutex);
        auto p = fd_paths.find(fd);
        if (r == 0 && p != fd_paths.end() && p->second.ends_with("/log.bin") &&
            unsynced_names.contains(p->second))
            ++logs_synced_unnamed;
        return r;
    }
};

TEST(JournalLog, ALogNamedByAWriteWhoseFolderSyncFailedTakesNoRecordsUntilTheFolderIsSynced) {
    // The folder's sync after the new log was named fails, in a compaction or in the save of a closing:
    // the file opens again from what the folder shows, and the log it appends to is acknowledged only once
    // the folder names it on disk. While the folder still can't be synced, the file doesn't open.
    struct Case {
        const char* name;
        bool compaction;
    };
    for (const Case c : {Case{"compaction", true}, Case{"closing save", false}}) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        auto ops = std::make_shared<NamingOps>();
        make_folder(tmp.path(), "f", new_session());
        Store s = open_store(tmp.path(), {}, ops);
        auto opened = s.open_file("f");
        ASSERT_TRUE(opened.ok());
        doc::Session session = std::move(opened).value();
        const doc::ClientId client = join(session);
        add_frame(session, client, 1);
        s.log_changes("f", session);
        ASSERT_TRUE(s.flush_logs().empty());
        // The folder's first sync follows the snapshot's rename, the second the log's.
        const FaultyOps::Fault named_log_unsynced{.call = Call::SyncDir,
                                                  .err = EIO,
                                                  .path_part = "files/f",
                                                  .suffix = true,
                                                  .skip = 1,
                                                  .once = true};
        ops->add(named_log_unsynced);
        if (c.compaction) {
            s.compact("f", session);
            EXPECT_EQ(s.flush_logs(), std::vector<std::string>{"f"});
            s.close_file("f", std::move(session));
        } else {
            add_frame(session, client, 2);
            s.log_changes("f", session);
            s.close_file("f", std::move(session));
            s.settle();
            EXPECT_EQ(s.flush_logs(), std::vector<std::string>{"f"});
        }
        ops->clear();
        let_warm_go(s, "f");
        ASSERT_FALSE(ops->unsynced_names.empty());

        ops->add({.call = Call::SyncDir, .err = EIO, .path_part = "files/f", .suffix = true});
        EXPECT_FALSE(s.open_file("f").ok());
        ops->clear();

        auto again = s.open_file("f");
        ASSERT_TRUE(again.ok()) << again.error();
        add_frame(*again, join(*again, "Bo"), 3);
        s.log_changes("f", *again);
        ASSERT_TRUE(s.flush_logs().empty());
        EXPECT_EQ(ops->logs_synced_unnamed, 0);
        EXPECT_TRUE(ops->unsynced_names.empty());
        s.close_file("f", std::move(again).value());
    }
}

TEST(JournalLog, CompactionRefusals) {
    Live live;
    Store& s = *live.store;
    live.edit();
    ASSERT_TRUE(s.flush_logs().empty());
    const Bytes snap_before = read_all(live.folder() / "snapshot.bin");
    // A snapshot that could never be read back again is not written.
    StoreAccess::settings(s).max_file_bytes = 10;
    s.compact("f", live.session());
    EXPECT_EQ(live.journal()->generation, 1u);
    EXPECT_EQ(read_all(live.folder() / "snapshot.bin"), snap_before);
    // Within twice the limit it is written (with a warning) even above the limit.
    StoreAccess::settings(s).max_file_bytes = snap_before.size();
    live.edit();
    s.compact("f", live.session());
    EXPECT_EQ(live.journal()->generation, 2u);
    // The last generation can't be followed.
    live.journal()->generation = std::numeric_limits<std::uint64_t>::max();
    s.compact("f", live.session());
    EXPECT_EQ(live.journal()->generation, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(s.notices().empty());
}

TEST(JournalLog, DiskGate) {
    Live live;
    Store& s = *live.store;
    clock::Instant t = clock::monotonic_now();
    StoreAccess::monotonic(s) = [&] { return t; };
    StoreAccess::settings(s).min_free_bytes = 1000;
    live.ops->free_space = 999;
    EXPECT_EQ(s.check_disk().error(), std::string(text::kDiskFull));
    live.ops->free_space = 1000;
    EXPECT_FALSE(s.check_disk().ok());  // the reading is kept for a second
    EXPECT_EQ(live.ops->statvfs_calls.load(), 1);
    t += std::chrono::seconds(1);
    EXPECT_TRUE(s.check_disk().ok());  // exactly the minimum is enough
    EXPECT_EQ(live.ops->statvfs_calls.load(), 2);
    // A clock that went backwards keeps the reading.
    t -= std::chrono::seconds(5);
    live.ops->free_space = 1;
    EXPECT_TRUE(s.check_disk().ok());
    // A failed reading lets everything through.
    t += std::chrono::seconds(10);
    live.ops->statvfs_fails = true;
    EXPECT_TRUE(s.check_disk().ok());
    EXPECT_TRUE(s.check_disk().ok());
}

// The gate's turns are logged once each, with the free space and the minimum: not at every refusal, nor
// at every reading.
TEST(JournalLog, DiskGateLogsEachTurn) {
    auto& log = publish_test::LogCapture::get();
    if (!log.installed) GTEST_SKIP() << "another logger was installed first";
    Live live;
    Store& s = *live.store;
    clock::Instant t = clock::monotonic_now();
    StoreAccess::monotonic(s) = [&] { return t; };
    StoreAccess::settings(s).min_free_bytes = 1000;
    size_t from = log.size();
    // The gate's lines since `from`, each cut to what follows the target.
    auto turns = [&] {
        std::vector<std::string> out;
        std::lock_guard<std::mutex> g(log.mu);
        for (size_t i = from; i < log.lines.size(); ++i) {
            const std::string& line = log.lines[i];
            if (line.find("WARN  corvanta_server::store] ") == std::string::npos) continue;
            if (line.find("kept free") == std::string::npos && line.find("is free") == std::string::npos)
                continue;
            std::string message = line.substr(line.find("] ") + 2);
            while (!message.empty() && message.back() == '\n')
                message.pop_back();
            out.push_back(std::move(message));
        }
        return out;
    };
    auto read_again = [&](std::uint64_t free, bool fails = false) {
        t += std::chrono::seconds(1);
        live.ops->free_space = free;
        live.ops->statvfs_fails = fails;
        return s.check_disk().ok();
    };
    const std::string disk = "the disk of the data directory " + live.tmp.path().string();

    EXPECT_TRUE(read_again(1000));
    from = log.size();
    EXPECT_TRUE(read_again(1000));
    EXPECT_TRUE(turns().empty());  // enough, and enough again: nothing to say
    EXPECT_FALSE(read_again(999));
    EXPECT_FALSE(s.check_disk().ok());
    EXPECT_FALSE(read_again(10));
    const std::string refusing =
        disk +
        " has 999 bytes (0 MiB) free, less than the 1000 bytes (0 MiB) kept free: no "
        "changes or new files are taken until it has more";
    EXPECT_EQ(turns(), std::vector<std::string>{refusing});
    EXPECT_TRUE(read_again(1000));
    EXPECT_TRUE(read_again(5000));
    const std::string taking =
        disk +
        " has 1000 bytes (0 MiB) free, at least the 1000 bytes (0 MiB) kept free: changes and new "
        "files are taken again";
    EXPECT_EQ(turns(), (std::vector<std::string>{refusing, taking}));
    // Refusing again is said again; a reading that fails lets changes through, and says why.
    StoreAccess::settings(s).min_free_bytes = 3 * 1048576;
    EXPECT_FALSE(read_again(3 * 1048576 - 1));
    EXPECT_TRUE(read_again(0, true));
    EXPECT_TRUE(read_again(0, true));
    const auto all = turns();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2], disk +
                          " has 3145727 bytes (2 MiB) free, less than the 3145728 bytes (3 MiB) kept free: "
                          "no changes or new files are taken until it has more");
    EXPECT_EQ(all[3].rfind("can't read how much of " + disk + " is free (", 0), 0u) << all[3];
    EXPECT_NE(all[3].find("): changes and new files are taken again"), std::string::npos) << all[3];
}

}  // namespace
}  // namespace corvanta::store
