// What the benchmarks share: a scratch folder, documents of many frames and stored files written
// straight into a data directory.
#pragma once

#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/document/records/json/all.hpp"
#include "corvanta/document/session/session.hpp"
#include "corvanta/document/tree/document.hpp"
#include "corvanta/json/mapping.hpp"
#include "corvanta/store/disk.hpp"
#include "corvanta/store/disk_format.hpp"
#include "corvanta/store/records/records.hpp"

namespace corvanta::bench {

// The folder below which the benchmarks make their data directories: CORVANTA_BENCH_DIR, or the system's
// temporary folder.
inline std::filesystem::path bench_dir() {
    const char* base = std::getenv("CORVANTA_BENCH_DIR");
    return base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
}

// Where that folder is, as a benchmark's output says it: in memory (where a sync costs nothing) or on a
// disk.
inline std::string bench_dir_place() {
    const std::filesystem::path dir = bench_dir();
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) != 0) return dir.string() + " (unknown file system)";
    constexpr long kTmpfs = 0x01021994;
    constexpr long kRamfs = 0x858458f6;
    const bool memory = static_cast<long>(fs.f_type) == kTmpfs || static_cast<long>(fs.f_type) == kRamfs;
    return dir.string() + (memory ? " (in memory)" : " (on disk)");
}

// A folder of its own below CORVANTA_BENCH_DIR (default: the system's temporary folder), named after
// `what`; removed with everything in it when dropped.
struct TempDir {
    std::filesystem::path path;

    explicit TempDir(std::string_view what) {
        std::random_device rd;
        path = bench_dir() / ("corvanta-bench-" + std::string(what) + "-" + std::to_string(::getpid()) + "-" +
                              std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// A document of one page holding `layers` frames named "Frame 0", "Frame 1", …, each also given `props`.
inline doc::Document frames_document(std::size_t layers,
                                     const std::vector<std::pair<doc::NodeProp, json::Value>>& props = {}) {
    doc::Document d = doc::Document::new_empty("Bench");
    if (!d.add_page("Page 1").ok()) std::abort();
    std::vector<doc::Change> creates;
    creates.reserve(layers);
    const json::Value frame = json::to_value(doc::NodeKind::of(doc::NodeKind::Frame));
    for (std::size_t i = 0; i < layers; ++i) {
        doc::Change::CreateNode create{2 + i,
                                       frame,
                                       doc::NodeId{1},
                                       "a0",
                                       {{doc::NodeProp::Name, json::Value("Frame " + std::to_string(i))}}};
        create.props.insert(create.props.end(), props.begin(), props.end());
        creates.push_back(std::move(create));
    }
    doc::PositionKeys keys;
    if (!d.apply_changes(keys, creates).ok()) std::abort();
    return d;
}

// Stores `session` as the file `id` of the data directory `dir`: its snapshot, the change log `log`, a
// meta.json that names it `id` and a links.json with `links`. Aborts when a write fails.
inline void write_file(const std::filesystem::path& dir, const std::string& id, const doc::Session& session,
                       const Bytes& log, const std::vector<store::Link>& links = {}) {
    const std::filesystem::path folder = dir / "files" / id;
    std::filesystem::create_directories(folder);
    if (!store::disk::write_atomic(folder / "snapshot.bin",
                                   *store::disk::write_snapshot(1, *session.snapshot()), false)
             .ok())
        std::abort();
    if (!store::disk::write_atomic(folder / "log.bin", log, false).ok()) std::abort();
    store::Meta m;
    m.name = id;
    if (!json::write_meta(folder / "meta.json", m).ok()) std::abort();
    if (!json::write_links(folder / "links.json", links).ok()) std::abort();
}

}  // namespace corvanta::bench
