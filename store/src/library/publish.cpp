#include "corvanta/store/library/publish.hpp"
#include "corvanta/base/log_targets.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "corvanta/base/log.hpp"
#include "corvanta/store/library/bundle.hpp"
#include "corvanta/store/store.hpp"
#include "store_internal.hpp"

namespace corvanta::store {

namespace {

// A version's file that meta.json couldn't name goes again.
void drop_unpublished(const std::string& id, const std::filesystem::path& version_file) {
    std::error_code ec;
    std::filesystem::remove(version_file, ec);
    if (ec)
        log::warn(target::kLibrary,
                  "file " + id + ": an unpublished library version couldn't be deleted: " + ec.message());
}

// The version meta.json named before the one it names now goes.
void drop_previous(const std::string& id, const std::filesystem::path& folder, const LibraryMeta& previous) {
    auto removed = library::remove_version(folder, previous);
    if (!removed.ok())
        log::warn(target::kLibrary,
                  "file " + id + ": the previous library version couldn't be deleted: " + removed.error());
}

void log_published(const std::string& id, const LibraryMeta& library, std::uint64_t size) {
    log::info(target::kLibrary, "file " + id + ": published library version " +
                                    std::to_string(library.version) + " (" + std::to_string(size) +
                                    " bytes)");
}

}  // namespace

namespace library {

std::filesystem::path version_path(const std::filesystem::path& folder, std::uint64_t version) {
    std::filesystem::path numbered = folder / ("library-" + std::to_string(version) + ".bin");
    std::error_code ec;
    auto st = std::filesystem::status(numbered, ec);
    if (!ec && st.type() != std::filesystem::file_type::not_found) return numbered;
    return folder / "library.bin";
}

Result<void, std::string> remove_version(const std::filesystem::path& folder, LibraryMeta meta) {
    if (::unlink(version_path(folder, meta.version).c_str()) != 0) return Err{fs::sys_error(errno).text};
    return {};
}

std::optional<LibraryMeta> held_version(const std::filesystem::path& folder, const LibraryMeta& named,
                                        std::uint64_t limit) {
    // Anything but a name that isn't there counts as there.
    auto there = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
    };
    // (A folder whose only bundle has the older name holds the version named.)
    if (there(version_path(folder, named.version))) return named;
    if (named.version <= 1) return std::nullopt;
    const std::filesystem::path previous = folder / ("library-" + std::to_string(named.version - 1) + ".bin");
    if (!there(previous)) return std::nullopt;
    LibraryMeta held{named.id, named.name, named.version - 1};
    if (auto bytes = disk::read_capped(previous, limit); bytes.ok()) {
        auto read = open_bundle(*bytes, limit);
        if (read.ok() && read.value()) held.name = read.value()->manifest.name;
    }
    return held;
}

}  // namespace library

LibraryOpener Store::library_opener() const {
    return [limit = file_limit()](std::span<const std::uint8_t> bundle) -> LibraryOpened {
        auto opened = std::make_shared<library::OpenedBundle>();
        opened->limit = limit;
        if (bundle.size() <= limit) opened->read = library::open_bundle(bundle, limit);
        return opened;
    };
}

