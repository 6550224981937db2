/*
 * Writes, reads and checks the store's files. Writing goes through the FileOps it is given and
 * replaces a whole file at once: temporary, sync, rename, folder sync. Reading makes the system
 * calls directly and refuses whatever is not a regular file or is over a byte cap. Snapshots and
 * logs share a start of magic, format version and generation; each payload has its own version
 * byte and is checksummed, and the checksum is compared before anything is decoded. A bad snapshot
 * is refused whole, while a bad log record only ends the reading there and keeps the entries
 * before it.
 */
#include "corvanta/store/disk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "corvanta/base/deflate.hpp"
#include "corvanta/store/disk_format.hpp"
#include "store_internal.hpp"

namespace corvanta::store::disk {

// ---- system calls ----

int FileOps::open(const path& file, int flags, mode_t mode) {
    // O_CLOEXEC is added whatever the caller passes, so a program started by this process does not
    // inherit the descriptor.
    return ::open(file.c_str(), flags | O_CLOEXEC, mode);
}
ssize_t FileOps::write(int fd, const void* data, std::size_t len) {
    return ::write(fd, data, len);
}
int FileOps::fsync(int fd) {
    return ::fsync(fd);
}
int FileOps::fdatasync(int fd) {
    return ::fdatasync(fd);
}
// Offset 0 and length 0 mean the whole file. This only starts writing dirty pages out and does not
// wait for them, nor does it cover metadata, so it is no substitute for fsync or fdatasync.
int FileOps::start_writeback(int fd) {
    return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}
int FileOps::fchmod(int fd, mode_t mode) {
    return ::fchmod(fd, mode);
}
int FileOps::ftruncate(int fd, off_t length) {
    return ::ftruncate(fd, length);
}
int FileOps::rename(const path& from, const path& to) {
    return ::rename(from.c_str(), to.c_str());
}
// A rename or a new name survives a power loss only once its folder is synced. An empty path
// stands for the current folder, which is what parent_path() gives for a bare file name. Returns
// -1 with errno set when the folder can't be opened.
int FileOps::sync_dir(const path& dir) {
    fs::UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return -1;
    int rc;
    do {
        rc = ::fsync(fd.get());
    } while (rc != 0 && errno == EINTR);
    return rc;
}
int FileOps::statvfs(const path& where, struct ::statvfs* out) {
    return ::statvfs(where.c_str(), out);
}

// One shared instance, made on first use and alive until the program ends, so callers may keep the
// reference.
FileOps& real_ops() {
    static FileOps ops;
    return ops;
}

// ---- helpers ----

Result<Bytes, std::string> read_capped(const path& file, std::uint64_t cap) {
    return internal::read_regular(file, cap, cap);
}

// Opens and checks now, reads later: read_opened takes the bytes from the descriptor held here, so
// a rename over the same name in between does not change which file is read.
Result<OpenedFile, std::string> open_capped(const path& file, std::uint64_t cap) {
    OpenedFile opened;
    opened.name = fs::file_name(file);
    opened.cap = cap;
    auto found = internal::open_regular(file, opened.name, cap);
    if (!found.ok()) return Err{std::move(found).error()};
    opened.fd = std::move(found->fd);
    opened.size = found->size;
    return opened;
}

// Reading starts at the descriptor's current offset, so a second call on the same file goes on
// from where the first one ended.
Result<Bytes, std::string> read_opened(OpenedFile& file) {
    return internal::read_open(file.fd, file.size, file.name, file.cap, file.cap);
}

path tmp_path(const path& file) {
    return fs::tmp_path(file);
}

// Readers of the name see either the old content or the new, never a mix, because the bytes go to
// a temporary that is renamed over it. On a failure up to and including the rename the old file is
// untouched, and a temporary already created stays behind. Without private_file the mode is 0666
// less the umask.
Result<void, fs::SysError> write_atomic(const path& file, ByteSpan bytes, bool private_file, FileOps& ops,
                                        fs::DirSync dir_sync) {
    const path tmp = tmp_path(file);
    // O_NOFOLLOW: a planted temporary that is a symbolic link must not redirect the write.
    fs::UniqueFd fd(ops.open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, private_file ? 0600 : 0666));
    if (!fd) return Err{fs::sys_error(errno)};
    // A leftover temporary keeps its old mode through O_CREAT; a private file must not.
    if (private_file && ops.fchmod(fd.get(), 0600) != 0) return Err{fs::sys_error(errno)};
    std::size_t done = 0;
    // A write may take fewer bytes than asked: of 10000 bytes, if 4096 are taken, the next call
    // starts at 4096 with 5904 left. Empty input skips the loop and leaves an empty file.
    while (done < bytes.size()) {
        const ssize_t n = ops.write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err{fs::sys_error(errno)};
        }
        // A write of nothing sets no errno, so the error carries code 0 and its own text; trying
        // again could loop forever.
        if (n == 0) return Err{fs::SysError{0, "failed to write whole buffer"}};
        done += static_cast<std::size_t>(n);
    }
    int rc;
    // The sync must come before the rename. Otherwise a crash could leave the final name pointing
    // at content that never reached the disk.
    do {
        rc = ops.fsync(fd.get());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Err{fs::sys_error(errno)};
    fd.reset();
    if (ops.rename(tmp, file) != 0) return Err{fs::sys_error(errno)};
    const path parent = file.parent_path();
    // The rename has already happened here, so an error under Required means the new content is in
    // place but might not outlast a power loss. Under any other setting the failure is ignored.
    if (ops.sync_dir(parent) != 0 && dir_sync == fs::DirSync::Required) return Err{fs::sys_error(errno)};
    return {};
}

