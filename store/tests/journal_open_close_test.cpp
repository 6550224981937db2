// Closing a file and opening it again: the write-out, compaction when the session moved on, warm states
// and their limits.
#include <gtest/gtest.h>

#include <set>

#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/store/disk_format.hpp"
#include "corvanta/store/store_access.hpp"
#include "files_test_util.hpp"

namespace corvanta::store {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct Files {
    TempDir tmp;
    std::shared_ptr<FaultyOps> ops = std::make_shared<FaultyOps>();
    std::optional<Store> store;
    clock::Instant t = clock::monotonic_now();

    explicit Files(int count) {
        doc::Session base = new_session();
        for (int i = 0; i < count; ++i)
            make_folder(tmp.path(), "f" + std::to_string(i), base);
        store.emplace(open_store(tmp.path(), {}, ops));
        StoreAccess::monotonic(*store) = [this] { return t; };
        StoreAccess::unix_secs(*store) = [] { return std::uint64_t{1700002000}; };
    }
    doc::Session open(const std::string& id) {
        auto s = store->open_file(id);
        EXPECT_TRUE(s.ok());
        return std::move(s).value();
    }
};

TEST(JournalOpenClose, WarmStatesAreReusedForAMinute) {
    Files f(1);
    Store& s = *f.store;
    doc::Session session = f.open("f0");
    const doc::ClientId c = join(session);
    add_frame(session, c, 1);
    s.log_changes("f0", session);
    const std::uint64_t id = session.session_id();
    s.close_file("f0", std::move(session));
    ASSERT_TRUE(StoreAccess::files(s).at("f0").warm);
    EXPECT_FALSE(StoreAccess::files(s).at("f0").journal);
    // The close compacted (a batch came after the last saved seq).
    EXPECT_EQ(StoreAccess::files(s).at("f0").meta.seq, 1u);
    EXPECT_EQ(StoreAccess::files(s).at("f0").meta.opened, 1700002000u);

    // 60 s later the warm session comes back without touching the disk.
    stdfs::rename(f.tmp / "files/f0/snapshot.bin", f.tmp / "files/f0/snapshot.hidden");
    f.t += 60s;
    doc::Session again = f.open("f0");
    EXPECT_EQ(again.session_id(), id);
    EXPECT_EQ(again.seq(), 1u);
    ASSERT_TRUE(StoreAccess::files(s).at("f0").journal);
    stdfs::rename(f.tmp / "files/f0/snapshot.hidden", f.tmp / "files/f0/snapshot.bin");
    s.close_file("f0", std::move(again));

    // Older than 60 s: read from disk (the session id survives through the snapshot).
    f.t += 61s;
    doc::Session cold = f.open("f0");
    EXPECT_EQ(cold.session_id(), id);
    EXPECT_EQ(cold.seq(), 1u);
    EXPECT_FALSE(StoreAccess::files(s).at("f0").warm);
}

// Whose view may still show a change the session refused is known only to the session that refused it:
// a warm session comes back with what it owed as it was; one read from disk owes the full state to every
// client whose history lists a refused batch.
TEST(JournalOpenClose, ASessionReadFromDiskOwesTheFullStateToClientsWithARefusedBatch) {
    Files f(1);
    Store& s = *f.store;
    doc::Session session = f.open("f0");
    const doc::ClientId a = join(session);
    const doc::ClientId b = join(session, "Bob");
    add_frame(session, a, 1);
    // Bob deletes the only page: refused.
    auto out = session.handle_message(
        b, doc::ClientMessage::Changes{session.seq(), 1, {doc::Change::DeleteNode{1}}});
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].message.is<doc::ServerMessage::Rejected>());
    s.log_changes("f0", session);
    s.close_file("f0", std::move(session));
    ASSERT_TRUE(StoreAccess::files(s).at("f0").warm);

    doc::Session warm = f.open("f0");
    EXPECT_TRUE(warm.owed_full_state().empty());
    s.close_file("f0", std::move(warm));
    f.t += 61s;
    doc::Session cold = f.open("f0");
    EXPECT_FALSE(StoreAccess::files(s).at("f0").warm);
    EXPECT_EQ(cold.owed_full_state(), std::set<doc::ClientId>{b});
}

