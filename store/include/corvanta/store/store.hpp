// The store: the in-memory face of the data directory. It holds the directory's lock, the server key,
// the settings, every published file's entry, the abuse limits, the blocked addresses, the reports, the
// join-code index, the plugin directory and the operator's notices.
//
// While serving, the store belongs to the hub thread and every operation runs there (checked in builds
// without NDEBUG); a command opens its own store for its length. The lock on the directory (and on LOCK)
// keeps a second process out.
//
// The class is declared once here; each group of its operations below names the source that defines it.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvanta/base/bytes.hpp"
#include "corvanta/base/clock.hpp"
#include "corvanta/base/fs.hpp"
#include "corvanta/base/log_targets.hpp"
#include "corvanta/base/owner_thread.hpp"
#include "corvanta/base/random.hpp"
#include "corvanta/base/result.hpp"
#include "corvanta/base/worker_pool.hpp"
#include "corvanta/document/messages/manage_messages.hpp"
#include "corvanta/document/session/session.hpp"
#include "corvanta/store/blocked.hpp"
#include "corvanta/store/disk.hpp"
#include "corvanta/store/limits.hpp"
#include "corvanta/store/publish_ahead.hpp"
#include "corvanta/store/records/records.hpp"
#include "corvanta/store/requests.hpp"
#include "corvanta/store/settings.hpp"
#include "corvanta/store/sharing/links.hpp"  // sharing and libraries block below

namespace corvanta {
class WorkerPool;
}

namespace corvanta::store {

namespace plugins {
class Directory;  // the plugin directory (declared by the plugin part)
}
namespace library {
struct FileStats;  // one file's team-library statistics (declared by the library part)
}

// Texts of the store that callers compare or pass on.
namespace text {
inline constexpr std::string_view kNoSuchFile = "this file isn't on the server (it may have been removed)";
inline constexpr std::string_view kCantOpen =
    "this file can't be opened on the server (its data is damaged); tell the server's owner";
inline constexpr std::string_view kDiskFull =
    "the server's disk is nearly full: it takes no changes or new files for now (tell its operator)";
inline constexpr std::string_view kInUse = "another corvanta-server (or a command) is using ";
}  // namespace text

// The open change log of one file.
struct BackgroundCompaction;
struct ClosingSave;
struct OpeningFile;
struct MetaOut;
struct MetaWrite;

struct Journal {
    fs::UniqueFd fd;               // log.bin, opened for appending
    Bytes pending;                 // framed records not yet written, in order
    std::uint64_t in_flight = 0;   // bytes taken from `pending` by a flush still running
    std::uint64_t generation = 0;  // equal to the snapshot's
    std::uint64_t entries = 0;     // entries counted into this log since it was started
    std::uint64_t written = 0;     // bytes of log.bin on disk, header included
    bool dirty = false;            // the log holds entries the snapshot does not
    // A failed write or sync left bytes past `written` in log.bin, and cutting them off failed too:
    // they may be read back though they never reached the disk.
    bool uncut = false;
    // The next generation being written away from the hub thread (see journal.cpp); until it is
    // taken in, records still go to this log.
    std::shared_ptr<BackgroundCompaction> compacting;
};

// A file's decoded state kept after its room emptied, for a quick reopening.
struct WarmState {
    doc::Session session;
    Journal journal;
    clock::Instant warm_since;
};

// Where a published file is in its life: the one answer to what the file is doing. Each state names the
// fields of FileEntry that carry its data, which are set for that state only. Every change of state goes
// through FileEntry::move_to, which checks it against the table of the changes a file makes
// (open_close.cpp) and, in builds without NDEBUG, aborts on any other or on fields that don't fit the
// new state.
enum class FileState : std::uint8_t {
    Closed,      // no room has it and nothing of it runs
    Warm,        // closed, its decoded state kept for a quick reopening (`warm`)
    Held,        // closed, its log holding bytes that never reached the disk (`uncut`): not read until
                 // they are cut off (by its next reading, before it reads)
    Unsaved,     // closed, its last session kept as the only copy of its last changes (`unsaved`)
    Opening,     // read for its first room on a background thread (`opening`)
    Open,        // its log open (`journal`): a room has it, or its closing saves it on this thread
    Compacting,  // open, its log compacted on a background thread (`journal->compacting`)
    Closing,     // its room emptied; the log's last records wait for a flush (`closing`, `journal`)
    Saving,      // saved after its room emptied, on a background thread (`saving`)
};
// The state's name, for the messages of a change that isn't allowed.
std::string_view state_name(FileState state);

// One published file.
struct FileEntry {
    Meta meta;
    std::vector<Link> links;
    FileState state = FileState::Closed;
    // Moves the file to `to` once the fields `to` carries are in place (see FileState).
    void move_to(FileState to);
    // Closed, or Held when a log cut is still due.
    FileState at_rest() const { return uncut ? FileState::Held : FileState::Closed; }
    // Whether the file has its log open (Open, Compacting or Closing).
    bool logging() const {
        return state == FileState::Open || state == FileState::Compacting || state == FileState::Closing;
    }
    std::optional<Journal> journal;  // Open, Compacting, Closing
    std::uint64_t bytes = 0;         // snapshot.bin + log.bin on disk, as last known
    std::optional<WarmState> warm;   // Warm
    // Saving: the save of the file after its room emptied, running on a background thread
    // (open_close.cpp).
    std::shared_ptr<ClosingSave> saving;
    // Opening: the file being read for its first room on a background thread (open_close.cpp).
    std::shared_ptr<OpeningFile> opening;
    // Closing: the last session of a room that emptied, until the log's last records are written by a
    // flush on the sync threads; its closing then goes on as close_file would have gone on
    // (open_close.cpp).
    std::optional<doc::Session> closing;
    // Unsaved: the last session of a room that emptied in a round whose log failed, when the save after
    // it failed too: the only copy of that round's changes, kept until a save of it lands (the file's
    // next opening writes a new generation from it first, and so does the stop).
    struct Unsaved {
        doc::Session session;
        std::uint64_t generation = 0;  // the failed log's
    };
    std::optional<Unsaved> unsaved;
    // The log of a generation whose failed write or sync left bytes past its last synced length, which
    // couldn't be cut off then: the file isn't read again until they are (a later log.bin has none, and
    // a new generation drops it). Set while the file's log is open, and kept when it comes to rest
    // (Held), or with its session kept (Unsaved), or while the file is read (Opening: the reading cuts
    // it first, and the file is held again when it can't).
    struct LogCut {
        std::uint64_t generation = 0;
        std::uint64_t length = 0;
    };
    std::optional<LogCut> uncut;
    std::uint64_t oversize_compacted_at = 0;
    std::uint64_t opened_written = 0;  // Meta.opened as meta.json last held it
    // The last rewrite of meta.json from the entry failed, and none was decided since: the stop's save
    // writes it again (meta.json may hold what a refused request put there before it failed).
    bool meta_unwritten = false;
    std::uint64_t meta_writes = 0;  // rewrites of meta.json from the entry decided so far
    // The meta as the file's rewrites of meta.json lay it out when they run (store_internal.hpp).
    std::shared_ptr<MetaOut> meta_out;
    // What the file adds to the store's byte tallies, as last counted (Store::recount).
    struct Counted {
        bool in = false;
        std::uint64_t bytes = 0;         // Store::file_bytes
        std::optional<std::string> ip;   // Meta.ip
        std::vector<net::AddrKey> keys;  // its limit keys, none when it doesn't read as an address
    } counted;
};

// Join-code lookup id -> ids of the files whose links carry that code.
using CodeIndex = std::map<std::string, std::set<std::string>>;

// The last free-space reading of the data directory.
struct DiskCheck {
    enum class State : std::uint8_t { Never, Failed, Read };
    State state = State::Never;
    clock::Instant at{};
    std::uint64_t free = 0;
    // Whether the last reading refused changes: the log says when that turns, not at every refusal.
    bool refusing = false;
};

// The plugin directory as loaded when the store opens, and what it had to say.
struct DirectoryLoad {
    std::shared_ptr<plugins::Directory> directory;
    std::vector<std::string> notices;
};
// Loads the plugin directory of the data directory, writing through `ops` (the plugin part defines it).
DirectoryLoad load_plugin_directory(const std::filesystem::path& data_dir, const Settings& settings,
                                    std::shared_ptr<disk::FileOps> ops);

// A flush's writes and syncs, under way on the sync threads (defined in journal.cpp).
struct FlushFlight;
// The order of the writes of the small files replaced in place, and a write no request waits for
// (store_internal.hpp).
class WriteTurns;
struct BackgroundWrite;
// The records of the jobs that ended in the background, for the store's thread to take in.
struct Landed;

// The data directory is held by another process.
struct Locked {};

// Why the data directory couldn't be opened: the text to show, and the system's error number behind it
// (0 when the system reported none: a server.key that holds no key, say).
struct OpenFailure {
    std::string text;
    int err = 0;
};

// The hold on a data directory: an exclusive flock on the directory itself, which no removal or
// replacement of its entries can release, and one on its LOCK file. Closing both lets it go.
struct DirLock {
    fs::UniqueFd dir;
    fs::UniqueFd file;  // LOCK
};

class Store {
  public:
    Store();
    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;
    ~Store();

