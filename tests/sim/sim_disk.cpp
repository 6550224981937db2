/*
 * Shadows a real folder with a model of what has been synced. Calls go through to the real files,
 * while names_ (a table of names per folder inode) and bytes_ (content per file inode) change at
 * syncs, and lost_ marks ranges a failed sync dropped. Keying by inode lets a file's content
 * follow it through a rename. A crash empties the folder, builds it again from these tables and
 * then records the result as the new baseline. The public calls share one mutex, and the private
 * helpers expect it to be held already.
 */
#include "sim_disk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <system_error>

namespace corvanta::sim {

namespace stdfs = std::filesystem;

// An empty file gives empty Bytes, not nullopt. The type check follows symlinks, which lets
// read_fd pass a /proc/self/fd link.
std::optional<Bytes> read_file(const stdfs::path& p) {
    // A folder (a removal renames a file's folder aside) holds no bytes of its own.
    std::error_code ec;
    if (!stdfs::is_regular_file(p, ec)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

bool write_file(const stdfs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(out);
}

// lstat gives a symlink's own inode, not its target's. nullopt also serves as "no such name" for
// the callers.
std::optional<uint64_t> ino_of(const stdfs::path& p) {
    struct ::stat st;
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_ino);
}

mode_t mode_of(const stdfs::path& p) {
    struct ::stat st;
    if (::lstat(p.c_str(), &st) != 0) return 0600;
    return st.st_mode & 07777;
}

// Goes by the descriptor, so it still works once the file's name is gone or changed.
std::optional<uint64_t> ino_of(int fd) {
    struct ::stat st;
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_ino);
}

// What an open file holds now (renamed or deleted since, too).
std::optional<Bytes> read_fd(int fd) {
    return read_file("/proc/self/fd/" + std::to_string(fd));
}

}  // namespace

SimDisk::SimDisk(stdfs::path root) : root_(std::move(root)) {
    baseline();
}

// Takes no lock: the mutex isn't recursive, and settle_all and crash call this with it held.
// Faults, freezing and the lenient switches are left as they are.
void SimDisk::baseline() {
    ++platter_version_;
    names_.clear();
    bytes_.clear();
    lost_.clear();
    root_ino_ = ino_of(root_).value_or(0);
    std::function<void(const stdfs::path&, uint64_t)> walk = [&](const stdfs::path& dir, uint64_t ino) {
        // The reference outlives the recursive calls below, since inserting into a std::map
        // doesn't move its other elements. An empty folder gets an empty table here.
        auto& names = names_[ino];
        std::error_code ec;
        for (const auto& e : stdfs::directory_iterator(dir, ec)) {
            const auto child = ino_of(e.path());
            if (!child) continue;
            // is_directory follows symlinks, so the second test keeps the walk from going through
            // a link, perhaps in a circle.
            const bool is_dir = e.is_directory(ec) && !e.is_symlink(ec);
            names[e.path().filename().string()] = Node{is_dir, *child, mode_of(e.path())};
            if (is_dir) {
                walk(e.path(), *child);
            } else if (auto b = read_file(e.path())) {
                bytes_[*child] = std::move(*b);
            }
        }
    };
    walk(root_, root_ino_);
}

// Returns the error to fail with, or 0 for none. With after = 2, two calls of the kind pass (2 to
// 1, 1 to 0) and the third fails and disarms it. Calls made while suspended or frozen don't count
// down.
int SimDisk::take_fault(Fault kind) {
    if (!armed_ || suspended_ || frozen_ || armed_->kind != kind) return 0;
    if (armed_->after > 0) {
        --armed_->after;
        return 0;
    }
    const int err = armed_->err;
    armed_.reset();
    ++hits_;
    return err;
}

// Takes [from, to) out of the lost ranges, as bytes written again can reach the platter at the
// next good sync.
void SimDisk::forget_written(uint64_t ino, uint64_t from, uint64_t to) {
    auto it = lost_.find(ino);
    if (it == lost_.end() || from >= to) return;
    Ranges kept;
    for (auto [a, b] : it->second) {
        if (b <= from || a >= to) {
            kept.push_back({a, b});
            continue;
        }
        // What sticks out on either side stays lost: a write of [12, 15) into a lost [10, 20)
        // leaves [10, 12) and [15, 20).
        if (a < from) kept.push_back({a, from});
        if (b > to) kept.push_back({to, b});
    }
    if (kept.empty()) {
        lost_.erase(it);
    } else {
        it->second = std::move(kept);
    }
}

