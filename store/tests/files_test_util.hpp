// Helpers of the store's tests: a temporary data directory, sessions with edits, hand-made file
// folders, and a file-operations double that makes chosen system calls fail.
#pragma once

// Tests name only the fields of a case that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/document/session/session.hpp"
#include "corvanta/document/tree/document.hpp"
#include "corvanta/document/tree/ids.hpp"
#include "corvanta/json/value.hpp"
#include "corvanta/store/store.hpp"

namespace corvanta::store::testing {

namespace stdfs = std::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const stdfs::path& path() const { return path_; }
    stdfs::path operator/(const std::string& s) const { return path_ / s; }

  private:
    stdfs::path path_;
};

Bytes read_all(const stdfs::path& p);
std::string read_text(const stdfs::path& p);
void write_all(const stdfs::path& p, ByteSpan b);
void write_text(const stdfs::path& p, std::string_view s);
unsigned mode_of(const stdfs::path& p);

doc::SessionLimits limits();

json::Value kind_json(doc::NodeKind::Index k);

// A new file's document: one page.
doc::Document new_document();

// A session over a one-page document with journaling on.
doc::Session new_session();

// A joined client of a session.
doc::ClientId join(doc::Session& s, std::string name = "Ann");

// One accepted batch from the client: a frame named `name` with the client's `n`-th id.
void add_frame(doc::Session& s, doc::ClientId c, std::uint32_t n, std::string name = "Frame");

// The document as the changes that build it (for comparing two sessions).
std::vector<doc::Change> state_of(const doc::Session& s);

Meta meta_of(std::string name = "File", std::uint64_t seq = 0);

// A file folder written by hand: snapshot.bin of generation `g` from the session, log.bin holding
// `log` bytes (a header of `log_gen` and the given records), meta.json and links.json.
struct FolderSpec {
    std::uint64_t generation = 1;
    std::optional<std::uint64_t> log_generation;  // default: the snapshot's
    std::vector<doc::JournalEntry> entries;
    bool write_log = true;
    Meta meta = meta_of();
    std::vector<Link> links;
};
void make_folder(const stdfs::path& data_dir, const std::string& id, const doc::Session& s,
                 const FolderSpec& spec = {});

Store open_store(const stdfs::path& dir, Settings settings = {},
                 std::shared_ptr<disk::FileOps> ops = nullptr);

bool has_notice(const Store& s, std::string_view text);
// Whether a notice of the store starts with `start`.
bool has_notice_starting(const Store& s, std::string_view start);
// The file opened as the hub opens it: read on the store's open threads, its answer taken once the
// reading has told its end (for 20 s at most).
Result<doc::Session, std::string> open_in_background(Store& s, const std::string& id);
// Lets the file's warm state go, as its age would: a file kept warm is then closed.
void let_warm_go(Store& s, const std::string& id);

// File operations that fail on demand: a call of a kind fails (with `err`) when its counter reaches
// the chosen number, or whenever the path matches. Safe for concurrent use.
class FaultyOps : public disk::FileOps {
  public:
    enum class Call { Write, Fsync, Fdatasync, Ftruncate, Rename, SyncDir, Open };
    struct Fault {
        Call call;
        int err = EIO;
        std::string path_part;            // only calls on a path containing this (empty: any)
        bool suffix = false;              // path_part must end the path
        int skip = 0;                     // let this many matching calls pass first
        bool once = false;                // fail one matching call only
        std::ptrdiff_t short_write = -1;  // for Write: write this many bytes, then report success
        bool throws = false;              // the call throws std::bad_alloc instead (an allocation failing)
    };
    std::mutex mutex;
    std::vector<Fault> faults;
    std::map<int, std::string> fd_paths;
    std::atomic<std::uint64_t> fdatasyncs{0};
    // Called at the start of every fdatasync (on the thread that syncs), when set before the store runs.
    std::function<void()> before_fdatasync;
    std::uint64_t free_space = std::numeric_limits<std::uint64_t>::max();  // statvfs's answer
    bool statvfs_fails = false;

    void add(Fault f);
    void clear();

    int open(const stdfs::path& file, int flags, mode_t mode) override;
    ssize_t write(int fd, const void* data, std::size_t len) override;
    int fsync(int fd) override;
    int fdatasync(int fd) override;
    int ftruncate(int fd, off_t length) override;
    int rename(const stdfs::path& from, const stdfs::path& to) override;
    int sync_dir(const stdfs::path& dir) override;
    std::atomic<int> statvfs_calls{0};
    int statvfs(const stdfs::path& where, struct ::statvfs* out) override;

  private:
    static int fail(int e);
    std::string path_of(int fd);
    int hit(Call call, const std::string& path, std::ptrdiff_t* short_write = nullptr);
};

}  // namespace corvanta::store::testing