    // Hands the store to another thread on purpose (opened by the main thread, then run by the hub's):
    // the next call binds it to the thread that makes it. Outside such a hand-over, every call must come
    // from the thread that first used the store (checked in builds without NDEBUG).
    void release_owner() { owner_.release(); }

    // ---- the data directory (store.cpp) ----
    using OpenResult = std::variant<Store, Locked, std::string>;
    static OpenResult open(const std::filesystem::path& data_dir, Settings settings,
                           std::shared_ptr<disk::FileOps> ops = nullptr);
    // As open, with the sweep and checks that serving runs once at start; a directory held by another
    // process is a failure of its own text.
    static Result<Store, OpenFailure> open_for_serving(const std::filesystem::path& data_dir,
                                                       Settings settings,
                                                       std::shared_ptr<disk::FileOps> ops = nullptr);
    Result<std::string, std::string> rotate_server_key();
    void notice(std::string text);
    Result<FileEntry*, std::string> file_entry(std::string_view id);
    // A file's summary; its sequence number and head count from its room when it is open in one.
    doc::FileInfo file_info(std::string_view id, const FileEntry& entry,
                            std::optional<FilePresence> live) const;
    std::uint64_t now() const;  // wall-clock UNIX seconds through `unix_secs`

    // ---- the store's state, read (here; check_limit in limits.cpp) ----
    const std::filesystem::path& data_dir() const {
        owner_.check("the store");
        return data_dir_;
    }
    const Settings& settings() const {
        owner_.check("the store");
        return settings_;
    }
    const std::string& server_key() const {
        owner_.check("the store");
        return server_key_;
    }
    // What the store had to say while opening and since: the newest 200, oldest first.
    const std::deque<std::string>& notices() const {
        owner_.check("the store");
        return notices_;
    }
    std::size_t file_count() const {
        owner_.check("the store");
        return files_.size();
    }
    // The system calls of every write, and the monotonic clock (both replaced by tests).
    disk::FileOps& file_ops() const {
        owner_.check("the store");
        return ops_ ? *ops_ : disk::real_ops();
    }
    clock::Instant monotonic_now() const {
        owner_.check("the store");
        return monotonic_();
    }
    // The per-address rate of `kind`: true when it passes (and is charged).
    bool check_limit(const IpAddr& address, LimitKind kind, clock::Instant now);

