// Compaction on a background thread while the old log goes on taking records: at every step, what a
// crash would leave on disk opens with every record that was synced, and the finished compaction
// leaves a new generation whose log holds exactly the records after its snapshot.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "corvanta/base/channel.hpp"
#include "corvanta/base/no_wait.hpp"
#include "corvanta/document/records/json/node/node_codec.hpp"
#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/document/records/json/style.hpp"
#include "corvanta/document/records/json/variable.hpp"
#include "corvanta/store/disk_format.hpp"
#include "corvanta/store/store_access.hpp"
#include "files_test_util.hpp"
#include "library_fixture.hpp"
#include "zip_fixture.hpp"

namespace corvanta::store {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// File operations whose background steps can be held at a chosen call: the open of the next log
// (after the new snapshot is in place), the rename that names it log.bin, or the move of an unreadable
// log out of the way while a file is read.
class PausingOps : public FaultyOps {
  public:
    enum class At { None, SnapshotRename, NextLogOpen, NextLogRename, LogAside };

    void hold(At at) {
        {
            std::lock_guard lock(gate_);
            held_ = at;
            reached_ = false;
            passed_ = false;
        }
        cv_.notify_all();
    }
    void release() {
        {
            std::lock_guard lock(gate_);
            held_ = At::None;
        }
        cv_.notify_all();
    }
    bool is_reached() {
        std::lock_guard lock(gate_);
        return reached_;
    }
    // Whether the held call has gone on since it was reached.
    bool is_passed() {
        std::lock_guard lock(gate_);
        return passed_;
    }
    // Waits (bounded) until the background thread is held.
    bool wait_reached() {
        std::unique_lock lock(gate_);
        return cv_.wait_for(lock, 20s, [&] { return reached_; });
    }

    int open(const stdfs::path& file, int flags, mode_t mode) override {
        if (file.native().ends_with("log.bin.tmp") && (flags & O_CREAT)) pause(At::NextLogOpen);
        return FaultyOps::open(file, flags, mode);
    }
    int rename(const stdfs::path& from, const stdfs::path& to) override {
        if (from.native().ends_with("log.bin.tmp") && to.native().ends_with("log.bin"))
            pause(At::NextLogRename);
        if (to.native().ends_with("snapshot.bin")) pause(At::SnapshotRename);
        if (to.filename().native().starts_with("log.bin.unreadable-")) pause(At::LogAside);
        return FaultyOps::rename(from, to);
    }

  private:
    void pause(At at) {
        std::unique_lock lock(gate_);
        if (held_ != at) return;
        reached_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, 20s, [&] { return held_ != at; });
        passed_ = true;
    }

    std::mutex gate_;
    std::condition_variable cv_;
    At held_ = At::None;
    bool reached_ = false;
    bool passed_ = false;
};

// Asks until the file's compaction has ended, for 10 s at most.
bool compaction_ends(Store& store) {
    for (int i = 0; i < 2000; ++i) {
        if (store.compaction_ended("f")) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

struct Background {
    TempDir tmp;
    std::shared_ptr<PausingOps> ops = std::make_shared<PausingOps>();
    std::optional<Store> store;
    doc::Session session;
    doc::ClientId client = 0;
    std::uint32_t n = 100;
    std::uint64_t synced_seq = 0;  // the session's sequence number at the last successful flush
    int crashes = 0;

    explicit Background(std::uint64_t compact_after) {
        make_folder(tmp.path(), "f", new_session());
        Settings settings;
        settings.compact_after = compact_after;
        store.emplace(open_store(tmp.path(), settings, ops));
        store->set_background_compaction(true);
        auto s = store->open_file("f");
        EXPECT_TRUE(s.ok());
        session = std::move(s).value();
        client = join(session);
        store->log_changes("f", session);
    }
    stdfs::path folder() const { return tmp / "files/f"; }
    // One round: a few accepted batches framed, then the round's flush.
    void round(int batches = 2) {
        for (int i = 0; i < batches; ++i) {
            add_frame(session, client, ++n);
            store->log_changes("f", session);
            EXPECT_TRUE(StoreAccess::tallies_hold(*store));
        }
        EXPECT_TRUE(store->flush_logs().empty());
        EXPECT_TRUE(StoreAccess::tallies_hold(*store));
        synced_seq = session.seq();
    }
    // What a crash now would leave: the folder copied (the log before the snapshot, so a copy never
    // pairs a newer log with an older snapshot), opened by a fresh store; its sequence number.
    std::uint64_t crash_image_seq() {
        const stdfs::path dir = tmp / ("crash" + std::to_string(++crashes));
        const stdfs::path to = dir / "files/f";
        stdfs::create_directories(to);
        for (const char* name : {"log.bin", "log.bin.tmp", "snapshot.bin", "meta.json", "links.json"}) {
            // Read through one descriptor until its end: a copy that takes the size from the name and the
            // bytes from a later open can pair one file's size with another's bytes when the background
            // renames in between.
            std::ifstream in(folder() / name, std::ios::binary);
            if (!in) continue;
            const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            write_all(to / name, bytes);
        }
        Store other = open_store(dir);
        auto reopened = other.open_file("f");
        EXPECT_TRUE(reopened.ok()) << (reopened.ok() ? "" : reopened.error());
        return reopened.ok() ? reopened->seq() : 0;
    }
    std::uint64_t log_generation() {
        auto p = disk::parse_log(read_all(folder() / "log.bin"));
        EXPECT_TRUE(p.ok());
        return p.ok() ? p->generation : 0;
    }
};

// A flush of what `b` logged, begun with its logs' sync held until release(): what the hub does while a
// flush syncs runs beside it. Its end (kept or not) is recorded; going away lets a held sync go.
class HeldFlush {
  public:
    explicit HeldFlush(Background& b) : b_(b) {}
    HeldFlush(const HeldFlush&) = delete;
    HeldFlush& operator=(const HeldFlush&) = delete;
    ~HeldFlush() { (void)release(); }

    bool begin() {
        b_.ops->before_fdatasync = [this] {
            std::unique_lock lock(m_);
            changed_.wait_for(lock, 10s, [&] { return !hold_; });
        };
        return b_.store->begin_flush([this](bool k) {
            const std::lock_guard lock(m_);
            kept_ = k;
            changed_.notify_all();
        });
    }
    // Lets the sync go and waits 10 s at most for the flush's end: whether it came.
    bool release() {
        {
            const std::lock_guard lock(m_);
            hold_ = false;
        }
        changed_.notify_all();
        std::unique_lock lock(m_);
        const bool ended = changed_.wait_for(lock, 10s, [&] { return kept_.has_value(); });
        lock.unlock();
        b_.ops->before_fdatasync = nullptr;
        return ended;
    }

  private:
    Background& b_;
    std::mutex m_;
    std::condition_variable changed_;
    bool hold_ = true;
    std::optional<bool> kept_;
};

// Every request of a person or the operator finds the flush taken in, as the hub's lines hold each until
// then: reached while a flush still syncs, the request ends the process, in every build, instead of
// waiting for it; once the flush's end is told and taken in, the same request is answered.
TEST(JournalBackgroundDeathTest, ARequestNeverWaitsForTheFlushUnderWay) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using Q = doc::ManageRequest;
    const net::IpAddr from = net::IpAddr::v4(10, 0, 0, 1);
    const std::pair<const char*, std::function<void(Store&)>> requests[] = {
        {"manage", [&](Store& s) { (void)s.manage(from, Q{Q::ListFiles{}}, FileView{}); }},
        {"manage_as_owner",
         [&](Store& s) {
             (void)s.manage_as_owner(from, "f", Q{Q::RenameFile{"f", "x"}}, FileView{});
         }},
        {"report", [&](Store& s) { (void)s.report("f", std::nullopt, from, "wrong"); }},
        {"server_info", [&](Store& s) { (void)s.server_info(from, "", ""); }},
        {"join_by_code", [&](Store& s) { (void)s.join_by_code(from, "ABCD-EFGH"); }},
        {"team_request", [&](Store& s) { (void)s.team_request("f"); }},
        {"library_request",
         [&](Store& s) {
             (void)s.library_request(from, "f", Access::Edit,
                                     doc::LibraryRequest{doc::LibraryRequest::FetchLibrary{}});
         }},
        {"directory_request",
         [&](Store& s) {
             (void)s.directory_request(from, false,
                                       doc::DirectoryRequest{doc::DirectoryRequest::ListPlugins{}});
         }},
    };
    for (const auto& [name, request] : requests) {
        SCOPED_TRACE(name);
        Background b(1000);
        add_frame(b.session, b.client, ++b.n);
        b.store->log_changes("f", b.session);
        HeldFlush flush(b);
        ASSERT_TRUE(flush.begin());
        EXPECT_DEATH(request(*b.store),
                     "a request reached the store while the flush under way was not taken in");
        ASSERT_TRUE(flush.release());
        EXPECT_TRUE(b.store->finish_flush().empty());
        request(*b.store);
    }
}

TEST(JournalBackground, EveryStepLeavesEverySyncedRecordOnDisk) {
    Background b(6);
    b.ops->hold(PausingOps::At::NextLogOpen);
    b.round(6);  // the compaction comes due: the new snapshot goes in place, then it is held
    ASSERT_TRUE(b.ops->wait_reached());
    EXPECT_EQ(StoreAccess::files(*b.store).at("f").journal->generation, 1u);
    // Rounds go on against the old log beside the new snapshot.
    for (int i = 0; i < 3; ++i)
        b.round();
    EXPECT_EQ(b.crash_image_seq(), b.synced_seq);

    // Holding the next step lets the held one go.
    b.ops->hold(PausingOps::At::NextLogRename);
    // Once the next log is made, rounds write to both logs until it is named log.bin.
    bool reached = false;
    for (int i = 0; i < 200 && !reached; ++i) {
        b.round(1);
        std::this_thread::sleep_for(2ms);
        reached = b.ops->is_reached();
    }
    ASSERT_TRUE(reached);
    for (int i = 0; i < 3; ++i)
        b.round();
    EXPECT_EQ(b.crash_image_seq(), b.synced_seq);

    b.ops->release();
    b.store->settle();
    Journal& j = *StoreAccess::files(*b.store).at("f").journal;
    EXPECT_EQ(j.generation, 2u);
    EXPECT_EQ(b.log_generation(), 2u);
    EXPECT_FALSE(stdfs::exists(b.folder() / "log.bin.tmp"));
    EXPECT_EQ(b.crash_image_seq(), b.synced_seq);
    // The new log goes on taking records; the store's view of the file's size matches the disk.
    b.round();
    EXPECT_EQ(b.crash_image_seq(), b.synced_seq);
    b.store->settle();
    EXPECT_EQ(StoreAccess::files(*b.store).at("f").journal->written,
              stdfs::file_size(b.folder() / "log.bin"));
    EXPECT_EQ(StoreAccess::files(*b.store).at("f").bytes,
              stdfs::file_size(b.folder() / "log.bin") + stdfs::file_size(b.folder() / "snapshot.bin"));
}

// Holds the background build of a compaction's snapshot before it starts, and tells on which thread it
// runs.
class EncodeGate {
  public:
    void arm(Store& store) {
        StoreAccess::before_compaction_encode(store) = [this] {
            std::unique_lock lock(mutex_);
            reached_ = true;
            thread_ = std::this_thread::get_id();
            cv_.notify_all();
            cv_.wait_for(lock, 20s, [&] { return !held_; });
        };
    }
    bool wait_reached() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 20s, [&] { return reached_; });
    }
    std::thread::id thread() {
        std::lock_guard lock(mutex_);
        return thread_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = true;
    bool reached_ = false;
    std::thread::id thread_;
};

