// A store on a temporary data directory with hand-made files, for the sharing and library tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "corvanta/base/encoding.hpp"
#include "corvanta/base/hash.hpp"
#include "corvanta/store/store.hpp"
#include "corvanta/store/store_access.hpp"

namespace corvanta::store::sharing_testing {

namespace stdfs = std::filesystem;

class Scratch {
  public:
    Scratch() {
        std::random_device rd;
        path_ = stdfs::temp_directory_path() / ("corvanta-sharing-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(rd()) + std::to_string(rd()));
        stdfs::create_directories(path_ / "files");
    }
    ~Scratch() {
        std::error_code ec;
        for (auto it = stdfs::recursive_directory_iterator(path_, ec);
             !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
        ::chmod(path_.c_str(), 0700);
        stdfs::remove_all(path_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const stdfs::path& path() const { return path_; }

  private:
    stdfs::path path_;
};

inline std::string hash_of(std::string_view token) {
    return hex::lower(hash::sha256(token));
}

// A link whose token is `token`.
inline Link link_with(std::string id, std::string_view token, doc::Access access = doc::Access::Edit) {
    return Link{std::move(id), access,      "label " + std::string(token), 1000, hash_of(token),
                std::nullopt,  std::nullopt};
}

// File operations whose renames fail while `fail` is set (an atomic write then fails as a whole).
class FlakyOps : public disk::FileOps {
  public:
    bool fail = false;
    std::string fail_name;  // when set, only renames onto a file of this name fail
    int rename(const stdfs::path& from, const stdfs::path& to) override {
        if (fail || (!fail_name.empty() && to.filename() == fail_name)) {
            errno = EIO;
            return -1;
        }
        return disk::FileOps::rename(from, to);
    }
};

struct StoreOnDisk {
    Scratch dir;
    Store store;
    clock::Instant t = clock::Instant{} + std::chrono::hours(1000);

    StoreOnDisk() {
        StoreAccess::data_dir(store) = dir.path();
        StoreAccess::unix_secs(store) = [] { return std::uint64_t{1700000000}; };
        StoreAccess::monotonic(store) = [this] { return t; };
        StoreAccess::limits(store) = Limits(30, 10, 200, false, t);
        StoreAccess::ops(store) = ops;
    }
    std::shared_ptr<FlakyOps> ops = std::make_shared<FlakyOps>();
    // A file with a folder and the given links (not written: links.json appears at the first change).
    FileEntry& add_file(const std::string& id, std::vector<Link> links, std::string name = "") {
        stdfs::create_directories(file_folder(store.data_dir(), id));
        FileEntry& e = StoreAccess::files(store)[id];
        e.meta.name = name.empty() ? "File " + id : name;
        e.links = std::move(links);
        for (const Link& l : e.links)
            if (l.code) StoreAccess::code_index(store)[l.code->hash].insert(id);
        return e;
    }
    stdfs::path folder(const std::string& id) const { return file_folder(store.data_dir(), id); }
    // links.json as written, or "" when there is none.
    std::string links_json(const std::string& id) const {
        auto bytes = disk::read_capped(folder(id) / "links.json", 1 << 20);
        return bytes.ok() ? std::string(bytes.value().begin(), bytes.value().end()) : std::string();
    }
};

}  // namespace corvanta::store::sharing_testing