int SimDisk::open(const stdfs::path& file, int flags, mode_t mode) {
    const std::lock_guard lock(mutex_);
    if (const int err = take_fault(Fault::Open)) {
        errno = err;
        return -1;
    }
    // Must be asked before the real open, which may create the file.
    const bool existed = ino_of(file).has_value();
    const int fd = ::open(file.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 && !existed)
        if (auto ino = ino_of(fd)) {
            // A new file: whatever the platter knew under its inode number was another file's.
            bytes_.erase(*ino);
            lost_.erase(*ino);
            ++platter_version_;
        }
    return fd;
}

ssize_t SimDisk::write(int fd, const void* data, std::size_t len) {
    const std::lock_guard lock(mutex_);
    const int err = take_fault(Fault::Write);
    // A failed write may have written part of its bytes.
    const std::size_t n = err != 0 ? len / 2 : len;
    // The place is worked out before the write, which moves the offset. With O_APPEND the bytes go
    // to the file's end whatever the offset says.
    const int fl = ::fcntl(fd, F_GETFL);
    uint64_t at = 0;
    struct ::stat st;
    if (fl >= 0 && (fl & O_APPEND) != 0 && ::fstat(fd, &st) == 0) {
        at = static_cast<uint64_t>(st.st_size);
    } else if (const off_t pos = ::lseek(fd, 0, SEEK_CUR); pos >= 0) {
        at = static_cast<uint64_t>(pos);
    }
    // A failing write of 0 or 1 bytes halves to nothing and skips the real call.
    ssize_t r = n == 0 ? 0 : ::write(fd, data, n);
    if (r > 0)
        if (auto ino = ino_of(fd)) forget_written(*ino, at, at + static_cast<uint64_t>(r));
    // The half written stays in the real file and has moved its offset, though the caller is told
    // -1.
    if (err != 0) {
        errno = err;
        return -1;
    }
    return r;
}

// Copies the file's present bytes to the platter, except for ranges lost earlier. A fault leaves
// bytes_ with the old content and only marks what differs from it.
int SimDisk::sync_fd(int fd) {
    const int err = take_fault(Fault::Sync);
    const auto ino = ino_of(fd);
    if (!ino) return 0;
    if (frozen_) return err == 0 ? 0 : (errno = err, -1);
    const Bytes now = read_fd(fd).value_or(Bytes{});
    const Bytes& old = bytes_[*ino];
    if (err != 0) {
        // The pages the sync didn't write are lost: the platter keeps what it had there through later
        // syncs, until those bytes are written again.
        Ranges& lost = lost_[*ino];
        // Collects runs that differ from the platter. With "abc" there and "abXde" in the file,
        // the run is [2, 5): one changed byte and two past the old end.
        for (uint64_t p = 0; p < now.size();) {
            if (p < old.size() && now[p] == old[p]) {
                ++p;
                continue;
            }
            uint64_t q = p;
            while (q < now.size() && !(q < old.size() && now[q] == old[q]))
                ++q;
            lost.push_back({p, q});
            p = q;
        }
        if (lost.empty()) lost_.erase(*ino);
        errno = err;
        return -1;
    }
    // Lost ranges fall back to the old bytes, or to zero past their end: the "abXde" above, synced
    // again without a new write, becomes "abc" and two zeros. The ranges stay in lost_ after this
    // sync too.
    Bytes kept = now;
    if (auto it = lost_.find(*ino); it != lost_.end())
        for (auto [a, b] : it->second)
            for (uint64_t p = a; p < b && p < kept.size(); ++p)
                kept[p] = p < old.size() ? old[p] : 0;
    // `old` refers to this same entry, so it has to be read before this line replaces it.
    bytes_[*ino] = std::move(kept);
    ++platter_version_;
    if (lenient_) name_leniently(fd, *ino);
    return 0;
}

void SimDisk::name_leniently(int fd, uint64_t ino) {
    std::error_code ec;
    // The link gives the name the file is open under now. For a deleted file it names a path that
    // normally doesn't exist, and the check below stops there.
    const stdfs::path p = stdfs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec || !ino_of(p)) return;
    // The folders down to it, then the name, where the platter has none yet.
    const stdfs::path rel = p.lexically_relative(root_);
    // An empty result or a leading ".." means the file isn't under root_, so the platter has no
    // place for it.
    if (rel.empty() || *rel.begin() == "..") return;
    uint64_t dir = root_ino_;
    stdfs::path at = root_;
    for (const auto& part : rel) {
        at /= part;
        const auto child = ino_of(at);
        if (!child) return;
        auto& names = names_[dir];
        // Each part but the last has an inode other than the file's, which marks it as a folder. A
        // name already there keeps its node.
        auto [it, fresh] = names.try_emplace(part.string(), Node{*child != ino, *child, mode_of(at)});
        if (!fresh && it->second.ino != *child) return;  // a name a rename not yet synced gave
        dir = *child;
    }
}

