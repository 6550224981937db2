// The bounded run of the simulation: a fixed list of seeds, each a history of a few hundred steps, with
// the kinds of history the server is known to get wrong left out (ci_options). A failing seed prints its
// shortest failing history.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "sim.hpp"
#include "sim_disk.hpp"

namespace corvanta::sim {
namespace {

// The seed's figures.
Figures expect_passes(uint64_t seed, const Options& options) {
    const Outcome out = run_seed(seed, options);
    if (out.ok) return out.figures;
    const History shortest = shrink(out.history, options, 150, seed);
    ADD_FAILURE() << "seed " << seed << " (history " << std::hex << out.hash << std::dec
                  << ") broke a promise after step " << out.failed_at << ": " << out.failure
                  << "\nshortest failing history (" << shortest.size() << " steps):\n"
                  << describe(shortest)
                  << "which fails with: " << run_history(shortest, options, seed).failure;
    return out.figures;
}

TEST(Simulation, SeedsKeepEveryPromise) {
    const Options options = ci_options();
    Figures total;
    for (uint64_t seed = 1; seed <= 80; ++seed) {
        SCOPED_TRACE(seed);
        total.add(expect_passes(seed, options));
    }
    // The paths taken only in hard places are taken: the flush under way waited for on the hub's thread
    // as the send gate was crowded (and its end's news coming after), and files expiring.
    EXPECT_GT(total.crowded_settles, 0u);
    EXPECT_GT(total.stale_flushes, 0u);
    EXPECT_GT(total.expired_files, 0u);
}

// Histories without faults of the disk or crashes: the server's ordinary rounds, which every seed must
// pass whatever is known to go wrong under faults.
TEST(Simulation, SeedsWithoutFaults) {
    Options options = ci_options();
    options.disk_faults = false;
    options.crashes = false;
    for (uint64_t seed = 200; seed < 240; ++seed) {
        SCOPED_TRACE(seed);
        expect_passes(seed, options);
    }
}

// The simulated disk: a file renamed into place, then appended to and synced under its new name. Until
// its folder is synced, a crash takes the name back to what it held; once the folder is synced, the name
// holds everything synced into the file, not just what it held when it was renamed.
TEST(SimulatedDisk, ANameARenameGaveHoldsWhatWasSyncedIntoItOnceItsFolderIsSynced) {
    namespace stdfs = std::filesystem;
    const stdfs::path dir = stdfs::temp_directory_path() / ("corvanta-simdisk-" + std::to_string(::getpid()));
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    for (const bool folder_synced : {false, true}) {
        SCOPED_TRACE(folder_synced ? "folder synced" : "folder not synced");
        SimDisk disk(dir);
        auto write = [&](const stdfs::path& p, int flags, const std::string& text) {
            const int fd = disk.open(p, O_WRONLY | O_CREAT | flags, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(disk.write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            ASSERT_EQ(disk.fsync(fd), 0);
            ::close(fd);
        };
        write(dir / "log", O_TRUNC, "old");
        ASSERT_EQ(disk.sync_dir(dir), 0);
        write(dir / "log.tmp", O_TRUNC, "new");
        ASSERT_EQ(disk.rename(dir / "log.tmp", dir / "log"), 0);
        write(dir / "log", O_APPEND, "+more");
        if (folder_synced) {
            ASSERT_EQ(disk.sync_dir(dir), 0);
        }
        disk.crash(std::nullopt);
        const auto left = read_file(dir / "log");
        ASSERT_TRUE(left.has_value());
        EXPECT_EQ(std::string(left->begin(), left->end()), folder_synced ? "new+more" : "old");
    }
    stdfs::remove_all(dir);
}

// The simulated disk is strict about what a crash leaves: each case works in a folder whose file "a"
// (holding "old") and subfolder "d" are on the platter, then crashes; what the folder then holds. The
// platter's image taken just before (a virtual crash) holds the same, but untorn, and leaves the folder
// as it was.
TEST(SimulatedDisk, ACrashLeavesOnlyWhatWasSyncedWhereItsFolderWasSynced) {
    namespace stdfs = std::filesystem;
    const stdfs::path dir =
        stdfs::temp_directory_path() / ("corvanta-simdisk-strict-" + std::to_string(::getpid()));
    const stdfs::path image = dir.string() + "-image";
    auto text = [](const stdfs::path& p) -> std::string {
        const auto b = read_file(p);
        return b ? std::string(b->begin(), b->end()) : "(none)";
    };
    auto put = [](SimDisk& disk, const stdfs::path& p, int flags, const std::string& t, bool sync) {
        const int fd = disk.open(p, O_WRONLY | O_CREAT | flags, 0644);
        const ssize_t n = fd < 0 ? -1 : disk.write(fd, t.data(), t.size());
        const int synced = sync && fd >= 0 ? disk.fsync(fd) : 0;
        if (fd >= 0) ::close(fd);
        return n == static_cast<ssize_t>(t.size()) && synced == 0;
    };
    struct Case {
        const char* name;
        std::function<void(SimDisk&)> act;
        std::string a, b;  // what "a" and "b" hold after the crash ("(none)": no such file)
        bool d_there;
    };
    const Case cases[] = {
        {"a new file synced, its folder not", [&](SimDisk& k) { put(k, dir / "b", O_TRUNC, "new", true); },
         "old", "(none)", true},
        {"a new file synced, then its folder",
         [&](SimDisk& k) {
             put(k, dir / "b", O_TRUNC, "new", true);
             (void)k.sync_dir(dir);
         },
         "old", "new", true},
        {"a new file's name synced, its bytes not",
         [&](SimDisk& k) {
             put(k, dir / "b", O_TRUNC, "new", false);
             (void)k.sync_dir(dir);
         },
         "old", "", true},
        {"a deletion, its folder not synced",
         [&](SimDisk&) {
             stdfs::remove(dir / "a");
             stdfs::remove_all(dir / "d");
         },
         "old", "(none)", true},
        {"a deletion, its folder synced",
         [&](SimDisk& k) {
             stdfs::remove(dir / "a");
             stdfs::remove_all(dir / "d");
             (void)k.sync_dir(dir);
         },
         "(none)", "(none)", false},
        {"a rename, its folder not synced", [&](SimDisk& k) { (void)k.rename(dir / "a", dir / "b"); }, "old",
         "(none)", true},
        {"a failed sync's bytes, then a good sync",
         [&](SimDisk& k) {
             k.arm(SimDisk::Fault::Sync, EIO, 0);
             put(k, dir / "a", O_APPEND, "+lost", true);
             put(k, dir / "a", O_APPEND, "+kept", true);
         },
         std::string("old") + std::string(5, '\0') + "+kept", "(none)", true},
        {"a failed write, then a good sync",
         [&](SimDisk& k) {
             k.arm(SimDisk::Fault::Write, ENOSPC, 0);
             put(k, dir / "a", O_APPEND, "+half", false);
             put(k, dir / "a", O_APPEND, "", true);
         },
         "old+h", "(none)", true},
        {"a write in place torn by the crash", [&](SimDisk& k) { put(k, dir / "a", O_TRUNC, "NEW", false); },
         "Nld", "(none)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(dir);
        stdfs::create_directories(dir / "d");
        { std::ofstream(dir / "a") << "old"; }
        SimDisk disk(dir);
        c.act(disk);
        const bool torn = std::string(c.name) == "a write in place torn by the crash";
        // A virtual crash first: the platter's image, untorn, in a folder of its own; the disk goes on.
        stdfs::remove_all(image);
        stdfs::create_directories(image);
        const std::string now = text(dir / "a");
        disk.platter_to(image);
        EXPECT_EQ(text(image / "a"), torn ? "old" : c.a);
        EXPECT_EQ(text(image / "b"), c.b);
        EXPECT_EQ(stdfs::is_directory(image / "d"), c.d_there);
        EXPECT_EQ(text(dir / "a"), now);
        disk.crash(torn ? std::optional<double>(0.34) : std::nullopt);
        EXPECT_EQ(text(dir / "a"), c.a);
        EXPECT_EQ(text(dir / "b"), c.b);
        EXPECT_EQ(stdfs::is_directory(dir / "d"), c.d_there);
    }
    stdfs::remove_all(dir);
    stdfs::remove_all(image);
}

// A history kept as a test, run with the seed it was drawn by (which names the files).
struct FixedHistory {
    const char* name;
    uint64_t seed;
    History history;
};

// Runs it (with the CI's options unless given others); it must keep every promise.
Outcome expect_keeps_promises(const FixedHistory& c, const Options& options = ci_options()) {
    SCOPED_TRACE(c.name);
    Outcome out = run_history(c.history, options, c.seed);
    EXPECT_TRUE(out.ok) << "after step " << out.failed_at << ": " << out.failure;
    return out;
}

// Histories that once broke a promise, each run with the seed it was drawn by (which names the files).
TEST(Simulation, HistoriesThatOnceFailedKeepEveryPromise) {
    using K = Step::Kind;
    const FixedHistory cases[] = {
        // A client floods pings and refused batches, then the server stops cleanly: the flood's answers
        // reach it (the stop's rounds are the hub's own size) before the close.
        {"a flood before a clean stop",
         12192,
         {{K::Join, 19, 1, 0, 0},
          {K::Round, 2},
          {K::Join, 21, 0, 2, 0},
          {K::Job, 11},
          {K::Round, 256},
          {K::Job, 6},
          {K::Batch, 19, 0},
          {K::Batch, 19, 2},
          {K::Leave, 21},
          {K::Round, 4},
          {K::Join, 26, 0, 1, 21},
          {K::Round, 3},
          {K::Flood, 26, 437},
          {K::Flood, 26, 398},
          {K::Flood, 26, 446},
          {K::Stop}}},
        // The folder's sync after a closing's save named the file's new log fails; the file opens again
        // and takes a batch, then the machine crashes: the acknowledged batch is in the log the folder
        // names on disk.
        {"a batch after a save whose folder sync failed, then a crash",
         101975,
         {{K::Join, 23, 1, 0, 0},
          {K::Round, 5},
          {K::Job, 7},
          {K::Round, 256},
          {K::Batch, 23, 1},
          {K::Leave, 23},
          {K::Round, 5},
          {K::Fault, 1, 1, 3},
          {K::Join, 32, 1, 0, 0},
          {K::Round, 4},
          {K::Job, 2},
          {K::Round, 256},
          {K::Batch, 32, 0},
          {K::Round, 4},
          {K::Crash, 198}}},
        // A library's new version is published while a join writes the file's meta.json, which names the
        // version already; the machine crashes before the version's file is written: the file opens with
        // no library, not one whose bundle isn't there.
        {"a crash before a library version's file is written",
         701112,
         {{K::Manage, 7, 1, 0},
          {K::Library, 8, 1, 0},
          {K::Round, 7},
          {K::Job, 9},
          {K::Round, 3},
          {K::Job, 11},
          {K::Join, 21, 1, 0, 0},
          {K::Round, 4},
          {K::Crash, 0}}},
        // A library's publish fails at its meta.json's sync, and the rewrite of meta.json that gives the
        // previous version back fails too; then the server stops cleanly: the stop writes meta.json
        // again, and the refused version isn't the file's.
        {"a refused library version whose meta.json rewrite failed, then a clean stop",
         1224,
         {{K::Manage, 12, 0, 1},
          {K::Round, 7},
          {K::Job, 1},
          {K::Round, 1},
          {K::Job, 14},
          {K::Round, 4},
          {K::Library, 42, 2, 1},
          {K::Round, 7},
          {K::Job, 11},
          {K::Round, 6},
          {K::Fault, 1, 0, 3},
          {K::Job, 12},
          {K::Fault, 0, 0, 0}}},
        // A member's batch is logged, both members leave and the file's removal is asked; the flush that
        // holds the batch fails (ENOSPC) and the removal, taken in right after, drops what its people were
        // queued from the next flush on; then the machine crashes. The batch's acknowledgement, queued
        // for the failed flush, stays dropped: the file comes back without it.
        {"a removal right after a failed flush, then a crash",
         7332751,
         {{K::Join, 50, 1, 1, 0},
          {K::Round, 1},
          {K::Join, 51, 1, 0, 0},
          {K::Join, 54, 0, 2, 0},
          {K::Round, 2},
          {K::Job, 12},
          {K::Job, 8},
          {K::Fault, 0, 0, 2},
          {K::Round, 8},
          {K::Batch, 51, 0},
          {K::Leave, 50},
          {K::Leave, 51},
          {K::Manage, 57, 1, 1},
          {K::Round, 2},
          {K::Round, 8},
          {K::Crash, 0}}},
        // Two library sessions publish versions 2 and 1 of a file that has none; version 1 is taken
        // first and version 2 after it, and both are answered, the answer of version 2 read first. A third
        // session's version 2 is then refused, as version 2 is the file's already; it still is after the
        // clean stop, as answered.
        {"a version refused as it was published already, its answers read out of order",
         7317029,
         {{K::Manage, 11, 0, 0},
          {K::Round, 3},
          {K::Job, 5},
          {K::Round, 3},
          {K::Job, 14},
          {K::Join, 31, 0, 0, 0},
          {K::Round, 256},
          {K::Join, 33, 0, 1, 0},
          {K::Join, 34, 1, 0, 0},
          {K::Join, 35, 2, 2, 0},
          {K::Library, 36, 2, 2},
          {K::Join, 37, 0, 0, 0},
          {K::Join, 39, 0, 2, 0},
          {K::Round, 256},
          {K::Join, 40, 1, 2, 0},
          {K::Job, 4},
          {K::Job, 4},
          {K::Join, 41, 1, 0, 0},
          {K::Round, 7},
          {K::Library, 42, 2, 1},
          {K::Job, 6},
          {K::Job, 11},
          {K::Job, 2},
          {K::Job, 2},
          {K::Round, 3},
          {K::Job, 11},
          {K::Job, 14},
          {K::Job, 5},
          {K::Round, 4},
          {K::Fault, 0, 0, 3},
          {K::Library, 78, 2, 2},
          {K::Round, 5},
          {K::Job, 6}}},
        // A member floods pings and refused batches; the other member leaves and its place is resumed on
        // a new connection. The hub lets a held join go after the round's flush and comes round again at
        // once for its welcome: a quiet point is judged once the hub's own deadlines have come.
        {"a resume after a flood, welcomed in the round the hub comes round for",
         900104,
         {{K::Join, 19, 0, 0, 0},
          {K::Join, 21, 0, 1, 0},
          {K::Settle},
          {K::Flood, 21, 151},
          {K::Leave, 19},
          {K::Join, 22, 0, 2, 19}}},
        // A file's removal is refused as its folder couldn't be renamed aside (the file is no longer
        // served, its people were told it was removed); the stop deletes the folder again and fails too,
        // at its rename (then the end's clean stop), or at the sync of files/ after it: as the stop says,
        // the folder is still there, and the file is back from the next start on.
        {"a refused removal whose folder the stop couldn't delete either",
         902609,
         {{K::Join, 5, 0, 0, 0},
          {K::Join, 14, 1, 0, 0},
          {K::Settle},
          {K::Manage, 20, 1, 0},
          {K::Fault, 3, 1, 0},
          {K::Round, 2},
          {K::LaneJob, 1, 0},
          {K::Fault, 3, 1, 3}}},
        {"a refused removal whose folder's deletion at the stop wasn't synced",
         904170,
         {{K::Crash, 702},
          {K::Join, 15, 0, 0, 0},
          {K::Round, 3},
          {K::StoreJob, 2, 0},
          {K::Manage, 28, 1, 0},
          {K::Fault, 3, 1, 0},
          {K::Round, 3},
          {K::Job, 3},
          {K::Fault, 1, 0, 0},
          {K::Stop}}},
        // A rename's write of meta.json fails while a join reads the file: the rewrite that gives the old
        // name back is decided as the rename's outcome is taken in, without waiting for the reading.
        {"a failed rename taken in while a join reads the file",
         7000125,
         {{K::Manage, 38, 2, 1, 0},
          {K::Round, 2},
          {K::Join, 39, 1, 0, 31},
          {K::Fault, 3, 1, 0},
          {K::LaneJob, 1, 0},
          {K::Round, 4}}},
        // A member leaves while its batch is applied and comes back at once as an editor: its welcome
        // (with a batch accepted since between the state and the room's presences) must not hold the
        // presence it sent before it left.
        {"a member back while its batch was applied gets its own presence",
         1,
         {{K::Join, 50, 1, 2, 0},
          {K::Join, 62, 1, 0, 0},
          {K::Settle},
          {K::Say, 50, 0},
          {K::Batch, 50, 0},
          {K::Say, 50, 2},
          {K::Leave, 50},
          {K::Join, 70, 1, 0, 50},
          {K::Batch, 62, 1},
          {K::Round, 7},
          {K::LaneJob, 0, 1}}},
    };
    for (const FixedHistory& c : cases)
        (void)expect_keeps_promises(c);
}

// A person refused a batch whose corrections never reached it (it went first) still shows the refused
// change: when it reconnects, its welcome must bring the full state, not the batches it missed, whether
// the session that refused it is still there or was read back from disk after a crash.
TEST(Simulation, APersonWhoMissedItsCorrectionsGetsTheFullStateWhenItComesBack) {
    using K = Step::Kind;
    const FixedHistory cases[] = {
        {"gone before its corrections were written, back at once",
         22,
         {{K::Join, 29, 0, 2, 0},
          {K::Round, 7},
          {K::Job, 13},
          {K::Round, 6},
          {K::Batch, 29, 0},
          {K::Leave, 29},
          {K::Join, 34, 0, 0, 29},
          {K::Round, 2}}},
        {"gone before its corrections were written, back after a crash",
         475,
         {{K::Join, 17, 1, 2, 0},
          {K::Round, 2},
          {K::LaneJob, 0, 0},
          {K::Round, 8},
          {K::Batch, 17, 2},
          {K::Leave, 17},
          {K::Round, 7},
          {K::Crash, 0},
          {K::Join, 24, 1, 0, 17}}},
    };
    // Recorded with the files read and written at once (a stepped store would leave the joins waiting
    // for their readings).
    Options options = ci_options();
    options.step_store = false;
    for (const FixedHistory& c : cases)
        EXPECT_GE(expect_keeps_promises(c, options).figures.welcomes, 2u) << c.name;
}

// Histories in which a batch is acknowledged while a name the file's folder holds it under is not yet
// on the disk but for a folder sync the store makes before it acknowledges: a crash right then would lose
// it. No crash of the history lands there; the virtual crash at the acknowledgement is what would find
// the batch missing were that sync left out.
TEST(Simulation, AcknowledgedBatchesOutlastACrashRightAfterTheirAcknowledgement) {
    using K = Step::Kind;
    const FixedHistory cases[] = {
        // A save's folder sync fails after it named the file's next log; the file is read again for a
        // join, and a batch appended to that log is acknowledged.
        {"appended to a log read again after its save's folder sync failed",
         20001139,
         {{K::Manage, 22, 1, 0, 0},
          {K::Join, 29, 1, 0, 0},
          {K::Settle},
          {K::Join, 31, 0, 0, 0},
          {K::Batch, 29, 0},
          {K::Leave, 29},
          {K::Join, 32, 1, 0, 29},
          {K::Round, 3},
          {K::StoreJob, 0, 0},
          {K::Fault, 1, 0, 3},
          {K::Round, 8},
          {K::StoreJob, 1, 0},
          {K::Round, 6},
          {K::StoreJob, 2, 0},
          {K::Round, 2},
          {K::Batch, 32, 0}}},
        // A compaction renames its new log into place; a batch appended to it is acknowledged, and the
        // folder sync of the compaction's meta.json fails.
        {"appended to a log a compaction renamed into place",
         20001631,
         {{K::Join, 44, 0, 0, 0},
          {K::Join, 51, 0, 1, 0},
          {K::Settle},
          {K::Flood, 44, 266},
          {K::Settle},
          {K::Batch, 51, 1},
          {K::Round, 7},
          {K::Join, 57, 0, 1, 0},
          {K::StoreJob, 1, 0},
          {K::Batch, 44, 1},
          {K::Fault, 5, 1, 0}}},
    };
    for (const FixedHistory& c : cases)
        EXPECT_GE(expect_keeps_promises(c).figures.virtual_crashes, 1u) << c.name;
}

// A seed runs the same way every time: the same steps, and the same run of them (what the figures count,
// the broken promise if any), however the store names its files; its history run again given its seed
// does too. Seeds whose files, named by the kernel's random source, were torn or failed differently
// from run to run, with the CI's options and with the defaults.
TEST(Simulation, SameSeedSameHistory) {
    Options defaults;
    const std::pair<const char*, Options> option_sets[] = {{"ci", ci_options()}, {"defaults", defaults}};
    for (const auto& [name, options] : option_sets) {
        for (const uint64_t seed : {3, 7, 13, 15, 17, 22}) {
            SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed));
            const Outcome a = run_seed(seed, options);
            const Outcome b = run_seed(seed, options);
            EXPECT_EQ(a.hash, b.hash);
            EXPECT_EQ(a.history, b.history);
            EXPECT_EQ(a.figures, b.figures);
            EXPECT_EQ(a.ok, b.ok);
            EXPECT_EQ(a.failure, b.failure);
            EXPECT_EQ(a.failed_at, b.failed_at);
            const Outcome again = run_history(a.history, options, seed);
            EXPECT_EQ(again.hash, a.hash);
            EXPECT_EQ(again.figures, a.figures);
            EXPECT_EQ(again.failure, a.failure);
        }
    }
}

}  // namespace
}  // namespace corvanta::sim
