// Change logs: framing a session's entries, writing and syncing them at the end of each hub round,
// compacting a log into a new snapshot, and the free-space gate.
//
// The durability rule: every record framed in a round is written and fdatasync'ed by a flush before
// the hub lets any message of that round leave. The syncs of different files run concurrently on a
// small pool of threads; flush_logs returns only after every one of them has finished, begin_flush at
// once (the hub holds the round's messages back until the flush is done).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "corvanta/base/log.hpp"
#include "corvanta/base/no_wait.hpp"
#include "corvanta/base/worker_pool.hpp"
#include "corvanta/store/disk_format.hpp"
#include "corvanta/store/store.hpp"
#include "store_internal.hpp"

namespace corvanta::store {

namespace {

// Sync threads of one flush at most. The disk takes many syncs in parallel, each on a thread of its own
// (io_uring runs them on kernel threads of the process just the same).
constexpr std::size_t kSyncThreads = 8;

// The threads that share a flush of `files` files: each takes a run of them, writes each and starts its
// writeback, then syncs them in turn, the later syncs finding their data already on its way. On the
// machine's disk (bench_log_sync, 2 cores), with 8 threads, a round of 100 files took 3.1 ms and 2.4 ms
// of processor time so, against 7.7 and 5.0 ms with one file at a time to each thread; a round of 1,000
// files 28 ms against 85 (more threads gained little under 300 files a round).
std::size_t flush_shares(std::size_t files) {
    return std::min(files, kSyncThreads);
}

// Compactions and saves of files whose room emptied written at once.
constexpr std::size_t kSaveThreads = 2;

std::string mib(std::uint64_t n) {
    return std::to_string(n / 1048576);
}

}  // namespace

// A compaction of one file whose disk work runs on a background thread, in two steps, while the hub
// goes on appending to the old log:
// 1. the new snapshot, built from a copy of the session's state taken on the hub thread, is put in
//    place and the next log is made under its temporary name, holding only its header; a crash from
//    here on finds the old log beside the new snapshot and replays it over the snapshot, which skips
//    what the snapshot already holds;
// 2. once the next log holds every record written after the snapshot was taken (the hub writes them
//    to both logs from then on), it is renamed to log.bin, and meta.json is rewritten.
// Either log that log.bin may name after a crash holds every record that was acknowledged.
struct BackgroundCompaction {
    enum class Stage { Writing, Mirroring };
    // Owned by the hub thread.
    Stage stage = Stage::Writing;
    std::uint64_t generation = 0;
    std::uint64_t seq = 0;               // the session's sequence number in the snapshot
    std::size_t skip = 0;                // bytes at the front of the pending records that the snapshot holds
    std::uint64_t entries_at_start = 0;  // the log's entry count when the snapshot was taken
    Bytes tail;                          // records after the snapshot, so far written to the old log only
    fs::UniqueFd next_log;               // from Mirroring on
    std::uint64_t mirrored = 0;          // bytes written to the next log after its header
    bool stepping = false;               // a step handed over and not yet taken in
    // Handed over by the background thread, in place once the step lands (and `idle` is set, for
    // whoever must wait for it).
    Completion idle{true};                                               // unset while a step runs
    std::uint64_t snapshot_bytes = 0;                                    // step 1
    std::optional<Result<fs::UniqueFd, journal::GenerationError>> made;  // step 1
    std::optional<Result<void, journal::GenerationError>> renamed;       // step 2
};

// ---- appending ----

int internal::cut_back(int fd, std::uint64_t length, disk::FileOps& ops) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    // Never longer: a log found shorter than that is only synced.
    if (static_cast<std::uint64_t>(st.st_size) > length) {
        int rc;
        do {
            rc = ops.ftruncate(fd, static_cast<off_t>(length));
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return errno;
    }
    int rc;
    do {
        rc = ops.fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc != 0 ? errno : 0;
}

namespace {

// Writes every byte; 0, or the errno (-1 when a write took nothing).
int write_all(int fd, const Bytes& bytes, disk::FileOps& ops) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ops.write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return -1;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// 0, or the errno.
int sync_data(int fd, disk::FileOps& ops) {
    int rc;
    do {
        rc = ops.fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc != 0 ? errno : 0;
}

int write_and_sync(int fd, const Bytes& bytes, disk::FileOps& ops) {
    const int err = write_all(fd, bytes, ops);
    return err != 0 ? err : sync_data(fd, ops);
}

void wait_step(BackgroundCompaction& c) {
    c.idle.wait();
}

void log_write_failure(std::string_view id, int err) {
    const std::string why = err < 0 ? std::string("failed to write whole buffer") : fs::sys_error(err).text;
    log::error(target::kJournal, "file " + std::string(id) + ": couldn't write its log: " + why);
}

}  // namespace

namespace {

// One file's writes of a flush, from bytes taken off its journal, so that they may run on a sync
// thread while the journal takes new records: the records mirrored into a compaction's next log
// first, then the log's own.
struct AppendJob {
    std::string id;
    int fd = -1;
    Bytes log;
    bool mirroring = false;
    int mirror_fd = -1;
    Bytes mirror;
    int err = 0;               // as write_and_sync gives it, or kWritesThrew
    bool sync_due = false;     // the log written, its sync still to come
    std::uint64_t synced = 0;  // the log's length when its last sync succeeded
    bool uncut = false;        // it failed, and what it left past `synced` couldn't be cut off
    bool ended = false;        // its writes ran to their end (or failure)
};

// The error of writes that a throw cut short (see fail_cut_short).
constexpr int kWritesThrew = -2;

AppendJob take_append(std::string_view id, Journal& j) {
    AppendJob job;
    job.id = std::string(id);
    BackgroundCompaction* c = j.compacting.get();
    job.mirroring =
        c && c->stage == BackgroundCompaction::Stage::Mirroring && (!j.pending.empty() || !c->tail.empty());
    if (job.mirroring) {
        // The next log gets the same records (after those written to the old log only), then the old.
        job.mirror = std::exchange(c->tail, {});
        job.mirror.insert(job.mirror.end(), j.pending.begin(), j.pending.end());
        job.mirror_fd = c->next_log.get();
    }
    job.fd = j.fd.get();
    job.synced = j.written;
    job.log = std::exchange(j.pending, {});
    j.in_flight = job.log.size();
    return job;
}

// After the log's own write or sync failed: nothing past its last synced length is left to be read.
void cut_failed_log(AppendJob& job, disk::FileOps& ops) {
    if (const int err = internal::cut_back(job.fd, job.synced, ops); err != 0) {
        job.uncut = true;
        log::error(target::kJournal, "file " + job.id + ": couldn't cut its log back to what was synced: " +
                                         fs::sys_error(err).text);
    }
}

// An append's first half: the records mirrored into a compaction's next log written and synced (they
// go first), then the log's own written and, with `ahead`, its writeback started (for a sync that
// comes after other files' writes).
void write_append(AppendJob& job, disk::FileOps& ops, bool ahead) {
    if (job.mirroring) job.err = write_and_sync(job.mirror_fd, job.mirror, ops);
    if (job.err == 0 && !job.log.empty()) {
        job.err = write_all(job.fd, job.log, ops);
        if (job.err == 0) {
            if (ahead) (void)ops.start_writeback(job.fd);
            job.sync_due = true;
        } else {
            log_write_failure(job.id, job.err);
            // A write may have taken part of the bytes.
            cut_failed_log(job, ops);
            return;
        }
    }
    if (job.err != 0) log_write_failure(job.id, job.err);
}

// Its second half: the log synced.
void sync_append(AppendJob& job, disk::FileOps& ops) {
    if (std::exchange(job.sync_due, false)) {
        job.err = sync_data(job.fd, ops);
        if (job.err != 0) {
            log_write_failure(job.id, job.err);
            // The written bytes may still be read back, and whether any reached the disk is unknown.
            cut_failed_log(job, ops);
        }
    }
    job.ended = true;
}

// Writes that a throw cut short, or never began since one cut short those before them: they fail as a
// failed sync does, so that nothing of them is counted as kept, and the log is cut back to what was
// synced (held uncut when it can't be).
void fail_cut_short(AppendJob& job, disk::FileOps& ops) noexcept {
    if (job.ended) return;
    job.ended = true;
    job.sync_due = false;
    job.err = kWritesThrew;
    if (!run_caught("the cut of a log whose writes threw", [&] { cut_failed_log(job, ops); }))
        job.uncut = true;
}

// The writes of one file, on any thread; a throw out of them is their failure.
void run_append(AppendJob& job, disk::FileOps& ops) noexcept {
    const bool ran = run_caught("a log's writes", [&] {
        write_append(job, ops, false);
        sync_append(job, ops);
    });
    if (!ran) fail_cut_short(job, ops);
}

// Back on the journal's owner: the bytes written to the log, or failure.
Result<std::uint64_t, std::monostate> land_append(Journal& j, const AppendJob& job) {
    j.in_flight = 0;
    if (job.err != 0) {
        j.uncut = job.uncut;
        return Err{std::monostate{}};
    }
    if (job.mirroring) j.compacting->mirrored += job.mirror.size();
    j.written += job.log.size();
    return static_cast<std::uint64_t>(job.log.size());
}

}  // namespace

Result<std::uint64_t, std::monostate> journal::append(std::string_view id, Journal& j, disk::FileOps& ops) {
    AppendJob job = take_append(id, j);
    run_append(job, ops);
    return land_append(j, job);
}

// A flush begun and not yet taken in: every file's writes, each run by one sync thread.
struct FlushFlight {
    struct File {
        const std::string* id;
        FileEntry* entry;
        AppendJob append;
    };
    std::vector<File> files;
    // Set by the writes' end, before it tells the owner: every write has ended.
    std::atomic<bool> ended{false};
    // The writes under way (declared last: going, it waits for them before the files go).
    WorkerPool::Group writes;

    // Share `share` of `shares`: a run of the files, all written first, then all synced. A throw
    // fails every file of the share whose writes hadn't ended.
    void run_share(std::size_t share, std::size_t shares, disk::FileOps& ops) noexcept {
        const std::size_t from = files.size() * share / shares;
        const std::size_t to = files.size() * (share + 1) / shares;
        const bool ran = run_caught("a share of a flush's writes", [&] {
            for (std::size_t i = from; i < to; ++i)
                write_append(files[i].append, ops, to - from > 1);
            for (std::size_t i = from; i < to; ++i)
                sync_append(files[i].append, ops);
        });
        if (ran) return;
        for (std::size_t i = from; i < to; ++i)
            fail_cut_short(files[i].append, ops);
    }
};

bool Store::in_flight(const FileEntry& entry) const {
    return flight_ && std::any_of(flight_->files.begin(), flight_->files.end(),
                                  [&](const FlushFlight::File& f) { return f.entry == &entry; });
}

void Store::log_changes(std::string_view id, doc::Session& session) {
    owner_.check("the store");
    std::vector<doc::JournalEntry> taken = session.take_log();
    if (taken.empty()) return;
    auto it = files_.find(id);
    if (it == files_.end() || !it->second.logging() || unlogged_.contains(id)) return;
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
            // failed-log path (its people reconnect and find the state on disk). A log the flush under
            // way is writing closes once that flush is taken in, nothing more framed into it meanwhile.
            failed_files_.push_back(std::string(id));
            if (in_flight(entry)) {
                unlogged_.insert(it->first);
                j.pending.clear();
                recount(entry);
                return;
            }
            drop_journal(it->first, entry);
            return;
        }
    }
    recount(entry);
    j.entries += taken.size();
    j.dirty = true;
    flush_due_.insert(it->first);
    entry.meta.updated = now();
    const std::uint64_t size = j.pending.size() + j.written;
    // The next check comes with later entries, after the compaction running was taken in.
    if (entry.state == FileState::Compacting) return;
    if (j.entries >= settings_.compact_after || size >= settings_.compact_bytes) {
        if (compact_in_background_) {
            // Not waiting for a flush under way: its writes go to the old log, whose records the new
            // snapshot holds already, and the compaction's first step is taken in only by a later flush.
            start_compaction(id, session);
        } else if (!flight_) {
            // A store that compacts on this thread while its flushes run behind (a measure to compare
            // with) leaves it to a later batch while a flush under way may be writing the log.
            compact(id, session);
        }
    }
}

// What every flush does first: the jobs that landed since the last flush are taken in (the writes in
// the order they were handed over, then the saves of files whose room emptied and the compactions'
// steps before this flush's writes, in the order of the files' ids), and the pending records of every
// open log are taken for writing. Only the files listed as due are looked at; those left with nothing
// to wait for leave the list.
void Store::take_in_landed(bool steps_too) {
    take_in_writes(false);
    forget_landed_steps();
    // A record taken in already, waited for, may still be on its list: it is no longer the file's, or
    // (a compaction's step taken in by compaction_ended) its compaction has gone on to a step that may
    // still run, taken in once it has ended. A compaction's steps are taken in only while no flush is
    // under way (the flush may hold the file's records): they stay on their list until then.
    auto saves = landed_->take(&Landed::saves);
    auto steps =
        steps_too ? landed_->take(&Landed::steps) : std::vector<std::shared_ptr<BackgroundCompaction>>{};
    if (saves.empty() && steps.empty()) return;
    std::sort(saves.begin(), saves.end());
    std::sort(steps.begin(), steps.end());
    for (auto due = flush_due_.begin(); due != flush_due_.end();) {
        auto it = files_.find(*due);
        if (it == files_.end()) {
            due = flush_due_.erase(due);
            continue;
        }
        FileEntry& entry = it->second;
        if (entry.state == FileState::Saving && std::binary_search(saves.begin(), saves.end(), entry.saving))
            finish_closing_save(it->first, entry);
        if (entry.state == FileState::Compacting && entry.journal->compacting->stepping &&
            entry.journal->compacting->idle.is_set() &&
            std::binary_search(steps.begin(), steps.end(), entry.journal->compacting))
            take_in(it->first, entry);
        ++due;
    }
}

void Store::take_in_background() {
    owner_.check("the store");
    take_in_landed(!flight_);
}

void Store::prepare_flight(FlushFlight& flight) {
    using Due = std::set<std::string, std::less<>>::iterator;
    // Calls `step` with every file listed as due, which gives the next; a file no longer kept leaves.
    auto each_due = [this](auto&& step) {
        for (Due due = flush_due_.begin(); due != flush_due_.end();) {
            auto it = files_.find(*due);
            due = it == files_.end() ? flush_due_.erase(due) : step(due, it->first, it->second);
        }
    };
    take_in_landed(true);
    // Rooms that emptied with every record of their log written already: their closing goes on.
    std::vector<std::string> closed;
    each_due([&](Due due, const std::string& id, FileEntry& entry) {
        if (entry.state == FileState::Closing && entry.journal->pending.empty()) {
            closed.push_back(id);
            return std::next(due);
        }
        if (entry.logging()) {
            BackgroundCompaction* c = entry.journal->compacting.get();
            const bool mirror_due =
                c && c->stage == BackgroundCompaction::Stage::Mirroring && !c->tail.empty();
            if (!entry.journal->pending.empty() || mirror_due) {
                if (c && c->stage == BackgroundCompaction::Stage::Writing) {
                    // Written to the old log only for now: kept for the next log.
                    const Bytes& p = entry.journal->pending;
                    c->tail.insert(c->tail.end(), p.begin() + static_cast<std::ptrdiff_t>(c->skip), p.end());
                    c->skip = 0;
                }
                flight.files.push_back(FlushFlight::File{&id, &entry, take_append(id, *entry.journal)});
            }
        }
        const bool waits = entry.state == FileState::Saving || entry.state == FileState::Closing ||
                           entry.state == FileState::Compacting;
        return waits ? std::next(due) : flush_due_.erase(due);
    });
    for (const std::string& id : closed)
        end_closing(id, true);
}

void Store::hold_uncut(const std::string& id, FileEntry& entry) {
    if (!entry.logging() || !entry.journal->uncut) return;
    entry.uncut = FileEntry::LogCut{entry.journal->generation, entry.journal->written};
    log::error(target::kJournal, "file " + id + ": it isn't opened again until its log can be cut back");
}

// What every flush does last, once its writes have ended: their outcomes (a failed log is closed and
// its file reported), and mirroring compactions whose next log now holds every record move on.
void Store::land_flight(FlushFlight& flight) {
    // Rooms that emptied whose log's last records this flush wrote, and whether it did.
    std::vector<std::pair<std::string, bool>> closed;
    for (FlushFlight::File& f : flight.files) {
        auto written = land_append(*f.entry->journal, f.append);
        if (written.ok()) f.entry->bytes += *written;
        if (!written.ok()) hold_uncut(*f.id, *f.entry);
        if (unlogged_.erase(*f.id) != 0) {
            // A change it couldn't log came while this flush wrote it (log_changes): it closes now, and a
            // room that emptied meanwhile closes as one whose log failed (end_closing), nothing of that
            // round written out.
            if (f.entry->state == FileState::Closing) {
                closed.emplace_back(*f.id, false);
            } else {
                drop_journal(*f.id, *f.entry);
            }
            continue;
        }
        if (f.entry->state == FileState::Closing) {
            // A failed log is reported as any other (end_closing): nothing of its round is kept until
            // the save after it lands, though nobody is left in the file.
            if (!written.ok() || f.entry->journal->pending.empty()) closed.emplace_back(*f.id, written.ok());
        } else if (!written.ok()) {
            drop_journal(*f.id, *f.entry);
            failed_files_.push_back(*f.id);
        }
        recount(*f.entry);
    }
    for (const auto& [id, written_out] : closed)
        end_closing(id, written_out);
    // Every compacting file is listed as due until its compaction ends.
    for (const std::string& id : flush_due_) {
        auto it = files_.find(id);
        if (it != files_.end() && it->second.state == FileState::Compacting)
            advance_compaction(it->first, it->second);
    }
}

Result<std::uint64_t, std::monostate> Store::append_now(std::string_view id, Journal& j) {
    if (!compact_in_background_) return journal::append(id, j, *ops_);
    // The serving store's caller waits; the write and its sync are the sync threads' as any flush's.
    AppendJob job = take_append(id, j);
    if (!job.log.empty() || job.mirroring) {
        // Shared with the sync thread, which still rings it after this thread may have seen it set.
        auto done = std::make_shared<Completion>();
        sync_pool().submit_or_run(Job([&job, done, ops = ops_] {
            run_append(job, *ops);
            done->set();
        }));
        done->wait();
    }
    return land_append(j, job);
}

// A pool of the store's background work (bulk work, at a lower priority, when `bulk`); none in a
// simulation, which runs the jobs itself.
PoolOptions Store::background_pool(const char* name, std::size_t threads, bool finish_queued,
                                   bool bulk) const {
    PoolOptions o{.name = name,
                  .threads = threads,
                  .background = bulk,
                  .finish_queued = finish_queued,
                  .no_threads = inline_background_};
    if (background_hand_over_)
        o.hand_over = [hand = background_hand_over_, name](Job job) { hand(name, std::move(job)); };
    return o;
}

// The sync threads, started with the first flush of more than one file.
WorkerPool& Store::sync_pool() {
    if (!sync_pool_) {
        sync_pool_ = std::make_unique<WorkerPool>(background_pool("store-sync", kSyncThreads, false));
    }
    return *sync_pool_;
}

// Bulk work: a thread woken for a save or a compaction step must not take the processor from the hub's
// thread, which serves people, on a machine with few processors.
WorkerPool& Store::save_pool() {
    if (!save_pool_) {
        save_pool_ = std::make_unique<WorkerPool>(background_pool("store-save", kSaveThreads, true, true));
    }
    return *save_pool_;
}

std::vector<std::string> Store::flush_logs() {
    owner_.check("the store");
    settle_flush();
    FlushFlight flight;
    prepare_flight(flight);
    if (flight.files.size() == 1) {
        flight.run_share(0, 1, *ops_);
    } else if (flight.files.size() > 1) {
        const std::size_t shares = flush_shares(flight.files.size());
        sync_pool().run_all(shares,
                            [&flight, shares, this](std::size_t i) { flight.run_share(i, shares, *ops_); });
    }
    land_flight(flight);
    // Returning only once nothing of it runs: a compaction's step let go of as a log failed too.
    settle_let_go(std::nullopt);
    return take_failed();
}

bool Store::begin_flush(std::function<void(bool kept)> done) {
    owner_.check("the store");
    // One flush at a time: the last was taken in (finish_flush) before the next is begun.
    expect_flush_landed("a flush begun while the last one was not taken in");
    auto flight = std::make_shared<FlushFlight>();
    prepare_flight(*flight);
    if (flight->files.empty()) {
        land_flight(*flight);
        return false;
    }
    // A file that failed before this flush (a change it couldn't log) is reported when the flush is
    // taken in: until then nothing of the round counts as kept.
    const bool failed_before = !failed_files_.empty();
    FlushFlight* f = flight.get();
    flight_ = std::move(flight);
    const std::size_t shares = flush_shares(f->files.size());
    f->writes = sync_pool().start_all(
        shares, [f, shares, ops = ops_](std::size_t i) { f->run_share(i, shares, *ops); },
        [f, failed_before, done = std::move(done)] {
            bool kept = !failed_before;
            for (const FlushFlight::File& file : f->files)
                kept = kept && file.append.err == 0;
            // Nothing of the flight is read from here on: its owner may take it in as soon as it is told.
            f->ended.store(true, std::memory_order_release);
            if (done) done(kept);
        });
    return true;
}

void Store::settle_flush() {
    owner_.check("the store");
    if (!flight_) return;
    // Only the stop and the commands settle a flush the hub was not yet told had ended (finish_flush).
    if (!flight_->ended.load(std::memory_order_acquire)) {
        no_wait::check("the logs' flush settled");
        flight_->writes.wait();
    }
    land_flush();
}

void Store::land_flush() {
    // Told of the flight's end already: nothing of it runs that its record is read by.
    if (!flight_->ended.load(std::memory_order_acquire))
        no_wait::not_ended("the logs' flush taken in before its syncs ended");
    flight_->writes.let_go();
    const std::shared_ptr<FlushFlight> flight = std::move(flight_);
    land_flight(*flight);
}

void Store::expect_flush_landed(const char* what) const {
    if (flight_) no_wait::not_ended(what);
}

std::vector<std::string> Store::finish_flush() {
    owner_.check("the store");
    // Called once its end was told: taken in without waiting.
    if (flight_) land_flush();
    return take_failed();
}

std::vector<std::string> Store::take_failed() {
    // A failed log was closed when it failed; but a room that emptied in the round of its failure may
    // have the file opened again by a join before the failure is reported, and the report ends that room
    // too: its log closes with it, its records never acknowledged. (One that emptied again meanwhile
    // goes on closing.)
    for (const std::string& id : failed_files_) {
        auto it = files_.find(id);
        if (it != files_.end() &&
            (it->second.state == FileState::Open || it->second.state == FileState::Compacting))
            drop_journal(it->first, it->second);
    }
    return std::exchange(failed_files_, {});
}

bool Store::flush_due() const {
    owner_.check("the store");
    if (!flush_due_.empty() || !failed_files_.empty()) return true;
    const std::lock_guard lock(landed_->mutex);
    return !landed_->writes.empty();
}

// ---- compaction ----

Result<Bytes, journal::GenerationError> journal::encode_generation(Store& store, std::string_view id,
                                                                   const doc::Session& session,
                                                                   std::uint64_t generation) {
    return encode_generation(store.file_limit(), id, session, generation);
}

namespace {

// A snapshot's bytes at `generation`, checked against the file size limit.
Result<Bytes, journal::GenerationError> encode_snapshot(std::uint64_t limit, std::string_view id,
                                                        const doc::DocResult<doc::Snapshot>& snapshot,
                                                        std::uint64_t generation) {
    using journal::GenerationError;
    const std::string name(id);
    if (!snapshot.ok()) return Err{GenerationError{snapshot.error().fmt(), false}};
    auto bytes = disk::write_snapshot(generation, *snapshot);
    if (!bytes.ok()) return Err{GenerationError{bytes.error(), false}};
    const std::uint64_t n = bytes->size();
    if (limit < (std::uint64_t{1} << 63) && n > 2 * limit) {
        return Err{GenerationError{"the snapshot would be " + mib(n) + " MiB, more than can be opened again",
                                   false}};
    }
    if (n > limit) {
        log::warn(target::kJournal, "file " + name + " is " + mib(n) + " MiB, over the " + mib(limit) +
                                        " MiB cap (kept anyway)");
    }
    return std::move(bytes).value();
}

}  // namespace

Result<Bytes, journal::GenerationError> journal::encode_generation(std::uint64_t limit, std::string_view id,
                                                                   const doc::Session& session,
                                                                   std::uint64_t generation) {
    return encode_snapshot(limit, id, session.snapshot(), generation);
}

Result<Bytes, journal::GenerationError> journal::encode_generation(std::uint64_t limit, std::string_view id,
                                                                   doc::Session::SnapshotLater later,
                                                                   std::uint64_t generation) {
    return encode_snapshot(limit, id, doc::finish_snapshot(std::move(later)), generation);
}

Result<fs::UniqueFd, journal::GenerationError> journal::write_generation_files(
    const std::filesystem::path& folder, std::uint64_t generation, ByteSpan snapshot, disk::FileOps& ops) {
    // The new snapshot's rename must be on disk before the old log is replaced: otherwise a crash could
    // pair the old snapshot with the new empty log and lose every change the old log held.
    auto snap_written =
        disk::write_atomic(folder / "snapshot.bin", snapshot, false, ops, fs::DirSync::Required);
    if (!snap_written.ok()) {
        const fs::SysError& e = snap_written.error();
        return Err{GenerationError{"couldn't write the snapshot: " + e.text, false, e.code}};
    }
    // Likewise the new log's rename: records appended to it are acknowledged once synced, which only
    // holds if the folder entry already names the new log.
    auto log_written = disk::write_atomic(folder / "log.bin", disk::log_header(generation), false, ops,
                                          fs::DirSync::Required);
    if (!log_written.ok()) {
        const fs::SysError& e = log_written.error();
        return Err{GenerationError{"couldn't start the log: " + e.text, true, e.code}};
    }
    fs::UniqueFd fd(ops.open(folder / "log.bin", O_WRONLY | O_APPEND, 0));
    if (!fd) {
        const fs::SysError e = fs::sys_error(errno);
        return Err{GenerationError{"couldn't open the log: " + e.text, true, e.code}};
    }
    return fd;
}

Journal journal::take_generation(Store& store, std::string_view id, std::uint64_t generation, fs::UniqueFd fd,
                                 std::uint64_t snapshot_bytes, std::uint64_t seq, bool meta_now) {
    const std::string name(id);
    if (auto entry = store.file_entry(name); entry.ok()) {
        FileEntry* const e = *entry;
        e->bytes = snapshot_bytes + disk::kLogHeader;
        e->meta.seq = seq;
        // log.bin is the new generation's: a log held to cut is gone.
        e->uncut.reset();
        if (!meta_now) {
            store.update_meta(id);
        } else if (auto meta_written = store.write_meta_now(id); !meta_written.ok()) {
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

Result<Journal, journal::GenerationError> journal::write_generation(Store& store, std::string_view id,
                                                                    std::uint64_t generation,
                                                                    const doc::Session& session) {
    auto bytes = encode_generation(store, id, session, generation);
    if (!bytes.ok()) return Err{std::move(bytes).error()};
    auto fd = write_generation_files(file_folder(store.data_dir(), id), generation, *bytes, store.file_ops());
    if (!fd.ok()) return Err{std::move(fd).error()};
    return take_generation(store, id, generation, std::move(fd).value(), bytes->size(), session.seq());
}

// ---- compaction away from the hub thread ----

namespace {

// Step 1 of a background compaction (any thread): the new snapshot in place, the next log made under
// its temporary name with its header, synced, and kept open.
Result<fs::UniqueFd, journal::GenerationError> make_next_generation(const std::filesystem::path& folder,
                                                                    std::uint64_t generation,
                                                                    const Bytes& snapshot,
                                                                    disk::FileOps& ops) {
    using journal::GenerationError;
    auto snap_written =
        disk::write_atomic(folder / "snapshot.bin", ByteSpan(snapshot), false, ops, fs::DirSync::Required);
    if (!snap_written.ok()) {
        return Err{GenerationError{"couldn't write the snapshot: " + snap_written.error().text, false}};
    }
    const std::filesystem::path next = disk::tmp_path(folder / "log.bin");
    fs::UniqueFd fd(ops.open(next, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0666));
    if (!fd) return Err{GenerationError{"couldn't start the log: " + fs::sys_error(errno).text, false}};
    if (const int err = write_and_sync(fd.get(), disk::log_header(generation), ops); err != 0) {
        const std::string why =
            err < 0 ? std::string("failed to write whole buffer") : fs::sys_error(err).text;
        return Err{GenerationError{"couldn't start the log: " + why, false}};
    }
    return fd;
}

// Step 2 (any thread): the next log named log.bin, the folder synced, meta.json rewritten.
Result<void, journal::GenerationError> name_next_log(const std::filesystem::path& folder,
                                                     const MetaWrite& meta, std::uint64_t seq,
                                                     disk::FileOps& ops) {
    using journal::GenerationError;
    if (ops.rename(disk::tmp_path(folder / "log.bin"), folder / "log.bin") != 0)
        return Err{GenerationError{"couldn't start the log: " + fs::sys_error(errno).text, false}};
    // Records appended to it are acknowledged once synced, which only holds if the folder entry names
    // it; from here on log.bin is the next log, whatever else fails.
    if (ops.sync_dir(folder) != 0)
        return Err{GenerationError{"couldn't start the log: " + fs::sys_error(errno).text, true}};
    auto meta_written = meta.run(ops, fs::DirSync::BestEffort, seq);
    if (!meta_written.ok()) {
        log::warn(target::kJournal, "file " + folder.filename().string() +
                                        ": couldn't update meta.json: " + meta_written.error());
    }
    return {};
}

}  // namespace

void Store::start_compaction(std::string_view id, const doc::Session& session) {
    const std::string name(id);
    auto it = files_.find(name);
    if (it == files_.end() || it->second.state != FileState::Open) return;
    Journal& j = *it->second.journal;
    if (j.generation == std::numeric_limits<std::uint64_t>::max()) {
        log::error(target::kJournal,
                   "file " + name + ": compaction failed: the file's generation can't go any higher");
        return;
    }
    auto job = std::make_shared<BackgroundCompaction>();
    job->generation = j.generation + 1;
    job->seq = session.seq();
    job->skip = j.pending.size();
    job->entries_at_start = j.entries;
    job->stepping = true;
    job->idle.reset();
    j.compacting = job;
    it->second.move_to(FileState::Compacting);
    flush_due_.insert(name);
    landed_->handing_over();
    // The hub thread only copies the session's state (its document is shared, not copied); the full
    // state is built and encoded with the disk work, on the background thread.
    save_pool().submit_or_run([job, name, limit = file_limit(), later = session.snapshot_later(),
                               folder = file_folder(data_dir_, id), file_ops = ops_,
                               hook = before_compaction_encode_, landed = landed_]() mutable {
        const bool ran = run_caught("a compaction's first step", [&] {
            if (hook) hook();
            auto bytes = journal::encode_generation(limit, name, std::move(later), job->generation);
            std::uint64_t size = 0;
            std::optional<Result<fs::UniqueFd, journal::GenerationError>> made;
            if (!bytes.ok()) {
                made.emplace(Err{std::move(bytes).error()});
            } else {
                size = bytes->size();
                made.emplace(make_next_generation(folder, job->generation, *bytes, *file_ops));
                bytes = Bytes{};
            }
            job->snapshot_bytes = size;
            job->made = std::move(made);
        });
        internal::complete(job->idle, ran);
        landed->land(&Landed::steps, job);
    });
}

// Moves a background compaction on once its running step has ended (the caller knows it has):
// after step 1 the file starts mirroring, after step 2 the next log becomes the file's journal.
void Store::take_in(const std::string& id, FileEntry& entry) {
    Journal& j = *entry.journal;
    const std::shared_ptr<BackgroundCompaction> c = j.compacting;
    c->stepping = false;
    if (c->idle.failed()) {
        // A step that threw is a failed one. The first never names log.bin: the old log goes on. The
        // second may have stopped before or after its rename: the file is closed as a compaction cut
        // short, either log that log.bin names holding every record synced.
        if (c->stage == BackgroundCompaction::Stage::Writing) {
            c->made.emplace(Err{journal::GenerationError{std::string(internal::kStepThrew), false}});
        } else {
            c->renamed.emplace(Err{journal::GenerationError{std::string(internal::kStepThrew), true}});
        }
    }
    if (c->stage == BackgroundCompaction::Stage::Writing) {
        auto made = std::move(*c->made);
        if (!made.ok()) {
            // The old log goes on with its pending records; the snapshot on disk may be the new one,
            // which the old log is replayed over if the file is opened from disk.
            log::error(target::kJournal, "file " + id + ": compaction failed: " + made.error().text);
            j.compacting.reset();
            entry.move_to(FileState::Open);
            return;
        }
        c->next_log = std::move(made).value();
        c->stage = BackgroundCompaction::Stage::Mirroring;
        // The records after the snapshot still waiting to be written go to both logs (with the tail).
        if (c->skip > 0) {
            j.pending.erase(j.pending.begin(), j.pending.begin() + static_cast<std::ptrdiff_t>(c->skip));
            c->skip = 0;
            recount(entry);
        }
        return;
    }
    auto renamed = std::move(*c->renamed);
    if (!renamed.ok() && !renamed.error().cut_short) {
        // log.bin still names the old log, which holds everything: it goes on.
        log::error(target::kJournal, "file " + id + ": compaction failed: " + renamed.error().text);
        j.compacting.reset();
        entry.move_to(FileState::Open);
        return;
    }
    if (!renamed.ok()) {
        notice("file " + id + ": compaction was cut short (" + renamed.error().text + "); it was closed");
        log::error(target::kJournal, "file " + id + ": compaction was cut short: " + renamed.error().text);
        entry.journal.reset();
        entry.move_to(entry.at_rest());
        recount(entry);
        failed_files_.push_back(id);
        return;
    }
    Journal fresh;
    fresh.fd = std::move(c->next_log);
    fresh.generation = c->generation;
    fresh.written = disk::kLogHeader + c->mirrored;
    fresh.pending = std::move(j.pending);
    fresh.entries = j.entries - c->entries_at_start;
    fresh.dirty = fresh.entries > 0;
    entry.bytes = c->snapshot_bytes + fresh.written;
    entry.meta.seq = c->seq;
    entry.journal = std::move(fresh);
    entry.move_to(FileState::Open);
    recount(entry);
    CV_LOG(log::Level::Debug, target::kJournal, "compacted file " + id);
}

// Closes the file's journal. A background compaction of it still running a step (the new snapshot, the
// next log, the rename that names it log.bin) is let go of without waiting, and the file is unsettled
// until that step has landed, so that nothing of it writes in the file's folder once the file can be
// opened again; what it made is left as it is. Whichever log log.bin names then holds every record that
// was synced: the old one, or the next one that had every record mirrored into it before it was named.
void Store::drop_journal(const std::string& id, FileEntry& entry) {
    if (entry.state == FileState::Compacting && !entry.journal->compacting->idle.is_set())
        steps_let_go_[id] = entry.journal->compacting;
    entry.journal.reset();
    entry.move_to(entry.at_rest());
    recount(entry);
}

void Store::settle_let_go(std::optional<std::string_view> id) {
    for (auto step = steps_let_go_.begin(); step != steps_let_go_.end();) {
        if (id && step->first != *id) {
            ++step;
            continue;
        }
        wait_step(*step->second);
        step = steps_let_go_.erase(step);
    }
}

void Store::take_in_let_go(std::string_view id, const char* what) {
    auto step = steps_let_go_.find(id);
    if (step == steps_let_go_.end()) return;
    internal::ended(step->second->idle, what);
    steps_let_go_.erase(step);
}

void Store::forget_landed_steps() {
    std::erase_if(steps_let_go_, [](const auto& step) { return step.second->idle.is_set(); });
}

// After a flush: a mirroring compaction whose next log now holds every record goes on to step 2.
void Store::advance_compaction(const std::string& id, FileEntry& entry) {
    BackgroundCompaction& c = *entry.journal->compacting;
    if (c.stage != BackgroundCompaction::Stage::Mirroring || !c.tail.empty() ||
        !entry.journal->pending.empty())
        return;
    // Not while step 2 runs, or has ended and waits to be taken in.
    if (c.stepping) return;
    c.stepping = true;
    c.idle.reset();
    landed_->handing_over();
    save_pool().submit_or_run([job = entry.journal->compacting, folder = file_folder(data_dir_, id),
                               meta = decide_meta_write(id, entry), file_ops = ops_, landed = landed_] {
        const bool ran = run_caught("a compaction's second step", [&] {
            job->renamed.emplace(name_next_log(folder, meta, job->seq, *file_ops));
        });
        internal::complete(job->idle, ran);
        landed->land(&Landed::steps, job);
    });
}

bool Store::settled(std::string_view file, bool opening) const {
    owner_.check("the store");
    auto it = files_.find(file);
    if (it == files_.end()) return true;
    const FileEntry& entry = it->second;
    if (entry.state == FileState::Opening || entry.state == FileState::Saving ||
        entry.state == FileState::Compacting)
        return false;
    if (auto step = steps_let_go_.find(file); step != steps_let_go_.end() && !step->second->idle.is_set())
        return false;
    if (flight_ && entry.logging()) return false;
    if (entry.state == FileState::Closing && !opening) return false;
    return std::none_of(background_writes_.begin(), background_writes_.end(),
                        [&](const std::shared_ptr<BackgroundWrite>& w) { return w->file == file; });
}

bool Store::compaction_ended(std::string_view file) {
    owner_.check("the store");
    auto it = files_.find(file);
    if (it == files_.end() || !it->second.logging()) return true;
    // A flush under way may hold the file's records: a compaction's steps are taken in, and one is
    // begun (size_check_waits), once it has landed.
    if (flight_) return false;
    if (it->second.state != FileState::Compacting) return true;
    FileEntry& entry = it->second;
    if (entry.journal->compacting->stepping && entry.journal->compacting->idle.is_set())
        take_in(it->first, entry);
    if (entry.state == FileState::Compacting) advance_compaction(it->first, entry);
    return entry.state != FileState::Compacting;
}

void Store::settle(std::optional<std::string_view> id) {
    owner_.check("the store");
    if (!id || !settled(*id, false)) no_wait::check("a file's background work settled");
    // The flush under way writes only files with a log open: one file's settling waits for it only then.
    if (auto held = id ? files_.find(*id) : files_.end();
        !id || (held != files_.end() && held->second.logging()))
        settle_flush();
    settle_let_go(id);
    // One file's settling (a room's closing, a compaction, a removal) looks that file up rather than
    // walking every file the store keeps.
    auto first = files_.begin();
    auto last = files_.end();
    if (id) {
        first = files_.find(*id);
        last = first == files_.end() ? first : std::next(first);
    }
    for (auto it = first; it != last; ++it) {
        const std::string& name = it->first;
        FileEntry& entry = it->second;
        wait_opening(entry);
        settle_closing(name, entry);
        while (entry.state == FileState::Compacting) {
            const std::shared_ptr<BackgroundCompaction> c = entry.journal->compacting;
            wait_step(*c);
            if (c->stepping) {
                take_in(name, entry);
                continue;
            }
            // Mirroring with no step running: the next log catches up with the old one, then is named.
            auto written = append_now(name, *entry.journal);
            if (!written.ok()) {
                hold_uncut(name, entry);
                entry.journal.reset();
                entry.move_to(entry.at_rest());
                failed_files_.push_back(name);
                break;
            }
            entry.bytes += *written;
            advance_compaction(name, entry);
        }
        recount(entry);
    }
    // Every file's: what was written in the background without an answer is taken in too.
    if (!id) take_in_writes(true);
}

void Store::compact(std::string_view id, const doc::Session& session) {
    owner_.check("the store");
    const std::string name(id);
    // Nothing of the file runs in the background here (a store that compacts on this thread runs none
    // for an open file; settle() waits for it first at the stop).
    take_in_settled(name, "a compaction made while the file's background work still ran");
    auto it = files_.find(name);
    if (it == files_.end() || !it->second.logging()) return;
    const std::uint64_t g = it->second.journal->generation;
    if (g == std::numeric_limits<std::uint64_t>::max()) {
        log::error(target::kJournal,
                   "file " + name + ": compaction failed: the file's generation can't go any higher");
        return;
    }
    auto fresh = journal::write_generation(*this, id, g + 1, session);
    auto recount_file = [this, &name] {
        if (auto f = files_.find(name); f != files_.end()) recount(f->second);
    };
    if (fresh.ok()) {
        it = files_.find(name);
        if (it != files_.end()) it->second.journal = std::move(fresh).value();
        recount_file();
        CV_LOG(log::Level::Debug, target::kJournal, "compacted file " + name);
        return;
    }
    const journal::GenerationError& e = fresh.error();
    recount_file();
    if (!e.cut_short) {
        log::error(target::kJournal, "file " + name + ": compaction failed: " + e.text);
        return;
    }
    notice("file " + name + ": compaction was cut short (" + e.text + "); it was closed");
    log::error(target::kJournal, "file " + name + ": compaction was cut short: " + e.text);
    it = files_.find(name);
    if (it != files_.end()) {
        it->second.journal.reset();
        it->second.move_to(it->second.at_rest());
    }
    recount_file();
    failed_files_.push_back(name);
}

// ---- the free-space gate ----

Result<void, std::string> Store::check_disk() {
    owner_.check("the store");
    const clock::Instant t = monotonic_();
    const bool stale = disk_check_.state == DiskCheck::State::Never ||
                       (t > disk_check_.at && t - disk_check_.at >= std::chrono::seconds(1));
    if (stale) {
        auto free = disk::free_bytes(data_dir_, *ops_);
        disk_check_.at = t;
        if (free.ok()) {
            disk_check_.state = DiskCheck::State::Read;
            disk_check_.free = *free;
        } else {
            disk_check_.state = DiskCheck::State::Failed;
        }
        log_disk_turn(free.ok() ? std::nullopt : std::optional(free.error()));
    }
    if (disk_check_.state == DiskCheck::State::Read && disk_check_.free < settings_.min_free_bytes) {
        return Err{std::string(text::kDiskFull)};
    }
    return {};
}

}  // namespace corvanta::store