TEST(JournalBackground, ACompactionComesDueBesideAFlushUnderWayWithoutWaitingForIt) {
    // The flush under way keeps the file's log, or fails it (its people then reconnect to what is on
    // disk, which holds at least every record synced before it).
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the flush fails" : "the flush keeps the log");
        Background b(4);
        std::mutex m;
        std::condition_variable changed;
        bool hold = true;
        bool held_too_long = false;
        b.ops->before_fdatasync = [&] {
            std::unique_lock lock(m);
            if (!changed.wait_for(lock, 10s, [&] { return !hold; })) held_too_long = true;
        };
        if (fails)
            b.ops->add({.call = FaultyOps::Call::Fdatasync, .path_part = "files/f/log.bin", .suffix = true});
        // A flush of two records stays at its sync.
        for (int i = 0; i < 2; ++i) {
            add_frame(b.session, b.client, ++b.n);
            b.store->log_changes("f", b.session);
        }
        std::optional<bool> kept;
        ASSERT_TRUE(b.store->begin_flush([&](bool k) {
            const std::lock_guard lock(m);
            kept = k;
            changed.notify_all();
        }));
        // The records that make the compaction due start it while that flush still syncs.
        for (int i = 0; i < 2; ++i) {
            add_frame(b.session, b.client, ++b.n);
            b.store->log_changes("f", b.session);
        }
        {
            const std::lock_guard lock(m);
            EXPECT_FALSE(held_too_long) << "the compaction waited for the flush";
            EXPECT_FALSE(kept.has_value());
            hold = false;
        }
        changed.notify_all();
        EXPECT_NE(StoreAccess::files(*b.store).at("f").journal->compacting, nullptr);
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return kept.has_value(); }));
        }
        EXPECT_EQ(kept, !fails);
        if (fails) {
            EXPECT_EQ(b.store->finish_flush(), std::vector<std::string>{"f"});
            EXPECT_EQ(StoreAccess::files(*b.store).at("f").journal, std::nullopt);
            b.store->settle();
            b.ops->clear();
            const std::uint64_t on_disk = b.crash_image_seq();
            EXPECT_GE(on_disk, b.synced_seq);
            EXPECT_LE(on_disk, b.session.seq());
            continue;
        }
        EXPECT_TRUE(b.store->finish_flush().empty());
        b.round();
        b.store->settle();
        EXPECT_EQ(StoreAccess::files(*b.store).at("f").journal->generation, 2u);
        EXPECT_EQ(b.log_generation(), 2u);
        // Every record is on disk: the first flush's in the old log, which the new snapshot holds.
        EXPECT_EQ(b.crash_image_seq(), b.session.seq());
    }
}

TEST(JournalBackground, TheSnapshotIsBuiltAwayFromTheHubThreadAsTheSessionWasWhenDue) {
    // The batch that makes the compaction due returns while the snapshot's build is held on another
    // thread; the session goes on meanwhile, and the snapshot written holds the state at that batch.
    EncodeGate gate;
    Background b(6);
    gate.arm(*b.store);
    // Batches until one makes the compaction due: log_changes returns with the build held.
    for (int i = 0; i < 10 && !StoreAccess::files(*b.store).at("f").journal->compacting; ++i) {
        add_frame(b.session, b.client, ++b.n);
        b.store->log_changes("f", b.session);
    }
    ASSERT_TRUE(StoreAccess::files(*b.store).at("f").journal->compacting);
    const std::uint64_t due_seq = b.session.seq();
    const std::vector<doc::Change> due_state = state_of(b.session);
    ASSERT_TRUE(gate.wait_reached());
    EXPECT_NE(gate.thread(), std::this_thread::get_id());
    EXPECT_TRUE(b.store->flush_logs().empty());
    b.synced_seq = b.session.seq();
    // Rounds go on against the old log and the old snapshot while the build is held.
    for (int i = 0; i < 3; ++i)
        b.round();
    EXPECT_EQ(b.crash_image_seq(), b.synced_seq);
    EXPECT_EQ(disk::read_snapshot(read_all(b.folder() / "snapshot.bin"))->generation, 1u);

    gate.release();
    b.store->settle();
    auto snap = disk::read_snapshot(read_all(b.folder() / "snapshot.bin"));
    ASSERT_TRUE(snap.ok()) << snap.error();
    EXPECT_EQ(snap->generation, 2u);
    EXPECT_EQ(snap->snapshot.seq, due_seq);
    EXPECT_EQ(snap->snapshot.changes, due_state);
    EXPECT_EQ(b.log_generation(), 2u);
    EXPECT_EQ(StoreAccess::files(*b.store).at("f").bytes,
              stdfs::file_size(b.folder() / "log.bin") + stdfs::file_size(b.folder() / "snapshot.bin"));
    EXPECT_EQ(b.crash_image_seq(), b.synced_seq);
}

TEST(JournalBackground, ASnapshotThatCantBeBuiltKeepsTheOldLog) {
    // Over twice the file size limit, the new snapshot is refused on the background thread: nothing is
    // written, the old log goes on, and a later compaction (the limit raised again) goes through.
    Background b(4);
    const std::uint64_t limit = StoreAccess::settings(*b.store).max_file_bytes;
    StoreAccess::settings(*b.store).max_file_bytes = 16;
    for (int i = 0; i < 6; ++i)
        b.round();
    b.store->settle();
    EXPECT_EQ(disk::read_snapshot(read_all(b.folder() / "snapshot.bin"))->generation, 1u);
    EXPECT_EQ(b.log_generation(), 1u);
    EXPECT_FALSE(stdfs::exists(b.folder() / "log.bin.tmp"));
    EXPECT_EQ(b.crash_image_seq(), b.synced_seq);

    StoreAccess::settings(*b.store).max_file_bytes = limit;
    b.round();
    b.store->settle();
    EXPECT_EQ(b.log_generation(), 2u);
    EXPECT_EQ(b.crash_image_seq(), b.synced_seq);
}

TEST(JournalBackground, ManyCompactionsAcrossRoundsLoseNothing) {
    Background b(4);
    const std::uint64_t first = StoreAccess::files(*b.store).at("f").journal->generation;
    for (int i = 0; i < 60; ++i) {
        b.round(3);
        if (i % 7 == 0) {
            EXPECT_EQ(b.crash_image_seq(), b.synced_seq);
        }
        // However slowly the background runs beside the rounds, every tenth round lets the compaction
        // under way land, so that the rounds after it run beside the next one.
        if (i % 10 == 9) b.store->settle();
    }
    b.store->settle();
    EXPECT_GE(StoreAccess::files(*b.store).at("f").journal->generation, first + 6);
    EXPECT_EQ(b.log_generation(), StoreAccess::files(*b.store).at("f").journal->generation);
    EXPECT_EQ(b.crash_image_seq(), b.synced_seq);
    // Closing the file finishes whatever runs and keeps the state.
    const std::uint64_t seq = b.session.seq();
    b.store->close_file("f", std::move(b.session));
    b.store.reset();
    Store again = open_store(b.tmp.path());
    auto reopened = again.open_file("f");
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened->seq(), seq);
}