// Works on the table it is given, so platter_to can pass a copy. It changes names only: new files
// inside a folder taken as done are not added.
void SimDisk::take_folders_as_done(Names& platter) const {
    // Names deleted go; folders made come (as far as lenient).
    std::function<void(const stdfs::path&, uint64_t)> walk = [&](const stdfs::path& dir, uint64_t ino) {
        auto& names = platter[ino];
        if (lenient_deletes_) std::erase_if(names, [&](const auto& n) { return !ino_of(dir / n.first); });
        std::error_code ec;
        for (const auto& e : stdfs::directory_iterator(dir, ec)) {
            if (!lenient_) break;
            if (!e.is_directory(ec) || e.is_symlink(ec)) continue;
            const auto child = ino_of(e.path());
            if (!child) continue;
            names.try_emplace(e.path().filename().string(), Node{true, *child, mode_of(e.path())});
        }
        // Goes by the platter's names, including the folders just added, so nested new folders are
        // reached as well.
        for (const auto& [name, node] : names)
            if (node.dir) walk(dir / name, node.ino);
    };
    walk(root_, root_ino_);
}

void SimDisk::build(const stdfs::path& to, const Names& platter,
                    const std::function<Bytes(uint64_t)>& bytes_of) const {
    std::function<void(const stdfs::path&, uint64_t)> build = [&](const stdfs::path& dir, uint64_t ino) {
        auto names = platter.find(ino);
        // A folder whose name was synced but which has no table of its own comes out empty.
        if (names == platter.end()) return;
        for (const auto& [name, node] : names->second) {
            std::error_code e2;
            // A file's mode is set after its bytes are written, as a mode without write permission
            // could stop the write. Folders get the default mode.
            if (node.dir) {
                stdfs::create_directory(dir / name, e2);
                build(dir / name, node.ino);
            } else {
                (void)write_file(dir / name, bytes_of(node.ino));
                ::chmod((dir / name).c_str(), node.mode);
            }
        }
    };
    build(to, root_ino_);
}

void SimDisk::platter_to(const stdfs::path& to) const {
    const std::lock_guard lock(mutex_);
    auto bytes_of = [&](uint64_t ino) {
        auto it = bytes_.find(ino);
        // A name synced before its file's bytes gives an empty file.
        return it == bytes_.end() ? Bytes{} : it->second;
    };
    if (lenient_ || lenient_deletes_) {
        Names names = names_;
        take_folders_as_done(names);
        build(to, names, bytes_of);
    } else {
        build(to, names_, bytes_of);
    }
}

uint64_t SimDisk::platter_version() const {
    const std::lock_guard lock(mutex_);
    return platter_version_;
}

void SimDisk::lenient_names(bool on) {
    const std::lock_guard lock(mutex_);
    lenient_ = on;
}

void SimDisk::lenient_deletes(bool on) {
    const std::lock_guard lock(mutex_);
    lenient_deletes_ = on;
}

int SimDisk::fsync(int fd) {
    const std::lock_guard lock(mutex_);
    return sync_fd(fd);
}

// The platter holds nothing about a file that a data-only sync could leave out, so this equals
// fsync.
int SimDisk::fdatasync(int fd) {
    const std::lock_guard lock(mutex_);
    return sync_fd(fd);
}

int SimDisk::ftruncate(int fd, off_t length) {
    const std::lock_guard lock(mutex_);
    if (const int err = take_fault(Fault::Truncate)) {
        errno = err;
        return -1;
    }
    const int r = ::ftruncate(fd, length);
    // Everything from the new length on is forgotten: a lost [10, 20) cut at 12 leaves [10, 12).
    // The platter's own bytes change only at the next sync.
    if (r == 0)
        if (auto ino = ino_of(fd)) forget_written(*ino, static_cast<uint64_t>(length), UINT64_MAX);
    return r;
}

int SimDisk::rename(const stdfs::path& from, const stdfs::path& to) {
    const std::lock_guard lock(mutex_);
    if (const int err = take_fault(Fault::Rename)) {
        errno = err;
        return -1;
    }
    // names_ is left alone, so a crash before the folder's sync brings the old names back, with
    // the bytes still kept under their inodes.
    return ::rename(from.c_str(), to.c_str());
}

