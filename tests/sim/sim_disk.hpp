// The simulation's disk: the store's writes go to a real folder, and this records what of them was
// synced. A crash puts every file it knows back to its synced bytes (a file created since and never
// synced goes), optionally with a torn piece of the last write appended past them; what the store did
// outside its file operations (folders made, files deleted) is taken as done. Writes and syncs fail on
// demand, once each, with the error chosen.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "corvanta/base/bytes.hpp"
#include "corvanta/store/disk.hpp"

namespace corvanta::sim {

class SimDisk final : public store::disk::FileOps {
  public:
    enum class Fault : uint8_t { Write, Sync };

    int open(const std::filesystem::path& file, int flags, mode_t mode) override;
    ssize_t write(int fd, const void* data, std::size_t len) override;
    int fsync(int fd) override;
    int fdatasync(int fd) override;
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    int sync_dir(const std::filesystem::path& dir) override;

    // The `after`-th next call of the kind (0: the next) fails with `err`. One fault of a kind at a time.
    void arm(Fault kind, int err, uint32_t after);
    void disarm();
    bool armed() const;
    // While suspended, armed faults wait.
    void suspend(bool on);
    // Faults that hit so far.
    uint64_t faults_hit() const;

    // The crash: every file known goes back to its synced bytes; with `tear` (a fraction in (0, 1]),
    // the file written last keeps that share of what was appended past its synced bytes. Afterwards
    // nothing is known: the folder as it is now is what is synced.
    void crash(std::optional<double> tear);
    // From now on nothing written becomes synced (the process is going down).
    void freeze();

  private:
    struct Known {
        // The bytes a crash leaves under this name; none: the name goes.
        std::optional<Bytes> synced;
    };
    struct Rename {
        std::filesystem::path from, to;
        std::optional<Bytes> moved;
    };
    Known& know(const std::filesystem::path& p);
    int take_fault(Fault kind);
    int sync_path(int fd);

    mutable std::mutex mutex_;
    std::map<std::string, Known> known_;
    std::map<int, std::string> fds_;
    std::map<std::string, std::vector<Rename>> renames_;  // by folder, not yet synced
    std::string last_written_;
    struct Armed {
        Fault kind;
        int err;
        uint32_t after;
    };
    std::optional<Armed> armed_;
    bool suspended_ = false;
    bool frozen_ = false;
    uint64_t hits_ = 0;
};

// The whole file, or nothing when it can't be read.
std::optional<Bytes> read_file(const std::filesystem::path& p);

}  // namespace corvanta::sim