TEST(JournalOpenClose, WarmLimits) {
    Files f(18);
    Store& s = *f.store;
    for (int i = 0; i < 17; ++i) {
        const std::string id = "f" + std::to_string(i);
        doc::Session session = f.open(id);
        f.t += 1s;
        s.close_file(id, std::move(session));
    }
    int warm = 0;
    for (const auto& [id, e] : StoreAccess::files(s))
        warm += e.warm ? 1 : 0;
    EXPECT_EQ(warm, 16);
    EXPECT_FALSE(StoreAccess::files(s).at("f0").warm);  // the oldest went
    EXPECT_TRUE(StoreAccess::files(s).at("f16").warm);
    // A file over 256 MiB is not kept warm and drops nobody.
    doc::Session big = f.open("f17");
    StoreAccess::files(s).at("f17").bytes = 268435457;
    s.close_file("f17", std::move(big));
    EXPECT_FALSE(StoreAccess::files(s).at("f17").warm);
    EXPECT_TRUE(StoreAccess::files(s).at("f1").warm);
    // Bytes of all warm files together are capped at 256 MiB as well.
    StoreAccess::files(s).at("f2").bytes = 200 << 20;
    doc::Session more = f.open("f17");
    StoreAccess::files(s).at("f17").bytes = 100 << 20;
    s.close_file("f17", std::move(more));
    EXPECT_TRUE(StoreAccess::files(s).at("f17").warm);
    EXPECT_FALSE(StoreAccess::files(s).at("f2").warm);
}

// A file's state follows it through its life: opened, closed and kept warm, let go, opened again,
// closed after its log failed. A change a file never makes stops a build with checks at once.
TEST(JournalOpenClose, AFileMovesThroughItsStates) {
    Files f(1);
    Store& s = *f.store;
    auto state = [&] { return StoreAccess::files(s).at("f0").state; };
    EXPECT_EQ(state(), FileState::Closed);
    doc::Session session = f.open("f0");
    EXPECT_EQ(state(), FileState::Open);
    const doc::ClientId c = join(session);
    add_frame(session, c, 1);
    s.log_changes("f0", session);
    s.close_file("f0", std::move(session));
    EXPECT_EQ(state(), FileState::Warm);
    let_warm_go(s, "f0");
    EXPECT_EQ(state(), FileState::Closed);

    doc::Session next = f.open("f0");
    EXPECT_EQ(state(), FileState::Open);
    add_frame(next, join(next), 2);
    s.log_changes("f0", next);
    // Its last records fail, and what they left can't be cut off: held until it can.
    f.ops->add({.call = FaultyOps::Call::Fdatasync, .err = EIO, .path_part = "/log.bin", .suffix = true});
    f.ops->add({.call = FaultyOps::Call::Ftruncate, .err = EIO, .path_part = "/log.bin", .suffix = true});
    EXPECT_EQ(s.flush_logs(), std::vector<std::string>{"f0"});
    f.ops->clear();
    EXPECT_EQ(state(), FileState::Held);
    s.close_file("f0", std::move(next));
    EXPECT_EQ(state(), FileState::Held);
    doc::Session third = f.open("f0");
    EXPECT_EQ(state(), FileState::Open);
    s.close_file("f0", std::move(third));

#ifndef NDEBUG
    let_warm_go(s, "f0");
    // In a process of its own: a logger another test installed in this one would take the line.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(StoreAccess::files(s).at("f0").move_to(FileState::Closing), "closed to closing");
#endif
}

