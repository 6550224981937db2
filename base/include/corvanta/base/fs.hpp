// Files: an owning descriptor, whole-file reads under a byte cap, and atomic replacement
// (write "NAME.tmp", sync, rename over NAME, sync the folder) so a crash leaves the old or the new
// content, never a mix. Every descriptor is opened close-on-exec.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/base/result.hpp"

namespace corvanta::fs {

// A failed system call: its errno and the platform's description of it.
struct SysError {
    int code;
    std::string text;
};
SysError sys_error(int code);

// An owned file descriptor, closed when the object goes away.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and takes `fd`.
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// The last component of `path` as text (invalid UTF-8 replaced), empty when there is none.
std::string file_name(const std::filesystem::path& path);

// The temporary sibling used by write_atomic: "data/meta.json" gives "data/meta.json.tmp".
std::filesystem::path tmp_path(const std::filesystem::path& path);

// The whole file, refused when it is larger than `cap` bytes before anything is read; at most `cap`
// bytes are ever read (a file that grows meanwhile yields its first `cap` bytes). Errors:
// "can't open {name}: {error}", "{name} is {size} bytes, over the {cap}-byte cap",
// "can't read {name}: {error}", or the error text alone when the size can't be read.
Result<std::vector<std::uint8_t>, std::string> read_capped(const std::filesystem::path& path,
                                                           std::uint64_t cap);

// Whether write_atomic's final folder sync may fail without failing the write.
enum class DirSync { BestEffort, Required };

// Replaces `path` atomically with `bytes`. `private_file` gives the file mode 0600 (set on the opened
// temporary whatever it was before), otherwise 0666 less the umask when it is created. On failure the
// old file is untouched and the temporary may be left behind. With DirSync::BestEffort the write has
// succeeded once the rename has; with DirSync::Required the folder sync must succeed too.
Result<void, SysError> write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                    bool private_file, DirSync dir_sync = DirSync::BestEffort);
Result<void, SysError> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                    bool private_file, DirSync dir_sync = DirSync::BestEffort);

// Flushes a folder's entries to the disk (after a rename or a new file in it).
Result<void, SysError> sync_dir(const std::filesystem::path& dir);

}  // namespace corvanta::fs
