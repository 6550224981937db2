// File management: owner tokens, renaming, removing a file, what a host is shown, and the file listings.
#include <cerrno>

#include "corvanta/base/log.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/store/store.hpp"
#include "store_internal.hpp"

namespace corvanta::store {

bool Store::check_owner_token(std::string_view file, std::string_view token) const {
    owner_.check("the store");
    const std::string hash = links::hash_token(token);
    auto it = files_.find(file);
    if (it == files_.end() || !it->second.meta.owner) return false;
    return same_in_constant_time(hash, *it->second.meta.owner);
}

Result<std::shared_ptr<PendingWrite>, std::string> Store::rename_file(std::string_view file,
                                                                      std::string_view name) {
    owner_.check("the store");
    std::string chosen = clean_text(utf8::trim_white_space(name), kMaxNameChars);
    if (chosen.empty()) return Err{std::string("give the file a name")};
    auto it = files_.find(file);
    if (it == files_.end()) return Err{std::string(text::kNoSuchFile)};
    // A save writing the folder (meta.json among it), and a reading, have ended first.
    take_in_closing(it->first, it->second, "a file renamed while its reading or its save still ran");
    // Every other write of meta.json decided while this one is written elsewhere (a join's, a save's, a
    // compaction's) takes a later turn and may land before or after it, or in its place: the file has its
    // new name in them too, so that once the rename is answered as done meta.json names it so whichever
    // lands last (the requests that would show the name wait for this one's answer). A failed rename
    // gives the old name back, and meta.json is written again with it: those writes, or this one's
    // rename before its folder's sync failed, may have put the new one in place.
    std::string previous = std::exchange(it->second.meta.name, chosen);
    return replace_meta(it->first, it->second,
                        [this, id = it->first, chosen, previous = std::move(previous)](
                            Result<void, std::string> written) mutable -> Result<void, std::string> {
                            auto e = files_.find(id);
                            if (!written.ok()) {
                                if (e != files_.end() && e->second.meta.name == chosen) {
                                    e->second.meta.name = std::move(previous);
                                    update_meta(id);
                                }
                                return Err{"couldn't rename the file: " + written.error()};
                            }
                            if (e == files_.end()) return Err{std::string(text::kNoSuchFile)};
                            return {};
                        });
}

HostInfo Store::host_info(std::optional<std::string_view> file) const {
    owner_.check("the store");
    HostInfo info;
    info.open_publish = settings_.open_publish;
    info.operator_contact = std::string(utf8::trim_white_space(settings_.operator_contact));
    info.terms_url = std::string(utf8::trim_white_space(settings_.terms_url));
    info.idle_seconds = settings_.idle_secs;
    info.max_file_mb = settings_.max_file_bytes / 1048576;
    if (file) {
        auto it = files_.find(*file);
        if (it != files_.end()) info.expires = files::expires_of(it->second.meta, settings_.idle_secs);
    }
    return info;
}

std::vector<doc::FileRow> Store::file_rows(const FileView& live) const {
    owner_.check("the store");
    // The reports of each file, counted once: a walk over them per file costs a million comparisons at
    // the limits.
    std::map<std::string_view, std::uint32_t> reported;
    for (const auto& r : reports_) {
        std::uint32_t& n = reported[r->file];
        if (n < UINT32_MAX) ++n;
    }
    std::vector<doc::FileRow> rows;
    rows.reserve(files_.size());
    for (const auto& [id, entry] : files_) {
        doc::FileRow row;
        row.info = file_info(id, entry, live ? live(id) : std::nullopt);
        row.opened = entry.meta.opened;
        row.expires = files::expires_of(entry.meta, settings_.idle_secs);
        row.open = entry.meta.owner.has_value();
        row.ip = entry.meta.ip.value_or("");
        if (auto n = reported.find(id); n != reported.end()) row.reports = n->second;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::optional<doc::OwnedFile>> Store::owned_files(
    const std::vector<std::pair<std::string, std::string>>& asked) const {
    owner_.check("the store");
    std::vector<std::optional<doc::OwnedFile>> out;
    out.reserve(asked.size());
    for (const auto& [file, token] : asked) {
        if (!check_owner_token(file, token)) {
            out.emplace_back();
            continue;
        }
        const FileEntry& entry = files_.at(file);
        doc::OwnedFile owned;
        owned.name = entry.meta.name;
        for (const auto& l : entry.links)
            owned.links.push_back(l.id);
        owned.expires = files::expires_of(entry.meta, settings_.idle_secs);
        out.emplace_back(std::move(owned));
    }
    return out;
}

Result<void, std::string> Store::remove_file(std::string_view file) {
    owner_.check("the store");
    auto folder = forget_file(file);
    if (!folder.ok()) return Err{std::move(folder).error()};
    auto deleted = delete_file_folder(*folder, file_ops());
    if (deleted.ok()) log::info(target::kLinks, "removed file " + std::string(file));
    if (!deleted.ok()) undeleted_->push_back(*folder);
    return deleted;
}

void Store::delete_undeleted_folders() {
    owner_.check("the store");
    std::vector<std::filesystem::path> left;
    for (const auto& folder : *undeleted_) {
        auto deleted = delete_file_folder(folder, file_ops());
        if (deleted.ok()) continue;
        const std::string line = "a removed file's folder: " + deleted.error();
        log::error(target::kLinks, line);
        notice(line);
        left.push_back(folder);
    }
    *undeleted_ = std::move(left);
}

Result<std::filesystem::path, std::string> Store::forget_file(std::string_view file) {
    owner_.check("the store");
    // A compaction writing into the folder, and any other write in it, have ended first: what they left
    // is taken in.
    const char* what = "a file removed while its background work still ran";
    if (!settled(file, false)) no_wait::not_ended(what);
    take_in_settled(std::string(file), what);
    take_in_writes(false);
    auto it = files_.find(file);
    if (it == files_.end()) return Err{std::string(text::kNoSuchFile)};
    const std::string id = it->first;
    uncount(it->second);
    FileEntry entry = std::move(it->second);
    files_.erase(it);
    for (const Link& l : entry.links) {
        if (!l.code) continue;
        auto index = code_index_.find(l.code->hash);
        if (index != code_index_.end()) {
            index->second.erase(id);
            if (index->second.empty()) code_index_.erase(index);
        }
        retired_codes_.push_back(l.code->hash);
    }
    trim_retired_codes();
    // Its change log and warm state close with the entry; its statistics go with it.
    entry = FileEntry{};
    library_stats_.erase(id);
    return file_folder(data_dir_, id);
}

Result<void, std::string> Store::delete_file_folder(const std::filesystem::path& folder, disk::FileOps& ops) {
    auto not_deleted = [](const std::filesystem::path& at, const std::string& why) -> Err<std::string> {
        return Err{"it is no longer served, but its folder " + at.string() + " couldn't be deleted (" + why +
                   "); delete it by hand"};
    };
    const std::filesystem::path files_dir = folder.parent_path();
    const std::filesystem::path removed = internal::removed_folder(folder);
    // The removal is done once the folder's name is gone from `files/` on the disk: renamed aside, then
    // `files/` synced. Deleted in place, a crash could leave part of it under its name (or all of it, its
    // deletion never reaching the disk), and the file would be back.
    if (ops.rename(folder, removed) != 0) {
        const int err = errno;
        if (err != ENOENT) return not_deleted(folder, fs::sys_error(err).text);
        // Nothing under its name: that its absence is on the disk is all that is left to make sure of.
        if (ops.sync_dir(files_dir) != 0) return not_deleted(folder, fs::sys_error(errno).text);
        return {};
    }
    // Whether the new name reached the disk is unknown then: the folder stays whole under it (a power
    // loss leaves it whole under one name or the other; the next start deletes it under this one).
    if (ops.sync_dir(files_dir) != 0) return not_deleted(removed, fs::sys_error(errno).text);
    std::error_code ec;
    std::filesystem::remove_all(removed, ec);
    if (ec) return not_deleted(removed, ec.message());
    return {};
}

}  // namespace corvanta::store