// An opening that must write (a new generation from the session kept after its closing's log and save
// failed, or after a damaged log; its folder's sync) and finds no room on the disk is refused as the
// disk's fault, not the file's: the joiner is told the disk is full, the operator's notice says so, and a
// session kept is kept still. Once the disk has room, the file opens with every change. Any other failure
// of the write is still the file's.
TEST(JournalOpenClose, AnOpeningThatFindsTheDiskFullIsRefusedAsTheDisks) {
    enum class Write { KeptSession, AfterDamagedLog, FolderSync };
    struct Case {
        std::string name;
        Write write;
        int err;
        bool background;  // read on the open threads, as the hub opens files
    };
    const std::vector<Case> cases = {
        {"a kept session, no space", Write::KeptSession, ENOSPC, false},
        {"a kept session, no space, read in the background", Write::KeptSession, ENOSPC, true},
        {"a kept session, over quota", Write::KeptSession, EDQUOT, true},
        {"a kept session, the disk failing", Write::KeptSession, EIO, true},
        {"after a damaged log, no space", Write::AfterDamagedLog, ENOSPC, true},
        {"after a damaged log, the disk failing", Write::AfterDamagedLog, EIO, false},
        {"the folder's sync, no space", Write::FolderSync, ENOSPC, false},
        {"the folder's sync, the disk failing", Write::FolderSync, EIO, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Files f(1);
        Store& s = *f.store;
        auto state = [&] { return StoreAccess::files(s).at("f0").state; };
        auto open = [&] { return c.background ? open_in_background(s, "f0") : s.open_file("f0"); };
        const bool full = c.err != EIO;
        // What the file holds, to come back whole.
        std::vector<doc::Change> want;
        std::uint64_t seq = 0;
        if (c.write == Write::KeptSession) {
            doc::Session session = f.open("f0");
            add_frame(session, join(session), 1);
            s.log_changes("f0", session);
            want = state_of(session);
            seq = session.seq();
            // The closing's log and its save fail: the session is the only copy of its last change.
            f.ops->add({.call = FaultyOps::Call::Write, .err = c.err});
            s.close_file("f0", std::move(session));
            ASSERT_EQ(state(), FileState::Unsaved);
        } else {
            doc::Session session = f.open("f0");
            want = state_of(session);
            s.close_file("f0", std::move(session));
            let_warm_go(s, "f0");
            if (c.write == Write::AfterDamagedLog) {
                write_all(f.tmp / "files/f0/log.bin", Bytes{'C', 'V', 'L'});
                f.ops->add({.call = FaultyOps::Call::Write, .err = c.err});
            } else {
                f.ops->add({.call = FaultyOps::Call::SyncDir, .err = c.err, .path_part = "/files/f0"});
            }
        }
        StoreAccess::notices(s).clear();

        auto refused = open();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), full ? text::kDiskFull : text::kCantOpen);
        if (full) {
            EXPECT_TRUE(has_notice_starting(s, "file f0 can't be opened while the server's disk is full: "));
            EXPECT_FALSE(has_notice_starting(s, "file f0 can't be opened: "));
        } else {
            EXPECT_TRUE(has_notice_starting(s, "file f0 can't be opened: "));
        }
        if (c.write == Write::KeptSession) {
            ASSERT_EQ(state(), FileState::Unsaved);
            EXPECT_EQ(StoreAccess::files(s).at("f0").unsaved->session.seq(), seq);
        } else {
            EXPECT_EQ(state(), FileState::Closed);
        }

        // The disk has room again.
        f.ops->clear();
        auto again = open();
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(again->seq(), seq);
        EXPECT_EQ(state_of(*again), want);
        s.close_file("f0", std::move(again).value());
        f.store.reset();
        Store next = open_store(f.tmp.path());
        auto read = next.open_file("f0");
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(state_of(*read), want);
    }
}

TEST(JournalOpenClose, CloseWritesOutAndCompactsOnlyWhenNeeded) {
    Files f(1);
    Store& s = *f.store;
    // Only a client id logged: no compaction at close.
    doc::Session session = f.open("f0");
    join(session);
    s.log_changes("f0", session);
    s.close_file("f0", std::move(session));
    auto snap = disk::read_snapshot(read_all(f.tmp / "files/f0/snapshot.bin"));
    EXPECT_EQ(snap->generation, 1u);
    EXPECT_GT(stdfs::file_size(f.tmp / "files/f0/log.bin"), 13u);
    let_warm_go(s, "f0");

    // A write-out that fails is reported (once, the file failing earlier in the round), compacts from
    // the session and keeps nothing warm.
    doc::Session next = f.open("f0");
    const doc::ClientId c = join(next);
    add_frame(next, c, 1);
    s.log_changes("f0", next);
    StoreAccess::failed_files(s).push_back("f0");
    f.ops->add({.call = FaultyOps::Call::Write,
                .err = ENOSPC,
                .path_part = "/log.bin",
                .suffix = true,
                .once = true});
    s.close_file("f0", std::move(next));
    EXPECT_FALSE(StoreAccess::files(s).at("f0").warm);
    EXPECT_FALSE(StoreAccess::files(s).at("f0").journal);
    EXPECT_EQ(StoreAccess::failed_files(s), std::vector<std::string>{"f0"});
    snap = disk::read_snapshot(read_all(f.tmp / "files/f0/snapshot.bin"));
    EXPECT_EQ(snap->generation, 2u);
    EXPECT_EQ(snap->snapshot.seq, 1u);
    doc::Session back = f.open("f0");
    EXPECT_EQ(back.seq(), 1u);
}

}  // namespace
}  // namespace corvanta::store
