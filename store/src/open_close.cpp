// Opening a file for a live session (from its warm state, or from snapshot.bin with log.bin replayed
// over it and whatever is damaged repaired) and closing it again (written out, compacted when the
// session moved on, and kept warm for a quick reopening).
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>

#include "corvanta/base/background.hpp"
#include "corvanta/base/log.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/base/worker_pool.hpp"
#include "corvanta/store/disk_format.hpp"
#include "corvanta/store/store.hpp"
#include "store_internal.hpp"

namespace corvanta::store {

namespace {

constexpr auto kWarmAge = std::chrono::seconds(60);
constexpr std::uint64_t kWarmFileBytes = 268435456;
constexpr std::uint64_t kWarmTotalBytes = 268435456;
constexpr std::size_t kWarmOthers = 15;
constexpr std::uint64_t kOpenedEvery = 3600;
constexpr std::uint64_t kMaxGeneration = std::numeric_limits<std::uint64_t>::max();
// A file read in the background at least this large has the allocator's free memory given back after.
constexpr std::uint64_t kTrimAfterBytes = 1 << 20;
constexpr doc::ClientId kNoClient = doc::kNoClientLeft;
// Files read for their first room at once; more wait their turn.
constexpr std::size_t kOpenThreads = 2;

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

#if !defined(NDEBUG) || defined(CORVANTA_CHECK_FILE_STATES)
#define CV_FILE_STATE_CHECKS 1
// Whether a file may go from `from` to `to`.
bool allowed(FileState from, FileState to) {
    using S = FileState;
    if (from == to) return true;
    switch (from) {
        case S::Closed:
            // Read in the background or here; a kept session taken for a reading kept again; a log held
            // to cut that its reading couldn't cut held again.
            return to == S::Opening || to == S::Open || to == S::Unsaved || to == S::Held;
        case S::Warm:
            // Taken over by a room, or let go.
            return to == S::Open || to == S::Closed;
        case S::Held:
            // Its log cut, or taken to be cut by its reading.
            return to == S::Closed;
        case S::Unsaved:
            // Its session taken for a reading, or saved by the stop (a log held to cut may stay).
            return to == S::Closed || to == S::Held;
        case S::Opening:
            // Its reading taken.
            return to == S::Closed;
        case S::Open:
            // A compaction started; its room emptied (the closing waits for a flush, or saves it on
            // this or a background thread and keeps it warm or unsaved); its log failed.
            return to == S::Compacting || to == S::Closing || to == S::Saving || to == S::Warm ||
                   to == S::Unsaved || to == S::Closed || to == S::Held;
        case S::Compacting:
            // The compaction ended or failed; cut short, or the log failed meanwhile.
            return to == S::Open || to == S::Closed || to == S::Held;
        case S::Closing:
            // Its session taken back, by a room that came back or by the closing going on.
            return to == S::Open;
        case S::Saving:
            return to == S::Warm || to == S::Closed || to == S::Held || to == S::Unsaved;
    }
    return false;
}

// Whether the fields a file's state carries are set, and only those.
bool carries(const FileEntry& e, FileState state) {
    using S = FileState;
    const bool compacting = e.journal && e.journal->compacting;
    const bool journal = e.journal.has_value();
    const bool held = e.uncut.has_value();
    const bool warm = e.warm.has_value();
    const bool saving = e.saving != nullptr;
    const bool opening = e.opening != nullptr;
    const bool closing = e.closing.has_value();
    const bool unsaved = e.unsaved.has_value();
    // The fields no closed file carries but its own state's.
    const int kept = warm + saving + opening + closing + unsaved;
    switch (state) {
        case S::Closed:
            return !journal && kept == 0;
        case S::Held:
            return !journal && held && kept == 0;
        case S::Warm:
            return !journal && !held && warm && kept == 1;
        case S::Unsaved:
            return !journal && unsaved && kept == 1;
        case S::Opening:
            return !journal && opening && kept == 1;
        case S::Open:
            return journal && !compacting && kept == 0;
        case S::Compacting:
            return compacting && kept == 0;
        case S::Closing:
            return journal && !compacting && closing && kept == 1;
        case S::Saving:
            return !journal && saving && kept == 1;
    }
    return false;
}
#endif

}  // namespace

std::string_view state_name(FileState state) {
    switch (state) {
        case FileState::Closed:
            return "closed";
        case FileState::Warm:
            return "warm";
        case FileState::Held:
            return "held";
        case FileState::Unsaved:
            return "unsaved";
        case FileState::Opening:
            return "opening";
        case FileState::Open:
            return "open";
        case FileState::Compacting:
            return "compacting";
        case FileState::Closing:
            return "closing";
        case FileState::Saving:
            return "saving";
    }
    return "unknown";
}

void FileEntry::move_to(FileState to) {
#ifdef CV_FILE_STATE_CHECKS
    if (!allowed(state, to) || !carries(*this, to)) {
        log::ending("file state: " + std::string(state_name(state)) + " to " + std::string(state_name(to)) +
                    " " +
                    (allowed(state, to) ? "with fields that don't fit it" : "isn't a change a file makes"));
        std::abort();
    }
#endif
    state = to;
}

void Store::update_meta(std::string_view id) {
    owner_.check("the store");
    auto it = files_.find(id);
    if (it == files_.end()) return;
    // Nothing running for the file is waited for: a reading writes no meta.json, and the rewrite of a
    // save or a compaction still running took its turn earlier (MetaOut lays out the generation it names
    // whichever of the two runs last), so this one goes in the file's order of writes after them. A room
    // that emptied goes on closing with the next flush.
    FileEntry& entry = it->second;
    // Counted as written from now on, so that the next openings don't write it again meanwhile; a failure
    // gives back what was written before.
    const std::uint64_t before = entry.opened_written;
    const std::uint64_t opened = entry.meta.opened;
    entry.opened_written = opened;
    const std::uint64_t serial = ++entry.meta_writes;
    entry.meta_unwritten = false;
    // A failure until the write has run through (one that threw is a failed one).
    auto outcome = std::make_shared<Result<void, std::string>>(Err{std::string(internal::kStepThrew)});
    write_in_background(
        open_pool(), it->first,
        [write = decide_meta_write(id, entry), outcome, ops = ops_] {
            *outcome = write.run(ops ? *ops : disk::real_ops());
        },
        [outcome, before, opened, serial, name = it->first](Store& store) {
            if (outcome->ok()) return;
            log::warn(target::kFiles, "file " + name + ": couldn't update meta.json: " + outcome->error());
            auto e = store.files_.find(name);
            if (e == store.files_.end()) return;
            if (e->second.opened_written == opened) e->second.opened_written = before;
            if (e->second.meta_writes == serial) e->second.meta_unwritten = true;
        });
}

Result<void, std::string> Store::write_meta_now(std::string_view id) {
    owner_.check("the store");
    auto it = files_.find(id);
    if (it == files_.end()) return Err{std::string(text::kNoSuchFile)};
    return decide_meta_write(id, it->second).run(file_ops());
}

void Store::give_meta_out(FileEntry& entry) {
    if (!entry.meta_out) entry.meta_out = std::make_shared<MetaOut>();
    MetaOut& out = *entry.meta_out;
    const std::lock_guard lock(out.mutex);
    out.meta = entry.meta;
    // A generation named on the disk whose sequence number the entry hasn't taken in yet.
    if (out.named_seq && *out.named_seq > entry.meta.seq) {
        out.meta.seq = *out.named_seq;
    } else {
        out.named_seq.reset();
    }
}

MetaWrite Store::decide_meta_write(std::string_view id, FileEntry& entry) {
    give_meta_out(entry);
    return MetaWrite{WriteTurns::take(turns_, file_folder(data_dir_, id) / "meta.json"), entry.meta_out};
}

// The threads that read files opened for their first room, and write their meta.json at the opening.
WorkerPool& Store::open_pool() {
    if (!open_pool_) {
        open_pool_ = std::make_unique<WorkerPool>(background_pool("store-open", kOpenThreads, true, true));
    }
    return *open_pool_;
}

void Store::write_in_background(WorkerPool& pool, const std::string& file, std::function<void()> run,
                                std::function<void(Store&)> land) {
    if (!writes_elsewhere_) {
        run();
        land(*this);
        return;
    }
    auto write = std::make_shared<BackgroundWrite>();
    write->file = file;
    write->land = std::move(land);
    background_writes_.push_back(write);
    landed_->handing_over();
    pool.submit_or_run([write, run = std::move(run), landed = landed_] {
        internal::complete(write->done, run_caught("a write in a file's folder", run));
        landed->land(&Landed::writes, write);
    });
}

Result<std::shared_ptr<PendingWrite>, std::string> Store::replace_then(std::filesystem::path file,
                                                                       std::string bytes, Commit commit) {
    return replace_laid_out(
        std::move(file), [bytes = std::move(bytes)]() mutable { return std::move(bytes); },
        std::move(commit));
}

Result<std::shared_ptr<PendingWrite>, std::string> Store::replace_laid_out(
    std::filesystem::path file, std::function<std::string()> layout, Commit commit) {
    auto turn = WriteTurns::take(turns_, std::move(file));
    return write_or_leave(
        [turn, layout = std::move(layout)](disk::FileOps& ops) {
            return turn->write(layout(), ops, fs::DirSync::Required);
        },
        std::move(commit));
}

Result<std::shared_ptr<PendingWrite>, std::string> Store::replace_meta(std::string_view id, FileEntry& entry,
                                                                       Commit commit) {
    return write_or_leave([write = decide_meta_write(id, entry)](
                              disk::FileOps& ops) { return write.run(ops, fs::DirSync::Required); },
                          std::move(commit));
}

Result<std::shared_ptr<PendingWrite>, std::string> Store::write_or_leave(
    std::function<Result<void, std::string>(disk::FileOps&)> write, Commit commit) {
    // The request is answered as done once its file is written: the folder's sync after the rename must
    // succeed too, or a crash could still bring back the file as it was.
    if (!writes_elsewhere_) {
        CV_CHECK(commit(write(file_ops())));
        return std::shared_ptr<PendingWrite>{};
    }
    auto pending = std::make_shared<PendingWrite>();
    pending->write = [write = std::move(write), ops = ops_] { return write(ops ? *ops : disk::real_ops()); };
    pending->commit = std::move(commit);
    return pending;
}

void Store::take_in_writes(bool wait, std::optional<std::string_view> file) {
    if (!landed_) return;  // a store moved from
    // A write taken in already, waited for, may still be on the list: it is no longer among those
    // handed over.
    std::vector<std::shared_ptr<BackgroundWrite>> arrived = landed_->take(&Landed::writes);
    if (background_writes_.empty() || (arrived.empty() && !wait)) return;
    std::sort(arrived.begin(), arrived.end());
    // Taken in in the order they were handed over.
    std::vector<std::shared_ptr<BackgroundWrite>> taking;
    std::erase_if(background_writes_, [&](const std::shared_ptr<BackgroundWrite>& w) {
        const bool take =
            std::binary_search(arrived.begin(), arrived.end(), w) || (wait && (!file || w->file == *file));
        if (take) taking.push_back(w);
        return take;
    });
    for (const std::shared_ptr<BackgroundWrite>& w : taking) {
        if (wait) w->done.wait();
        internal::ended(w->done, "a write in the background taken in before it ended");
        w->land(*this);
    }
}

void Store::touch_opened(std::string_view id) {
    owner_.check("the store");
    const std::uint64_t t = now();
    take_in_writes(false);
    auto it = files_.find(id);
    if (it == files_.end()) return;
    it->second.meta.opened = t;
    if (t >= sat_add(it->second.opened_written, kOpenedEvery)) update_meta(id);
}

// A file read for its first room: its snapshot decoded and its log replayed over it, away from the hub
// thread when it is opened in the background. The reading touches no store state and writes nothing in
// the folder but the cut of a log held to cut, the move of an unreadable log out of the way and a new
// generation when the file needs one; until it is taken in, anything else that writes in the file's
// folder waits for it.
struct OpeningFile {
    // Set before the reading starts.
    std::string id;
    std::filesystem::path folder;
    std::uint64_t snapshot_cap = 0;
    std::uint64_t log_cap = 0;
    doc::SessionLimits limits;
    std::uint64_t now = 0;
    std::shared_ptr<disk::FileOps> ops;
    // Opened from the session kept after a failed closing (FileEntry::unsaved), set in `session` with
    // its failed log's `generation`: nothing is read, a new generation is written from it.
    bool unsaved = false;
    // The file was held (FileEntry::uncut): its log is cut back as this says before it is read, and
    // `cut_done` says whether it was (when not, the file is held again).
    std::optional<FileEntry::LogCut> cut;
    bool cut_done = false;
    // Handed over by the reading thread, in place once `read` is set.
    Completion read;
    // What the reading found: why the file can't be opened (with the error of the system call that
    // failed, when one did), or its session with what was repaired.
    std::optional<std::string> failure;
    int failure_code = 0;
    std::optional<doc::Session> session;
    std::vector<std::string> found;
    bool new_generation = false;
    std::uint64_t generation = 0;
    std::uint64_t replayed = 0;
    std::uint64_t bytes_read = 0;  // the snapshot's and the log's
    // The log opened for appending, or the next generation written when the file needs one.
    fs::UniqueFd log;
    std::optional<Result<fs::UniqueFd, journal::GenerationError>> fresh;
    std::uint64_t fresh_snapshot_bytes = 0;
};

namespace {

// Cuts log.bin back as `cut` says when it is still the log of that generation (a later one has nothing
// of what failed; none at all, the file starts a new log).
Result<void, fs::SysError> cut_held_log(const std::filesystem::path& log_path, const FileEntry::LogCut& cut,
                                        disk::FileOps& ops) {
    fs::UniqueFd fd(ops.open(log_path, O_RDWR | O_NOFOLLOW, 0));
    if (!fd) {
        if (errno == ENOENT) return {};
        return Err{fs::sys_error(errno)};
    }
    const Bytes header = disk::log_header(cut.generation);
    Bytes found(header.size());
    const ssize_t n = ::pread(fd.get(), found.data(), found.size(), 0);
    if (n < 0) return Err{fs::sys_error(errno)};
    if (static_cast<std::size_t>(n) != found.size() || found != header) return {};
    if (const int err = internal::cut_back(fd.get(), cut.length, ops); err != 0)
        return Err{fs::sys_error(err)};
    return {};
}

// Why a held log is still held.
std::string held_because(const std::string& why) {
    return "its log holds changes that never reached the disk, and they couldn't be cut off (" + why + ")";
}

// Whether a system call's error says the disk had no room for what was written: the disk's fault, which
// frees itself when space does, not the file's.
bool no_room(int code) {
    return code == ENOSPC || code == EDQUOT;
}

// 6. The log to append to for the session read: the one read, or a new generation's, written here
// rather than on the thread that takes the file in.
void open_log(OpeningFile& o) {
    const std::uint64_t g = o.generation;
    if (!o.new_generation) o.log.reset(o.ops->open(o.folder / "log.bin", O_WRONLY | O_APPEND, 0));
    // Records appended to the log read are acknowledged once synced, which only holds once the folder's
    // entries naming it and its snapshot are on disk: a save or a compaction whose folder sync failed
    // after it named them left them only where the file was read from.
    if (o.log && o.ops->sync_dir(o.folder) != 0) {
        const fs::SysError e = fs::sys_error(errno);
        o.log.reset();
        o.failure = "its folder couldn't be synced (" + e.text + ")";
        o.failure_code = e.code;
        return;
    }
    if (o.new_generation || !o.log) {
        o.log.reset();
        if (g == kMaxGeneration) {
            o.fresh.emplace(
                Err{journal::GenerationError{"the file's generation can't go any higher", false}});
        } else if (auto bytes = journal::encode_generation(o.log_cap, o.id, *o.session, g + 1); !bytes.ok()) {
            o.fresh.emplace(Err{std::move(bytes).error()});
        } else {
            o.fresh_snapshot_bytes = bytes->size();
            o.fresh.emplace(journal::write_generation_files(o.folder, g + 1, *bytes, *o.ops));
        }
    }
}

// Steps 3 to 5 of opening a file: the snapshot, the session, the log (any thread).
void read_file(OpeningFile& o) {
    if (o.unsaved) {
        // The session holds changes the folder doesn't: it is written out before it is used.
        o.new_generation = true;
        return open_log(o);
    }
    const std::string& name = o.id;
    auto fail = [&](std::string why, int code = 0) {
        o.failure = std::move(why);
        o.failure_code = code;
    };

    // What a failed log left that never reached the disk is cut off before anything reads it.
    if (o.cut) {
        auto cut = cut_held_log(o.folder / "log.bin", *o.cut, *o.ops);
        if (!cut.ok()) return fail(held_because(cut.error().text), cut.error().code);
        o.cut_done = true;
    }

    // 3. The snapshot.
    auto snap_bytes = disk::read_capped(o.folder / "snapshot.bin", o.snapshot_cap);
    if (!snap_bytes.ok()) return fail(snap_bytes.error());
    o.bytes_read = snap_bytes->size();
    auto snap = disk::read_snapshot(*snap_bytes);
    snap_bytes = Bytes{};
    if (!snap.ok()) return fail(snap.error());
    const std::uint64_t g = snap->generation;
    o.generation = g;

    // 4. The session.
    auto rebuilt = rebuild(snap->snapshot, o.limits);
    if (!rebuilt.ok()) return fail("the snapshot can't be used: " + rebuilt.error().fmt());
    doc::Session session = std::move(rebuilt).value();
    snap->snapshot = doc::Snapshot{};

    // 5. The log.
    std::vector<std::string>& found = o.found;
    bool& new_generation = o.new_generation;
    std::uint64_t& replayed = o.replayed;
    const std::filesystem::path log_path = o.folder / "log.bin";
    auto log_bytes = disk::read_capped(log_path, o.log_cap);
    if (log_bytes.ok()) o.bytes_read += log_bytes->size();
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
            o.folder / ("log.bin.unreadable-" + std::to_string(g) + "-" + std::to_string(o.now));
        if (o.ops->rename(log_path, aside) != 0) {
            const fs::SysError e = fs::sys_error(errno);
            return fail(parsed.error() + ", and it couldn't be moved aside (" + e.text + ")", e.code);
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
    session.start_log();
    o.session.emplace(std::move(session));
    open_log(o);
}

}  // namespace

Result<doc::Session, std::string> Store::open_failed(const std::string& id, const std::string& why,
                                                     int code) {
    // A write that found no room says nothing of the file: it opens once the disk has room again.
    const bool full = no_room(code);
    const std::string line =
        "file " + id + (full ? " can't be opened while the server's disk is full: " : " can't be opened: ") +
        why;
    log::error(target::kBackend, line);
    notice(line);
    return Err{std::string(full ? text::kDiskFull : text::kCantOpen)};
}

std::variant<doc::Session, std::string, std::shared_ptr<OpeningFile>> Store::begin_open(
    const std::string& name) {
    // Only a file the store holds is ever looked for on disk.
    auto held = files_.find(name);
    if (held == files_.end()) return open_failed(name, std::string(text::kNoSuchFile)).error();
    // A room that emptied and comes back before its last records were written goes on as it was: its
    // log keeps them for the next flush.
    if (FileEntry& entry = held->second; entry.state == FileState::Closing && !flight_) {
        doc::Session session = std::move(*entry.closing);
        entry.closing.reset();
        entry.move_to(FileState::Open);
        touch_opened(name);
        return session;
    }
    // A save after the room emptied has ended first (the hub's lines hold the opening until it has;
    // open_file waits for it): its session (kept warm) or its files hold every change.
    take_in_closing(name, held->second, "a file opened while its closing still ran");
    touch_opened(name);

    auto o = std::make_shared<OpeningFile>();
    o->id = name;
    o->folder = file_folder(data_dir_, name);
    o->snapshot_cap = snapshot_cap();
    o->log_cap = file_limit();
    o->limits = settings_.session;
    o->now = now();
    o->ops = ops_;
    // A session kept after its closing's log and save failed holds more than the folder: it is taken
    // over, once a new generation is written from it.
    // (A log it held to cut is of an older generation than the one written from it.)
    if (auto it = files_.find(name); it != files_.end() && it->second.state == FileState::Unsaved) {
        o->unsaved = true;
        o->generation = it->second.unsaved->generation;
        o->session.emplace(std::move(it->second.unsaved->session));
        it->second.unsaved.reset();
        it->second.move_to(FileState::Closed);
        return o;
    }
    // A log that failed left bytes that never reached the disk: it isn't read while they are there. The
    // reading cuts them off first, not this thread (the hub's, and the disk is known to be failing); the
    // file is held again when it can't.
    if (auto it = files_.find(name); it != files_.end() && it->second.state == FileState::Held) {
        o->cut = *it->second.uncut;
        it->second.move_to(FileState::Closed);
    }
    // 2. A warm state young enough is taken over as it is.
    if (auto it = files_.find(name); it != files_.end() && it->second.state == FileState::Warm) {
        WarmState warm = std::move(*it->second.warm);
        it->second.warm.reset();
        const clock::Instant t = monotonic_();
        const auto age = t > warm.warm_since ? t - warm.warm_since : clock::Instant::duration::zero();
        if (age <= kWarmAge) {
            it->second.journal = std::move(warm.journal);
            it->second.move_to(FileState::Open);
            recount(it->second);
            return std::move(warm.session);
        }
        it->second.move_to(FileState::Closed);
    }
    return o;
}

// 6. Notices and the journal (the hub thread).
Result<doc::Session, std::string> Store::finish_open(const std::string& name, OpeningFile& o) {
    // A kept session that couldn't be written out is kept again, for the next opening or the stop.
    auto keep_again = [&](doc::Session session) {
        if (auto it = files_.find(name); it != files_.end())
            keep_unsaved(name, it->second, std::move(session), o.generation);
    };
    if (auto it = files_.find(name); it != files_.end() && o.cut) {
        if (o.cut_done) {
            it->second.uncut.reset();
        } else {
            // Still held (unless the stop cut it meanwhile): the next opening tries the cut again.
            it->second.move_to(it->second.at_rest());
        }
    }
    if (o.failure) {
        if (o.unsaved && o.session) keep_again(std::move(*o.session));
        return open_failed(name, *o.failure, o.failure_code);
    }
    doc::Session session = std::move(*o.session);
    o.session.reset();
    for (const std::string& n : o.found) {
        log::warn(target::kJournal, n);
        notice(n);
    }
    if (files_.find(name) == files_.end()) return open_failed(name, std::string(text::kNoSuchFile));
    const std::uint64_t g = o.generation;
    Journal j;
    if (o.fresh) {
        if (!o.fresh->ok()) {
            if (o.unsaved) keep_again(std::move(session));
            return open_failed(name, o.fresh->error().text, o.fresh->error().code);
        }
        j = journal::take_generation(*this, name, g + 1, std::move(*o.fresh).value(), o.fresh_snapshot_bytes,
                                     session.seq(), false);
    } else {
        struct stat st {};
        j.fd = std::move(o.log);
        j.generation = g;
        j.entries = o.replayed;
        j.written = ::fstat(j.fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : disk::kLogHeader;
        j.dirty = o.replayed != 0;
    }
    auto it = files_.find(name);
    if (it == files_.end()) return open_failed(name, std::string(text::kNoSuchFile));
    it->second.journal = std::move(j);
    it->second.move_to(FileState::Open);
    recount(it->second);
    return session;
}

Result<doc::Session, std::string> Store::open_file(std::string_view id) {
    owner_.check("the store");
    settle_flush();
    const std::string name(id);
    if (auto it = files_.find(name); it != files_.end() && it->second.state == FileState::Opening) {
        // Being read in the background already: its answer, once it ends (the file may have gone
        // meanwhile).
        wait_opening(it->second);
        auto taken = take_opened(id);
        if (!taken.ok()) return Err{std::move(taken).error()};
        if (*taken) return std::move(**taken);
    }
    // A save after the room emptied ends first (begin_open takes it in), and so does a compaction's step
    // let go of.
    if (auto it = files_.find(name); it != files_.end()) {
        settle_let_go(name);
        wait_saved(it->second);
    }
    auto begun = begin_open(name);
    if (auto* s = std::get_if<doc::Session>(&begun)) return std::move(*s);
    if (auto* e = std::get_if<std::string>(&begun)) return Err{std::move(*e)};
    OpeningFile& o = *std::get<std::shared_ptr<OpeningFile>>(begun);
    read_file(o);
    return finish_open(name, o);
}

Result<std::optional<doc::Session>, std::string> Store::start_open(std::string_view id,
                                                                   std::function<void()> done) {
    owner_.check("the store");
    const std::string name(id);
    // A flush under way writes the logs of files that have one open: the reading of a file that has
    // none needn't wait for it (one whose room just emptied has its closing ended first, begin_open).
    if (auto it = files_.find(name); it != files_.end() && (it->second.state == FileState::Open ||
                                                            it->second.state == FileState::Compacting))
        expect_flush_landed("a file with its log open opened while the flush under way may write it");
    if (auto it = files_.find(name); it != files_.end() && it->second.state == FileState::Opening) {
        // Being read already: its answer now, once it has ended (the file may have gone meanwhile).
        auto taken = take_opened(id);
        if (!taken.ok() || *taken) return taken;
    }
    auto begun = begin_open(name);
    if (auto* s = std::get_if<doc::Session>(&begun)) return std::optional<doc::Session>{std::move(*s)};
    if (auto* e = std::get_if<std::string>(&begun)) return Err{std::move(*e)};
    std::shared_ptr<OpeningFile> o = std::get<std::shared_ptr<OpeningFile>>(std::move(begun));
    FileEntry& entry = files_.at(name);
    entry.opening = o;
    entry.move_to(FileState::Opening);
    open_pool().submit_or_run([o, done = std::move(done)] {
        try {
            read_file(*o);
            // The reading's temporaries (the file's bytes, its decoded changes, the log) were freed into
            // this thread's own allocator arena, which would keep them resident (about 900 MiB after a
            // file of 20 MiB): given back after a large file. Not after every reading: the trim goes
            // through every thread's arena under its lock, and the hub's allocations wait meanwhile.
            if (o->bytes_read >= kTrimAfterBytes) ::malloc_trim(0);
        } catch (const std::exception& e) {
            // A kept session is not dropped with the reading (finish_open keeps it again).
            if (!o->unsaved) o->session.reset();
            o->failure = std::string("it couldn't be read: ") + e.what();
        }
        o->read.set();
        if (done) done();
    });
    return std::optional<doc::Session>{};
}

Result<std::optional<doc::Session>, std::string> Store::take_opened(std::string_view id) {
    owner_.check("the store");
    // The file had no log open while it was read, so no flush under way writes it.
    const std::string name(id);
    auto it = files_.find(name);
    if (it == files_.end() || it->second.state != FileState::Opening) return std::optional<doc::Session>{};
    internal::ended(it->second.opening->read, "a file's reading taken in before it ended");
    const std::shared_ptr<OpeningFile> o = std::move(it->second.opening);
    it->second.opening.reset();
    it->second.move_to(FileState::Closed);
    auto session = finish_open(name, *o);
    if (!session.ok()) return Err{std::move(session).error()};
    return std::optional<doc::Session>{std::move(session).value()};
}

void Store::wait_opening(FileEntry& entry) {
    if (entry.state != FileState::Opening) return;
    entry.opening->read.wait();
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
    // Handed over by the background thread, in place once the save lands (and `saved` is set, for
    // whoever must wait for it).
    Completion saved;
    std::optional<Result<fs::UniqueFd, journal::GenerationError>> made;
    std::uint64_t snapshot_bytes = 0;
};

namespace {

// Whether the file's closing is left to the next flush (close_file) rather than made on the spot.
bool closes_with_flush(const FileEntry& entry, bool in_background) {
    return in_background && entry.state == FileState::Open;
}

}  // namespace

bool Store::closes_at_once(std::string_view file) const {
    owner_.check("the store");
    auto it = files_.find(file);
    return (it != files_.end() && closes_with_flush(it->second, compact_in_background_)) ||
           settled(file, false);
}

void Store::close_file(std::string_view id, doc::Session session) {
    owner_.check("the store");
    const std::string name(id);
    if (auto it = files_.find(name); it != files_.end()) {
        FileEntry& entry = it->second;
        if (closes_with_flush(entry, compact_in_background_)) {
            // The log's last records are written and synced by the next flush, on the sync threads,
            // like any round's; the closing goes on once they are (land_flight, or prepare_flight when
            // nothing is left to write).
            entry.closing.emplace(std::move(session));
            entry.move_to(FileState::Closing);
            flush_due_.insert(it->first);
            return;
        }
    }
    // Nothing else of the file runs (closes_at_once said so): what ended is taken in.
    take_in_settled(name, "a room's closing while its file's background work still ran");
    auto it = files_.find(name);
    if (it == files_.end()) {
        std::erase(failed_files_, name);
        return;
    }
    if (it->second.state != FileState::Open) {
        // Its log failed and was closed already: nothing of the session is left to write.
        touch_opened(name);
        return;
    }
    it->second.closing.emplace(std::move(session));
    it->second.move_to(FileState::Closing);
    close_now(name, it->second);
}

void Store::end_closing(const std::string& id, bool written_out) {
    auto it = files_.find(id);
    // The session taken back, its log still open, to be saved or kept.
    doc::Session session = std::move(*it->second.closing);
    it->second.closing.reset();
    it->second.move_to(FileState::Open);
    // Whether the log lacks records of the session that no save holds either.
    bool unsaved = false;
    {
        // A log whose last records failed is reported as any other, though nobody is left in the file:
        // nothing of their round is acknowledged. The save below writes them (or the session is kept).
        if (!written_out && std::find(failed_files_.begin(), failed_files_.end(), id) == failed_files_.end())
            failed_files_.push_back(id);
        const bool due = !written_out || (it->second.journal->dirty && session.seq() > it->second.meta.seq);
        if (due && compact_in_background_ && it->second.journal->generation < kMaxGeneration) {
            touch_opened(id);
            start_closing_save(id, it->second, std::move(session), written_out);
            recount(it->second);
            return;
        }
        if (due) {
            const std::uint64_t g = it->second.journal->generation;
            if (compact_in_background_) {
                // At the last generation, which no save can follow (compact would say the same).
                log::error(target::kJournal,
                           "file " + id + ": compaction failed: the file's generation can't go any higher");
            } else {
                compact(id, session);
            }
            it = files_.find(id);
            unsaved = !written_out && it != files_.end() && it->second.logging() &&
                      it->second.journal->generation == g;
        }
    }

    it = files_.find(id);
    if (it != files_.end() && it->second.logging()) {
        Journal j = std::move(*it->second.journal);
        it->second.journal.reset();
        recount(it->second);
        if (written_out) {
            keep_warm(id, it->second, std::move(session), std::move(j));
        } else if (unsaved) {
            keep_unsaved(id, it->second, std::move(session), j.generation);
        } else {
            it->second.move_to(it->second.at_rest());
        }
    }
    touch_opened(id);
}

void Store::close_now(const std::string& id, FileEntry& entry) {
    // The flush under way may hold the log's last records, and ends the closing if it wrote them all:
    // it has been taken in (settle_closing waits for it).
    expect_flush_landed("a room's closing ended while the flush under way may hold its last records");
    if (entry.state != FileState::Closing) return;
    bool written_out = false;
    if (auto appended = append_now(id, *entry.journal); appended.ok()) {
        entry.bytes += *appended;
        written_out = true;
    } else {
        hold_uncut(id, entry);
    }
    end_closing(id, written_out);
}

void Store::settle_closing(const std::string& id, FileEntry& entry) {
    settle_let_go(id);
    if (entry.state == FileState::Closing) {
        settle_flush();
        close_now(id, entry);
    }
    wait_saved(entry);
    if (entry.state == FileState::Saving) finish_closing_save(id, entry);
}

void Store::wait_saved(FileEntry& entry) {
    if (entry.state == FileState::Saving) entry.saving->saved.wait();
}

void Store::take_in_closing(const std::string& id, FileEntry& entry, const char* what) {
    if (entry.state == FileState::Opening) no_wait::not_ended(what);
    take_in_let_go(id, what);
    if (entry.state == FileState::Closing) {
        // A closing left to the flush writes its last records on the sync threads: not here.
        if (compact_in_background_) no_wait::not_ended(what);
        close_now(id, entry);
    }
    if (entry.state == FileState::Saving) finish_closing_save(id, entry);
}

void Store::take_in_settled(const std::string& id, const char* what) {
    take_in_let_go(id, what);
    auto it = files_.find(id);
    if (it == files_.end()) return;
    // What settle(id) would wait for: the file's reading, its compaction, its closing and its save, and
    // the flush under way while it has a log open. (A write of its folder in the background is not: it
    // takes its turn with the file's other writes.)
    const FileEntry& entry = it->second;
    if (entry.state == FileState::Opening || entry.state == FileState::Compacting ||
        entry.state == FileState::Closing || entry.state == FileState::Saving || (flight_ && entry.logging()))
        no_wait::not_ended(what);
    recount(it->second);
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
    entry.move_to(FileState::Saving);
    flush_due_.insert(id);
    ++closing_saves_;
    landed_->handing_over();
    save_pool().submit_or_run([job, id, limit = file_limit(), folder = file_folder(data_dir_, id),
                               meta = decide_meta_write(id, entry), file_ops = ops_, landed = landed_] {
        const bool ran = run_caught("a save after a room emptied", [&] {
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
                    auto meta_written = meta.run(*file_ops, fs::DirSync::BestEffort, job->seq);
                    if (!meta_written.ok()) {
                        log::warn(target::kJournal,
                                  "file " + id + ": couldn't update meta.json: " + meta_written.error());
                    }
                }
            }
            job->made = std::move(made);
            job->snapshot_bytes = size;
        });
        internal::complete(job->saved, ran);
        landed->land(&Landed::saves, job);
    });
}

bool Store::wake_when_background_ends(std::function<void()> wake) {
    owner_.check("the store");
    {
        const std::lock_guard lock(landed_->mutex);
        const bool untold = std::exchange(landed_->unseen, false);
        const bool waiting = !landed_->writes.empty() || !landed_->saves.empty() || !landed_->steps.empty();
        if (!untold || !waiting) {
            // Nothing landed that the owner doesn't know of: the next job to land rings, if one runs.
            if (landed_->running == 0) return false;
            landed_->wake = std::move(wake);
            return true;
        }
    }
    wake();
    return true;
}

void Store::finish_closing_save(const std::string& id, FileEntry& entry) {
    const std::shared_ptr<ClosingSave> job = entry.saving;
    internal::ended(job->saved, "a save after a room emptied taken in before it ended");
    entry.saving.reset();
    --closing_saves_;
    if (job->saved.failed()) {
        // A save that threw is a failed one, which may have stopped before or after it named its new log
        // log.bin: with every record of the old log written, the file is closed as after a save cut
        // short (the disk holds everything, whichever log log.bin names); else its session is kept.
        job->made.emplace(Err{journal::GenerationError{std::string(internal::kStepThrew), job->written_out}});
    }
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
        // log.bin is the new generation's: a log held to cut is gone.
        entry.uncut.reset();
        CV_LOG(log::Level::Debug, target::kJournal, "compacted file " + id);
    } else if (!made.error().cut_short) {
        // log.bin still names the old log, which holds everything when its last records were written.
        log::error(target::kJournal, "file " + id + ": compaction failed: " + made.error().text);
        if (!job->written_out) {
            // They weren't: the session is their only copy.
            keep_unsaved(id, entry, std::move(*job->session), journal.generation);
            recount(entry);
            return;
        }
    } else {
        notice("file " + id + ": compaction was cut short (" + made.error().text + "); it was closed");
        log::error(target::kJournal, "file " + id + ": compaction was cut short: " + made.error().text);
        entry.move_to(entry.at_rest());
        return;
    }
    recount(entry);
    if (job->written_out) {
        keep_warm(id, entry, std::move(*job->session), std::move(journal));
    } else {
        entry.move_to(entry.at_rest());
    }
}