int SimDisk::sync_dir(const stdfs::path& dir) {
    const std::lock_guard lock(mutex_);
    int err = take_fault(Fault::Sync);
    // Only one fault can be armed, so at most one of the two calls counts down or hits.
    if (err == 0) err = take_fault(Fault::FolderSync);
    if (err != 0) {
        errno = err;
        return -1;
    }
    const auto ino = ino_of(dir);
    if (!ino) {
        errno = ENOENT;
        return -1;
    }
    if (frozen_) return 0;
    // The folder's names as they are now reach the platter (a folder new in it: empty, until it is synced
    // itself).
    std::map<std::string, Node> names;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(dir, ec)) {
        const auto child = ino_of(e.path());
        if (!child) continue;
        names[e.path().filename().string()] =
            Node{e.is_directory(ec) && !e.is_symlink(ec), *child, mode_of(e.path())};
    }
    // Replaces the folder's whole table, so deletions take effect along with new names. A move
    // between folders needs both synced: with only the target synced, strict rules leave the file
    // under both names after a crash.
    names_[*ino] = std::move(names);
    ++platter_version_;
    return 0;
}

// Replaces a fault still waiting. `err` must not be 0, which take_fault uses for "no fault".
void SimDisk::arm(Fault kind, int err, uint32_t after) {
    const std::lock_guard lock(mutex_);
    armed_ = Armed{kind, err, after};
}

void SimDisk::disarm() {
    const std::lock_guard lock(mutex_);
    armed_.reset();
}

bool SimDisk::armed() const {
    const std::lock_guard lock(mutex_);
    return armed_.has_value();
}

void SimDisk::suspend(bool on) {
    const std::lock_guard lock(mutex_);
    suspended_ = on;
}

uint64_t SimDisk::faults_hit() const {
    const std::lock_guard lock(mutex_);
    return hits_;
}

// Writes still reach the real folder and syncs still report success. Armed faults stop hitting,
// and crash() lifts the freeze.
void SimDisk::freeze() {
    const std::lock_guard lock(mutex_);
    frozen_ = true;
}

void SimDisk::settle_all() {
    const std::lock_guard lock(mutex_);
    baseline();
}

void SimDisk::crash(std::optional<double> tear) {
    const std::lock_guard lock(mutex_);
    // What the folder holds now, by inode (for the torn writes).
    std::map<uint64_t, Bytes> now;
    // Read before the folder is emptied below, since the torn bytes come from the real files.
    if (tear) {
        std::error_code ec;
        for (auto it = stdfs::recursive_directory_iterator(root_, ec); !ec && it != stdfs::end(it);
             it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            if (auto ino = ino_of(it->path()))
                if (auto b = read_file(it->path())) now[*ino] = std::move(*b);
        }
    }
    // The platter's bytes of a file, with a torn share of what was written since.
    auto platter = [&](uint64_t ino) {
        auto it = bytes_.find(ino);
        Bytes keep = it == bytes_.end() ? Bytes{} : it->second;
        auto cur = now.find(ino);
        if (!tear || cur == now.end() || cur->second == keep) return keep;
        const Bytes& c = cur->second;
        // With 4 bytes on the platter, 10 in the file and a tear of 0.5, extra is 3 and 7 bytes
        // survive.
        if (c.size() > keep.size() && std::equal(keep.begin(), keep.end(), c.begin())) {
            // Appended to: part of what was appended made it.
            const auto extra = static_cast<std::size_t>(static_cast<double>(c.size() - keep.size()) * *tear);
            keep.insert(keep.end(), c.begin() + static_cast<std::ptrdiff_t>(keep.size()),
                        c.begin() + static_cast<std::ptrdiff_t>(keep.size() + extra));
        } else {
            // Written over: the first pages of the new bytes made it, the rest is as it was.
            const auto k = static_cast<std::size_t>(static_cast<double>(c.size()) * *tear);
            // With 8 new bytes over 10 old ones and a tear of 0.5, k is 4: 4 new bytes, then the
            // last 6 old ones.
            Bytes mixed(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(k));
            if (keep.size() > k)
                mixed.insert(mixed.end(), keep.begin() + static_cast<std::ptrdiff_t>(k), keep.end());
            keep = std::move(mixed);
        }
        // What a failed sync lost stays lost.
        if (auto l = lost_.find(ino); l != lost_.end()) {
            // Taken from bytes_ again, because `keep` may hold torn bytes by now.
            const Bytes& old = it == bytes_.end() ? Bytes{} : it->second;
            for (auto [a, b] : l->second)
                for (uint64_t p = a; p < b && p < keep.size(); ++p)
                    keep[p] = p < old.size() ? old[p] : 0;
        }
        return keep;
    };
    if (lenient_ || lenient_deletes_) take_folders_as_done(names_);
    std::error_code ec;
    // Only the contents go. root_ itself stays, so root_ino_ still finds the top table in build.
    for (const auto& e : stdfs::directory_iterator(root_, ec))
        stdfs::remove_all(e.path(), ec);
    build(root_, names_, platter);
    armed_.reset();
    frozen_ = false;
    // Has to come last: build reads the tables that this clears, and the files written back may
    // have other inodes.
    baseline();
}

}  // namespace corvanta::sim