Result<void, fs::SysError> write_atomic(const path& file, std::string_view bytes, bool private_file,
                                        FileOps& ops, fs::DirSync dir_sync) {
    return write_atomic(file, ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                        private_file, ops, dir_sync);
}

// Best effort: a failed sync is dropped, and without a folder nothing is done.
void sync_dir(const std::optional<path>& dir, FileOps& ops) {
    if (dir) (void)ops.sync_dir(*dir);
}

// The count is in fragments, with the block size used only when the fragment size is reported as
// 0: 1000 available at 4096 gives 4096000 bytes. A product too large for 64 bits becomes the
// maximum instead of wrapping round to a small number; dividing first makes that test itself free
// of overflow.
std::uint64_t free_from(std::uint64_t available, std::uint64_t fragment_size, std::uint64_t block_size) {
    const std::uint64_t unit = fragment_size != 0 ? fragment_size : block_size;
    if (unit != 0 && available > std::numeric_limits<std::uint64_t>::max() / unit) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return available * unit;
}

Result<std::uint64_t, fs::SysError> free_bytes(const path& where, FileOps& ops) {
    // c_str() would end at an embedded NUL, and the space of a different path would be measured.
    if (where.native().find('\0') != std::string::npos) return Err{fs::sys_error(EINVAL)};
    struct ::statvfs st {};
    if (ops.statvfs(where, &st) != 0) return Err{fs::sys_error(errno)};
    return free_from(st.f_bavail, st.f_frsize, st.f_bsize);
}

// ---- snapshot and log files ----

