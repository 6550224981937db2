// Small helpers shared by the store's sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/base/bytes.hpp"
#include "corvanta/base/no_wait.hpp"
#include "corvanta/base/result.hpp"
#include "corvanta/base/worker_pool.hpp"
#include "corvanta/store/disk.hpp"
#include "corvanta/store/disk_format.hpp"  // the store's own sources read and write both files
#include "corvanta/store/records/records.hpp"

namespace corvanta::store::internal {

// A job of another thread that the store's thread was told had ended (its record landed, or the hub's
// lines held what needs it until then), taken in without waiting: one still running is a fault of the
// order that led here (no_wait::not_ended), never a wait.
inline void ended(const Completion& done, const char* what) {
    if (!done.is_set()) no_wait::not_ended(what);
}

// A job's end on its thread: its completion set, or failed when its work threw (run_caught), which the
// store's thread takes in as the job's failure.
inline void complete(Completion& done, bool ran) {
    if (ran) {
        done.set();
    } else {
        done.fail();
    }
}

// What a save or a compaction's step whose work threw is said to have failed with.
inline constexpr std::string_view kStepThrew = "its work threw";

inline std::string_view as_text(const Bytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline std::uint64_t u64_at(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// The first `limit` bytes of a regular file whose size is within `cap` (errors as disk::read_capped).
Result<Bytes, std::string> read_regular(const std::filesystem::path& file, std::uint64_t cap,
                                        std::uint64_t limit);
// Removes the files of `folder` whose names `leftover` picks: temporaries that a write cut short left.
void remove_leftovers(const std::filesystem::path& folder,
                      const std::function<bool(std::string_view)>& leftover);

// Where a removal puts a file's folder before deleting it ("<id>.removed" beside it): out of its name, the
// folder serves no start any more once `files/` is synced, however little of it the deletion reached. A
// start deletes what such a folder still holds.
inline constexpr std::string_view kRemovedSuffix = ".removed";
inline std::filesystem::path removed_folder(const std::filesystem::path& folder) {
    std::filesystem::path out = folder;
    out += std::string(kRemovedSuffix);
    return out;
}

// Copies of what `pointers` point at, in their order.
template <class Pointers>
auto copies_of(const Pointers& pointers) {
    std::vector<std::remove_cvref_t<decltype(*pointers.front())>> out;
    out.reserve(pointers.size());
    for (const auto& p : pointers)
        out.push_back(*p);
    return out;
}

// Its two halves: the opening (refused when the file isn't regular or is over `cap`; `name` is the one
// the texts give), which gives the size it found, and the reading of what was opened, which takes that
// size as the room to make for it.
struct OpenRegular {
    fs::UniqueFd fd;
    std::uint64_t size = 0;
};
Result<OpenRegular, std::string> open_regular(const std::filesystem::path& file, const std::string& name,
                                              std::uint64_t cap);
Result<Bytes, std::string> read_open(const fs::UniqueFd& fd, std::uint64_t size, const std::string& name,
                                     std::uint64_t cap, std::uint64_t limit);

// Cuts a log back to `length`, its last synced size (never longer), and syncs it: after a failed write or
// sync, the bytes past that may still be read back (from the page cache) though they never reached the
// disk, and a crash would take them away again. 0, or the errno.
int cut_back(int fd, std::uint64_t length, disk::FileOps& ops);

// Replaces `file` with `bytes` (disk::write_atomic, created 0666 less the umask) through `ops`; the error
// as its text. With DirSync::Required the folder's sync after the rename must succeed too.
Result<void, std::string> write_file(disk::FileOps& ops, const std::filesystem::path& file, ByteSpan bytes,
                                     fs::DirSync dir_sync = fs::DirSync::BestEffort);
Result<void, std::string> write_file(disk::FileOps& ops, const std::filesystem::path& file,
                                     std::string_view bytes, fs::DirSync dir_sync = fs::DirSync::BestEffort);

}  // namespace corvanta::store::internal

namespace corvanta::store {

class Store;
struct BackgroundCompaction;  // journal.cpp
struct ClosingSave;           // open_close.cpp

// A write handed to the save threads that no request waits for (a file's meta.json when it is opened, a
// library's statistics): `done` once it has run, for a caller that must wait for it, and it lands (see
// Landed); then `land`, on the store's thread, takes in what the store must learn of its outcome.
struct BackgroundWrite {
    std::string file;  // the id of the file whose folder it writes in
    Completion done;
    std::function<void(Store&)> land;
};

// The end of the jobs the store hands to its threads and nobody waits for: a write no request waits
// for, the save of a file whose room emptied, a step of a compaction. A job that ends puts its record on
// the list of its kind and rings: the store's owner is woken (Store::wake_when_background_ends) and the
// store's thread takes in the records it finds on the lists. Shared with the threads that run the jobs.
struct Landed {
    std::mutex mutex;
    std::function<void()> wake;  // called once, by the job that lands next
    bool unseen = false;         // a job landed that no wake told of
    std::size_t running = 0;     // jobs handed over that haven't landed yet
    std::vector<std::shared_ptr<BackgroundWrite>> writes;
    std::vector<std::shared_ptr<ClosingSave>> saves;
    std::vector<std::shared_ptr<BackgroundCompaction>> steps;

    // The store's thread, as it hands a job over.
    void handing_over() {
        const std::lock_guard lock(mutex);
        ++running;
    }
    // A job's thread, once the record's outcome is in place: the record on its list, then the ring.
    template <class T>
    void land(std::vector<std::shared_ptr<T>> Landed::*list, std::shared_ptr<T> record) {
        std::function<void()> told;
        {
            const std::lock_guard lock(mutex);
            (this->*list).push_back(std::move(record));
            --running;
            if (wake) {
                told = std::exchange(wake, nullptr);
            } else {
                unseen = true;
            }
        }
        if (told) told();
    }
    // The store's thread: the records of one kind that have landed since it last took them.
    template <class T>
    std::vector<std::shared_ptr<T>> take(std::vector<std::shared_ptr<T>> Landed::*list) {
        const std::lock_guard lock(mutex);
        return std::exchange(this->*list, {});
    }
};

// The order of the writes of the small files the store replaces in place (a file's meta.json and
// links.json, the reports, the blocked addresses, a library's statistics), which run on whichever thread
// the store hands them to. Each write takes its turn on the store's thread, when what it writes is
// decided; it then runs on any thread after every other write of the same file has ended, so that no two
// share the temporary name, and is left out when a write that took its turn later has already replaced
// the file: an older version is never left last.
class WriteTurns {
    struct Line;

  public:
    // A place in line for one file, given back (unused) when it goes without writing.
    class Turn {
      public:
        Turn(std::shared_ptr<WriteTurns> turns, std::filesystem::path file, std::uint64_t number)
            : turns_(std::move(turns)), file_(std::move(file)), number_(number) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();
        const std::filesystem::path& file() const { return file_; }
        // Any thread, once: replaces the file with `bytes` through `ops` in this turn (with
        // DirSync::Required, failing when the folder's sync after the rename fails). Left out when a
        // later turn has replaced the file already; with DirSync::Required the folder is then synced, so
        // that what replaced it is on the disk too when this succeeds.
        Result<void, std::string> write(std::string_view bytes, disk::FileOps& ops,
                                        fs::DirSync dir_sync = fs::DirSync::BestEffort);
        // The same with the bytes laid out by `layout` as the write runs, after every write of the file
        // that ran before it: never left out, since what it lays out is as new as anything written.
        Result<void, std::string> write_laid_out(const std::function<std::string()>& layout,
                                                 disk::FileOps& ops,
                                                 fs::DirSync dir_sync = fs::DirSync::BestEffort);

      private:
        // Runs `body` on the file's line, holding its write lock, and ends this turn.
        Result<void, std::string> in_line(const std::function<Result<void, std::string>(Line&)>& body);

        std::shared_ptr<WriteTurns> turns_;
        std::filesystem::path file_;
        std::uint64_t number_;
        bool used_ = false;
    };

    // The store's thread: the next turn for `file`.
    static std::shared_ptr<Turn> take(const std::shared_ptr<WriteTurns>& turns, std::filesystem::path file);

  private:
    struct Line {
        std::size_t turns = 0;  // taken and not yet ended
        // Held while a write of the file runs (a write waits for the one before it here); guards
        // `latest`, the turn whose bytes the file holds.
        std::mutex writing;
        std::uint64_t latest = 0;
    };
    std::mutex mutex_;
    std::map<std::filesystem::path, Line> lines_;
    std::uint64_t next_ = 0;
    void end(const std::filesystem::path& file);
};

// One file's meta as its rewrites of meta.json lay it out, shared with the threads that run them
// (FileEntry::meta_out). The store's thread puts the entry's meta here whenever it decides a rewrite;
// the rewrite lays out what this holds when it runs, in the file's order of writes, so that no write
// decided earlier puts back what a later decision changed. A save or a compaction that has named its
// new generation on the disk sets that generation's sequence number here as its rewrite runs, which
// the entry takes in only later (`named_seq` keeps it until then).
struct MetaOut {
    std::mutex mutex;
    Meta meta;
    std::optional<std::uint64_t> named_seq;
};

// A rewrite of one file's meta.json, decided (its turn taken, the entry's meta given to its MetaOut);
// `run` writes it on any thread, once. `seq`: the sequence number of the generation the caller has just
// named on the disk, which the meta takes first.
struct MetaWrite {
    std::shared_ptr<WriteTurns::Turn> turn;
    std::shared_ptr<MetaOut> out;
    Result<void, std::string> run(disk::FileOps& ops, fs::DirSync dir_sync = fs::DirSync::BestEffort,
                                  std::optional<std::uint64_t> seq = std::nullopt) const;
};

}  // namespace corvanta::store