    // ---- change logs (journal.cpp) ----
    void log_changes(std::string_view id, doc::Session& session);
    // Writes and syncs the pending records of every open log; the files whose log failed (closed now),
    // those of cut-short compactions first. Returns only when every sync has finished.
    std::vector<std::string> flush_logs();
    // The same in two halves, for a caller that goes on while the disk syncs: begin_flush takes the
    // pending records of every open log and writes and syncs them on the store's sync threads; `done`
    // is called on one of them once every sync has finished, with whether every log of the flush was
    // kept and no file had failed before it (false: there was nothing to write, and `done` is not
    // called). finish_flush takes in the flush begun once `done` has told its end (it never waits: one
    // still syncing is a fault, no_wait::not_ended), and gives the files whose log failed, as flush_logs
    // does. Records framed meanwhile wait for the next flush.
    // Nothing else that writes a log or closes one runs while a flush is under way. Opening a file
    // synchronously (open_file) waits for it (settle_flush). Every request of a person or the operator
    // (report, manage, manage_as_owner, library_request, directory_request, server_info, join_by_code,
    // team_request) finds it taken in, as the hub's lines hold such a request until then and a command
    // begins none: one under way is a fault (no_wait::not_ended), not a wait. The logging of a room's
    // batches (check_change_size, log_changes) goes on meanwhile. A file opened in the background
    // (start_open, take_opened) has no log the flush could be writing.
    bool begin_flush(std::function<void(bool kept)> done);
    std::vector<std::string> finish_flush();
    // What a request that finds a flush under way is told (expect_flush_landed).
    static constexpr const char* kRequestBeforeFlushLanded =
        "a request reached the store while the flush under way was not taken in";
    // Whether the next flush has something to do: a log with records framed, a file it must look at, or
    // a write that ended in the background to take in.
    bool flush_due() const;
    void settle_flush();
    // Writes a new generation of the file from `session` on this thread (a store that doesn't compact in
    // the background), once nothing of the file runs in the background (no_wait::not_ended if it does).
    void compact(std::string_view id, const doc::Session& session);
    // When on (the serving store), a compaction that log_changes finds due writes the new snapshot and
    // the next log on a background thread while the old log goes on taking records.
    void set_background_compaction(bool on) {
        owner_.check("the store");
        compact_in_background_ = on;
    }
    // Finishes the file's background compaction and its save after its room emptied (every file's, with
    // no id), waiting for their steps; waits for a reading of the file in the background to end.
    void settle(std::optional<std::string_view> id = std::nullopt);
    // Saves of files whose room emptied still to be taken in (by the next flush, or settle): each holds
    // the file's old and new log open until then.
    std::size_t closing_saves() const { return closing_saves_; }
    // Calls `wake` once, on any thread, when a job the store runs in the background ends (such a save, a
    // compaction's step, a write no request waits for), at once when one ended that no wake told of, for
    // the owner to take it in with a flush; false, and `wake` dropped, when none is under way.
    bool wake_when_background_ends(std::function<void()> wake);
    // Takes in, now, what the jobs that ended in the background left (the saves of files whose room
    // emptied, the writes no request waits for, and, while no flush is under way, the steps of
    // compactions), once their end has been told: nothing here waits.
    void take_in_background();
    Result<void, std::string> check_disk();
    // Logs a turn of the free-space gate after a new reading (`failed`: why none could be made).
    void log_disk_turn(const std::optional<fs::SysError>& failed);

    // ---- opening and closing (open_close.cpp) ----
    Result<doc::Session, std::string> open_file(std::string_view id);
    // Opening a file with its reading (the snapshot decoded, the log replayed) on a background thread:
    // the session at once when nothing needs reading (a warm state), the refusal text, or nothing while
    // the file is read; `done` is then called on the reading thread once it has ended, and take_opened
    // gives the answer open_file would have given. Until then, nothing else writes in the file's folder:
    // the hub's lines hold what would, and a stop waits for the reading.
    Result<std::optional<doc::Session>, std::string> start_open(std::string_view id,
                                                                std::function<void()> done);
    // The answer of the file's reading started by start_open, once `done` has told its end (it never
    // waits: a reading still running is a fault, no_wait::not_ended); nothing when none
    // was started or the file was removed meanwhile.
    Result<std::optional<doc::Session>, std::string> take_opened(std::string_view id);
    // Takes back the session of a room that emptied. When the file needs a new snapshot and compactions
    // run in the background, the snapshot and the next log are written on a background thread as a
    // compaction writes them; opening the file (and anything else that writes in its folder) comes after
    // that save. Called once closes_at_once says so: it never waits (what it would wait for is a fault,
    // no_wait::not_ended).
    void close_file(std::string_view id, doc::Session session);
    void touch_opened(std::string_view id);
    // Rewrites the file's meta.json from its entry (on the open threads when the store writes elsewhere),
    // in the file's order of writes: it waits for nothing of the file that runs (its reading, its
    // closing, its save). `opened_written` follows `Meta.opened`, and goes back when the write fails,
    // which is logged and marks the meta unwritten.
    void update_meta(std::string_view id);
    // Rewrites the file's meta.json from its entry on this thread, after any other write of it under way.
    Result<void, std::string> write_meta_now(std::string_view id);

    // The file size limit in bytes, and the read cap of a snapshot (twice that, saturating).
    std::uint64_t file_limit() const {
        owner_.check("the store");
        return settings_.max_file_bytes;
    }
    std::uint64_t snapshot_cap() const;