namespace {

constexpr std::uint8_t kSnapshotMagic[4] = {'C', 'V', 'S', 'N'};
constexpr std::uint8_t kLogMagic[4] = {'C', 'V', 'L', 'G'};

// Numbers are stored little-endian whatever the machine, so the highest byte is taken first: bytes
// 01 02 followed by six zeros give 0x0201, or 513. The caller makes sure that 8 bytes are there.
std::uint64_t get_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void put_u64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Overwrites bytes that are already in the buffer, so at + 4 must not exceed its size.
void put_u32_at(Bytes& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The version byte, the body through `read`, and nothing after it.
template <class T, class Read>
doc::DocResult<T> decode_payload(ByteSpan payload, Read read) {
    if (payload.empty()) return Err{doc::DocError::decode("empty message")};
    if (payload[0] != kPayloadVersion) {
        return Err{doc::DocError::decode("wire version " + std::to_string(payload[0]) + ", expected " +
                                         std::to_string(kPayloadVersion))};
    }
    ByteReader r(payload.subspan(1));
    auto v = CV_TRY(read(r));
    // Bytes left over mean that writer and reader disagree about the layout, so the value is
    // refused even though it decoded.
    if (!r.at_end()) {
        return Err{doc::DocError::decode(std::to_string(r.remaining()) + " bytes after the message")};
    }
    return v;
}

}  // namespace

void encode_snapshot_payload(const doc::Snapshot& snapshot, Bytes& out) {
    out.push_back(kPayloadVersion);
    ByteWriter w(out);
    doc::write_snapshot(w, snapshot);
}

doc::DocResult<doc::Snapshot> decode_snapshot_payload(ByteSpan payload) {
    return decode_payload<doc::Snapshot>(payload, [](ByteReader& r) { return doc::read_snapshot(r); });
}

void encode_entry_payload(const doc::JournalEntry& entry, Bytes& out) {
    out.push_back(kPayloadVersion);
    ByteWriter w(out);
    doc::write_journal_entry(w, entry);
}

doc::DocResult<doc::JournalEntry> decode_entry_payload(ByteSpan payload) {
    return decode_payload<doc::JournalEntry>(payload,
                                             [](ByteReader& r) { return doc::read_journal_entry(r); });
}

// The payload returned is a view into the given bytes, which must outlive it. The version is
// tested before the full header length, so a short file in another format is reported as such and
// not as cut short.
Result<SnapshotView, std::string> check_snapshot_header(ByteSpan file) {
    if (file.size() < 4 || std::memcmp(file.data(), kSnapshotMagic, 4) != 0) {
        return Err{std::string("the snapshot isn't one (wrong header)")};
    }
    if (file.size() == 4 || file[4] != kFormatVersion) {
        return Err{std::string("the snapshot is in a format this version doesn't read")};
    }
    if (file.size() < kSnapshotHeader) return Err{std::string("the snapshot is cut short")};
    const std::uint64_t generation = get_u64(file.data() + 5);
    const std::uint32_t stored = get_u32(file.data() + 13);
    const ByteSpan payload = file.subspan(kSnapshotHeader);
    // The checksum covers the payload alone; the generation in the header is not part of it.
    if (crc32::update(0, payload) != stored)
        return Err{std::string("the snapshot is damaged (checksum mismatch)")};
    return SnapshotView{generation, payload};
}

Result<ReadSnapshot, std::string> read_snapshot(ByteSpan file) {
    const SnapshotView view = CV_TRY(check_snapshot_header(file));
    auto snapshot = decode_snapshot_payload(view.payload);
    if (!snapshot.ok()) return Err{"the snapshot can't be read: " + snapshot.error().fmt()};
    return ReadSnapshot{view.generation, std::move(snapshot).value()};
}

// Layout: magic at 0, format version at 4, generation at 5 to 12, checksum at 13 to 16, payload
// from 17. check_snapshot_header reads the same offsets, so both must change together.
Result<Bytes, std::string> write_snapshot(std::uint64_t generation, const doc::Snapshot& snapshot) {
    Bytes out;
    out.reserve(4096);
    out.insert(out.end(), kSnapshotMagic, kSnapshotMagic + 4);
    out.push_back(kFormatVersion);
    put_u64(out, generation);
    // Holds the checksum's place until the payload behind it is encoded and can be summed.
    out.insert(out.end(), 4, 0);
    encode_snapshot_payload(snapshot, out);
    put_u32_at(out, 13, crc32::update(0, ByteSpan(out).subspan(kSnapshotHeader)));
    return out;
}

Bytes log_header(std::uint64_t generation) {
    Bytes out(kLogMagic, kLogMagic + 4);
    out.push_back(kFormatVersion);
    put_u64(out, generation);
    return out;
}

// A record is a 4-byte length, a 4-byte checksum and the payload: 5 payload bytes make a 13-byte
// record whose length field says 5. The length leaves out the 8 bytes of framing.
Result<Bytes, std::string> frame_entry(const doc::JournalEntry& entry) {
    // The payload is encoded behind room for the framing, which is filled in afterwards.
    Bytes out(8, 0);
    encode_entry_payload(entry, out);
    const std::uint64_t len = out.size() - 8;
    // The length must fit its 32-bit field; a truncated one would make parse_log look for the next
    // record in the wrong place.
    if (!fits_record(len)) return Err{std::string("a journal entry over 4 GiB")};
    put_u32_at(out, 0, static_cast<std::uint32_t>(len));
    put_u32_at(out, 4, crc32::update(0, ByteSpan(out).subspan(8)));
    return out;
}

// Only a bad header is an error. A bad record ends the loop with the reason in stop, and the
// result still succeeds with the entries read so far, so callers have to look at stop.
Result<ParsedLog, std::string> parse_log(ByteSpan file) {
    if (file.size() < 4 || std::memcmp(file.data(), kLogMagic, 4) != 0) {
        return Err{std::string("the log isn't one (wrong header)")};
    }
    if (file.size() == 4 || file[4] != kFormatVersion) {
        return Err{std::string("the log is in a format this version doesn't read")};
    }
    if (file.size() < kLogHeader) return Err{std::string("the log is cut short")};
    ParsedLog log;
    log.generation = get_u64(file.data() + 5);
    std::size_t p = kLogHeader;
    while (p < file.size()) {
        const std::string at = std::to_string(p);
        if (file.size() - p < 8) {
            log.stop = "a record cut short at byte " + at;
            break;
        }
        const std::uint64_t len = get_u32(file.data() + p);
        // The check above guarantees that at least 8 bytes remain, so the subtraction can't wrap.
        // Comparing this way also avoids adding an unchecked length to the position.
        if (len > file.size() - p - 8) {
            log.stop = "a record cut short at byte " + at;
            break;
        }
        const ByteSpan payload = file.subspan(p + 8, static_cast<std::size_t>(len));
        if (crc32::update(0, payload) != get_u32(file.data() + p + 4)) {
            log.stop = "a damaged record at byte " + at;
            break;
        }
        // A record of length 0 ends up here as unreadable, since decode_payload refuses an empty
        // payload.
        auto entry = decode_entry_payload(payload);
        if (!entry.ok()) {
            log.stop = "an unreadable record at byte " + at + " (" + entry.error().fmt() + ")";
            break;
        }
        log.entries.push_back(std::move(entry).value());
        p += 8 + static_cast<std::size_t>(len);
        // Moves only past a record that was fully accepted, so it marks the end of the usable part
        // of the log. A first record with 5 payload bytes starts at 13 and puts it at 26.
        log.good_end = p;
    }
    return log;
}

}  // namespace corvanta::store::disk

