// Opening a file for a live session (from its warm state, or from snapshot.bin with log.bin replayed
// over it and whatever is damaged repaired) and closing it again (written out, compacted when the
// session moved on, and kept warm for a quick reopening).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "corvanta/base/log.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/store/store.hpp"
#include "sync_pool.hpp"

namespace corvanta::store {

namespace {

constexpr auto kWarmAge = std::chrono::seconds(60);
constexpr std::uint64_t kWarmFileBytes = 268435456;
constexpr std::uint64_t kWarmTotalBytes = 268435456;
constexpr std::size_t kWarmOthers = 15;
constexpr std::uint64_t kOpenedEvery = 3600;
constexpr std::uint64_t kMaxGeneration = std::numeric_limits<std::uint64_t>::max();
constexpr doc::ClientId kNoClient = doc::kNoClientLeft;
constexpr std::size_t kSaveThreads = 2;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > kMaxGeneration - b ? kMaxGeneration : a + b;
}

doc::ClientId after(doc::ClientId c) {
    return c == kNoClient ? kNoClient : c + 1;
}

// A session rebuilt from a decoded snapshot, with the next client id and histories repaired.
doc::DocResult<doc::Session> rebuild(const doc::Snapshot& snap, const doc::SessionLimits& limits) {
    doc::Session s = CV_TRY(doc::Session::restore(snap, limits));
    if (snap.next_client == kNoClient) {
        // A snapshot that says no id is left may have been saturated by mistake: the ids actually given
        // out say where to go on.
        std::optional<doc::ClientId> highest;
        for (const auto& [client, h] : snap.histories)
            highest = std::max(highest.value_or(0), client);
        for (const doc::BatchRef& b : snap.recent) {
            if (b) highest = std::max(highest.value_or(0), b->client);
        }
        const doc::ClientId c = highest ? after(*highest) : 0;
        const doc::ClientId from_doc = after(s.document().highest_client_id());
        s.set_next_client(std::max(from_doc, c));
    }
    s.drop_histories_from(s.next_client());
    s.start_log();
    return s;
}

}  // namespace

void Store::update_meta(std::string_view id) {
    owner_.check("the store");
    auto it = files_.find(std::string(id));
    if (it == files_.end()) return;
    // A save still writing the folder (meta.json among it) ends first.
    if (it->second.saving) finish_closing_save(it->first, it->second, true);
    auto written = json::write_meta(file_folder(data_dir_, id) / "meta.json", it->second.meta);
    if (written.ok()) {
        it->second.opened_written = it->second.meta.opened;
    } else {
        log::warn(target::kFiles,
                  "file " + std::string(id) + ": couldn't update meta.json: " + written.error());
    }
}

void Store::touch_opened(std::string_view id) {
    owner_.check("the store");
    const std::uint64_t t = now();
    auto it = files_.find(std::string(id));
    if (it == files_.end()) return;
    it->second.meta.opened = t;
    if (t >= sat_add(it->second.opened_written, kOpenedEvery)) update_meta(id);
}

