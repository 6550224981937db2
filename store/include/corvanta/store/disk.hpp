// The store's file helpers: capped reads, atomic replacement, folder syncs and free space. The bytes of
// a stored file's two binary files are disk_format.hpp's.
//
// Every write of the store goes through a `FileOps`, so tests can make any system call fail.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/base/bytes.hpp"
#include "corvanta/base/fs.hpp"
#include "corvanta/base/result.hpp"

struct statvfs;

namespace corvanta::store::disk {

using std::filesystem::path;

// The system calls the store writes with. Each returns what the system call returns and leaves its
// error in errno. Calls may come from several threads at once (the log syncs of one round run
// concurrently), so an implementation must be safe for that.
class FileOps {
  public:
    virtual ~FileOps() = default;
    virtual int open(const path& file, int flags, mode_t mode);
    virtual ssize_t write(int fd, const void* data, std::size_t len);
    virtual int fsync(int fd);
    virtual int fdatasync(int fd);
    // Starts writing a file's dirty pages out without waiting; a later sync still decides. 0 or -1.
    virtual int start_writeback(int fd);
    virtual int fchmod(int fd, mode_t mode);
    virtual int ftruncate(int fd, off_t length);
    virtual int rename(const path& from, const path& to);
    // Opens a folder and flushes its entries; 0 or -1.
    virtual int sync_dir(const path& dir);
    virtual int statvfs(const path& where, struct ::statvfs* out);
};

// The plain system calls.
FileOps& real_ops();

// The whole file under a byte cap (see fs::read_capped for the texts).
Result<Bytes, std::string> read_capped(const path& file, std::uint64_t cap);

// A regular file under a byte cap, opened now and read whole later (on any thread): deleted or
// replaced meanwhile, what was opened is read.
struct OpenedFile {
    fs::UniqueFd fd;
    std::string name;
    std::uint64_t cap = 0;
    // Its size when it was opened.
    std::uint64_t size = 0;
};
Result<OpenedFile, std::string> open_capped(const path& file, std::uint64_t cap);
Result<Bytes, std::string> read_opened(OpenedFile& file);

// The temporary sibling of an atomic write: "meta.json" gives "meta.json.tmp".
path tmp_path(const path& file);

// Replaces `file` with `bytes`: the temporary is written, synced and renamed over the file, then the
// folder is synced. `private_file` gives mode 0600 to the temporary whatever it was before; otherwise
// it is created 0666 less the umask. With DirSync::Required the folder sync must succeed too. On failure
// the old file is still in place (the temporary may be left behind).
Result<void, fs::SysError> write_atomic(const path& file, ByteSpan bytes, bool private_file,
                                        FileOps& ops = real_ops(),
                                        fs::DirSync dir_sync = fs::DirSync::BestEffort);
Result<void, fs::SysError> write_atomic(const path& file, std::string_view bytes, bool private_file,
                                        FileOps& ops = real_ops(),
                                        fs::DirSync dir_sync = fs::DirSync::BestEffort);

// Flushes a folder's entries; failures are ignored. Nothing happens without a folder.
void sync_dir(const std::optional<path>& dir, FileOps& ops = real_ops());

// Free bytes of the file system holding `where`, for unprivileged users (saturating).
Result<std::uint64_t, fs::SysError> free_bytes(const path& where, FileOps& ops = real_ops());
// The same from the figures of statvfs: blocks available times the fragment size (the block size when
// the fragment size is 0), saturating.
std::uint64_t free_from(std::uint64_t available, std::uint64_t fragment_size, std::uint64_t block_size);

}  // namespace corvanta::store::disk
