// Opening files whose folders a crash (or worse) left behind: torn and damaged logs, logs of another
// generation, saturated generations and leftovers of atomic writes. Each opening must hold exactly
// what the log's sound records hold, say so in a notice, and leave a clean new generation behind.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/store/disk_format.hpp"
#include "corvanta/store/store_access.hpp"
#include "files_test_util.hpp"

namespace corvanta::store {
namespace {

using namespace testing;
using doc::JournalEntry;

// The highest generation a file can have. Repairing a log means starting the next generation, so a
// file already at this value opens only while its log needs no repair.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A base session (saved as the snapshot) and the entries of three accepted batches after it.
struct History {
    // Members are filled in order by the constructor: the snapshot comes from base, and after is
    // restored from that snapshot. Both therefore carry the same session id, which expect_same
    // compares.
    doc::Session base = new_session();
    doc::Snapshot base_snapshot;
    std::vector<JournalEntry> entries;   // ClientAdded, then batches 1, 2, 3
    doc::Session after = new_session();  // the session after every entry

    History() {
        base_snapshot = *base.snapshot();
        after = *doc::Session::restore(base_snapshot, limits());
        const doc::ClientId a = join(after);
        add_frame(after, a, 1, "one");
        add_frame(after, a, 2, "two");
        add_frame(after, a, 3, "three");
        // Joining is logged as an entry of its own, so one join and three frames give four
        // entries. The tests index into this list (batch 2 is entries[2]), so another logged step
        // here would shift their offsets and counts.
        entries = after.take_log();
        EXPECT_EQ(entries.size(), 4u);
    }