    // ---- the hub's requests (requests/requests.cpp); refusals are the texts shown to the client ----
    std::optional<std::string> admit_connection(const net::IpAddr& address);
    std::optional<std::string> check_server_key(std::string_view key) const;
    Result<LinkGrant, std::string> check_link(std::string_view file, std::string_view token) const;
    Result<HostInfo, std::string> server_info(const net::IpAddr& address, std::string_view file,
                                              std::string_view owner_token);
    // Room for a change of `size` bytes: a refusal text, or nothing. A file at its limit is compacted
    // first (at most once a minute), here and now unless size_check_waits started it in the background.
    std::optional<std::string> check_change_size(std::string_view file, const doc::Session& session,
                                                 std::uint64_t size);
    // Whether the change must wait for a compaction of the file before check_change_size answers for it:
    // the serving store starts the one the check would make (or has one running, which ends first; or a
    // flush under way, after which the check comes again). Nothing here waits. The hub holds the room's
    // messages back until compaction_ended says it has.
    bool size_check_waits(std::string_view file, const doc::Session& session, std::uint64_t size);
    // Whether the file's compaction has ended, and no flush is under way while the file has a log open;
    // the steps of it that finished are taken in.
    bool compaction_ended(std::string_view file);
    // Whether nothing of the file runs in the background that its closing or a request on it would wait
    // for here: its reading, its compaction, the closing of its room that emptied (its last records
    // still to be written, or its save), a write of its folder handed elsewhere, or the flush under way
    // while it has a log. Once a flush or the end of that work has been taken in, it is. `opening`: for
    // its opening, which takes a room's closing back while no flush is under way.
    bool settled(std::string_view file, bool opening = false) const;
    // Whether close_file would close the file without waiting here: settled, or its log open with nothing
    // but a flush under way or a write of its folder in the background, which the closing goes on after
    // (its last records written by the next flush, and saved after it when they fail).
    bool closes_at_once(std::string_view file) const;
    // `prepared`: the preparation made ahead of the request when it is a publish (as `publish` takes it).
    ManageOutcome manage_as_owner(const net::IpAddr& address, const std::optional<std::string>& file,
                                  const doc::ManageRequest& request, const FileView& live,
                                  std::optional<PreparedPublish> prepared = std::nullopt);
    // `opened`: the bundle read ahead of the request when it is a library's publish (library_opener).
    // The serving store (set_writes_elsewhere) leaves a library's publish its version's file to write
    // (Answered::pending), and the listings of a library's statistics and weeks and the reading of a
    // fetched bundle to build elsewhere (Answered::elsewhere).
    Answered<doc::LibraryReply> library_request(const net::IpAddr& address, std::string_view file,
                                                Access access, const doc::LibraryRequest& request,
                                                LibraryOpened opened = nullptr);
    // Reads a library bundle ahead of its publish, on any thread, for library_request.
    LibraryOpener library_opener() const;
    // `checked`: the check made ahead of the request when it is a plugin's publish. The serving store
    // leaves a plugin's publish or unpublish its files to write (Answered::pending) and the reading of a
    // fetched bundle to build elsewhere (Answered::elsewhere).
    Answered<doc::DirectoryReply> directory_request(const net::IpAddr& address, bool publisher,
                                                    const doc::DirectoryRequest& request,
                                                    BundleChecked checked = nullptr);
    // Once, when the hub stops: every room's file id and session.
    void save(const OpenFiles& rooms);

    // ---- publishing a new file (requests/publish.cpp) ----
    // When on (the serving store), the requests that write or delete files leave the disk's part to their
    // caller instead of doing it on this thread: a publish the new file's folder and a removal the
    // deletion of its folder (ManageOutcome::pending), a plugin's publish its bundle and the directory's
    // index, a library's publish its version's file (Answered::pending), a request that replaces
    // links.json, meta.json, reports.json or blocked.json that file. Each request gives what it left to
    // write in its result, as it gives the answers it leaves to build elsewhere (ManageOutcome::elsewhere,
    // Answered::elsewhere).
    void set_writes_elsewhere(bool on) {
        owner_.check("the store");
        writes_elsewhere_ = on;
    }
    // Takes in a pending write once it has run: the request's answer.
    PendingAnswer land_write(PendingWrite& pending);
    // A publish takes `prepared`, the preparation made ahead for this very request, when it is given
    // (publish_ahead.hpp), and otherwise makes it itself.
    Result<PublishResult, std::string> publish(std::string name, const std::vector<doc::Change>& changes,
                                               const std::optional<net::IpAddr>& publisher,
                                               const QuotaCheck& quota,
                                               std::optional<PreparedPublish> prepared = std::nullopt);
    Result<PublishResult, std::string> publish_public(std::string name,
                                                      const std::vector<doc::Change>& changes,
                                                      const net::IpAddr& publisher,
                                                      std::optional<PreparedPublish> prepared = std::nullopt);
    // This store's preparation of publishes, to make ahead on any thread: of sessions with the key when
    // `keyed` (`publish`), else of owner sessions (`publish_public`), and then none when this store takes
    // files only with its key (such a publish is refused before anything is read).
    PublishPreparer publish_preparer(bool keyed) const;
    // One tally per limit key of the address, narrowest first.
    std::vector<AddressTally> files_from_address(std::string_view address);
    // A file's bytes on disk plus its log bytes not yet written; the sum over every file.
    static std::uint64_t file_bytes(const FileEntry& entry);
    std::uint64_t total_bytes();

    // ---- reports (requests/reports.cpp) ----
    // The refusal text, or nothing; with reports.json left to write (the pending write then gives the
    // answer).
    WithWrite<std::optional<std::string>> report(std::string_view file,
                                                 const std::optional<std::string>& link,
                                                 const net::IpAddr& address, std::string_view reason);

    // ---- blocked addresses (requests/blocked.cpp) ----
    // The address as blocked, with blocked.json left to write.
    Result<WithWrite<net::IpAddr>, std::string> set_blocked(std::string_view text, bool block);
    bool is_blocked(const net::IpAddr& address) const;
    std::vector<std::string> blocked_texts() const;
    // Their list built elsewhere when the store leaves answers so (set_writes_elsewhere), or nothing.
    std::optional<AnswerElsewhere> blocked_elsewhere() const;

    // ---- the expiry of idle files published without the key (requests/expiry.cpp) ----
    // The sweep, made here and now: every file expired is removed, its folder deleted.
    void expire();
    // The sweep of a store that writes elsewhere (set_writes_elsewhere), when one is due (a connection
    // admitted asks for it, at most every kSweepEvery): the ids of the files expired now, each removed
    // by expire_file in its turn. Nothing here waits or deletes.
    std::vector<std::string> expiry_due();
    // An expired file no longer served, with its folder's deletion left to make on any thread; nothing
    // when it isn't expired any more (opened, removed or published again meanwhile). Its background work
    // must have ended (settled).
    std::shared_ptr<PendingWrite> expire_file(std::string_view id);

