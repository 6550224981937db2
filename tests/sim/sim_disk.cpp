#include "sim_disk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace corvanta::sim {

namespace stdfs = std::filesystem;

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

}  // namespace

SimDisk::Known& SimDisk::know(const stdfs::path& p) {
    auto [it, fresh] = known_.try_emplace(p.string());
    // Met for the first time: what is there now is what a crash leaves.
    if (fresh) it->second.synced = read_file(p);
    return it->second;
}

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

int SimDisk::open(const stdfs::path& file, int flags, mode_t mode) {
    const std::lock_guard lock(mutex_);
    know(file);
    const int fd = ::open(file.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) fds_[fd] = file.string();
    return fd;
}

ssize_t SimDisk::write(int fd, const void* data, std::size_t len) {
    const std::lock_guard lock(mutex_);
    if (const int err = take_fault(Fault::Write)) {
        errno = err;
        return -1;
    }
    auto it = fds_.find(fd);
    if (it != fds_.end()) last_written_ = it->second;
    return ::write(fd, data, len);
}

int SimDisk::sync_path(int fd) {
    if (const int err = take_fault(Fault::Sync)) {
        errno = err;
        return -1;
    }
    if (frozen_) return 0;
    auto it = fds_.find(fd);
    if (it == fds_.end()) return 0;
    const stdfs::path p(it->second);
    std::optional<Bytes> bytes = read_file(p);
    // A name that a rename not yet synced gave: the file's bytes are synced, but the name holds them
    // only once its folder is synced (until then a crash leaves the name as it was).
    if (auto pending = renames_.find(p.parent_path().string()); pending != renames_.end())
        for (auto r = pending->second.rbegin(); r != pending->second.rend(); ++r)
            if (r->to == p) {
                r->moved = std::move(bytes);
                return 0;
            }
    // Otherwise the file's bytes are synced, and (leniently) its name with them.
    know(p).synced = std::move(bytes);
    return 0;
}

int SimDisk::fsync(int fd) {
    const std::lock_guard lock(mutex_);
    return sync_path(fd);
}

int SimDisk::fdatasync(int fd) {
    const std::lock_guard lock(mutex_);
    return sync_path(fd);
}

int SimDisk::rename(const stdfs::path& from, const stdfs::path& to) {
    const std::lock_guard lock(mutex_);
    Known& source = know(from);
    know(to);
    const int r = ::rename(from.c_str(), to.c_str());
    if (r != 0) return r;
    // The new name holds the source's synced bytes once the folder is synced; until then a crash
    // leaves both names as they were.
    if (!frozen_) renames_[to.parent_path().string()].push_back(Rename{from, to, source.synced});
    for (auto& [fd, path] : fds_)
        if (path == from.string()) path = to.string();
    return 0;
}

int SimDisk::sync_dir(const stdfs::path& dir) {
    const std::lock_guard lock(mutex_);
    if (const int err = take_fault(Fault::Sync)) {
        errno = err;
        return -1;
    }
    if (frozen_) return 0;
    auto it = renames_.find(dir.string());
    if (it == renames_.end()) return 0;
    for (Rename& r : it->second) {
        known_[r.from.string()].synced.reset();
        known_[r.to.string()].synced = std::move(r.moved);
    }
    renames_.erase(it);
    return 0;
}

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

void SimDisk::freeze() {
    const std::lock_guard lock(mutex_);
    frozen_ = true;
}

void SimDisk::crash(std::optional<double> tear) {
    const std::lock_guard lock(mutex_);
    for (auto& [name, k] : known_) {
        const stdfs::path p(name);
        std::error_code ec;
        // Deleted (or its folder) by the store's own hand, outside its file operations: that stays so.
        if (!stdfs::exists(p, ec)) continue;
        if (!k.synced) {
            stdfs::remove(p, ec);
            continue;
        }
        Bytes keep = *k.synced;
        if (tear && name == last_written_) {
            // The last write torn: part of what was appended past the synced bytes made it.
            if (auto now = read_file(p);
                now && now->size() > keep.size() && std::equal(keep.begin(), keep.end(), now->begin())) {
                const auto extra =
                    static_cast<std::size_t>(static_cast<double>(now->size() - keep.size()) * *tear);
                keep.insert(keep.end(), now->begin() + static_cast<std::ptrdiff_t>(keep.size()),
                            now->begin() + static_cast<std::ptrdiff_t>(keep.size() + extra));
            }
        }
        (void)write_file(p, keep);
    }
    known_.clear();
    fds_.clear();
    renames_.clear();
    last_written_.clear();
    armed_.reset();
    frozen_ = false;
}

}  // namespace corvanta::sim