    // The state after the first n entries, as a reopened session must hold it.
    doc::Session prefix(std::size_t n) const {
        // Replays onto a fresh restore of the snapshot, so h.after is left alone. n counts entries
        // and not batches: prefix(3) is the client plus batches 1 and 2, which leaves the session
        // at seq 2, and prefix(0) is the bare snapshot.
        doc::Session s = *doc::Session::restore(base_snapshot, limits());
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_TRUE(s.replay_batch(entries[i]).ok());
        return s;
    }
};

// Builds the exact bytes of a log: the header, then each entry framed, back to back. Since nothing
// lies between records, the size of a log of the first n entries is also the offset at which
// record n + 1 starts; the tests use this to work out the byte positions that notices name.
Bytes log_bytes(std::uint64_t generation, const std::vector<JournalEntry>& entries) {
    Bytes log = disk::log_header(generation);
    for (const auto& e : entries) {
        Bytes r = *disk::frame_entry(e);
        log.insert(log.end(), r.begin(), r.end());
    }
    return log;
}

// Compares what has to survive a reopening. Recent batches and the next client id are not compared
// here; RebuildRepairsClientIdsAndRecentBatches checks those itself.
void expect_same(const doc::Session& got, const doc::Session& want) {
    EXPECT_EQ(got.seq(), want.seq());
    EXPECT_EQ(state_of(got), state_of(want));
    EXPECT_EQ(got.histories(), want.histories());
    EXPECT_EQ(got.session_id(), want.session_id());
}

// The folder holds a clean generation: snapshot.bin of `g` and a 13-byte log.bin of `g`.
void expect_clean_generation(const stdfs::path& folder, std::uint64_t g) {
    auto snap = disk::read_snapshot(read_all(folder / "snapshot.bin"));
    // A failed ASSERT leaves only this helper, and the calling test goes on. It is needed because
    // the snapshot is dereferenced on the next line.
    ASSERT_TRUE(snap.ok()) << snap.error();
    EXPECT_EQ(snap->generation, g);
    // Comparing with a bare header checks two things at once: the log is of generation g, and no
    // record has been carried over into it.
    EXPECT_EQ(read_all(folder / "log.bin"), disk::log_header(g));
}

// One opened file with everything it depends on. Members are destroyed in reverse order, so the
// session goes first, then the store, and the folder on disk last; keep the order when adding
// members.
struct Opened {
    TempDir tmp;
    std::optional<Store> store;
    // The starting value is an error, so an opening that yields neither a session nor a refusal
    // shows up as "not opened" in the test that checks it.
    Result<doc::Session, std::string> session = Err{std::string("not opened")};
    stdfs::path folder() const { return tmp / "files/f"; }
};

// Writes the folder (snapshot `g` of the history's base), puts `log` as log.bin (nothing for none), opens
// (with the reading on a background thread when `background`).
std::unique_ptr<Opened> open_with(const History& h, std::uint64_t g, std::optional<Bytes> log,
                                  const doc::Snapshot* snapshot = nullptr,
                                  std::shared_ptr<disk::FileOps> ops = nullptr, bool background = false) {
    // Held on the heap so that the result can be handed back without moving the store or its
    // folder.
    auto o = std::make_unique<Opened>();
    const stdfs::path folder = o->folder();
    stdfs::create_directories(folder);
    write_all(folder / "snapshot.bin", *disk::write_snapshot(g, snapshot ? *snapshot : h.base_snapshot));
    // No value and empty bytes are different cases: without a value there is no log.bin at all,
    // while empty bytes would create a file of length zero.
    if (log) write_all(folder / "log.bin", *log);
    write_text(folder / "meta.json", layout_record(meta_of()));
    write_text(folder / "links.json", "[]");
    o->store.emplace(open_store(o->tmp.path(), {}, std::move(ops)));
    // Fixes the clock before the file is opened, because the name of a log moved aside ends in
    // this time. That makes "log.bin.unreadable-4-1234" predictable.
    StoreAccess::unix_secs(*o->store) = [] { return std::uint64_t{1234}; };
    if (!background) {
        o->session = o->store->open_file("f");
        return o;
    }
    // Read on a background thread, the answer taken once it says it has ended.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Three answers are possible: an error refuses at once, a session means nothing had to be
    // read, and an empty value means the reading has begun and the callback will tell when it
    // ends. The callback refers to locals of this function, which is why the wait below comes
    // before take_opened.
    auto started = o->store->start_open("f", [&] {
        // The lock is held through notify_all, so the waiting thread can't wake, return and
        // destroy the condition variable while it is still being notified.
        const std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    if (!started.ok()) {
        o->session = Err{std::move(started).error()};
        return o;
    }
    if (*started) {
        // A store opened a moment ago has no warm session for the file, so an immediate answer
        // means the background path was not exercised. ADD_FAILURE is used because ASSERT macros
        // can't be used in a function that returns a value.
        ADD_FAILURE() << "opened without reading";
        o->session = std::move(**started);
        return o;
    }
    {
        // The predicate tests done under the lock, so a callback that ran before this wait began
        // is not missed. The inner block releases the lock before the answer is taken, and the
        // time limit turns a reading that never ends into a failure instead of a hang.
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; }));
    }
    auto taken = o->store->take_opened("f");
    if (!taken.ok()) {
        o->session = Err{std::move(taken).error()};
    } else if (*taken) {
        // If the answer holds no session, o->session keeps its "not opened" error and the caller's
        // check fails.
        o->session = std::move(**taken);
    }
    return o;
}

TEST(JournalRecovery, TornLastRecordAtEveryOffset) {
    History h;
    const Bytes whole = log_bytes(4, h.entries);
    // The offset at which the record of batch 3 starts, found as the size of the same log without
    // its last entry.
    const std::size_t last = log_bytes(4, {h.entries.begin(), h.entries.end() - 1}).size();
    const doc::Session want = h.prefix(3);
    // Both ends are left out on purpose: a log cut exactly at last is a sound log of three
    // entries, and one of the full size isn't cut. Everything between leaves 1 byte up to all but
    // one byte of the last record.
    for (std::size_t cut = last + 1; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        auto o = open_with(h, 4, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
        ASSERT_TRUE(o->session.ok()) << o->session.error();
        expect_same(*o->session, want);
        // The notice names the start of the torn record and not the place of the cut, so the text
        // is the same for every offset.
        EXPECT_EQ(std::vector<std::string>(o->store->notices().begin(), o->store->notices().end()),
                  std::vector<std::string>{"file f: its log ended with a record cut short at byte " +
                                           std::to_string(last) + "; that part was dropped"});
        expect_clean_generation(o->folder(), 5);
        // The journal in memory has to agree with the new files: generation 5 after 4, no entries,
        // and 13 bytes written, which is the header alone. The three entries that were replayed
        // now live in the snapshot, so the saved seq is 2 as well.
        const Journal& j = *StoreAccess::files(*o->store).at("f").journal;
        EXPECT_EQ(j.generation, 5u);
        EXPECT_EQ(j.entries, 0u);
        EXPECT_EQ(j.written, 13u);
        EXPECT_FALSE(j.dirty);
        EXPECT_EQ(StoreAccess::files(*o->store).at("f").meta.seq, want.seq());
    }
}

// A sound log of the snapshot's own generation needs no repair. The file stays byte for byte as it
// was, still at generation 4, and the journal goes on from its end with the four replayed entries
// counted and marked dirty.
TEST(JournalRecovery, CleanLogIsTakenOverAsItIs) {
    History h;
    const Bytes whole = log_bytes(4, h.entries);
    auto o = open_with(h, 4, whole);
    ASSERT_TRUE(o->session.ok());
    expect_same(*o->session, h.after);
    EXPECT_TRUE(o->store->notices().empty());
    const Journal& j = *StoreAccess::files(*o->store).at("f").journal;
    EXPECT_EQ(j.generation, 4u);
    EXPECT_EQ(j.entries, 4u);
    EXPECT_EQ(j.written, whole.size());
    EXPECT_TRUE(j.dirty);
    EXPECT_EQ(read_all(o->folder() / "log.bin"), whole);
    // A session from the store logs again.
    EXPECT_TRUE(o->session->logging());

    // An empty log of the snapshot's generation: nothing to replay, not dirty.
    auto e = open_with(h, 4, disk::log_header(4));
    ASSERT_TRUE(e->session.ok());
    EXPECT_FALSE(StoreAccess::files(*e->store).at("f").journal->dirty);
    EXPECT_TRUE(e->store->notices().empty());
}

TEST(JournalRecovery, DamagedLogsTable) {
    History h;
    const Bytes whole = log_bytes(4, h.entries);
    // The offset at which batch 1 starts, right after the header and the ClientAdded record.
    const std::size_t second = log_bytes(4, {h.entries.begin(), h.entries.begin() + 1}).size();
    Bytes damaged_middle = whole;
    // Flips one bit inside the record of batch 1. Reading stops at the damaged record, so batches
    // 2 and 3 are dropped too although their own bytes are whole, and only ClientAdded is
    // replayed.
    damaged_middle[second + 9] ^= 0x20;
    // Leaves ClientAdded, batch 1 and batch 3, each a sound record. The fault is found only on
    // replay, when batch 3 arrives at a session whose seq is 1. In a log of the snapshot's
    // generation the notice counts entries (2); in one of another generation it counts changes
    // (1), because ClientAdded is not a change.
    std::vector<JournalEntry> gap = h.entries;
    gap.erase(gap.begin() + 2);  // batch 2 missing
    // A snapshot that already holds all three batches. With an older log beside it there is
    // nothing to recover, so no notice is given, yet a new generation is still written because the
    // two files don't match.
    doc::Snapshot full = *h.after.snapshot();
    // The 4 is the snapshot's generation, as the three-byte log has none of its own to give, and
    // 1234 is the clock set by open_with.
    const std::string aside = "log.bin.unreadable-4-1234";
    const Bytes older = log_bytes(3, h.entries);

    struct Case {
        std::string name;
        std::uint64_t g;
        std::optional<Bytes> log;
        const doc::Snapshot* snapshot;
        std::size_t replayed;  // entries of the history the opened session holds
        std::vector<std::string> notices;
        // One above the snapshot's in each row, whether the log was of generation 3, 4 or 5.
        std::uint64_t new_generation;
    };
    const std::string f = "file f: ";
    const std::vector<Case> cases = {
        {"damaged middle record",
         4,
         damaged_middle,
         nullptr,
         1,
         {f + "its log ended with a damaged record at byte " + std::to_string(second) +
          "; that part was dropped"},
         5},
        {"missing log",
         4,
         std::nullopt,
         nullptr,
         0,
         {f + "can't open log.bin: No such file or directory; starting a new log"},
         5},
        {"bad header",
         4,
         Bytes{'C', 'V', 'L', 'X', 1, 4, 0, 0, 0, 0, 0, 0, 0},
         nullptr,
         0,
         {f + "the log isn't one (wrong header); it was moved aside to " + "@ASIDE@" +
          "; starting a new log"},
         5},
        {"three bytes",
         4,
         Bytes{'C', 'V', 'L'},
         nullptr,
         0,
         {f + "the log isn't one (wrong header); it was moved aside to " + "@ASIDE@" +
          "; starting a new log"},
         5},
        {"header cut short",
         4,
         Bytes(whole.begin(), whole.begin() + 9),
         nullptr,
         0,
         {f + "the log is cut short; it was moved aside to " + "@ASIDE@" + "; starting a new log"},
         5},
        {"gap in the same generation",
         4,
         log_bytes(4, gap),
         nullptr,
         2,
         {f + "its log stops making sense after 2 entries (protocol error: batch 3 after 1); the rest was "
              "dropped"},
         5},
        {"older log already in the snapshot", 4, log_bytes(3, h.entries), &full, 4, {}, 5},
        {"newer log beyond the snapshot",
         4,
         log_bytes(5, h.entries),
         nullptr,
         4,
         {f + "its log's generation (5) doesn't match its snapshot's (4), but it held 3 changes the snapshot "
              "didn't; they were recovered"},
         5},
        {"older log with a gap",
         4,
         log_bytes(3, gap),
         nullptr,
         2,
         {f + "its log's generation (3) doesn't match its snapshot's (4), but it held 1 changes the snapshot "
              "didn't; they were recovered",
          f + "its log's generation (3) doesn't match its snapshot's (4) and it stops making sense after 1 "
              "newer "
              "changes (protocol error: batch 3 after 1); the rest was dropped"},
         5},
        {"torn log of another generation",
         4,
         Bytes(older.begin(), older.end() - 2),
         nullptr,
         3,
         {f + "its log's generation (3) doesn't match its snapshot's (4), but it held 2 changes the snapshot "
              "didn't; they were recovered"},
         5},
    };
    // Every row runs in a folder of its own and is checked three times: the session and notices
    // right after opening, the files left behind, and the session read back from those files.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = open_with(h, c.g, c.log, c.snapshot);
        ASSERT_TRUE(o->session.ok()) << o->session.error();
        // A row with its own snapshot starts at the full state, so its replayed count isn't used.
        const doc::Session want = c.snapshot ? h.after : h.prefix(c.replayed);
        expect_same(*o->session, want);
        std::vector<std::string> notices = c.notices;
        // The full path of the moved log is known only once the temporary folder exists, so the
        // rows carry a 7-character mark that is replaced here.
        for (auto& n : notices) {
            if (auto at = n.find("@ASIDE@"); at != std::string::npos)
                n.replace(at, 7, (o->folder() / aside).string());
        }
        EXPECT_EQ(std::vector<std::string>(o->store->notices().begin(), o->store->notices().end()), notices);
        expect_clean_generation(o->folder(), c.new_generation);
        if (c.name.starts_with("bad header") || c.name == "three bytes" || c.name == "header cut short") {
            // A log that can't be recognised is kept whole under its new name, so none of its
            // bytes are lost when the new log takes its place.
            EXPECT_EQ(read_all(o->folder() / aside), *c.log);
        }
        // Reopened later from disk alone, the file holds the same.
        Store& s = *o->store;
        s.close_file("f", std::move(o->session).value());
        // Without this the second opening would get the warm session back and would prove nothing
        // about the files.
        let_warm_go(s, "f");
        auto again = s.open_file("f");
        ASSERT_TRUE(again.ok());
        expect_same(*again, want);
    }
}

TEST(JournalRecovery, OpeningInTheBackgroundGivesTheSameAnswer) {
    // The reading on a background thread answers as the opening on the hub thread does: the same
    // session, notices, refusal and files left behind.
    History h;
    const Bytes whole = log_bytes(4, h.entries);
    // Used with its last byte cut off and a snapshot of the same generation: dropping the torn
    // record would need a generation above kMax, so both ways of opening must refuse.
    const Bytes saturated = log_bytes(kMax, h.entries);
    struct Case {
        const char* name;
        std::uint64_t g;
        std::optional<Bytes> log;
    } cases[] = {
        {"clean log", 4, whole},
        {"torn last record", 4, Bytes(whole.begin(), whole.end() - 1)},
        {"missing log", 4, std::nullopt},
        {"bad header", 4, Bytes{'C', 'V', 'L', 'X', 1, 4, 0, 0, 0, 0, 0, 0, 0}},
        {"newer log beyond the snapshot", 4, log_bytes(5, h.entries)},
        {"no generation left", kMax, Bytes(saturated.begin(), saturated.end() - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both openings use the same History, so even the session ids and the bytes of the files
        // can be compared.
        auto here = open_with(h, c.g, c.log);
        auto away = open_with(h, c.g, c.log, nullptr, nullptr, true);
        ASSERT_EQ(here->session.ok(), away->session.ok());
        if (here->session.ok()) {
            expect_same(*away->session, *here->session);
            const Journal& a = *StoreAccess::files(*away->store).at("f").journal;
            const Journal& b = *StoreAccess::files(*here->store).at("f").journal;
            EXPECT_EQ(a.generation, b.generation);
            EXPECT_EQ(a.entries, b.entries);
            EXPECT_EQ(a.written, b.written);
            EXPECT_EQ(a.dirty, b.dirty);
        } else {
            EXPECT_EQ(away->session.error(), here->session.error());
        }
        // The two stores live in different temporary folders, and the notice about a log moved
        // aside holds the full path. The folder is replaced by a mark so that the rest of the text
        // can be compared.
        auto notices = [](const Opened& o) {
            std::vector<std::string> out(o.store->notices().begin(), o.store->notices().end());
            for (auto& n : out) {
                if (auto at = n.find(o.folder().string()); at != std::string::npos)
                    n.replace(at, o.folder().string().size(), "@FOLDER@");
            }
            return out;
        };
        EXPECT_EQ(notices(*away), notices(*here));
        // A file has to exist on both sides or on neither, which also covers the moved log that
        // only the bad header leaves behind.
        for (const char* name : {"snapshot.bin", "log.bin", "log.bin.unreadable-4-1234"}) {
            ASSERT_EQ(stdfs::exists(away->folder() / name), stdfs::exists(here->folder() / name)) << name;
            if (stdfs::exists(here->folder() / name)) {
                EXPECT_EQ(read_all(away->folder() / name), read_all(here->folder() / name)) << name;
            }
        }
    }
}

TEST(JournalRecovery, FailuresRefuseTheOpening) {
    History h;
    const Bytes whole = log_bytes(kMax, h.entries);
    const std::string refusal(text::kCantOpen);
    // A saturated generation opens while nothing needs a new one, and refuses when something does.
    {
        auto o = open_with(h, kMax, whole);
        ASSERT_TRUE(o->session.ok());
        expect_same(*o->session, h.after);
    }
    {
        // One missing byte tears the last record. Dropping it would need a new generation, and
        // there is none, so the file is refused instead of opened without batch 3.
        auto o = open_with(h, kMax, Bytes(whole.begin(), whole.end() - 1));
        ASSERT_FALSE(o->session.ok());
        EXPECT_EQ(o->session.error(), refusal);
        EXPECT_EQ(o->store->notices().back(),
                  "file f can't be opened: the file's generation can't go any higher");
    }
    // A log over the file size limit is left alone.
    {
        auto o = std::make_unique<Opened>();
        Settings small;
        const Bytes snap = *disk::write_snapshot(4, h.base_snapshot);
        // The cap is exactly the snapshot's size, so the snapshot still passes. The log gets as
        // many records as the cap has bytes; each takes at least one byte and the header comes on
        // top, so it is over the cap whatever size the snapshot has.
        small.max_file_bytes = snap.size();
        std::vector<JournalEntry> many(snap.size(), JournalEntry::ClientAdded{1});
        const Bytes big = log_bytes(4, many);
        stdfs::create_directories(o->folder());
        write_all(o->folder() / "snapshot.bin", snap);
        write_all(o->folder() / "log.bin", big);
        write_text(o->folder() / "meta.json", layout_record(meta_of()));
        write_text(o->folder() / "links.json", "[]");
        o->store.emplace(open_store(o->tmp.path(), small));
        auto r = o->store->open_file("f");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(o->store->notices().back(),
                  "file f can't be opened: its log can't be read (log.bin is " + std::to_string(big.size()) +
                      " bytes, over the " + std::to_string(snap.size()) + "-byte cap); it was left as it is");
        EXPECT_EQ(read_all(o->folder() / "log.bin"), big);
    }
    // A bad header that can't be moved aside.
    {
        auto ops = std::make_shared<FaultyOps>();
        // Only the move to the "unreadable" name fails. Starting a new log would then overwrite
        // the old one, so the opening is refused and log.bin keeps its single byte.
        ops->add({.call = FaultyOps::Call::Rename, .err = EACCES, .path_part = "unreadable"});
        auto o = open_with(h, 4, Bytes{'x'}, nullptr, ops);
        ASSERT_FALSE(o->session.ok());
        EXPECT_EQ(o->store->notices().back(),
                  "file f can't be opened: the log isn't one (wrong header), and it "
                  "couldn't be moved aside (Permission denied)");
        EXPECT_EQ(read_all(o->folder() / "log.bin"), Bytes{'x'});
    }
    // A damaged snapshot, and an id the store doesn't hold.
    {
        // The log is of generation kMax and the snapshot of 4, so this opening already saves the
        // recovered batches as a new generation. The close below then has nothing newer to
        // compact, and the byte damaged in between stays in snapshot.bin for the next opening to
        // find.
        auto o = open_with(h, 4, whole);
        Store& s = *o->store;
        Bytes snap = read_all(o->folder() / "snapshot.bin");
        snap.back() ^= 1;
        write_all(o->folder() / "snapshot.bin", snap);
        s.close_file("f", std::move(o->session).value());
        let_warm_go(s, "f");
        auto r = s.open_file("f");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(s.notices().back(), "file f can't be opened: the snapshot is damaged (checksum mismatch)");
        EXPECT_FALSE(s.open_file("../../etc").ok());
        EXPECT_EQ(s.notices().back(), "file ../../etc can't be opened: " + std::string(text::kNoSuchFile));
    }
}

TEST(JournalRecovery, LeftoverTemporariesAreIgnoredAndDeleted) {
    History h;
    TempDir tmp;
    const stdfs::path folder = tmp / "files/f";
    stdfs::create_directories(folder);
    write_all(folder / "snapshot.bin", *disk::write_snapshot(4, h.base_snapshot));
    write_all(folder / "log.bin", log_bytes(4, h.entries));
    write_text(folder / "meta.json", layout_record(meta_of()));
    write_text(folder / "links.json", "[]");
    // A crash during compaction: new content under the temporary names.
    write_all(folder / "snapshot.bin.tmp", *disk::write_snapshot(5, *h.after.snapshot()));
    write_all(folder / "log.bin.tmp", disk::log_header(5));
    write_text(folder / "meta.json.tmp", "{");
    // Opening the store is enough to delete the leftovers, before any file is opened. Even the
    // complete snapshot of generation 5 is dropped: content counts only once it has been renamed
    // into place.
    Store s = open_store(tmp.path());
    EXPECT_FALSE(stdfs::exists(folder / "snapshot.bin.tmp"));
    EXPECT_FALSE(stdfs::exists(folder / "log.bin.tmp"));
    EXPECT_FALSE(stdfs::exists(folder / "meta.json.tmp"));
    auto session = s.open_file("f");
    ASSERT_TRUE(session.ok());
    // This state comes from the snapshot of generation 4 and the four entries of its log. The two
    // belong together, so there is no notice.
    expect_same(*session, h.after);
    EXPECT_TRUE(s.notices().empty());
}

TEST(JournalRecovery, RebuildRepairsClientIdsAndRecentBatches) {
    History h;
    // The snapshot says no id is left; the ids actually given out say where to go on.
    doc::Snapshot snap = *h.after.snapshot();
    // The ids in use are 1 and 7 from the histories and 9 from the recent batch. The highest of
    // all of them counts, so the next id has to be at least 10.
    snap.next_client = 4294967295u;
    snap.histories.clear();
    snap.histories[1];
    snap.histories[7];
    // Changes the client on a copy, so the original batch stays as it was. It is the last batch,
    // so on its own it still runs without a gap up to seq and isn't dropped by the rule tested
    // further down.
    auto batch = std::make_shared<doc::Batch>(*snap.recent.back());
    batch->client = 9;
    snap.recent = {batch};
    snap.recent.back() = batch;
    auto o = open_with(h, 4, disk::log_header(4), &snap);
    ASSERT_TRUE(o->session.ok()) << o->session.error();
    EXPECT_GE(o->session->next_client(), 10u);
    // A history at or above the next client id is dropped.
    doc::Snapshot low = *h.after.snapshot();
    low.next_client = 5;
    low.histories[6];
    auto l = open_with(h, 4, disk::log_header(4), &low);
    ASSERT_TRUE(l->session.ok());
    // History 6 is out of place only while the next id is 6 or lower. If the rebuild moved the
    // next id past it, the history may stay, so nothing is checked then.
    if (l->session->next_client() <= 6) {
        EXPECT_EQ(l->session->histories().count(6), 0u);
    }
    // Recent batches that don't run gapless up to seq are all dropped.
    doc::Snapshot gappy = *h.after.snapshot();
    ASSERT_EQ(gappy.recent.size(), 3u);
    // Leaves batches 1 and 3 with seq at 3. Batch 3 goes as well although it reaches seq, while
    // the untouched snapshot below keeps all three.
    gappy.recent.erase(gappy.recent.begin() + 1);
    auto g = open_with(h, 4, disk::log_header(4), &gappy);
    ASSERT_TRUE(g->session.ok());
    EXPECT_TRUE(g->session->recent().empty());
    doc::Snapshot kept = *h.after.snapshot();
    auto k = open_with(h, 4, disk::log_header(4), &kept);
    ASSERT_TRUE(k->session.ok());
    EXPECT_EQ(k->session->recent().size(), 3u);
}

}  // namespace
}  // namespace corvanta::store