Result<WithWrite<std::uint64_t>, std::string> Store::publish_library(std::string_view file,
                                                                     const Bytes& bundle,
                                                                     const LibraryOpened& opened) {
    owner_.check("the store");
    if (settings_.open_publish) {
        auto it = files_.find(file);
        if (it == files_.end()) return Err{std::string(text::kNoSuchFile)};
        if (it->second.meta.owner)
            return Err{
                std::string("on this public server only files published with the server key can hold a team "
                            "library")};
    }
    const std::uint64_t limit = file_limit();
    if (bundle.size() > limit)
        return Err{"the library is " + std::to_string(bundle.size() / 1048576) +
                   " MiB; this server keeps files up to " + std::to_string(limit / 1048576) + " MiB"};
    // The bundle as read ahead when it was read with this limit, else read here.
    std::optional<library::BundleResult> read_here;
    const library::BundleResult& read = opened && opened->limit == limit && opened->read
                                            ? *opened->read
                                            : read_here.emplace(library::open_bundle(bundle, limit));
    if (!read.ok()) return Err{"the library can't be read: " + read.error().fmt()};
    if (!read.value()) return Err{std::string("that isn't a published library")};
    const library::LibraryBundle& b = *read.value();
    if (b.document->nodes().size() > settings_.session.max_layers)
        return Err{"the library has more than " + std::to_string(settings_.session.max_layers) + " layers"};

    auto it = files_.find(file);
    if (it == files_.end()) return Err{std::string(text::kNoSuchFile)};
    FileEntry& entry = it->second;
    const std::uint64_t v = b.manifest.version;
    if (!entry.meta.library) {
        if (v > library::kFirstVersionMax)
            return Err{"version " + std::to_string(v) + " is too high: a first publish goes up to " +
                       std::to_string(library::kFirstVersionMax)};
    } else {
        const LibraryMeta& l = *entry.meta.library;
        if (b.manifest.id != l.id)
            return Err{"this file's library on the server is another one (\"" + l.name + "\")"};
        if (v <= l.version)
            return Err{"version " + std::to_string(l.version) +
                       " is on the server already: publish again to follow it"};
        if (v > l.version + 1)
            return Err{"version " + std::to_string(v) + " is too high: the next one after " +
                       std::to_string(l.version) + " is " + std::to_string(l.version + 1)};
    }

    const std::filesystem::path folder = file_folder(data_dir_, it->first);
    const std::filesystem::path version_file = folder / ("library-" + std::to_string(v) + ".bin");
    // The version's file, written here or by the caller (from the request's bytes where they are: see
    // PendingWrite::holds), on the disk before meta.json names it; then meta.json names it.
    auto write = [version_file, bytes = ByteSpan(bundle), ops = ops_]() -> Result<void, std::string> {
        auto written = disk::write_atomic(version_file, bytes, false, ops ? *ops : disk::real_ops(),
                                          fs::DirSync::Required);
        if (!written.ok()) return Err{"couldn't keep the library: " + written.error().text};
        return {};
    };
    const LibraryMeta library{b.manifest.id, b.manifest.name, v};
    if (writes_elsewhere_) {
        // meta.json naming the version is written there too, right after the version's file. A save
        // writing the folder, and a reading, have ended first.
        take_in_closing(it->first, entry, "a library published while its file's reading or save still ran");
        // Every other write of meta.json decided while this one is written elsewhere (a join's, a save's, a
        // compaction's) takes a later turn and may land before or after it, or in its place: the file's
        // meta names the version from now on, so that those name it too and meta.json names it once the
        // publish is answered, whichever lands last. A failed publish gives the previous version back, and
        // meta.json is written again with it. The version's file then stays: the writes decided meanwhile
        // may have named it on the disk until then, and a crash would leave them naming it. A later
        // publish of the same version writes it anew before naming it.
        std::optional<LibraryMeta> previous = std::exchange(entry.meta.library, library);
        MetaWrite meta_write = decide_meta_write(it->first, entry);
        auto pending = std::make_shared<PendingWrite>();
        // Then the previous version goes there too, once meta.json names the new one on the disk: deleting
        // a file of megabytes takes milliseconds. (No other publish of this file is decided until this one
        // is taken in, so it stays the previous.)
        pending->write = [write, meta_write = std::move(meta_write), ops = ops_, id = it->first, folder,
                          previous]() -> Result<void, std::string> {
            CV_CHECK(write());
            auto meta_written = meta_write.run(ops ? *ops : disk::real_ops(), fs::DirSync::Required);
            if (!meta_written.ok()) return Err{"couldn't keep the library: " + meta_written.error()};
            if (previous) drop_previous(id, folder, *previous);
            return {};
        };
        pending->commit = [this, id = it->first, library, previous, size = bundle.size()](
                              Result<void, std::string> written) -> Result<void, std::string> {
            auto e = files_.find(id);
            if (!written.ok()) {
                if (e != files_.end() && e->second.meta.library == library) {
                    e->second.meta.library = previous;
                    update_meta(id);
                }
                return written;
            }
            if (e == files_.end()) return Err{std::string(text::kNoSuchFile)};
            log_published(id, library, size);
            return {};
        };
        pending->answer = doc::LibraryReply{doc::LibraryReply::Published{v}};
        return WithWrite<std::uint64_t>{v, std::move(pending)};
    }
    CV_CHECK(write());
    CV_CHECK(take_library_version(it->first, version_file, library, bundle.size()));
    return WithWrite<std::uint64_t>{v};
}

Result<void, std::string> Store::take_library_version(const std::string& id,
                                                      const std::filesystem::path& version_file,
                                                      const LibraryMeta& library, std::uint64_t size) {
    owner_.check("the store");
    auto it = files_.find(id);
    if (it == files_.end()) {
        // The file went while its library was written.
        std::error_code ec;
        std::filesystem::remove(version_file, ec);
        return Err{std::string(text::kNoSuchFile)};
    }
    FileEntry& entry = it->second;
    const std::filesystem::path folder = file_folder(data_dir_, id);
    // A save writing the folder (meta.json among it), and a reading, have ended first.
    take_in_closing(it->first, entry, "a library version kept while its file's reading or save still ran");
    std::optional<LibraryMeta> previous = entry.meta.library;
    entry.meta.library = library;
    // The layout of json::write_meta, through the store's file operations.
    auto meta_written = decide_meta_write(id, entry).run(file_ops());
    if (!meta_written.ok()) {
        drop_unpublished(it->first, version_file);
        entry.meta.library = std::move(previous);
        // A rewrite decided earlier and still to run must not name the version just deleted.
        give_meta_out(entry);
        return Err{"couldn't keep the library: " + meta_written.error()};
    }
    if (previous) drop_previous(it->first, folder, *previous);
    log_published(it->first, library, size);
    return {};
}

}  // namespace corvanta::store