Result<doc::Session, std::string> Store::open_file(std::string_view id) {
    owner_.check("the store");
    const std::string name(id);
    auto fail = [&](const std::string& why) -> Result<doc::Session, std::string> {
        const std::string line = "file " + name + " can't be opened: " + why;
        log::error(target::kBackend, line);
        notice(line);
        return Err{std::string(text::kCantOpen)};
    };
    // Only a file the store holds is ever looked for on disk.
    auto held = files_.find(name);
    if (held == files_.end()) return fail(std::string(text::kNoSuchFile));
    // A save after the room emptied ends first: its session (kept warm) or its files hold every change.
    if (held->second.saving) finish_closing_save(name, held->second, true);
    touch_opened(id);

    // 2. A warm state young enough is taken over as it is.
    if (auto it = files_.find(name); it != files_.end() && it->second.warm) {
        WarmState warm = std::move(*it->second.warm);
        it->second.warm.reset();
        const clock::Instant t = monotonic_();
        const auto age = t > warm.warm_since ? t - warm.warm_since : clock::Instant::duration::zero();
        if (age <= kWarmAge) {
            it->second.journal = std::move(warm.journal);
            return std::move(warm.session);
        }
    }

    // 3. The snapshot.
    const std::filesystem::path folder = file_folder(data_dir_, id);
    auto snap_bytes = disk::read_capped(folder / "snapshot.bin", snapshot_cap());
    if (!snap_bytes.ok()) return fail(snap_bytes.error());
    auto snap = disk::read_snapshot(*snap_bytes);
    snap_bytes = Bytes{};
    if (!snap.ok()) return fail(snap.error());
    const std::uint64_t g = snap->generation;

    // 4. The session.
    auto rebuilt = rebuild(snap->snapshot, settings_.session);
    if (!rebuilt.ok()) return fail("the snapshot can't be used: " + rebuilt.error().fmt());
    doc::Session session = std::move(rebuilt).value();
    snap->snapshot = doc::Snapshot{};

    // 5. The log.
    std::vector<std::string> found;
    bool new_generation = false;
    std::uint64_t replayed = 0;
    const std::filesystem::path log_path = folder / "log.bin";
    auto log_bytes = disk::read_capped(log_path, file_limit());
    if (!log_bytes.ok()) {
        struct stat st {};
        if (::lstat(log_path.c_str(), &st) != 0 && errno == ENOENT) {
            found.push_back("file " + name + ": " + log_bytes.error() + "; starting a new log");
            new_generation = true;
        } else {
            return fail("its log can't be read (" + log_bytes.error() + "); it was left as it is");
        }
    } else if (auto parsed = disk::parse_log(*log_bytes); !parsed.ok()) {
        const std::filesystem::path aside =
            folder / ("log.bin.unreadable-" + std::to_string(g) + "-" + std::to_string(now()));
        if (ops_->rename(log_path, aside) != 0) {
            return fail(parsed.error() + ", and it couldn't be moved aside (" + fs::sys_error(errno).text +
                        ")");
        }
        found.push_back("file " + name + ": " + parsed.error() + "; it was moved aside to " +
                        utf8::lossy(aside.native()) + "; starting a new log");
        new_generation = true;
    } else if (parsed->generation == g) {
        for (const doc::JournalEntry& e : parsed->entries) {
            auto r = session.replay_batch(e);
            if (!r.ok()) {
                found.push_back("file " + name + ": its log stops making sense after " +
                                std::to_string(replayed) + " entries (" + r.error().fmt() +
                                "); the rest was dropped");
                new_generation = true;
                break;
            }
            ++replayed;
        }
        if (parsed->stop) {
            found.push_back("file " + name + ": its log ended with " + *parsed->stop +
                            "; that part was dropped");
            new_generation = true;
        }
    } else {
        const std::uint64_t s = session.seq();
        std::optional<doc::DocError> failure;
        for (const doc::JournalEntry& e : parsed->entries) {
            auto r = session.replay_batch(e);
            if (!r.ok()) {
                failure = r.error();
                break;
            }
        }
        const std::uint64_t r = session.seq() > s ? session.seq() - s : 0;
        const std::string head = "file " + name + ": its log's generation (" +
                                 std::to_string(parsed->generation) + ") doesn't match its snapshot's (" +
                                 std::to_string(g) + ")";
        if (r > 0) {
            found.push_back(head + ", but it held " + std::to_string(r) +
                            " changes the snapshot didn't; they were recovered");
        }
        if (failure) {
            found.push_back(head + " and it stops making sense after " + std::to_string(r) +
                            " newer changes (" + failure->fmt() + "); the rest was dropped");
        }
        new_generation = true;
    }
    log_bytes = Bytes{};

    // 6. Notices and the journal.
    for (const std::string& n : found) {
        log::warn(target::kJournal, n);
        notice(n);
    }
    session.start_log();
    fs::UniqueFd fd(ops_->open(log_path, O_WRONLY | O_APPEND, 0));
    Journal j;
    if (new_generation || !fd) {
        fd.reset();
        if (g == kMaxGeneration) return fail("the file's generation can't go any higher");
        auto fresh = journal::write_generation(*this, id, g + 1, session);
        if (!fresh.ok()) return fail(fresh.error().text);
        j = std::move(fresh).value();
    } else {
        struct stat st {};
        j.fd = std::move(fd);
        j.generation = g;
        j.entries = replayed;
        j.written = ::fstat(j.fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : disk::kLogHeader;
        j.dirty = replayed != 0;
    }
    auto it = files_.find(name);
    if (it == files_.end()) return fail(std::string(text::kNoSuchFile));
    it->second.journal = std::move(j);
    return session;
}

// The save of a file whose room emptied, away from the hub thread. It writes what a compaction writes, in
// the same order: snapshot.bin renamed and its folder synced, then log.bin renamed to a fresh log of the
// next generation and the folder synced again, then meta.json. A crash before the second rename finds
// the old log beside the new snapshot and replays it over the snapshot; after it, the snapshot holds
// everything. The file's last session goes with the save and comes back with it (to be kept warm);
// until then the old log stays open, and opening the file, a stop, or anything that writes in the
// file's folder waits for the save.
struct ClosingSave {
    // Set before the save starts; read by the background thread.
    std::uint64_t generation = 0;
    std::uint64_t seq = 0;
    std::optional<doc::Session> session;
    // Owned by the hub thread.
    Journal old;
    bool written_out = false;
    // Handed over by the background thread.
    std::mutex mutex;
    std::condition_variable finished;
    bool busy = true;
    std::optional<Result<fs::UniqueFd, journal::GenerationError>> made;
    std::uint64_t snapshot_bytes = 0;
};

void Store::close_file(std::string_view id, doc::Session session) {
    owner_.check("the store");
    const std::string name(id);
    settle(id);
    bool written_out = false;
    if (auto it = files_.find(name); it != files_.end() && it->second.journal) {
        const std::uint64_t s = it->second.meta.seq;
        auto appended = journal::append(id, *it->second.journal, *ops_);
        if (appended.ok()) {
            it->second.bytes += *appended;
            written_out = true;
        }
        const bool due = !appended.ok() || (it->second.journal->dirty && session.seq() > s);
        if (due && compact_in_background_ && it->second.journal->generation < kMaxGeneration) {
            std::erase(failed_files_, name);
            touch_opened(id);
            start_closing_save(name, it->second, std::move(session), written_out);
            return;
        }
        if (due) compact(id, session);
    }
    std::erase(failed_files_, name);

    auto it = files_.find(name);
    if (it != files_.end() && it->second.journal) {
        Journal j = std::move(*it->second.journal);
        it->second.journal.reset();
        if (written_out) keep_warm(name, it->second, std::move(session), std::move(j));
    }
    touch_opened(id);
}

void Store::start_closing_save(const std::string& id, FileEntry& entry, doc::Session session,
                               bool written_out) {
    auto job = std::make_shared<ClosingSave>();
    job->generation = entry.journal->generation + 1;
    job->seq = session.seq();
    job->session.emplace(std::move(session));
    job->old = std::move(*entry.journal);
    job->written_out = written_out;
    entry.journal.reset();
    entry.saving = job;
    Meta meta = entry.meta;
    meta.seq = job->seq;
    if (!compaction_queue_) compaction_queue_ = std::make_unique<BackgroundQueue>(kSaveThreads);
    compaction_queue_->submit([job, id, limit = file_limit(), folder = file_folder(data_dir_, id),
                               meta = std::move(meta), file_ops = ops_] {
        std::uint64_t size = 0;
        auto bytes = journal::encode_generation(limit, id, *job->session, job->generation);
        std::optional<Result<fs::UniqueFd, journal::GenerationError>> made;
        if (!bytes.ok()) {
            made.emplace(Err{std::move(bytes).error()});
        } else {
            size = bytes->size();
            made.emplace(
                journal::write_generation_files(folder, job->generation, ByteSpan(*bytes), *file_ops));
            bytes = Bytes{};
            if (made->ok()) {
                auto meta_written = json::write_meta(folder / "meta.json", meta);
                if (!meta_written.ok()) {
                    log::warn(target::kJournal,
                              "file " + id + ": couldn't update meta.json: " + meta_written.error());
                }
            }
        }
        const std::lock_guard lock(job->mutex);
        job->made = std::move(made);
        job->snapshot_bytes = size;
        job->busy = false;
        job->finished.notify_all();
    });
}

void Store::finish_closing_save(const std::string& id, FileEntry& entry, bool wait) {
    const std::shared_ptr<ClosingSave> job = entry.saving;
    {
        std::unique_lock lock(job->mutex);
        if (!wait && job->busy) return;
        job->finished.wait(lock, [&] { return !job->busy; });
    }
    entry.saving.reset();
    auto made = std::move(*job->made);
    Journal journal = std::move(job->old);
    if (made.ok()) {
        // The old log (no longer named log.bin) closes with its descriptor.
        Journal fresh;
        fresh.fd = std::move(made).value();
        fresh.generation = job->generation;
        fresh.written = disk::kLogHeader;
        journal = std::move(fresh);
        entry.bytes = job->snapshot_bytes + disk::kLogHeader;
        entry.meta.seq = job->seq;
        CV_LOG(log::Level::Debug, target::kJournal, "compacted file " + id);
    } else if (!made.error().cut_short) {
        // log.bin still names the old log, which holds everything.
        log::error(target::kJournal, "file " + id + ": compaction failed: " + made.error().text);
    } else {
        notice("file " + id + ": compaction was cut short (" + made.error().text + "); it was closed");
        log::error(target::kJournal, "file " + id + ": compaction was cut short: " + made.error().text);
        return;
    }
    if (job->written_out) keep_warm(id, entry, std::move(*job->session), std::move(journal));
}

// Keeps a closed file's session and log for a quick reopening when its log is written out and the file
// is small enough, making room among the warm files, oldest first.
void Store::keep_warm(const std::string& id, FileEntry& entry, doc::Session session, Journal journal) {
    (void)id;
    if (!journal.pending.empty() || entry.bytes > kWarmFileBytes) return;
    std::vector<std::pair<clock::Instant, FileEntry*>> warm;
    for (auto& [other_id, other] : files_) {
        if (other.warm) warm.emplace_back(other.warm->warm_since, &other);
    }
    std::sort(warm.begin(), warm.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t n = warm.size();
    std::uint64_t b = 0;
    for (const auto& w : warm)
        b = sat_add(b, w.second->bytes);
    for (const auto& w : warm) {
        if (!(n > kWarmOthers || sat_add(b, entry.bytes) > kWarmTotalBytes)) break;
        w.second->warm.reset();
        n -= 1;
        b = b > w.second->bytes ? b - w.second->bytes : 0;
    }
    entry.warm.reset();
    entry.warm.emplace(WarmState{std::move(session), std::move(journal), monotonic_()});
}

}  // namespace corvanta::store
