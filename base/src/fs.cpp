/*
 * Reads files up to a size cap and replaces files so that a crash doesn't leave them half written.
 * A write goes to a temporary beside the target, is flushed to disk, takes the target's name by
 * rename, and then the directory is flushed as well; that order is what protects the old content.
 * Descriptors are held by UniqueFd, so early error returns close them too. System failures carry
 * the errno value and its text.
 */
#include "corvanta/base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "corvanta/base/utf8.hpp"

namespace corvanta::fs {

SysError sys_error(int code) {
    return {code, std::system_category().message(code)};
}

// Closes the descriptor held, if any, and takes over fd. Passing the one already held would close
// it and keep its number.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        // The descriptor is gone after close whatever it reports (EINTR included): never retry.
        ::close(fd_);
    }
    fd_ = fd;
}

std::string file_name(const std::filesystem::path& path) {
    return utf8::lossy(path.filename().native());
}

// Keeps the temporary in the target's directory, because rename can't cross file systems:
// "data/a.json" gives "data/a.json.tmp".
std::filesystem::path tmp_path(const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    tmp.replace_filename(path.filename().native() + ".tmp");
    return tmp;
}

Result<std::vector<std::uint8_t>, std::string> read_capped(const std::filesystem::path& path,
                                                           std::uint64_t cap) {
    const std::string name = file_name(path);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Err{"can't open " + name + ": " + sys_error(errno).text};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Err{sys_error(errno).text};
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    // Refuses a file that is too large before reading or reserving anything for it.
    if (size > cap) {
        return Err{name + " is " + std::to_string(size) + " bytes, over the " + std::to_string(cap) +
                   "-byte cap"};
    }
    std::vector<std::uint8_t> out;
    // The reported size is only a hint for the allocation. The loop reads until the end of the
    // file or the cap, as the size may change meanwhile or be reported as 0.
    out.reserve(static_cast<std::size_t>(size));
    std::uint8_t buf[65536];
    while (out.size() < cap) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, cap - out.size()));
        const ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0) {
            // A signal interrupted the call before it read anything, so it is simply repeated.
            if (errno == EINTR) continue;
            return Err{"can't read " + name + ": " + sys_error(errno).text};
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// Flushes the directory's entries, without which a rename might not survive a power loss. An empty
// path, as parent_path gives for a bare file name, means the current directory.
Result<void, SysError> sync_dir(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return Err{sys_error(errno)};
    int rc;
    do {
        rc = ::fsync(fd.get());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Err{sys_error(errno)};
    return {};
}

// Someone opening path sees the old content or the whole new one. A failure before the rename
// leaves the target as it was; the temporary may stay behind, and the next write truncates and
// reuses it.
Result<void, SysError> write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                    bool private_file, DirSync dir_sync) {
    const std::filesystem::path tmp = tmp_path(path);
    // O_NOFOLLOW: a leftover temporary that is a symbolic link must not redirect the write (or the
    // mode change) to another file.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                       private_file ? 0600 : 0666));
    if (!fd) return Err{sys_error(errno)};
    // A leftover temporary keeps its old mode through O_CREAT; a private file must not.
    if (private_file && ::fchmod(fd.get(), 0600) != 0) return Err{sys_error(errno)};

    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err{sys_error(errno)};
        }
        if (n == 0) return Err{SysError{0, "failed to write whole buffer"}};
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the new name
    // on an empty or partial file.
    int rc;
    do {
        rc = ::fsync(fd.get());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Err{sys_error(errno)};
    fd.reset();

    if (::rename(tmp.c_str(), path.c_str()) != 0) return Err{sys_error(errno)};

    auto synced = sync_dir(path.parent_path());
    // The rename has already happened, so with Required an error here means the new content is in
    // place but may not survive a crash. Other modes ignore the failure.
    if (!synced && dir_sync == DirSync::Required) return Err{std::move(synced).error()};
    return {};
}

Result<void, SysError> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                    bool private_file, DirSync dir_sync) {
    return write_atomic(path, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                        private_file, dir_sync);
}

}  // namespace corvanta::fs