    // ---- file management (requests/files.cpp) ----
    bool check_owner_token(std::string_view file, std::string_view token) const;
    // With meta.json left to write, when the store writes elsewhere.
    Result<std::shared_ptr<PendingWrite>, std::string> rename_file(std::string_view file,
                                                                   std::string_view name);
    Result<void, std::string> remove_file(std::string_view file);
    // A removal in two parts: the file no longer served (its folder's path), then, on any thread, the
    // folder deleted (done once its name is gone from `files/` on the disk).
    Result<std::filesystem::path, std::string> forget_file(std::string_view file);
    static Result<void, std::string> delete_file_folder(const std::filesystem::path& folder,
                                                        disk::FileOps& ops);
    HostInfo host_info(std::optional<std::string_view> file) const;
    std::vector<doc::FileRow> file_rows(const FileView& live) const;
    std::vector<std::optional<doc::OwnedFile>> owned_files(
        const std::vector<std::pair<std::string, std::string>>& asked) const;

    // ---- management requests and the team's list (requests/manage.cpp) ----
    ManageOutcome manage(const net::IpAddr& address, const doc::ManageRequest& request, const FileView& live,
                         std::optional<PreparedPublish> prepared = std::nullopt);
    doc::ManageReply team_list(const FileView& live);

    // ---- links and join codes (sharing/links.cpp) ----
    // Links of a file (never their tokens), revoking one, adding one; the changes with links.json left
    // to write, when the store writes elsewhere.
    Result<std::vector<doc::LinkInfo>, std::string> list_links(std::string_view file) const;
    Result<std::shared_ptr<PendingWrite>, std::string> revoke_link(std::string_view file,
                                                                   std::string_view link);
    Result<WithWrite<doc::NewLink>, std::string> add_link(std::string_view file, Access access,
                                                          std::string_view label);
    // Join codes: where a code leads, giving a link a new code (links.json left to write as above),
    // joining by a typed code.
    std::optional<links::CodeTarget> code_target(const links::JoinCodeKeys& keys) const;
    Result<WithWrite<std::string>, std::string> make_join_code(std::string_view file, std::string_view token);
    Result<std::pair<std::string, std::string>, std::string> join_by_code(const IpAddr& peer,
                                                                          std::string_view typed);
    // The team link of a shared file (made on first request), as its token. When the store writes
    // elsewhere, a link made now comes with its pending write: the token may be given once links.json
    // holds it.
    Result<WithWrite<std::string>, std::string> team_request(std::string_view file);

    // ---- team libraries: publishing (library/publish.cpp), statistics (library/stats.cpp) ----
    // `opened`: the bundle as read ahead (library_opener), if it was. The new version, with its file left
    // to write when the store writes elsewhere.
    Result<WithWrite<std::uint64_t>, std::string> publish_library(std::string_view file, const Bytes& bundle,
                                                                  const LibraryOpened& opened = nullptr);
    // A library version whose file is written: meta.json names it, and the previous version goes.
    Result<void, std::string> take_library_version(const std::string& id,
                                                   const std::filesystem::path& version_file,
                                                   const LibraryMeta& library, std::uint64_t size);
    // The library's statistics (loaded on first use; damaged or missing files start empty), or null when
    // the file holds no team library.
    Result<library::FileStats*, std::string> library_stats(std::string_view file);
    // Writes usage.json and actions.json of every changed library whose minute has passed (all of them
    // when forced); failures are logged.
    void write_library_stats(bool force);
    Result<void, std::string> record_usage(std::string_view file, const doc::Usage& usage);
    // The answer to ListUsage, ListDetached or ListStyles (left to build elsewhere when writes are).
    Answered<doc::LibraryReply> list_library(std::string_view file, const doc::LibraryRequest& request);
    Result<void, std::string> record_action(std::string_view file, const doc::Usage& usage, bool insertion);
    Result<std::vector<doc::WeekActions>, std::string> week_actions(std::string_view file);
    Result<void, std::string> record_usage_entry(std::string_view file, const doc::SubscriberStyles& styles);

    // ---- the plugin directory (plugins/store_hooks.cpp) ----
    std::optional<std::uint64_t> directory_lookup(std::string_view id,
                                                  const std::optional<std::string>& version) const;
    Answered<doc::DirectoryReply> directory_handle(bool publisher, const doc::DirectoryRequest& request,
                                                   const BundleChecked& checked);

  private:
    // open's work, its failure with the system's error number.
    static std::variant<Store, Locked, OpenFailure> open_dir(const std::filesystem::path& data_dir,
                                                             Settings settings,
                                                             std::shared_ptr<disk::FileOps> ops);
    // The sweep's own part: the warm states let go of, and the ids of the files expired now.
    std::vector<std::string> sweep();
    // Takes in the flush under way, once its end was told (finish_flush; settle_flush waits for it).
    void land_flush();
    // What the hub's face finds in place, as its lines hold each call until it is: no flush under way
    // that hasn't been taken in (no_wait::not_ended, naming `what`, when there is one).
    void expect_flush_landed(const char* what) const;
    friend struct StoreAccess;  // tests and benchmarks set up and inspect states no request makes

    // ---- state ----
    DirLock lock_;
    std::filesystem::path data_dir_;
    Settings settings_;
    std::string server_key_;
    std::deque<std::string> notices_;  // the newest 200, oldest first
    std::shared_ptr<plugins::Directory> directory_;
    // Shared with the thread that lays out reports.json, or builds their list.
    std::vector<std::shared_ptr<const doc::ReportInfo>> reports_;
    std::deque<std::string> retired_codes_;
    // The folders of removed files whose deletion failed: no longer served, deleted again at the stop
    // so that a file its people were told was removed doesn't come back with the next start. Shared
    // with the writes elsewhere that add to it.
    std::shared_ptr<std::vector<std::filesystem::path>> undeleted_ =
        std::make_shared<std::vector<std::filesystem::path>>();
    std::vector<std::string> failed_files_;
    TokenBucket download_bucket_;
    Limits limits_;
    CodeIndex code_index_;
    std::map<std::string, FileEntry, std::less<>> files_;
    struct ByteTally {
        std::uint64_t files = 0;
        std::uint64_t bytes = 0;
        bool operator==(const ByteTally&) const = default;
    };
    std::uint64_t tallied_bytes_ = 0;
    std::map<net::AddrKey, ByteTally> tallied_by_key_;
    // Files whose address doesn't read as one, by its text.
    std::map<std::string, ByteTally, std::less<>> tallied_by_text_;
    bool tallies_stale_ = false;
    std::map<std::string, std::shared_ptr<library::FileStats>> library_stats_;
    BlockedList blocked_;
    std::uint64_t next_sweep_ = 0;
    DiskCheck disk_check_;

