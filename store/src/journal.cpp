// Change logs: framing a session's entries, writing and syncing them at the end of each hub round,
// compacting a log into a new snapshot, and the free-space gate.
//
// The durability rule: every record framed in a round is written and fdatasync'ed by flush_logs before
// the hub lets any message of that round leave. The syncs of different files run concurrently on a
// small pool of threads; flush_logs returns only after every one of them has finished.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "corvanta/base/log.hpp"
#include "corvanta/store/store.hpp"
#include "sync_pool.hpp"

namespace corvanta::store {

namespace {

constexpr std::size_t kSyncThreads = 8;

std::string mib(std::uint64_t n) {
    return std::to_string(n / 1048576);
}

}  // namespace

// ---- appending ----

Result<std::uint64_t, std::monostate> journal::append(std::string_view id, Journal& j, disk::FileOps& ops) {
    if (j.pending.empty()) return std::uint64_t{0};
    std::size_t done = 0;
    int err = 0;
    while (done < j.pending.size()) {
        const ssize_t n = ops.write(j.fd.get(), j.pending.data() + done, j.pending.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) {
            err = -1;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (err == 0) {
        int rc;
        do {
            rc = ops.fdatasync(j.fd.get());
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) err = errno;
    }
    if (err != 0) {
        const std::string why =
            err < 0 ? std::string("failed to write whole buffer") : fs::sys_error(err).text;
        log::error(target::kJournal, "file " + std::string(id) + ": couldn't write its log: " + why);
        return Err{std::monostate{}};
    }
    const std::uint64_t n = j.pending.size();
    j.written += n;
    j.pending.clear();
    return n;
}

void Store::log_changes(std::string_view id, doc::Session& session) {
    if (!session.log) return;
    std::vector<doc::JournalEntry> taken = std::exchange(*session.log, {});
    if (taken.empty()) return;
    auto it = files.find(std::string(id));
    if (it == files.end() || !it->second.journal) return;
    FileEntry& entry = it->second;
    Journal& j = *entry.journal;
    for (const doc::JournalEntry& e : taken) {
        auto framed = disk::frame_entry(e);
        if (framed.ok()) {
            j.pending.insert(j.pending.end(), framed->begin(), framed->end());
            continue;
        }
        log::error(target::kBackend,
                   "file " + std::string(id) + ": a change couldn't be logged: " + framed.error());
        if (std::holds_alternative<doc::JournalEntry::Accepted>(e.v)) {
            // A batch that can't be logged must not be relayed as if it were kept: the file takes the
            // failed-log path (its people reconnect and find the state on disk).
            entry.journal.reset();
            failed_files.push_back(std::string(id));
            return;
        }
    }
    j.entries += taken.size();
    j.dirty = true;
    entry.meta.updated = now();
    const std::uint64_t size = j.pending.size() + j.written;
    if (j.entries >= settings.compact_after || size >= settings.compact_bytes) compact(id, session);
}

std::vector<std::string> Store::flush_logs() {
    std::vector<std::string> failed = std::exchange(failed_files, {});
    struct Job {
        const std::string* id;
        FileEntry* entry;
        Result<std::uint64_t, std::monostate> outcome = std::uint64_t{0};
    };
    std::vector<Job> jobs;
    for (auto& [id, entry] : files) {
        if (entry.journal && !entry.journal->pending.empty()) jobs.push_back(Job{&id, &entry});
    }
    disk::FileOps& file_ops = *ops;
    if (jobs.size() == 1) {
        jobs[0].outcome = journal::append(*jobs[0].id, *jobs[0].entry->journal, file_ops);
    } else if (jobs.size() > 1) {
        if (!sync_pool_) sync_pool_ = std::make_unique<SyncPool>(kSyncThreads - 1);
        std::vector<std::function<void()>> work;
        work.reserve(jobs.size());
        for (Job& job : jobs) {
            work.emplace_back(
                [&job, &file_ops] { job.outcome = journal::append(*job.id, *job.entry->journal, file_ops); });
        }
        sync_pool_->run(work);
    }
    for (Job& job : jobs) {
        if (job.outcome.ok()) {
            job.entry->bytes += *job.outcome;
        } else {
            job.entry->journal.reset();
            failed.push_back(*job.id);
        }
    }
    return failed;
}

// ---- compaction ----

Result<Journal, journal::GenerationError> journal::write_generation(Store& store, std::string_view id,
                                                                    std::uint64_t generation,
                                                                    const doc::Session& session) {
    const std::filesystem::path folder = file_folder(store.data_dir, id);
    const std::string name(id);
    auto snapshot = session.snapshot();
    if (!snapshot.ok()) return Err{GenerationError{snapshot.error().fmt(), false}};
    auto bytes = disk::write_snapshot(generation, *snapshot);
    if (!bytes.ok()) return Err{GenerationError{bytes.error(), false}};
    const std::uint64_t n = bytes->size();
    const std::uint64_t limit = store.file_limit();
    if (limit < (std::uint64_t{1} << 63) && n > 2 * limit) {
        return Err{GenerationError{"the snapshot would be " + mib(n) + " MiB, more than can be opened again",
                                   false}};
    }
    if (n > limit) {
        log::warn(target::kJournal, "file " + name + " is " + mib(n) + " MiB, over the " + mib(limit) +
                                        " MiB cap (kept anyway)");
    }
    disk::FileOps& ops = *store.ops;
    // The new snapshot's rename must be on disk before the old log is replaced: otherwise a crash could
    // pair the old snapshot with the new empty log and lose every change the old log held.
    auto snap_written =
        disk::write_atomic(folder / "snapshot.bin", *bytes, false, ops, fs::DirSync::Required);
    if (!snap_written.ok()) {
        return Err{GenerationError{"couldn't write the snapshot: " + snap_written.error().text, false}};
    }
    // Likewise the new log's rename: records appended to it are acknowledged once synced, which only
    // holds if the folder entry already names the new log.
    auto log_written = disk::write_atomic(folder / "log.bin", disk::log_header(generation), false, ops,
                                          fs::DirSync::Required);
    if (!log_written.ok())
        return Err{GenerationError{"couldn't start the log: " + log_written.error().text, true}};
    fs::UniqueFd fd(ops.open(folder / "log.bin", O_WRONLY | O_APPEND, 0));
    if (!fd) return Err{GenerationError{"couldn't open the log: " + fs::sys_error(errno).text, true}};
    auto it = store.files.find(name);
    if (it != store.files.end()) {
        it->second.bytes = n + disk::kLogHeader;
        it->second.meta.seq = session.seq;
        auto meta_written = json::write_meta(folder / "meta.json", it->second.meta);
        if (!meta_written.ok()) {
            log::warn(target::kJournal,
                      "file " + name + ": couldn't update meta.json: " + meta_written.error());
        }
    }
    Journal j;
    j.fd = std::move(fd);
    j.generation = generation;
    j.written = disk::kLogHeader;
    return j;
}

void Store::compact(std::string_view id, const doc::Session& session) {
    const std::string name(id);
    auto it = files.find(name);
    if (it == files.end() || !it->second.journal) return;
    const std::uint64_t g = it->second.journal->generation;
    if (g == std::numeric_limits<std::uint64_t>::max()) {
        log::error(target::kJournal,
                   "file " + name + ": compaction failed: the file's generation can't go any higher");
        return;
    }
    auto fresh = journal::write_generation(*this, id, g + 1, session);
    if (fresh.ok()) {
        it = files.find(name);
        if (it != files.end()) it->second.journal = std::move(fresh).value();
        CV_LOG(log::Level::Debug, target::kJournal, "compacted file " + name);
        return;
    }
    const journal::GenerationError& e = fresh.error();
    if (!e.cut_short) {
        log::error(target::kJournal, "file " + name + ": compaction failed: " + e.text);
        return;
    }
    notice("file " + name + ": compaction was cut short (" + e.text + "); it was closed");
    log::error(target::kJournal, "file " + name + ": compaction was cut short: " + e.text);
    it = files.find(name);
    if (it != files.end()) it->second.journal.reset();
    failed_files.push_back(name);
}

// ---- the free-space gate ----

Result<void, std::string> Store::check_disk() {
    const clock::Instant t = monotonic();
    const bool stale = disk_check.state == DiskCheck::State::Never ||
                       (t > disk_check.at && t - disk_check.at >= std::chrono::seconds(1));
    if (stale) {
        auto free = disk::free_bytes(data_dir, *ops);
        disk_check.at = t;
        if (free.ok()) {
            disk_check.state = DiskCheck::State::Read;
            disk_check.free = *free;
        } else {
            disk_check.state = DiskCheck::State::Failed;
        }
    }
    if (disk_check.state == DiskCheck::State::Read && disk_check.free < settings.min_free_bytes) {
        return Err{std::string(text::kDiskFull)};
    }
    return {};
}

}  // namespace corvanta::store