TEST(JournalBackground, FailedStepsKeepTheOldLogOrCloseTheFile) {
    {
        // The new snapshot can't be written: the old log goes on and nothing is lost.
        Background b(4);
        b.ops->add({FaultyOps::Call::Rename, EIO, "snapshot.bin", true, 0, true});
        b.round(4);
        for (int i = 0; i < 5; ++i)
            b.round();
        b.store->settle();
        EXPECT_EQ(b.log_generation(), StoreAccess::files(*b.store).at("f").journal->generation);
        EXPECT_EQ(b.crash_image_seq(), b.synced_seq);
    }
    {
        // The folder can't be synced after the next log was named: it is cut short, the file closes.
        Background b(4);
        b.ops->add({FaultyOps::Call::SyncDir, EIO, "files/f", true, 1, true});
        b.round(4);
        std::vector<std::string> failed;
        for (int i = 0; i < 200 && failed.empty(); ++i) {
            add_frame(b.session, b.client, ++b.n);
            b.store->log_changes("f", b.session);
            failed = b.store->flush_logs();
            if (failed.empty()) b.synced_seq = b.session.seq();
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(failed, std::vector<std::string>{"f"});
        EXPECT_FALSE(StoreAccess::files(*b.store).at("f").journal.has_value());
        EXPECT_EQ(b.crash_image_seq(), b.synced_seq);
    }
}

// Whether the armed faults of `ops` have all fired.
bool fired(FaultyOps& ops) {
    const std::lock_guard lock(ops.mutex);
    return ops.faults.empty();
}

// Until the file's background work has ended and the store's thread has taken it in, as the hub takes
// in what landed, 5 s at most: whether it did.
bool settles(Store& store, const std::string& id) {
    for (int i = 0; i < 1000; ++i) {
        store.take_in_background();
        if (store.settled(id)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A store whose background work never ended can't be let go (its going waits for that work): it is left
// behind, so that the test fails instead of hanging.
void abandon(std::optional<Store>& store) {
    (void)new Store(std::move(*store));
    store.reset();
}

// A flush's share of files whose writes throw (an allocation failing on the way) fails every file it had
// not written and synced, as a failed sync does: the flush doesn't end as kept, those files are reported
// as failed and their logs cut back to what was synced, so that nothing of the round they didn't write
// is acknowledged; the files the share or the others synced are kept.
TEST(JournalBackground, AFlushShareThatThrowsKeepsNothingItDidntSync) {
    using Call = FaultyOps::Call;
    struct Case {
        const char* name;
        FaultyOps::Fault fault;
        std::vector<std::string> failed;
    };
    // Nine files in eight shares: the last share writes f7 and f8, then syncs them.
    const Case cases[] = {
        {"the share's first write throws, its second file never written",
         {.call = Call::Write, .path_part = "files/f7/log.bin", .suffix = true, .once = true, .throws = true},
         {"f7", "f8"}},
        {"the share's last sync throws, its first file synced",
         {.call = Call::Fdatasync,
          .path_part = "files/f8/log.bin",
          .suffix = true,
          .once = true,
          .throws = true},
         {"f8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::vector<std::string> ids;
        for (int i = 0; i < 9; ++i) {
            ids.push_back("f" + std::to_string(i));
            make_folder(tmp.path(), ids.back(), new_session());
        }
        auto ops = std::make_shared<FaultyOps>();
        std::optional<Store> store(open_store(tmp.path(), Settings{}, ops));
        store->set_background_compaction(true);
        std::map<std::string, std::pair<doc::Session, doc::ClientId>> rooms;
        for (const std::string& id : ids) {
            auto s = store->open_file(id);
            ASSERT_TRUE(s.ok()) << s.error();
            const doc::ClientId client = join(*s);
            store->log_changes(id, *s);
            rooms.emplace(id, std::make_pair(std::move(s).value(), client));
        }
        ASSERT_TRUE(store->flush_logs().empty());
        std::map<std::string, std::uint64_t> acknowledged;
        for (auto& [id, room] : rooms) {
            acknowledged[id] = room.first.seq();
            add_frame(room.first, room.second, 100);
            store->log_changes(id, room.first);
        }
        ops->add(c.fault);
        auto kept = std::make_shared<std::atomic<int>>(-1);
        auto told = std::make_shared<Completion>();
        ASSERT_TRUE(store->begin_flush([kept, told](bool k) {
            *kept = k ? 1 : 0;
            told->set();
        }));
        ASSERT_TRUE(told->wait_until(std::chrono::steady_clock::now() + 10s)) << "the flush never ended";
        EXPECT_TRUE(fired(*ops));
        EXPECT_EQ(kept->load(), 0) << "the round was let go as kept";
        EXPECT_EQ(store->finish_flush(), c.failed);
        // The stop ends, and every file opens with what was acknowledged of it, and no more for those
        // that failed.
        store->settle();
        store.reset();
        Store again = open_store(tmp.path());
        for (const std::string& id : ids) {
            auto reopened = again.open_file(id);
            ASSERT_TRUE(reopened.ok()) << id << ": " << reopened.error();
            const bool failed = std::find(c.failed.begin(), c.failed.end(), id) != c.failed.end();
            EXPECT_EQ(reopened->seq(), failed ? acknowledged[id] : acknowledged[id] + 1) << id;
        }
    }
}

// A compaction's step or the save after a room emptied whose work throws (an allocation failing on the
// way) ends all the same, as the failed step or save it is: the store's thread takes it in without
// waiting, the stop ends, and whatever was acknowledged stays on disk. The first step leaves the old log
// going on (a later compaction goes through); the second, which may have stopped before or after it
// named the next log, closes the file as a compaction cut short; a save whose room's last records were
// written closes the file so too, and one whose last records failed keeps the session until it is saved.
TEST(JournalBackground, AStepOrASaveThatThrowsEndsAsAFailedOne) {
    using Call = FaultyOps::Call;
    enum class Job { FirstStep, SecondStep, Save, SaveAfterAFailedLog };
    struct Case {
        const char* name;
        Job job;
        FaultyOps::Fault fault;
    };
    const FaultyOps::Fault snapshot_rename{.call = Call::Rename,
                                           .path_part = "files/f/snapshot.bin",
                                           .suffix = true,
                                           .once = true,
                                           .throws = true};
    const Case cases[] = {
        {"a compaction's first step",
         Job::FirstStep,
         {.call = Call::Open, .path_part = "log.bin.tmp", .suffix = true, .once = true, .throws = true}},
        {"a compaction's second step",
         Job::SecondStep,
         {.call = Call::Rename,
          .path_part = "files/f/log.bin",
          .suffix = true,
          .once = true,
          .throws = true}},
        {"the save after the room emptied", Job::Save, snapshot_rename},
        {"the save after the room emptied in a round whose log failed", Job::SaveAfterAFailedLog,
         snapshot_rename},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool compacting = c.job == Job::FirstStep || c.job == Job::SecondStep;
        Background b(compacting ? 4 : 1000);
        b.round();
        std::uint64_t seq = b.session.seq();
        if (compacting) {
            b.ops->add(c.fault);
            // Rounds until the step has thrown and the file's compaction has been taken in: its first step
            // failed, it goes on with the old log; its second, the file is closed and reported.
            std::vector<std::string> failed;
            int since_fired = 0;
            for (int i = 0; i < 2000 && failed.empty() && since_fired < 1000; ++i) {
                add_frame(b.session, b.client, ++b.n);
                b.store->log_changes("f", b.session);
                failed = b.store->flush_logs();
                if (failed.empty()) b.synced_seq = b.session.seq();
                if (fired(*b.ops) && b.store->compaction_ended("f")) break;
                if (fired(*b.ops)) ++since_fired;
                std::this_thread::sleep_for(1ms);
            }
            if (!fired(*b.ops) || !b.store->compaction_ended("f")) {
                ADD_FAILURE() << "the step that threw never ended";
                abandon(b.store);
                continue;
            }
            if (c.job == Job::SecondStep) {
                if (failed.empty()) failed = b.store->flush_logs();
                EXPECT_EQ(failed, std::vector<std::string>{"f"});
                EXPECT_FALSE(StoreAccess::files(*b.store).at("f").journal.has_value());
                EXPECT_TRUE(
                    has_notice(*b.store, "file f: compaction was cut short (its work threw); it was closed"));
                seq = b.synced_seq;
            } else {
                EXPECT_TRUE(failed.empty());
                // The old log went on; a later compaction goes through.
                for (int i = 0; i < 5; ++i)
                    b.round();
                b.store->settle();
                EXPECT_EQ(b.log_generation(), StoreAccess::files(*b.store).at("f").journal->generation);
                EXPECT_GT(b.log_generation(), 1u);
                seq = b.synced_seq;
                b.store->close_file("f", std::move(b.session));
                EXPECT_TRUE(b.store->flush_logs().empty());
            }
        } else {
            add_frame(b.session, b.client, ++b.n);
            b.store->log_changes("f", b.session);
            seq = b.session.seq();
            if (c.job == Job::SaveAfterAFailedLog)
                b.ops->add(
                    {.call = Call::Fdatasync, .path_part = "files/f/log.bin", .suffix = true, .once = true});
            b.ops->add(c.fault);
            b.store->close_file("f", std::move(b.session));
            EXPECT_EQ(b.store->flush_logs(),
                      c.job == Job::Save ? std::vector<std::string>{} : std::vector<std::string>{"f"});
            if (!settles(*b.store, "f")) {
                ADD_FAILURE() << "the save that threw never ended";
                abandon(b.store);
                continue;
            }
            EXPECT_TRUE(fired(*b.ops));
            EXPECT_EQ(b.store->closing_saves(), 0u);
            EXPECT_EQ(StoreAccess::files(*b.store).at("f").state,
                      c.job == Job::Save ? FileState::Closed : FileState::Unsaved);
            // A crash now finds every change the disk was told of; the session kept has the round's too.
            EXPECT_GE(b.crash_image_seq(), b.synced_seq);
            auto reopened = b.store->open_file("f");
            ASSERT_TRUE(reopened.ok()) << reopened.error();
            EXPECT_EQ(reopened->seq(), seq);
            b.store->close_file("f", std::move(reopened).value());
            EXPECT_TRUE(b.store->flush_logs().empty());
        }
        // The stop ends, and the file opens again with everything kept.
        b.store->settle();
        EXPECT_TRUE(StoreAccess::tallies_hold(*b.store));
        b.store.reset();
        Store again = open_store(b.tmp.path());
        auto after = again.open_file("f");
        ASSERT_TRUE(after.ok()) << after.error();
        EXPECT_EQ(after->seq(), seq);
    }
}

TEST(JournalBackground, AFailedLogWriteSettlesTheCompactionBeforeTheFileReopens) {
    // A log write fails while a compaction step runs (or between its steps); the file's people reconnect
    // at once. Nothing of the compaction may run once the journal is gone, and every synced batch is
    // found again: by the reopened file, after a crash (a copy of the folder) and after a restart.
    using At = PausingOps::At;
    using Call = FaultyOps::Call;
    struct Case {
        const char* name;
        At at;
        Call call;
        const char* path;  // whose write fails: the old log, or the next one while mirroring
    } cases[] = {
        {"snapshot being put in place, append", At::SnapshotRename, Call::Write, "files/f/log.bin"},
        {"snapshot being put in place, sync", At::SnapshotRename, Call::Fdatasync, "files/f/log.bin"},
        {"next log being made, append", At::NextLogOpen, Call::Write, "files/f/log.bin"},
        {"next log being made, sync", At::NextLogOpen, Call::Fdatasync, "files/f/log.bin"},
        {"next log being named, append", At::NextLogRename, Call::Write, "files/f/log.bin"},
        {"next log being named, sync", At::NextLogRename, Call::Fdatasync, "files/f/log.bin"},
        {"next log being named, its own append", At::NextLogRename, Call::Write, "files/f/log.bin.tmp"},
        {"next log being named, its own sync", At::NextLogRename, Call::Fdatasync, "files/f/log.bin.tmp"},
        {"between the steps, append", At::None, Call::Write, "files/f/log.bin"},
        {"between the steps, sync", At::None, Call::Fdatasync, "files/f/log.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Background b(6);
        b.ops->hold(c.at == At::None ? At::NextLogOpen : c.at);
        b.round(6);  // the compaction comes due; its first step starts
        if (c.at == At::NextLogRename) {
            // Step 1 goes through; step 2 starts once the next log has caught up: rounds until it is held.
            for (int i = 0; i < 200 && !b.ops->is_reached(); ++i) {
                b.round(1);
                std::this_thread::sleep_for(2ms);
            }
        }
        ASSERT_TRUE(b.ops->wait_reached());
        if (c.at == At::None) {
            // Step 1 ends (the next log holds its header); the flush below takes it in and mirrors, with
            // no step running until that flush is over.
            b.ops->release();
            const stdfs::path next = b.folder() / "log.bin.tmp";
            for (int i = 0; i < 2000 && !(stdfs::exists(next) && stdfs::file_size(next) == disk::kLogHeader);
                 ++i)
                std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(50ms);
        }
        if (c.at != At::None) b.round();  // acknowledged while the step is held
        b.ops->add({c.call, EIO, c.path, true, 0, true});
        add_frame(b.session, b.client, ++b.n);
        b.store->log_changes("f", b.session);
        // The held step is let go a little later, from another thread.
        std::jthread releaser([&] {
            std::this_thread::sleep_for(300ms);
            b.ops->release();
        });
        const std::vector<std::string> failed = b.store->flush_logs();
        const bool step_ran_on = c.at != At::None && !b.ops->is_passed();
        EXPECT_EQ(failed, std::vector<std::string>{"f"});
        EXPECT_FALSE(step_ran_on) << "the compaction step was still running when the journal was closed";
        // The hub closes the room; the people reconnect at once.
        b.store->close_file("f", std::move(b.session));
        auto reopened = b.store->open_file("f");
        if (!reopened.ok()) {
            ADD_FAILURE() << "the file doesn't open again: " << reopened.error();
            continue;
        }
        EXPECT_GE(reopened->seq(), b.synced_seq);
        b.session = std::move(reopened).value();
        b.client = join(b.session, "Bo");
        b.store->log_changes("f", b.session);
        b.n = 100;
        for (int i = 0; i < 3; ++i)
            b.round();
        releaser.join();
        std::this_thread::sleep_for(20ms);  // a step left running (the fault) would end now
        for (int i = 0; i < 3; ++i)
            b.round();
        // A crash now (kill -9): what the folder holds.
        EXPECT_EQ(b.crash_image_seq(), b.synced_seq);
        // A restart without a clean stop: the store let go without saving, then opened again.
        const std::uint64_t acknowledged = b.synced_seq;
        b.store->settle();
        b.store.reset();
        Store again = open_store(b.tmp.path());
        auto after = again.open_file("f");
        ASSERT_TRUE(after.ok()) << after.error();
        EXPECT_EQ(after->seq(), acknowledged);
    }
}

// The waits the hub's thread reached in the test below, told instead of ending the process.
std::atomic<int> g_hub_waits{0};

TEST(JournalBackground, AFailedLogWriteTakenInByTheHubLeavesTheCompactionsStepToLand) {
    // The hub's flush, begun and taken in once its end was told, on a thread that may not wait: a log
    // write fails while the file's compaction step is held. Taking the flush in waits for nothing; the
    // file counts as unsettled until the step has landed (so nothing reopens it while the step may
    // still write in its folder), and it opens again with every synced batch.
    using At = PausingOps::At;
    using Call = FaultyOps::Call;
    no_wait::enforce();
    g_hub_waits = 0;
    no_wait::report_to([](const char*) { ++g_hub_waits; });
    Background b(6);
    b.ops->hold(At::NextLogOpen);
    b.round(6);  // the compaction comes due; its first step is held
    ASSERT_TRUE(b.ops->wait_reached());
    b.round();
    b.ops->add({Call::Write, EIO, "files/f/log.bin", true, 0, true});
    add_frame(b.session, b.client, ++b.n);
    b.store->log_changes("f", b.session);
    // A wait the fault would make is let go on a little later, from another thread.
    std::jthread releaser([&] {
        std::this_thread::sleep_for(300ms);
        b.ops->release();
    });
    auto ended = std::make_shared<Completion>();
    {
        const no_wait::Forbid hub;
        ASSERT_TRUE(b.store->begin_flush([ended](bool) { ended->set(); }));
    }
    ASSERT_TRUE(ended->wait_until(std::chrono::steady_clock::now() + 20s));
    std::vector<std::string> failed;
    bool settled_at_once = true;
    {
        const no_wait::Forbid hub;
        failed = b.store->finish_flush();
        settled_at_once = b.store->settled("f", true);
    }
    EXPECT_EQ(failed, std::vector<std::string>{"f"});
    EXPECT_EQ(g_hub_waits.load(), 0) << "the hub's thread waited for the compaction's step";
    EXPECT_FALSE(settled_at_once);
    releaser.join();
    bool settled = false;
    for (int i = 0; i < 2000 && !settled; ++i) {
        {
            const no_wait::Forbid hub;
            settled = b.store->settled("f", true);
        }
        if (!settled) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(settled);
    EXPECT_EQ(g_hub_waits.load(), 0);
    no_wait::report_to(nullptr);
    b.store->close_file("f", std::move(b.session));
    auto reopened = b.store->open_file("f");
    ASSERT_TRUE(reopened.ok()) << reopened.error();
    EXPECT_GE(reopened->seq(), b.synced_seq);
    EXPECT_EQ(b.crash_image_seq(), b.synced_seq);
}

TEST(JournalBackground, AFailedRenameTakenInWhileTheRoomClosesWaitsForNothing) {
    // A rename's write of meta.json fails, and its outcome is taken in on a thread that may not wait
    // while the file's room has emptied and the flush that holds the log's last records still syncs. The
    // rewrite that gives the old name back waits neither for the flush nor for the closing, which goes
    // on once the flush is taken in; meta.json then names the file as it was.
    using Call = FaultyOps::Call;
    no_wait::enforce();
    g_hub_waits = 0;
    no_wait::report_to([](const char*) { ++g_hub_waits; });
    Background b(1000000);
    b.round();
    b.store->set_writes_elsewhere(true);
    const std::string before = StoreAccess::files(*b.store).at("f").meta.name;
    auto renamed = b.store->rename_file("f", "another name");
    ASSERT_TRUE(renamed.ok()) << renamed.error();
    ASSERT_NE(*renamed, nullptr);
    b.ops->add({Call::Rename, EIO, "meta.json", false, 0, true});
    (*renamed)->run();
    ASSERT_FALSE((*renamed)->written->ok());

    add_frame(b.session, b.client, ++b.n);
    b.store->log_changes("f", b.session);
    HeldFlush flush(b);
    ASSERT_TRUE(flush.begin());
    b.store->close_file("f", std::move(b.session));
    ASSERT_EQ(StoreAccess::files(*b.store).at("f").state, FileState::Closing);
    {
        const no_wait::Forbid hub;
        (void)b.store->land_write(**renamed);
    }
    EXPECT_EQ(g_hub_waits.load(), 0) << "the rename's outcome waited for the flush or the closing";
    ASSERT_TRUE(flush.release());
    {
        const no_wait::Forbid hub;
        EXPECT_TRUE(b.store->finish_flush().empty());
    }
    EXPECT_EQ(g_hub_waits.load(), 0);
    no_wait::report_to(nullptr);
    b.store->settle();
    EXPECT_EQ(StoreAccess::files(*b.store).at("f").meta.name, before);
    const Bytes meta = read_all(b.folder() / "meta.json");
    const std::string text(meta.begin(), meta.end());
    EXPECT_EQ(text.find("another name"), std::string::npos) << text;
    EXPECT_EQ(b.crash_image_seq(), b.synced_seq + 1);
}

TEST(JournalBackground, TheSaveAfterTheRoomEmptiesRunsAwayAndLosesNothing) {
    // The last person leaves: close_file hands the new snapshot to a background thread and returns at
    // once. Held at each of its steps: a crash finds every synced batch, a rejoin waits for the save and
    // sees every change, and a stop (settle, then the store let go) leaves a folder that opens with all.
    using At = PausingOps::At;
    for (At at : {At::SnapshotRename, At::NextLogOpen, At::NextLogRename}) {
        for (bool rejoin : {true, false}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(at)) + (rejoin ? " rejoin" : " stop"));
            Background b(1000);
            for (int i = 0; i < 4; ++i)
                b.round();
            const std::uint64_t seq = b.session.seq();
            b.ops->hold(at);
            b.store->close_file("f", std::move(b.session));
            b.store->flush_logs();  // the end of the round the room emptied in
            ASSERT_TRUE(b.ops->wait_reached());
            EXPECT_FALSE(b.ops->is_passed()) << "close_file waited for the save";
            EXPECT_EQ(b.store->closing_saves(), 1u);  // the hub comes round when it ends to take it in
            auto [woke, woken] = unbounded_channel<int>();
            EXPECT_TRUE(b.store->wake_when_background_ends(
                [woke = std::move(woke)]() mutable { (void)woke.send(1); }));
            EXPECT_FALSE(woken.try_recv().ok());
            EXPECT_EQ(b.crash_image_seq(), seq);
            std::jthread releaser([&] {
                std::this_thread::sleep_for(100ms);
                b.ops->release();
            });
            if (rejoin) {
                auto reopened = b.store->open_file("f");
                ASSERT_TRUE(reopened.ok()) << reopened.error();
                EXPECT_EQ(reopened->seq(), seq);
                EXPECT_TRUE(b.ops->is_passed());
                // The reopened file goes on logging into the new generation.
                b.session = std::move(reopened).value();
                b.client = join(b.session, "Bo");
                b.store->log_changes("f", b.session);
                b.round();
                EXPECT_EQ(StoreAccess::files(*b.store).at("f").journal->generation, 2u);
                EXPECT_EQ(b.crash_image_seq(), b.synced_seq);
                EXPECT_EQ(b.store->closing_saves(), 0u);
                EXPECT_TRUE(woken.recv_for(10s).ok()) << "the save's end rang";
            } else {
                b.store->settle();
                EXPECT_EQ(b.store->closing_saves(), 0u);
                EXPECT_TRUE(woken.recv_for(10s).ok()) << "the save's end rang";
                EXPECT_FALSE(b.store->wake_when_background_ends([] {})) << "nothing left to ring for";
                EXPECT_EQ(b.log_generation(), 2u);
                EXPECT_FALSE(stdfs::exists(b.folder() / "log.bin.tmp"));
                b.store.reset();
                Store again = open_store(b.tmp.path());
                auto after = again.open_file("f");
                ASSERT_TRUE(after.ok()) << after.error();
                EXPECT_EQ(after->seq(), seq);
            }
        }
    }
}

TEST(JournalBackground, TheLastRecordsOfARoomThatEmptiedAreWrittenByTheNextFlush) {
    // The room empties with records of its last round not yet written: close_file neither writes nor
    // syncs on its thread. The round's flush writes them (a failed write is reported, and the save
    // writes the session instead); a rejoin before that flush takes the session back as it was, the
    // records still waiting for that flush. Either way the file opens with every change.
    enum class Then { Flush, FailedFlush, Rejoin };
    for (Then then : {Then::Flush, Then::FailedFlush, Then::Rejoin}) {
        SCOPED_TRACE(static_cast<int>(then));
        Background b(1000);
        b.round();
        add_frame(b.session, b.client, ++b.n);
        b.store->log_changes("f", b.session);
        const std::uint64_t seq = b.session.seq();
        const std::uint64_t syncs = b.ops->fdatasyncs.load();
        b.store->close_file("f", std::move(b.session));
        EXPECT_EQ(b.ops->fdatasyncs.load(), syncs) << "close_file synced the log itself";
        EXPECT_LT(b.crash_image_seq(), seq);
        if (then == Then::FailedFlush) {
            b.ops->add({.call = FaultyOps::Call::Fdatasync, .path_part = "log.bin", .once = true});
        }
        if (then != Then::Rejoin) {
            EXPECT_EQ(b.store->flush_logs(),
                      then == Then::FailedFlush ? std::vector<std::string>{"f"} : std::vector<std::string>{});
            b.store->settle();
            EXPECT_EQ(b.store->closing_saves(), 0u);
            EXPECT_EQ(b.crash_image_seq(), seq);
        }
        auto reopened = b.store->open_file("f");
        ASSERT_TRUE(reopened.ok()) << reopened.error();
        EXPECT_EQ(reopened->seq(), seq);
        if (then == Then::Rejoin) {
            EXPECT_EQ(b.ops->fdatasyncs.load(), syncs) << "the rejoin synced the log itself";
            EXPECT_LT(b.crash_image_seq(), seq);
            EXPECT_TRUE(b.store->flush_logs().empty());
        }
        EXPECT_EQ(b.crash_image_seq(), seq);
    }
}

TEST(JournalBackground, AFileAtItsLimitIsCompactedAwayBeforeAChangeIsChecked) {
    // The log holds far more than the document: at the file's limit, a change's size check starts the
    // compaction on a save thread and says to wait for it (the hub holds the batch back meanwhile); the
    // compacted size then decides. A minute must pass before the next such compaction.
    Background b(1000000);
    const std::uint32_t frame = ++b.n;
    add_frame(b.session, b.client, frame);
    for (int i = 0; i < 600; ++i) {
        const doc::Change::SetProp rename{doc::make_node_id(b.client, frame), doc::NodeProp::Name,
                                          json::Value(std::string(200, static_cast<char>('a' + i % 26)))};
        b.session.handle_message(b.client, doc::ClientMessage::Changes{b.session.seq(), ++b.n, {rename}});
        b.store->log_changes("f", b.session);
    }
    EXPECT_TRUE(b.store->flush_logs().empty());
    const std::uint64_t on_disk =
        stdfs::file_size(b.folder() / "snapshot.bin") + stdfs::file_size(b.folder() / "log.bin");
    StoreAccess::settings(*b.store).max_file_bytes = on_disk + 100;
    const std::uint64_t generation = b.log_generation();

    b.ops->hold(PausingOps::At::NextLogOpen);
    EXPECT_TRUE(b.store->size_check_waits("f", b.session, 1000));
    ASSERT_TRUE(b.ops->wait_reached());
    EXPECT_FALSE(b.store->compaction_ended("f"));
    EXPECT_EQ(b.log_generation(), generation);
    b.ops->release();
    ASSERT_TRUE(compaction_ends(*b.store));
    EXPECT_EQ(b.log_generation(), generation + 1);
    EXPECT_LT(stdfs::file_size(b.folder() / "snapshot.bin") + stdfs::file_size(b.folder() / "log.bin"),
              on_disk - 1000);

    EXPECT_FALSE(b.store->size_check_waits("f", b.session, 1000));
    EXPECT_EQ(b.store->check_change_size("f", b.session, 1000), std::nullopt);
    EXPECT_EQ(b.store->check_change_size("f", b.session, on_disk),
              "this file has reached the server's limit of 0 MiB: that change wasn't kept");
    // Without a log to compact, nothing waits.
    EXPECT_FALSE(b.store->size_check_waits("missing", b.session, on_disk));
}

TEST(JournalBackground, AFileAtItsLimitWaitsForAFlushUnderWayWithoutWaitingOnTheHubThread) {
    // A batch at the file's limit while a flush syncs: the size check says to wait (the hub holds the
    // batch in its file's line), and compaction_ended says no until the flush has been taken in; the
    // check then comes again and starts the compaction. Made as the hub makes it, where a wait ends the
    // process.
    no_wait::enforce();
    Background b(1000000);
    const std::uint32_t frame = ++b.n;
    add_frame(b.session, b.client, frame);
    for (int i = 0; i < 300; ++i) {
        const doc::Change::SetProp rename{doc::make_node_id(b.client, frame), doc::NodeProp::Name,
                                          json::Value(std::string(200, static_cast<char>('a' + i % 26)))};
        b.session.handle_message(b.client, doc::ClientMessage::Changes{b.session.seq(), ++b.n, {rename}});
        b.store->log_changes("f", b.session);
    }
    EXPECT_TRUE(b.store->flush_logs().empty());
    StoreAccess::settings(*b.store).max_file_bytes =
        stdfs::file_size(b.folder() / "snapshot.bin") + stdfs::file_size(b.folder() / "log.bin") + 100;

    add_frame(b.session, b.client, ++b.n);
    b.store->log_changes("f", b.session);
    HeldFlush flush(b);
    ASSERT_TRUE(flush.begin());
    {
        const no_wait::Forbid hub;
        EXPECT_TRUE(b.store->size_check_waits("f", b.session, 1000));
        EXPECT_FALSE(b.store->compaction_ended("f"));
        EXPECT_EQ(StoreAccess::files(*b.store).at("f").journal->compacting, nullptr)
            << "a compaction begun beside the flush writing the file's log";
    }
    ASSERT_TRUE(flush.release());
    {
        const no_wait::Forbid hub;
        EXPECT_TRUE(b.store->finish_flush().empty());
        EXPECT_TRUE(b.store->compaction_ended("f"));
        EXPECT_TRUE(b.store->size_check_waits("f", b.session, 1000));
    }
    ASSERT_TRUE(compaction_ends(*b.store));
    EXPECT_EQ(b.store->check_change_size("f", b.session, 1000), std::nullopt);
    EXPECT_EQ(b.crash_image_seq(), b.session.seq());
}

TEST(JournalBackground, AStepStartedByTheSizeCheckIsLeftToRunByTheFlushesMeanwhile) {
    // The size check's compaction: once its first step has ended, compaction_ended takes it in and starts
    // the second (the next log named log.bin), held here. The rounds of other rooms flush meanwhile; the
    // first step's end, already taken in, is no news to them, and the second step's outcome isn't there
    // yet: the compaction goes on until that step ends, and every acknowledged record is found again.
    Background b(1000000);
    for (int i = 0; i < 4; ++i)
        b.round();
    StoreAccess::settings(*b.store).max_file_bytes =
        stdfs::file_size(b.folder() / "snapshot.bin") + stdfs::file_size(b.folder() / "log.bin");

    b.ops->hold(PausingOps::At::NextLogRename);
    ASSERT_TRUE(b.store->size_check_waits("f", b.session, 1000));
    bool held = false;
    for (int i = 0; i < 2000 && !held; ++i) {
        EXPECT_FALSE(b.store->compaction_ended("f"));
        held = b.ops->is_reached();
        if (!held) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(held);
    EXPECT_TRUE(b.store->flush_logs().empty());
    {
        const FileEntry& entry = StoreAccess::files(*b.store).at("f");
        ASSERT_TRUE(entry.journal.has_value());
        EXPECT_TRUE(entry.journal->compacting) << "taken in while its step still runs";
        EXPECT_EQ(entry.journal->generation, 1u);
    }
    EXPECT_FALSE(b.store->compaction_ended("f"));

    b.ops->release();
    ASSERT_TRUE(compaction_ends(*b.store));
    EXPECT_EQ(StoreAccess::files(*b.store).at("f").journal->generation, 2u);
    EXPECT_EQ(b.log_generation(), 2u);
    // The batch that waited, and the rounds after it, go to the log now named log.bin.
    StoreAccess::settings(*b.store).max_file_bytes = std::numeric_limits<std::uint64_t>::max() / 4;
    for (int i = 0; i < 3; ++i)
        b.round();
    EXPECT_EQ(b.crash_image_seq(), b.synced_seq);
}

TEST(JournalBackground, ARequestWrittenElsewhereOutlastsACompactionDecidedMeanwhile) {
    // A rename's or a library version's meta.json is written elsewhere; meanwhile the file's compaction
    // (due from joins alone, so the file's sequence number stays) decides and writes its own meta.json,
    // without the request's change, and is taken in before the request is. meta.json ends up with the
    // change all the same.
    const std::string bundle =
        make_zip({{"library/manifest.json", R"({"id":"kit","name":"Kit","version":1})"},
                  {"library/document.json", library_document({})}});
    const Bytes bundle_bytes = bytes_of(bundle);
    struct Case {
        const char* what;
        // The request's write left to the caller (none when it was refused).
        std::function<std::shared_ptr<PendingWrite>(Store&)> ask;
        std::function<bool(const Meta&)> holds;
    } cases[] = {
        {"a rename",
         [](Store& s) {
             auto renamed = s.rename_file("f", "Renamed");
             return renamed.ok() ? *renamed : nullptr;
         },
         [](const Meta& m) { return m.name == "Renamed"; }},
        {"a library version",
         [&](Store& s) {
             auto published = s.publish_library("f", bundle_bytes);
             return published.ok() ? published->pending : nullptr;
         },
         [](const Meta& m) {
             return m.library == LibraryMeta{"kit", "Kit", 1};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Background b(3);
        b.store->set_writes_elsewhere(true);
        StoreAccess::unix_secs(*b.store) = [] { return std::uint64_t{1'900'000'000}; };
        for (const char* name : {"Bo", "Cy"}) {
            join(b.session, name);
            b.store->log_changes("f", b.session);
        }
        ASSERT_TRUE(StoreAccess::files(*b.store).at("f").journal->compacting);
        auto pending = c.ask(*b.store);
        ASSERT_TRUE(pending);
        b.store->settle("f");
        ASSERT_FALSE(StoreAccess::files(*b.store).at("f").journal->compacting);
        EXPECT_EQ(b.log_generation(), 2u);
        pending->run();
        const PendingAnswer answer = b.store->land_write(*pending);
        if (const auto* outcome = std::get_if<ManageOutcome>(&answer))
            EXPECT_FALSE(outcome->reply.is<doc::ManageReply::Failed>());
        else
            EXPECT_EQ(std::get<doc::LibraryReply>(answer),
                      doc::LibraryReply{doc::LibraryReply::Published{1}});
        b.store->settle();
        EXPECT_TRUE(c.holds(StoreAccess::files(*b.store).at("f").meta));
        auto meta = read_meta(b.folder() / "meta.json");
        ASSERT_TRUE(meta.ok()) << meta.error();
        EXPECT_TRUE(c.holds(*meta));
    }
}

// Another write of meta.json, decided after a request whose own is written elsewhere: a join's, which
// lands first, or a compaction's second step, which lands after it.
enum class Later { JoinFirst, CompactionAfter };

// The cases of a request written elsewhere around such a write: whether the request is answered as done.
struct MetaWriteCase {
    const char* what;
    Later later;
    std::optional<FaultyOps::Fault> fault;  // armed just before the request's own write runs
    bool answered;
};
const MetaWriteCase kMetaWriteCases[] = {
    {"a join's write lands first", Later::JoinFirst, std::nullopt, true},
    {"a compaction's write lands after", Later::CompactionAfter, std::nullopt, true},
    {"a join's write lands first and the folder can't be synced", Later::JoinFirst,
     FaultyOps::Fault{FaultyOps::Call::SyncDir, EIO, "files/f", true}, false},
    {"its own write fails and a compaction's lands after", Later::CompactionAfter,
     FaultyOps::Fault{FaultyOps::Call::Rename, EIO, "files/f/meta.json", true, 0, true}, false},
};

// For a compaction's: its first step runs before the request, and its second, decided after the
// request, is held before it writes anything.
void hold_compaction_before_request(Background& b, Later later) {
    if (later != Later::CompactionAfter) return;
    b.ops->hold(PausingOps::At::NextLogRename);
    b.round(6);
}

// Decides the other write, after the request: a join's is written at once; a compaction's second step
// is let run until it is held.
void decide_meta_write_meanwhile(Background& b, Later later) {
    if (later == Later::JoinFirst) {
        b.store->update_meta("f");  // as a join does when the file's opening is due to be written
        b.store->settle();
        return;
    }
    for (int i = 0; i < 200 && !b.ops->is_reached(); ++i) {
        b.round(1);
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(b.ops->is_reached());
}

// A rename's meta.json is written elsewhere while another write of meta.json, decided after it (a join's,
// or a compaction's second step), lands before or after it. A rename answered as done is on the disk
// then, whatever fails after (every later write of meta.json through the store's file operations does);
// a refused one leaves the old name in memory and, once the store has settled, on the disk.
TEST(JournalBackground, ARenameKeepsItsAnswerOnDiskAroundAMetaWriteDecidedMeanwhile) {
    for (const MetaWriteCase& c : kMetaWriteCases) {
        SCOPED_TRACE(c.what);
        Background b(6);
        b.store->set_writes_elsewhere(true);
        hold_compaction_before_request(b, c.later);
        auto renamed = b.store->rename_file("f", "Renamed");
        ASSERT_TRUE(renamed.ok());
        auto pending = std::move(renamed).value();
        ASSERT_TRUE(pending);
        decide_meta_write_meanwhile(b, c.later);
        if (::testing::Test::HasFatalFailure()) return;
        if (c.fault) b.ops->add(*c.fault);
        pending->run();
        b.ops->clear();
        if (c.answered) b.ops->add({FaultyOps::Call::Rename, EIO, "files/f/meta.json", true});
        const PendingAnswer answer = b.store->land_write(*pending);
        const auto* outcome = std::get_if<ManageOutcome>(&answer);
        ASSERT_TRUE(outcome);
        const auto* failed = outcome->reply.get_if<doc::ManageReply::Failed>();
        if (c.answered) {
            EXPECT_FALSE(failed) << failed->reason;
            EXPECT_EQ(read_meta(b.folder() / "meta.json")->name, "Renamed");
        } else {
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->reason.rfind("couldn't rename the file: ", 0), 0u) << failed->reason;
        }
        b.ops->release();
        b.store->settle();
        b.ops->clear();
        const char* const name = c.answered ? "Renamed" : "File";
        EXPECT_EQ(StoreAccess::files(*b.store).at("f").meta.name, name);
        auto meta = read_meta(b.folder() / "meta.json");
        ASSERT_TRUE(meta.ok()) << meta.error();
        EXPECT_EQ(meta->name, name);
    }
}

// The same for a library's new version, published over version 1: its meta.json is written elsewhere
// while another write of meta.json decided after it lands before or after it. A version answered as
// published is named by meta.json on the disk then, whatever fails after, and version 1's file is gone; a
// refused one leaves version 1 in memory and, once the store has settled, on the disk, with its file.
TEST(JournalBackground, ALibraryVersionKeepsItsAnswerOnDiskAroundAMetaWriteDecidedMeanwhile) {
    auto bundle = [](int version) {
        return bytes_of(make_zip({{"library/manifest.json",
                                   R"({"id":"kit","name":"Kit","version":)" + std::to_string(version) + "}"},
                                  {"library/document.json", library_document({})}}));
    };
    const LibraryMeta first{"kit", "Kit", 1}, second{"kit", "Kit", 2};
    for (const MetaWriteCase& c : kMetaWriteCases) {
        SCOPED_TRACE(c.what);
        Background b(6);
        ASSERT_TRUE(b.store->publish_library("f", bundle(1)).ok());
        b.store->set_writes_elsewhere(true);
        hold_compaction_before_request(b, c.later);
        // The write reads the bundle where it is: the bytes outlive it.
        const Bytes second_bundle = bundle(2);
        auto published = b.store->publish_library("f", second_bundle);
        ASSERT_TRUE(published.ok()) << published.error();
        auto pending = std::move(published->pending);
        ASSERT_TRUE(pending);
        decide_meta_write_meanwhile(b, c.later);
        if (::testing::Test::HasFatalFailure()) return;
        if (c.fault) b.ops->add(*c.fault);
        pending->run();
        b.ops->clear();
        if (c.answered) b.ops->add({FaultyOps::Call::Rename, EIO, "files/f/meta.json", true});
        const PendingAnswer answer = b.store->land_write(*pending);
        const auto& reply = std::get<doc::LibraryReply>(answer);
        if (c.answered) {
            EXPECT_EQ(reply, doc::LibraryReply{doc::LibraryReply::Published{2}});
            EXPECT_EQ(read_meta(b.folder() / "meta.json")->library, second);
        } else {
            const auto* failed = reply.get_if<doc::LibraryReply::Failed>();
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->reason.rfind("couldn't keep the library: ", 0), 0u) << failed->reason;
        }
        b.ops->release();
        b.store->settle();
        b.ops->clear();
        const LibraryMeta& now = c.answered ? second : first;
        EXPECT_EQ(StoreAccess::files(*b.store).at("f").meta.library, now);
        auto meta = read_meta(b.folder() / "meta.json");
        ASSERT_TRUE(meta.ok()) << meta.error();
        EXPECT_EQ(meta->library, now);
        EXPECT_TRUE(stdfs::exists(b.folder() / ("library-" + std::to_string(now.version) + ".bin")));
        if (c.answered) {
            EXPECT_FALSE(stdfs::exists(b.folder() / "library-1.bin"));
        }
    }
}

// A compaction's second step decides its rewrite of meta.json (the file's new sequence number) and is
// held before it runs; another rewrite is decided meanwhile and runs before the step's, or after it. Each
// lays out the file as it stands when it runs, so meta.json ends up with everything decided: the later
// write doesn't put back the sequence number before the compaction, nor the earlier one the old name.
TEST(JournalBackground, EveryRewriteOfMetaJsonLaysOutTheFileAsItStandsWhenItRuns) {
    enum class Other { Rewrite, Rename };
    struct Case {
        const char* what;
        Other other;
        bool runs_after;  // the other write runs once the step's has
    } cases[] = {
        {"a rewrite of the meta runs first", Other::Rewrite, false},
        {"a rename runs first", Other::Rename, false},
        {"a rename runs after", Other::Rename, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Background b(6);
        StoreAccess::unix_secs(*b.store) = [] { return std::uint64_t{1'900'000'000}; };
        b.store->set_writes_elsewhere(c.runs_after);
        b.ops->hold(PausingOps::At::NextLogRename);
        for (int i = 0; i < 200 && !b.ops->is_reached(); ++i) {
            b.round(1);
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_TRUE(b.ops->is_reached());
        const std::uint64_t seq_before = StoreAccess::files(*b.store).at("f").meta.seq;
        std::shared_ptr<PendingWrite> pending;
        if (c.other == Other::Rewrite) {
            b.store->update_meta("f");
        } else {
            auto renamed = b.store->rename_file("f", "Renamed");
            ASSERT_TRUE(renamed.ok()) << renamed.error();
            pending = std::move(renamed).value();
            ASSERT_EQ(pending != nullptr, c.runs_after);
        }
        b.ops->release();
        b.store->settle();
        if (pending) {
            pending->run();
            const PendingAnswer answer = b.store->land_write(*pending);
            const auto* outcome = std::get_if<ManageOutcome>(&answer);
            ASSERT_TRUE(outcome);
            EXPECT_FALSE(outcome->reply.is<doc::ManageReply::Failed>());
            b.store->settle();
        }
        const Meta& meta = StoreAccess::files(*b.store).at("f").meta;
        EXPECT_GT(meta.seq, seq_before);
        EXPECT_EQ(meta.name, c.other == Other::Rename ? "Renamed" : "File");
        auto on_disk = read_meta(b.folder() / "meta.json");
        ASSERT_TRUE(on_disk.ok()) << on_disk.error();
        EXPECT_EQ(on_disk->name, meta.name);
        EXPECT_EQ(on_disk->seq, meta.seq);
        EXPECT_EQ(on_disk->updated, meta.updated);
        EXPECT_EQ(on_disk->opened, meta.opened);
    }
}

// A crash while a library's new version is written elsewhere may leave meta.json naming it (a write of
// meta.json decided meanwhile names it) without its file. The folder then opens with the version before
// it, whose file is deleted only once the new one is named on the disk, or with none after a first publish.
TEST(JournalBackground, AFolderWhoseLibraryVersionWasNeverWrittenOpensWithTheOneBefore) {
    auto bundle = [](int version, const std::string& name) {
        return bytes_of(
            make_zip({{"library/manifest.json",
                       R"({"id":"kit","name":")" + name + R"(","version":)" + std::to_string(version) + "}"},
                      {"library/document.json", library_document({})}}));
    };
    struct Case {
        const char* what;
        std::optional<LibraryMeta> before;  // published to start with
        LibraryMeta named;
        std::string notice;
    } cases[] = {
        {"a second version", LibraryMeta{"kit", "Kit", 1}, LibraryMeta{"kit", "Kit 2", 2},
         "file f: its library's version 2 was never written; version 1 stays"},
        {"a first version", std::nullopt, LibraryMeta{"kit", "Kit", 1},
         "file f: its library's version 1 was never written; it has none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Background b(1000000);
        if (c.before) {
            ASSERT_TRUE(b.store->publish_library("f", bundle(1, c.before->name)).ok());
        }
        b.store->set_writes_elsewhere(true);
        auto published =
            b.store->publish_library("f", bundle(static_cast<int>(c.named.version), c.named.name));
        ASSERT_TRUE(published.ok()) << published.error();
        b.store->update_meta(
            "f");  // as a join does; then the machine goes down before the version is written
        b.store->settle();
        ASSERT_EQ(read_meta(b.folder() / "meta.json")->library, c.named);
        published->pending.reset();
        b.store.reset();
        Store reopened = open_store(b.tmp.path());
        EXPECT_EQ(StoreAccess::files(reopened).at("f").meta.library, c.before);
        EXPECT_TRUE(has_notice(reopened, c.notice));
    }
}

TEST(JournalBackground, TheStopsSavesAreWrittenOnTheStoresThreads) {
    // At the stop, an open room's last records and its new snapshot are written and synced by the sync
    // and save threads while the stopping thread waits; the folder then opens with every change.
    Background b(1000000);
    b.round();
    add_frame(b.session, b.client, ++b.n);
    b.store->log_changes("f", b.session);
    const std::uint64_t seq = b.session.seq();
    const std::uint64_t generation = b.log_generation();
    const std::thread::id me = std::this_thread::get_id();
    std::atomic<int> here{0};
    b.ops->before_fdatasync = [&] {
        if (std::this_thread::get_id() == me) ++here;
    };
    b.store->save({{"f", &b.session}});
    EXPECT_EQ(here.load(), 0);
    EXPECT_EQ(b.log_generation(), generation + 1);
    EXPECT_EQ(b.crash_image_seq(), seq);
}

TEST(JournalBackground, AJobNobodyWaitsForRingsWhenItEndsAndTheFlushItWakesTakesItIn) {
    // A compaction's steps and a meta.json written while the file is open: each rings the owner's wake
    // when it ends, with no record logged or request made meanwhile, and the owner's next flush takes it
    // in (the compaction moves on to its next step, then ends; the failed meta write is given back).
    using At = PausingOps::At;
    Background b(6);
    b.store->set_writes_elsewhere(true);
    auto [woke, woken] = unbounded_channel<int>();
    auto watch = [&, &woke = woke] {
        return b.store->wake_when_background_ends([woke]() mutable { (void)woke.send(1); });
    };
    EXPECT_FALSE(watch()) << "nothing runs yet";

    b.ops->hold(At::NextLogOpen);
    b.round(6);  // the compaction comes due; its first step starts and is held
    ASSERT_TRUE(b.ops->wait_reached());
    EXPECT_TRUE(watch());
    EXPECT_FALSE(woken.try_recv().ok());
    b.ops->release();
    // Step 1 rings; the flush takes it in and starts step 2 (the next log holds every record already).
    ASSERT_TRUE(woken.recv_for(10s).ok()) << "the first step's end rang";
    EXPECT_TRUE(b.store->flush_logs().empty());
    EXPECT_TRUE(watch());
    ASSERT_TRUE(woken.recv_for(10s).ok()) << "the second step's end rang";
    EXPECT_TRUE(b.store->flush_logs().empty());
    const FileEntry& entry = StoreAccess::files(*b.store).at("f");
    ASSERT_TRUE(entry.journal.has_value());
    EXPECT_FALSE(entry.journal->compacting);
    EXPECT_EQ(entry.journal->generation, 2u);
    EXPECT_EQ(b.log_generation(), 2u);
    EXPECT_FALSE(stdfs::exists(b.folder() / "log.bin.tmp"));
    EXPECT_EQ(b.crash_image_seq(), b.synced_seq);

    // A meta.json that can't be written: counted as written while it runs, given back once taken in.
    FileEntry& f = StoreAccess::files(*b.store).at("f");
    const std::uint64_t before = f.opened_written;
    f.meta.opened = before + 7200;
    b.ops->add({FaultyOps::Call::Rename, EIO, "files/f/meta.json", true, 0, true});
    b.store->update_meta("f");
    EXPECT_EQ(f.opened_written, before + 7200);
    EXPECT_TRUE(watch());
    ASSERT_TRUE(woken.recv_for(10s).ok()) << "the write's end rang";
    EXPECT_EQ(f.opened_written, before + 7200) << "not taken in before a flush";
    EXPECT_TRUE(b.store->flush_due());
    EXPECT_TRUE(b.store->flush_logs().empty());
    EXPECT_EQ(f.opened_written, before);
    EXPECT_FALSE(b.store->flush_due());
    EXPECT_FALSE(watch()) << "nothing left to ring for";
}

TEST(JournalBackground, AFailedSaveAfterTheRoomEmptiedKeepsTheOldLog) {
    // The new snapshot can't be put in place: log.bin still names the old log, which holds everything.
    Background b(1000);
    for (int i = 0; i < 3; ++i)
        b.round();
    const std::uint64_t seq = b.session.seq();
    b.ops->add({FaultyOps::Call::Rename, EIO, "snapshot.bin", true, 0, true});
    b.store->close_file("f", std::move(b.session));
    b.store->settle();
    EXPECT_EQ(b.log_generation(), 1u);
    EXPECT_EQ(b.crash_image_seq(), seq);
    auto reopened = b.store->open_file("f");
    ASSERT_TRUE(reopened.ok()) << reopened.error();
    EXPECT_EQ(reopened->seq(), seq);
}

TEST(JournalBackground, AFailedLogOfARoomThatEmptiedIsReportedAndItsChangesKeptUntilSaved) {
    // The last person leaves in a round whose log fails (a full disk, mostly): the file is reported as
    // any other whose log failed, so that nothing of that round is acknowledged, though nobody is left
    // in it. The save after it writes the session; when that save fails too, the session stays the only
    // copy of the round's changes until a save of it lands: the file's next opening writes it out first
    // (and is refused while it can't), the stop writes it out. Either way the file opens with every
    // change, and a crash at any point finds every acknowledged one.
    using Call = FaultyOps::Call;
    enum class Then { Reopen, ReopenWhileFull, Stop };
    struct Case {
        const char* name;
        FaultyOps::Fault log;
        bool save_fails;
        Then then;
        bool behind = false;  // the flush begun for the hub to take in later (begin_flush)
        bool background =
            true;  // the serving store (false: the log written and the file saved by close_file)
    };
    const FaultyOps::Fault full{.call = Call::Write, .err = ENOSPC, .path_part = "/log.bin", .suffix = true};
    const FaultyOps::Fault torn{
        .call = Call::Write, .err = ENOSPC, .path_part = "/log.bin", .suffix = true, .short_write = 7};
    const FaultyOps::Fault sync{.call = Call::Fdatasync, .err = EIO, .path_part = "/log.bin", .suffix = true};
    const Case cases[] = {
        {"log fails, save lands", full, false, Then::Reopen},
        {"log fails, save lands, flush taken in later", sync, false, Then::Reopen, true},
        {"log and save fail", full, true, Then::Reopen},
        {"log and save fail, flush taken in later", sync, true, Then::Reopen, true},
        {"torn log, save fails, reopened while the disk is full", torn, true, Then::ReopenWhileFull},
        {"sync fails, save fails, then the stop", sync, true, Then::Stop, true},
        {"written and saved by close_file, both fail", full, true, Then::Reopen, false, false},
        {"written and saved by close_file, both fail, then the stop", sync, true, Then::Stop, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Background b(1000);
        b.store->set_background_compaction(c.background);
        b.round();
        const std::uint64_t acknowledged = b.synced_seq;
        // The last round: a batch, and the room empties.
        add_frame(b.session, b.client, ++b.n);
        b.store->log_changes("f", b.session);
        const std::uint64_t seq = b.session.seq();
        ASSERT_GT(seq, acknowledged);
        b.ops->add(c.log);
        if (c.save_fails) b.ops->add({.call = Call::Write, .err = ENOSPC, .path_part = "snapshot.bin"});
        b.store->close_file("f", std::move(b.session));
        if (c.behind) {
            // Taken in once its end is told, as the hub takes it in.
            // (The sync thread may still be inside set() as this thread goes on: it keeps its own hold.)
            auto kept = std::make_shared<std::atomic<int>>(-1);
            auto told = std::make_shared<Completion>();
            ASSERT_TRUE(b.store->begin_flush([kept, told](bool k) {
                *kept = k ? 1 : 0;
                told->set();
            }));
            told->wait();
            EXPECT_EQ(b.store->finish_flush(), std::vector<std::string>{"f"});
            EXPECT_EQ(kept->load(), 0) << "the round was let go as kept";
        } else {
            EXPECT_EQ(b.store->flush_logs(), std::vector<std::string>{"f"});
        }
        b.store->settle();
        EXPECT_EQ(b.store->closing_saves(), 0u);
        EXPECT_TRUE(b.store->flush_logs().empty()) << "reported twice";
        EXPECT_TRUE(StoreAccess::tallies_hold(*b.store));
        // A crash now finds every acknowledged change, and the round's once saved (or when its bytes
        // reached the log before its sync failed).
        const std::uint64_t crashed = b.crash_image_seq();
        EXPECT_GE(crashed, acknowledged);
        EXPECT_LE(crashed, seq);
        if (!c.save_fails) {
            EXPECT_EQ(crashed, seq);
        }
        if (c.then == Then::ReopenWhileFull) {
            auto refused = b.store->open_file("f");
            EXPECT_FALSE(refused.ok()) << "opened without the round's changes being written out";
            if (refused.ok()) b.store->close_file("f", std::move(refused).value());
            b.store->settle();
        }
        b.ops->clear();
        if (c.then == Then::Stop) {
            b.store->save({});
            b.store.reset();
            Store again = open_store(b.tmp.path());
            auto after = again.open_file("f");
            ASSERT_TRUE(after.ok()) << after.error();
            EXPECT_EQ(after->seq(), seq);
            continue;
        }
        auto reopened = b.store->open_file("f");
        ASSERT_TRUE(reopened.ok()) << reopened.error();
        EXPECT_EQ(reopened->seq(), seq);
        // Written out as it opened: a crash finds it, and it goes on logging.
        EXPECT_EQ(b.crash_image_seq(), seq);
        b.session = std::move(reopened).value();
        b.client = join(b.session, "Bo");
        b.store->log_changes("f", b.session);
        for (int i = 0; i < 3; ++i)
            b.round();
        EXPECT_EQ(b.crash_image_seq(), b.synced_seq);
        const std::uint64_t last = b.synced_seq;
        b.store->close_file("f", std::move(b.session));
        EXPECT_TRUE(b.store->flush_logs().empty());
        b.store->settle();
        b.store.reset();
        Store again = open_store(b.tmp.path());
        auto after = again.open_file("f");
        ASSERT_TRUE(after.ok()) << after.error();
        EXPECT_EQ(after->seq(), last);
    }
}

TEST(JournalBackground, ARoomThatOpenedTheFileAgainBeforeItsFailureWasReportedEndsWithTheReport) {
    // A join opens the file while the flush that failed its closing's log still runs: the opening waits
    // for it (and the save after it). The report ends the new room too (the hub lets it go), so its log
    // closes with the report, and the file opens again from the save.
    Background b(1000);
    b.round();
    add_frame(b.session, b.client, ++b.n);
    b.store->log_changes("f", b.session);
    const std::uint64_t seq = b.session.seq();
    b.ops->add({.call = FaultyOps::Call::Fdatasync,
                .err = EIO,
                .path_part = "/log.bin",
                .suffix = true,
                .once = true});
    b.store->close_file("f", std::move(b.session));
    ASSERT_TRUE(b.store->begin_flush({}));
    auto rejoined = b.store->open_file("f");
    ASSERT_TRUE(rejoined.ok()) << rejoined.error();
    EXPECT_EQ(rejoined->seq(), seq);
    EXPECT_EQ(b.store->finish_flush(), std::vector<std::string>{"f"});
    EXPECT_FALSE(StoreAccess::files(*b.store).at("f").journal);
    EXPECT_TRUE(StoreAccess::tallies_hold(*b.store));
    auto again = b.store->open_file("f");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->seq(), seq);
    EXPECT_TRUE(b.store->flush_logs().empty());
    EXPECT_EQ(b.crash_image_seq(), seq);
}

TEST(JournalBackground, AFileReadInTheBackgroundStartsItsNewGenerationThere) {
    // An unreadable log is moved aside and the file goes on with a new generation: its snapshot and
    // fresh log are written by the reading thread, before the file is taken in.
    TempDir tmp;
    make_folder(tmp.path(), "f", new_session());
    write_all(tmp / "files/f/log.bin", Bytes{'C', 'V', 'L'});
    auto ops = std::make_shared<PausingOps>();
    std::optional<Store> store(open_store(tmp.path(), {}, ops));
    ops->hold(PausingOps::At::SnapshotRename);
    auto read = std::make_shared<Completion>();
    auto started = store->start_open("f", [read] { read->set(); });
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_FALSE(started->has_value());
    ASSERT_TRUE(ops->wait_reached());
    ops->release();
    // Taken in once its end is told, as the hub takes it in.
    read->wait();
    auto taken = store->take_opened("f");
    ASSERT_TRUE(taken.ok()) << taken.error();
    ASSERT_TRUE(taken->has_value());
    EXPECT_EQ(StoreAccess::files(*store).at("f").journal->generation, 2u);
    EXPECT_EQ(disk::parse_log(read_all(tmp / "files/f/log.bin"))->generation, 2u);
    store->close_file("f", std::move(**taken));
    store.reset();
    Store again = open_store(tmp.path());
    EXPECT_TRUE(again.open_file("f").ok());
}

TEST(JournalBackground, WhatWritesInTheFolderComesAfterAFileBeingRead) {
    // A file is read for its first room on a background thread (held while it moves its unreadable log
    // aside). A rename or a removal made while it is read would touch the folder under the reading: the
    // hub's lines hold them until it ends, and one that reaches the store meanwhile ends the process
    // rather than wait for it. The file's settling and the stop wait for the reading; a rename or a
    // removal after it has ended touches the folder as the reading left it.
    enum class Op { Rename, Remove, Stop };
    for (Op op : {Op::Rename, Op::Remove, Op::Stop}) {
        SCOPED_TRACE(static_cast<int>(op));
        TempDir tmp;
        make_folder(tmp.path(), "f", new_session());
        write_all(tmp / "files/f/log.bin", Bytes{'C', 'V', 'L'});
        auto ops = std::make_shared<PausingOps>();
        std::optional<Store> store(open_store(tmp.path(), {}, ops));
        ops->hold(PausingOps::At::LogAside);
        std::atomic<int> done{0};
        auto started = store->start_open("f", [&] { ++done; });
        ASSERT_TRUE(started.ok()) << started.error();
        ASSERT_FALSE(started->has_value());
        ASSERT_TRUE(ops->wait_reached());
        std::jthread releaser([&] {
            std::this_thread::sleep_for(100ms);
            ops->release();
        });
        // In a process of its own: a logger another test installed in this one would take the line.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (op == Op::Rename) {
            EXPECT_DEATH((void)store->rename_file("f", "Renamed"),
                         "work taken in before it ended: a file renamed while its reading");
        } else if (op == Op::Remove) {
            EXPECT_DEATH((void)store->remove_file("f"),
                         "work taken in before it ended: a file removed while its background work");
        }
        if (op == Op::Stop) {
            store->settle();
        } else {
            store->settle("f");
        }
        EXPECT_TRUE(ops->is_passed()) << "it didn't wait for the reading";
        auto taken = store->take_opened("f");
        ASSERT_TRUE(taken.ok()) << taken.error();
        ASSERT_TRUE(taken->has_value());
        EXPECT_EQ(StoreAccess::files(*store).at("f").journal->generation, 2u);
        if (op == Op::Remove) {
            // The file is gone (a join then finds no file), and so is its folder.
            ASSERT_TRUE(store->remove_file("f").ok());
            EXPECT_FALSE(stdfs::exists(tmp / "files/f"));
            continue;
        }
        if (op == Op::Rename) {
            ASSERT_TRUE(store->rename_file("f", "Renamed").ok());
            EXPECT_NE(read_text(tmp / "files/f/meta.json").find("Renamed"), std::string::npos);
        }
        store->close_file("f", std::move(**taken));
        store.reset();
        Store again = open_store(tmp.path());
        EXPECT_TRUE(again.open_file("f").ok());
        EXPECT_EQ(done.load(), 1);
    }
}

}  // namespace
}  // namespace corvanta::store