    // The system calls of every write (tests inject faults here), and the two clocks.
    std::shared_ptr<disk::FileOps> ops_;
    std::function<clock::Instant()> monotonic_ = clock::monotonic_now;
    std::function<std::uint64_t()> unix_secs_;  // store::now_secs unless a test sets it
    // Where new ids and tokens (files, links, owners, join codes, the server key) come from: the
    // kernel's random source unless a test sets another.
    random::Source random_;

    bool compact_in_background_ = false;
    bool writes_elsewhere_ = false;
    // Run on the thread that builds a background compaction's snapshot, just before it does (tests
    // hold the build there).
    std::function<void()> before_compaction_encode_;

    void scan_files();
    void load_server_records();
    // The expiry sweep that serving runs once when the store opens (defined with the expiry rules).
    void sweep_at_open();
    void drop_stale_team_links();

    void start_compaction(std::string_view id, const doc::Session& session);
    void take_in(const std::string& id, FileEntry& entry);
    void advance_compaction(const std::string& id, FileEntry& entry);
    void drop_journal(const std::string& id, FileEntry& entry);
    // Compactions whose file's log closed while a step of theirs still ran (drop_journal), by file: the
    // file is unsettled until the step has landed.
    std::map<std::string, std::shared_ptr<BackgroundCompaction>, std::less<>> steps_let_go_;
    void forget_landed_steps();
    // Waits for the steps let go of (of the file `id` only, when given).
    void settle_let_go(std::optional<std::string_view> id);
    // Forgets the file's step let go of, which has ended (no_wait::not_ended, naming `what`, if not).
    void take_in_let_go(std::string_view id, const char* what);
    // Files with a change that couldn't be logged while the flush under way wrote their log: the log
    // closes once that flush is taken in (log_changes, land_flight).
    std::set<std::string, std::less<>> unlogged_;
    // Whether the flush under way writes the file's log.
    bool in_flight(const FileEntry& entry) const;
    // The byte tallies (requests/publish.cpp): every file's file_bytes in all and by the address it was
    // published from, kept as the files change, so that the size check of every batch reads them instead
    // of walking every file. A file is counted again after every change of its bytes, its log or its
    // address (recount), and taken out before its entry goes (uncount).
    void recount(FileEntry& entry);
    void uncount(FileEntry& entry);
    void tally_file(const FileEntry::Counted& counted, std::uint64_t old_bytes, std::uint64_t new_bytes,
                    int files);
    // Every file counted afresh, after the entries were reached directly (StoreAccess::files).
    void retally();
    // Whether the tallies are what a walk over every file finds.
    bool tallies_hold() const;
    void start_closing_save(const std::string& id, FileEntry& entry, doc::Session session, bool written_out);
    // What follows a room's emptying once its log's last records are written (or failed), with the
    // session the file's entry holds as `closing`: the save of the file, or the session kept warm, and
    // the opening time.
    void end_closing(const std::string& id, bool written_out);
    // Ends a closing still waiting for a flush now, writing the log's last records on this thread.
    void close_now(const std::string& id, FileEntry& entry);
    // The file's closing and its save after its room emptied, ended (waiting for them): before anything
    // else writes in its folder or takes its log.
    void settle_closing(const std::string& id, FileEntry& entry);
    // The same where nothing may wait (the hub's face): the file's reading, the flush that held its
    // closing and its save have ended and were told, and are taken in; one still running is a fault
    // (no_wait::not_ended, naming `what`). A closing left to the flush is ended here only by a store
    // that writes its logs on this thread.
    void take_in_closing(const std::string& id, FileEntry& entry, const char* what);
    // Nothing of the file running that settle(id) would wait for (its reading, compaction, closing or
    // save, or the flush under way while it has a log), as the hub's lines have it before its closing:
    // what ended of it is taken in; anything of it still running is a fault (no_wait::not_ended).
    void take_in_settled(const std::string& id, const char* what);
    // Takes in a save after its room emptied, which has ended.
    void finish_closing_save(const std::string& id, FileEntry& entry);
    void keep_warm(const std::string& id, FileEntry& entry, doc::Session session, Journal journal);
    // Keeps the session of a closing whose log and save both failed (FileEntry::unsaved).
    void keep_unsaved(const std::string& id, FileEntry& entry, doc::Session session,
                      std::uint64_t generation);
    // Writes the kept sessions of every file as a new generation each (at the stop).
    void save_unsaved();
    // Cuts the logs of the files held by FileEntry::uncut (at the stop); one that can't be cut is told.
    void cut_held_logs();
    // Deletes again the folders of removed files whose deletion failed (at the stop); one that still
    // can't be deleted is told.
    void delete_undeleted_folders();
    // The files whose log failed since the last report, each closed (a room that opened one again
    // meanwhile goes with the report); the list left empty.
    std::vector<std::string> take_failed();
    bool oversize_compaction_due(const FileEntry& entry, std::uint64_t n);
    void let_go(std::vector<WarmState> states);
    // After a log's write or sync failed: when what it left past its synced length couldn't be cut off,
    // the file is held until it is (FileEntry::uncut).
    void hold_uncut(const std::string& id, FileEntry& entry);
    // Writes and syncs the log's pending records now (on a sync thread for the serving store, the
    // caller waiting): the bytes written, or failure.
    Result<std::uint64_t, std::monostate> append_now(std::string_view id, Journal& j);
    // Opening a file: the checks and the warm state, the notices and the journal of what was read, a
    // refusal (logged and noticed); waiting for a reading running in the background. begin_open touches
    // no file: what the opening reads or writes in the folder is the reading's (read_file).
    std::variant<doc::Session, std::string, std::shared_ptr<OpeningFile>> begin_open(const std::string& id);
    Result<doc::Session, std::string> finish_open(const std::string& id, OpeningFile& opening);
    // The refusal of an opening that failed for `why`: the disk's when the error of the system call that
    // failed (`code`) says it had no room, else the file's.
    Result<doc::Session, std::string> open_failed(const std::string& id, const std::string& why,
                                                  int code = 0);
    void wait_opening(FileEntry& entry);
    // Waits for the save after the file's room emptied, if one runs (finish_closing_save takes it in).
    void wait_saved(FileEntry& entry);