// Keeps a closed file's session and log for a quick reopening when its log is written out and the file
// is small enough, making room among the warm files, oldest first.
void Store::keep_warm(const std::string& id, FileEntry& entry, doc::Session session, Journal journal) {
    (void)id;
    // (A log held to cut is cut before anything is read again, the warm state included.)
    if (!journal.pending.empty() || entry.bytes > kWarmFileBytes || entry.at_rest() == FileState::Held) {
        entry.move_to(entry.at_rest());
        return;
    }
    // Walks every file: once per closing of a room whose log was written out (never per round), and a
    // walk of 10,000 entries is a fraction of the closing save it follows.
    std::vector<std::pair<clock::Instant, FileEntry*>> warm;
    for (auto& [other_id, other] : files_) {
        if (other.state == FileState::Warm) warm.emplace_back(other.warm->warm_since, &other);
    }
    std::sort(warm.begin(), warm.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t n = warm.size();
    std::uint64_t b = 0;
    for (const auto& w : warm)
        b = sat_add(b, w.second->bytes);
    std::vector<WarmState> cooled;
    for (const auto& w : warm) {
        if (!(n > kWarmOthers || sat_add(b, entry.bytes) > kWarmTotalBytes)) break;
        cooled.push_back(std::move(*w.second->warm));
        w.second->warm.reset();
        w.second->move_to(FileState::Closed);
        n -= 1;
        b = b > w.second->bytes ? b - w.second->bytes : 0;
    }
    entry.warm.emplace(WarmState{std::move(session), std::move(journal), monotonic_()});
    entry.move_to(FileState::Warm);
    let_go(std::move(cooled));
}

void Store::keep_unsaved(const std::string& id, FileEntry& entry, doc::Session session,
                         std::uint64_t generation) {
    log::error(target::kJournal, "file " + id +
                                     ": its last changes are kept in memory until it is opened again or the "
                                     "server stops, when they are saved");
    // (A closing file keeps no warm state, which would be older.)
    entry.unsaved.emplace(FileEntry::Unsaved{std::move(session), generation});
    entry.move_to(FileState::Unsaved);
}

void Store::save_unsaved() {
    for (auto& [id, entry] : files_) {
        if (entry.state != FileState::Unsaved) continue;
        FileEntry::Unsaved kept = std::move(*entry.unsaved);
        entry.unsaved.reset();
        std::string why = "the file's generation can't go any higher";
        if (kept.generation < kMaxGeneration) {
            auto saved = journal::write_generation(*this, id, kept.generation + 1, kept.session);
            // Cut short, the new snapshot holds everything already.
            if (saved.ok() || saved.error().cut_short) {
                entry.move_to(entry.at_rest());
                recount(entry);
                continue;
            }
            why = std::move(saved).error().text;
        }
        const std::string line = "file " + id + ": its last changes couldn't be saved: " + why;
        log::error(target::kJournal, line);
        notice(line);
        entry.unsaved.emplace(std::move(kept));
    }
}

void Store::cut_held_logs() {
    for (auto& [id, entry] : files_) {
        // Held, or with its session kept after its save failed, or being read again for a join (the
        // stop has waited for the reading, whose own cut may have failed; a cut it made, or a new
        // generation it wrote, makes this one a no-op).
        if (!entry.uncut || (entry.state != FileState::Held && entry.state != FileState::Unsaved &&
                             entry.state != FileState::Opening && entry.state != FileState::Closed))
            continue;
        auto cut = cut_held_log(file_folder(data_dir_, id) / "log.bin", *entry.uncut, file_ops());
        if (cut.ok()) {
            entry.uncut.reset();
            if (entry.state == FileState::Held) entry.move_to(FileState::Closed);
            continue;
        }
        const std::string line = "file " + id + ": " + held_because(cut.error().text);
        log::error(target::kJournal, line);
        notice(line);
    }
}

// Freeing a large document takes milliseconds: the serving store's hub thread leaves it to the
// process's background thread.
void Store::let_go(std::vector<WarmState> states) {
    if (states.empty() || !compact_in_background_) return;
    auto held = std::make_shared<std::vector<WarmState>>(std::move(states));
    std::function<void()> work = [held] { held->clear(); };
    (void)run_in_background(work);
}

}  // namespace corvanta::store