namespace corvanta::store::internal {

// Names are copied and the folder closed before anything is removed, because an entry is only
// valid until the next readdir and deleting during the walk may change what it returns. A folder
// that can't be opened and a file that can't be removed are passed over silently.
void remove_leftovers(const std::filesystem::path& folder,
                      const std::function<bool(std::string_view)>& leftover) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> found;
    while (dirent* d = ::readdir(dir)) {
        if (leftover(d->d_name)) found.emplace_back(d->d_name);
    }
    ::closedir(dir);
    for (const auto& name : found)
        ::unlink((folder / name).c_str());
}

Result<OpenRegular, std::string> open_regular(const std::filesystem::path& file, const std::string& name,
                                              std::uint64_t cap) {
    // O_NONBLOCK: a pipe planted under a stored file's name must not hang the opening.
    fs::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return Err{"can't open " + name + ": " + fs::sys_error(errno).text};
    struct stat st {};
    // Type and size are asked of the open descriptor, not the path, so they describe the very file
    // that will be read.
    if (::fstat(fd.get(), &st) != 0) return Err{fs::sys_error(errno).text};
    // A device or a pipe has no size to check against the cap (a device may never end): refused.
    if (!S_ISREG(st.st_mode)) return Err{"can't open " + name + ": it isn't a regular file"};
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    // A file of exactly cap bytes is accepted.
    if (size > cap) {
        return Err{name + " is " + std::to_string(size) + " bytes, over the " + std::to_string(cap) +
                   "-byte cap"};
    }
    return OpenRegular{std::move(fd), size};
}

Result<Bytes, std::string> read_regular(const std::filesystem::path& file, std::uint64_t cap,
                                        std::uint64_t limit) {
    const std::string name = fs::file_name(file);
    auto found = open_regular(file, name, cap);
    if (!found.ok()) return Err{std::move(found).error()};
    return read_open(found->fd, found->size, name, cap, limit);
}

// `size` only sizes the buffer: what is read is what the file holds, up to `cap` and `limit`.
Result<Bytes, std::string> read_open(const fs::UniqueFd& fd, std::uint64_t size, const std::string& name,
                                     std::uint64_t cap, std::uint64_t limit) {
    const std::uint64_t want = std::min(size, limit);
    Bytes out;
    out.reserve(static_cast<std::size_t>(want));
    std::uint8_t buf[65536];
    // The bound holds even if the file has grown since its size was taken; reading then stops at
    // the bound without an error.
    const std::uint64_t most = std::min(cap, limit);
    while (out.size() < most) {
        const std::size_t n_want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, most - out.size()));
        const ssize_t n = ::read(fd.get(), buf, n_want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err{"can't read " + name + ": " + fs::sys_error(errno).text};
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// The files written here are not private, and the error is reduced to its text, so its code is
// lost to the caller.
Result<void, std::string> write_file(disk::FileOps& ops, const std::filesystem::path& file, ByteSpan bytes,
                                     fs::DirSync dir_sync) {
    auto w = disk::write_atomic(file, bytes, false, ops, dir_sync);
    if (!w.ok()) return Err{std::move(w).error().text};
    return {};
}

Result<void, std::string> write_file(disk::FileOps& ops, const std::filesystem::path& file,
                                     std::string_view bytes, fs::DirSync dir_sync) {
    auto w = disk::write_atomic(file, bytes, false, ops, dir_sync);
    if (!w.ok()) return Err{std::move(w).error().text};
    return {};
}

}  // namespace corvanta::store::internal