    // A link's code stopped working: the code index forgets the file for it (unless another link of the
    // file still carries the same lookup id) and the lookup id joins the dropped codes.
    void forget_code(std::string_view file, const std::optional<Sealed>& code);
    // Replaces the file's links.json with `links` (its links and `added`, with no other team link when
    // `added` is one), then the links the store keeps: once written, where the store writes elsewhere.
    // A failed write is the refusal, `failure` followed by the reason; `gone` when the file went meanwhile.
    // Success comes with the write left to the caller, if it was.
    Result<std::shared_ptr<PendingWrite>, std::string> keep_links(std::string_view file,
                                                                  std::vector<Link> links, Link added,
                                                                  std::string_view failure,
                                                                  std::string_view gone);
    // Keeps the newest links::kMaxDroppedCodes dropped codes.
    void trim_retired_codes();

    // The threads of the store, each pool started with its first work: "store-sync" writes and syncs
    // the logs of a flush, "store-save" writes compactions and the saves of files whose room emptied,
    // "store-open" reads files opened in the background.
    std::unique_ptr<WorkerPool> sync_pool_;
    // The pools above start no thread: their work runs on the thread that hands it over, at once (a
    // simulation that orders every step itself; StoreAccess).
    bool inline_background_ = false;
    // Set (a simulation): the background pools start no thread and hand their jobs here, with the pool's
    // name, to be run when the simulation chooses.
    std::function<void(const char* pool, Job job)> background_hand_over_;
    PoolOptions background_pool(const char* name, std::size_t threads, bool finish_queued,
                                bool bulk = false) const;
    std::unique_ptr<WorkerPool> save_pool_;
    std::unique_ptr<WorkerPool> open_pool_;
    std::size_t closing_saves_ = 0;
    // Where the jobs above that no one waits for put their records when they end, and ring
    // (store_internal.hpp).
    std::shared_ptr<Landed> landed_;
    // The flush begun by begin_flush, until it is taken in.
    std::shared_ptr<FlushFlight> flight_;
    // The files a flush has work for: a log with records waiting, a compaction running in the
    // background, a save after the file's room emptied. A flush looks at these only, however many files
    // the store keeps; a file leaves the list at a flush that finds nothing more of it to wait for.
    std::set<std::string, std::less<>> flush_due_;
    void prepare_flight(FlushFlight& flight);
    // What the jobs that ended in the background left, taken in (the compactions' steps with
    // `steps_too`).
    void take_in_landed(bool steps_too);
    WorkerPool& sync_pool();
    WorkerPool& save_pool();
    WorkerPool& open_pool();
    void land_flight(FlushFlight& flight);
    // The turns of the writes of meta.json, links.json, the reports and the blocked addresses, and of a
    // library's statistics, whichever thread runs them.
    std::shared_ptr<WriteTurns> turns_;
    // The writes no request waits for, when the store writes elsewhere: run on `pool` (a file's meta at
    // its opening on the threads that open files, what they hold on the save threads), their outcome
    // taken in here (take_in_writes) before anything that depends on it; otherwise run at once.
    std::vector<std::shared_ptr<BackgroundWrite>> background_writes_;
    void write_in_background(WorkerPool& pool, const std::string& file, std::function<void()> run,
                             std::function<void(Store&)> land);
    // A request's file to replace with `bytes` before it may be answered, and what the write's outcome
    // makes of the store (an error: the request's refusal; a write whose folder can't be synced after the
    // rename has failed). When the store writes elsewhere, both are
    // left to the caller as the pending write, which this gives as its success; otherwise the file is
    // written here: the commit's outcome (success with no pending write).
    using Commit = std::function<Result<void, std::string>(Result<void, std::string>)>;
    Result<std::shared_ptr<PendingWrite>, std::string> replace_then(std::filesystem::path file,
                                                                    std::string bytes, Commit commit);
    // The same, with the file's bytes laid out by `layout` where the file is written (on any thread).
    Result<std::shared_ptr<PendingWrite>, std::string> replace_laid_out(std::filesystem::path file,
                                                                        std::function<std::string()> layout,
                                                                        Commit commit);
    // Runs `write` here, giving its outcome to `commit`, or leaves both to the caller as the pending write
    // when the store writes elsewhere (replace_then).
    Result<std::shared_ptr<PendingWrite>, std::string> write_or_leave(
        std::function<Result<void, std::string>(disk::FileOps&)> write, Commit commit);
    // A rewrite of the file's meta.json decided now, from its entry (MetaWrite), to run on any thread.
    MetaWrite decide_meta_write(std::string_view id, FileEntry& entry);
    // Gives the file's meta as the entry now holds it to the writes of meta.json still to run.
    void give_meta_out(FileEntry& entry);
    // Like replace_then, for the file's meta.json rewritten from its entry as the write runs.
    Result<std::shared_ptr<PendingWrite>, std::string> replace_meta(std::string_view id, FileEntry& entry,
                                                                    Commit commit);
    // Takes in the background writes that have landed, and with `wait` every other one too (of `file`
    // only, when given), waiting for it.
    void take_in_writes(bool wait, std::optional<std::string_view> file = std::nullopt);
    OwnerThread owner_;
};

// ---- free functions of the store ----

// Locks the data directory (creating it 0700): the directory and its LOCK file, held open.
std::variant<DirLock, Locked, OpenFailure> lock_data_dir(const std::filesystem::path& data_dir);
// A file as the system's lock table names it: its device's numbers and its inode.
struct FileKey {
    unsigned major = 0;
    unsigned minor = 0;
    std::uint64_t ino = 0;
};
// The process id that holds a flock on `key` in the text of /proc/locks, if a line says so.
std::optional<std::int64_t> flock_holder(std::string_view table, FileKey key);
// Whether `pid`, named by the running server's record, can be the process that holds the data
// directory's lock: it runs, the lock is held, and the system's lock table, where it lists the directory
// or its LOCK file, names it. Error: "process {pid} that server.json names isn't running" or "... doesn't
// hold its lock".
Result<void, std::string> check_lock_owner(const std::filesystem::path& data_dir, std::uint32_t pid);
// Where the process that holds the data directory's lock runs, as this process sees it.
enum class HolderSight : std::uint8_t {
    // The system's lock table lists neither the directory nor LOCK (or can't be read). The table leaves
    // out the locks of processes outside the reader's PID namespace.
    Unlisted,
    // A process of this process's PID namespace.
    Here,
    // A process this process can't see: the table names none, or a number no process here has (its
    // /proc is another PID namespace's).
    Unseen,
    // A process of a PID namespace under this one (a container's, seen from the machine).
    Nested,
};
// What the lock table says of the holder of the directory's lock.
HolderSight lock_holder_sight(const std::filesystem::path& data_dir);
// Whether the other end of the connected TCP socket `fd` is held by no process this one can see: the
// system's table of TCP sockets names it, and every process here could be looked into. False whenever
// that can't be told.
bool peer_unseen(int fd);
// The inode of the established TCP socket that `table`, the text of /proc/net/tcp or /proc/net/tcp6,
// lists with local address `local` and remote address `remote`, each as the table prints them
// ("0100007F:1F90"), if a line says so.
std::optional<std::uint64_t> tcp_socket_inode(std::string_view table, std::string_view local,
                                              std::string_view remote);
// Whether the other end of the connected TCP socket `fd`, on this machine, is a socket that process `pid`
// holds: the system's table of TCP sockets names the socket, and the process holds it open. Error, with
// `where` naming the address: "process {pid} that server.json names doesn't answer at {where}" (or "...
// isn't running"), or "which process answers at {where} can't be told ({why})".
Result<void, std::string> check_peer_holder(int fd, std::uint32_t pid, std::string_view where);
// The name the system knows for user `uid`, if any.
std::optional<std::string> known_user_name(unsigned uid);
// The name of user `uid`, or its number when the system knows no name for it.
std::string user_name(unsigned uid);
// What a user can do when `file` (the data directory or a file in it) couldn't be used with error `err`
// because another user owns it: " (owned by {owner}; as root: chown -R {user}: {data_dir})", with this
// process's user (its numbers, "uid:gid", when it has no name). Empty for an error a change of owner
// doesn't mend, or a file this process's user owns.
std::string owner_hint(const std::filesystem::path& file, const std::filesystem::path& data_dir, int err);
// Makes a new server key and writes it to server.key (mode 0600).
Result<std::string, std::string> write_server_key(const std::filesystem::path& data_dir,
                                                  disk::FileOps& ops = disk::real_ops(),
                                                  const random::Source& source = {});
// data_dir/files/id
std::filesystem::path file_folder(const std::filesystem::path& data_dir, std::string_view id);
// Wall-clock UNIX seconds (0 before 1970).
std::uint64_t now_secs();
// The IP addresses among the texts, in order (IPv4-mapped IPv6 read as IPv4); other texts skipped.
std::vector<IpAddr> parse_addresses(const std::vector<std::string>& texts);
// 1 to 64 characters of ASCII letters, digits, "-" and "_".
bool valid_file_id(std::string_view id);

namespace journal {
// Writes a journal's pending records and syncs them; the bytes written, or failure (already logged).
Result<std::uint64_t, std::monostate> append(std::string_view id, Journal& journal,
                                             disk::FileOps& ops = disk::real_ops());
// A new snapshot at `generation` and a fresh log; the error comes with whether it was cut short (the old
// log may already be gone) and the error of the system call that failed (0 when none did, as when the
// snapshot couldn't be encoded): a write that found no room is the disk's fault, not the file's.
struct GenerationError {
    std::string text;
    bool cut_short = false;
    int code = 0;
};
Result<Journal, GenerationError> write_generation(Store& store, std::string_view id, std::uint64_t generation,
                                                  const doc::Session& session);
// The three steps of write_generation. The snapshot's bytes (checked against the size limits):
Result<Bytes, GenerationError> encode_generation(Store& store, std::string_view id,
                                                 const doc::Session& session, std::uint64_t generation);
// The same against a file size limit given (for any thread).
Result<Bytes, GenerationError> encode_generation(std::uint64_t limit, std::string_view id,
                                                 const doc::Session& session, std::uint64_t generation);
// The same from a snapshot taken by Session::snapshot_later (for any thread: the session may go on).
Result<Bytes, GenerationError> encode_generation(std::uint64_t limit, std::string_view id,
                                                 doc::Session::SnapshotLater later, std::uint64_t generation);
// The new snapshot and the fresh log in the folder, and the log opened; touches no store state, so it
// may run on any thread.
Result<fs::UniqueFd, GenerationError> write_generation_files(const std::filesystem::path& folder,
                                                             std::uint64_t generation, ByteSpan snapshot,
                                                             disk::FileOps& ops);
// The file's entry and meta.json brought up to the new generation (meta.json written now, or by the
// opening threads when not `meta_now`); the new journal.
Journal take_generation(Store& store, std::string_view id, std::uint64_t generation, fs::UniqueFd fd,
                        std::uint64_t snapshot_bytes, std::uint64_t seq, bool meta_now = true);
}  // namespace journal

}  // namespace corvanta::store
