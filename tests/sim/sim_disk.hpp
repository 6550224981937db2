// The simulation's disk: the store's writes go to a real folder (the page cache, as the running
// process sees it), and this keeps apart what a crash would leave (the platter). It is strict:
//  - a file's bytes reach the platter at a sync of the file; its name, a new folder, a rename and a
//    deletion (the store's own, outside its file operations, too) only at a sync of the parent folder;
//    a file whose name reached the platter but none of its bytes is empty there;
//  - open, write, fsync, ftruncate, rename and a folder's sync fail on demand (ENOSPC, EIO), once each;
//    a failed write has written part of its bytes first;
//  - a failed sync loses the pages it didn't write: those bytes stay as the platter had them (or zero)
//    through later good syncs, until they are written again;
//  - a crash puts the folder back to the platter, every file with bytes not synced perhaps torn (a
//    share of what was written since its last sync made it).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvanta/base/bytes.hpp"
#include "corvanta/store/disk.hpp"

namespace corvanta::sim {

class SimDisk final : public store::disk::FileOps {
  public:
    // Sync: any sync (a file's or a folder's); FolderSync: a folder's only.
    enum class Fault : uint8_t { Write, Sync, Open, Rename, Truncate, FolderSync };

    // The disk of the folder `root` (made already): what is in it now is on the platter.
    explicit SimDisk(std::filesystem::path root);

    int open(const std::filesystem::path& file, int flags, mode_t mode) override;
    ssize_t write(int fd, const void* data, std::size_t len) override;
    int fsync(int fd) override;
    int fdatasync(int fd) override;
    int ftruncate(int fd, off_t length) override;
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    int sync_dir(const std::filesystem::path& dir) override;

    // The `after`-th next call of the kind (0: the next) fails with `err`. One fault at a time.
    void arm(Fault kind, int err, uint32_t after);
    void disarm();
    bool armed() const;
    // While suspended, armed faults wait.
    void suspend(bool on);
    // Faults that hit so far.
    uint64_t faults_hit() const;

    // The crash: the folder goes back to the platter; with `tear` (a fraction in (0, 1]) every file whose
    // bytes differ from the platter's keeps that share of what was written since. Afterwards the folder
    // as it is is on the platter.
    void crash(std::optional<double> tear);
    // The folder as it is now is on the platter (a fixture made before the history).
    void settle_all();
    // From now on nothing reaches the platter (the process is going down).
    void freeze();
    // Not strict about new names: a file's sync puts a name it is new under on the platter with its
    // bytes, and at a crash the folders made are taken as done.
    void lenient_names(bool on);
    // Not strict about deletions: at a crash the names deleted are taken as done.
    void lenient_deletes(bool on);

    // What a crash now would leave, written into the folder `to` (made already, empty): the platter's
    // tree as crash() puts it back, untorn (a tear only loses bytes not synced, so this is the best a
    // crash leaves). The disk itself is left as it is.
    void platter_to(const std::filesystem::path& to) const;
    // Counts the changes of the platter: equal figures, the same platter.
    uint64_t platter_version() const;

  private:
    struct Node {
        bool dir = false;
        uint64_t ino = 0;
        mode_t mode = 0;
    };
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // [from, to)
    int take_fault(Fault kind);
    int sync_fd(int fd);
    void baseline();
    void forget_written(uint64_t ino, uint64_t from, uint64_t to);
    void name_leniently(int fd, uint64_t ino);
    using Names = std::map<uint64_t, std::map<std::string, Node>>;
    void take_folders_as_done(Names& names) const;
    void build(const std::filesystem::path& to, const Names& names,
               const std::function<Bytes(uint64_t)>& platter) const;

    std::filesystem::path root_;
    uint64_t root_ino_ = 0;
    mutable std::mutex mutex_;
    // The platter: each folder's names (by the folder's inode), each file's bytes (by inode), and the
    // bytes a failed sync lost (which later syncs leave as the platter had them).
    Names names_;
    std::map<uint64_t, Bytes> bytes_;
    std::map<uint64_t, Ranges> lost_;
    struct Armed {
        Fault kind;
        int err;
        uint32_t after;
    };
    std::optional<Armed> armed_;
    bool suspended_ = false;
    bool frozen_ = false;
    bool lenient_ = false;
    bool lenient_deletes_ = false;
    uint64_t hits_ = 0;
    uint64_t platter_version_ = 0;
};

// The whole file, or nothing when it can't be read.
std::optional<Bytes> read_file(const std::filesystem::path& p);

}  // namespace corvanta::sim
