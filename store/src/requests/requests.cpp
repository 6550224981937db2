// The questions the hub asks of the store while it admits connections and serves sessions: may this
// address connect, is this the server key, what does a link token open, what may an owner see, may a
// change be kept, the requests of owner, library and plugin directory sessions, and the save at stop.
#include <algorithm>
#include <system_error>

#include "corvanta/base/log.hpp"
#include "corvanta/base/no_wait.hpp"
#include "corvanta/store/library/publish.hpp"
#include "corvanta/store/library/stats.hpp"
#include "corvanta/store/plugins/directory.hpp"
#include "corvanta/store/records/reply_text.hpp"
#include "corvanta/store/store.hpp"

namespace corvanta::store {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kBadLink = "this link isn't valid (it may have been revoked)";
constexpr std::string_view kTooManyDownloads =
    "too many downloads from your address or from everyone right now: try again in a minute";

using LR = doc::LibraryReply;

LR library_failed(std::string reason) {
    return LR::Failed{std::move(reason)};
}

// The file a request about one file names, for the requests an owner token may make.
const std::string* file_named(const doc::ManageRequest& request) {
    using R = doc::ManageRequest;
    if (auto* r = request.get_if<R::ListLinks>()) return &r->file;
    if (auto* r = request.get_if<R::CreateLink>()) return &r->file;
    if (auto* r = request.get_if<R::RevokeLink>()) return &r->file;
    if (auto* r = request.get_if<R::RemoveFile>()) return &r->file;
    if (auto* r = request.get_if<R::RenameFile>()) return &r->file;
    if (auto* r = request.get_if<R::MakeCode>()) return &r->file;
    return nullptr;
}

ManageOutcome reply_only(doc::ManageReply reply) {
    ManageOutcome out;
    out.reply = std::move(reply);
    return out;
}

}  // namespace

std::optional<std::string> Store::admit_connection(const net::IpAddr& address) {
    owner_.check("the store");
    // A store that writes elsewhere leaves the sweep to its owner (expiry_due), which deletes the files
    // expired in their turn.
    if (!writes_elsewhere_ && now() >= next_sweep_) {
        expire();
        write_library_stats(false);
    }
    if (is_blocked(address)) return std::string("this server doesn't accept connections from your address");
    if (!limits_.check(address, LimitKind::Connections, 1, monotonic_()))
        return std::string("too many connections from your address lately: wait a minute and try again");
    return std::nullopt;
}

std::optional<std::string> Store::check_server_key(std::string_view key) const {
    owner_.check("the store");
    if (same_in_constant_time(links::hash_token(key), links::hash_token(server_key_))) return std::nullopt;
    if (settings_.open_publish)
        return std::string(
            "wrong server key (this server is open to the public: publish without a key, with an up-to-date "
            "Corvanta)");
    return std::string("wrong server key");
}

Result<LinkGrant, std::string> Store::check_link(std::string_view file, std::string_view token) const {
    owner_.check("the store");
    auto it = files_.find(file);
    if (it == files_.end()) return Err{std::string(text::kNoSuchFile)};
    const std::string h = links::hash_token(token);
    const Link* match = nullptr;
    for (const Link& link : it->second.links) {
        // Every link is compared, also after a match; the last match counts.
        if (link.hash.size() == h.size() && same_in_constant_time(link.hash, h)) match = &link;
    }
    if (!match) return Err{std::string(kBadLink)};
    if (match->team) {
        bool shared_now = std::any_of(it->second.links.begin(), it->second.links.end(),
                                      [](const Link& l) { return !l.team && l.code; });
        if (!settings_.team_access || match->access != *settings_.team_access || !shared_now)
            return Err{std::string(kBadLink)};
    }
    return LinkGrant{match->id, match->access};
}

Result<HostInfo, std::string> Store::server_info(const net::IpAddr&, std::string_view file,
                                                 std::string_view owner_token) {
    owner_.check("the store");
    expect_flush_landed(kRequestBeforeFlushLanded);
    if (!file.empty() || !owner_token.empty()) {
        if (!check_owner_token(file, owner_token))
            return Err{
                std::string("that owner token doesn't manage a file of that id here (it may have been "
                            "removed or expired)")};
        return host_info(file);
    }
    return host_info(std::nullopt);
}

// A file at its limit is compacted before a change is refused for its size, at most once a minute: the
// snapshot may hold less than its log does.
bool Store::oversize_compaction_due(const FileEntry& entry, uint64_t n) {
    const bool holds_something =
        entry.logging() && (entry.journal->entries != 0 || !entry.journal->pending.empty());
    return now() >= add_sat(entry.oversize_compacted_at, 60) && holds_something &&
           add_sat(file_bytes(entry), n) > settings_.max_file_bytes;
}

bool Store::size_check_waits(std::string_view file, const doc::Session& session, uint64_t n) {
    owner_.check("the store");
    if (!compact_in_background_ || !check_disk().ok()) return false;
    auto it = files_.find(file);
    if (it == files_.end() || !oversize_compaction_due(it->second, n)) return false;
    FileEntry& entry = it->second;
    // A compaction running already ends first, and so does a flush under way, which may be writing the
    // file's log (compaction_ended says when both have): the check then comes again, as the one made on
    // the spot settles the file before it compacts.
    if (entry.state == FileState::Compacting || flight_) return true;
    entry.oversize_compacted_at = now();
    start_compaction(file, session);
    return entry.state == FileState::Compacting;
}

std::optional<std::string> Store::check_change_size(std::string_view file, const doc::Session& session,
                                                    uint64_t n) {
    owner_.check("the store");
    if (auto disk = check_disk(); !disk.ok()) return std::move(disk).error();
    const uint64_t limit = settings_.max_file_bytes;
    auto it = files_.find(file);
    // The serving store compacts in the background, begun by size_check_waits; the check comes after it.
    // A store that compacts here does not while a flush under way may be writing the log.
    if (it != files_.end() && !compact_in_background_ && !flight_ && oversize_compaction_due(it->second, n)) {
        it->second.oversize_compacted_at = now();
        compact(file, session);
        it = files_.find(file);
    }
    const bool known = it != files_.end();
    if ((known && add_sat(file_bytes(it->second), n) > limit) || (!known && n > limit))
        return "this file has reached the server's limit of " + std::to_string(limit / 1048576) +
               " MiB: that change wasn't kept";
    if (!known || !it->second.meta.owner || !it->second.meta.ip) return std::nullopt;
    for (const AddressTally& t : files_from_address(*it->second.meta.ip)) {
        if (settings_.max_bytes_per_ip != 0 && t.weight > UINT64_MAX / settings_.max_bytes_per_ip) continue;
        uint64_t per_address = settings_.max_bytes_per_ip * t.weight;
        if (add_sat(t.byte_total, n) > per_address)
            return "the files published from this file's address have reached their " +
                   std::to_string(per_address / 1048576) + " MiB: that change wasn't kept";
    }
    if (add_sat(total_bytes(), n) > settings_.max_total_bytes)
        return std::string("this server is full: that change wasn't kept");
    return std::nullopt;
}

ManageOutcome Store::manage_as_owner(const net::IpAddr& address, const std::optional<std::string>& managed,
                                     const doc::ManageRequest& request, const FileView& live,
                                     std::optional<PreparedPublish> prepared) {
    owner_.check("the store");
    expect_flush_landed(kRequestBeforeFlushLanded);
    using R = doc::ManageRequest;
    using Reply = doc::ManageReply;
    if (auto* p = request.get_if<R::Publish>()) {
        auto published = publish_public(p->name, p->changes, address, std::move(prepared));
        if (!published.ok()) {
            CV_LOG_INFO(target::kBackend, "event=publish_refused ip=" + files::address_text(address) +
                                              " reason=" + debug_quote(published.error()));
            return reply_only(Reply::Failed{published.error()});
        }
        Reply::Hosted hosted;
        hosted.file = published->info;
        hosted.edit = published->edit;
        hosted.view = published->view;
        hosted.owner = published->owner.value_or("");
        hosted.expires = files::expires_of(published->meta, settings_.idle_secs);
        return answer_after(std::move(published->pending), reply_only(std::move(hosted)), address);
    }
    if (const std::string* file = file_named(request)) {
        if (managed && *managed == *file) return manage(address, request, live);
        return reply_only(Reply::Failed{"an owner token manages only its own file"});
    }
    if (auto* o = request.get_if<R::OwnedFiles>()) {
        if (o->files.size() > kMaxOwnedAsk)
            return reply_only(
                Reply::Failed{"ask about at most " + std::to_string(kMaxOwnedAsk) + " files at a time"});
        return reply_only(Reply::Owned{owned_files(o->files)});
    }
    if (request.is<R::TeamList>()) return reply_only(team_list(live));
    return reply_only(Reply::Failed{"that needs the server key"});
}

Answered<doc::LibraryReply> Store::library_request(const net::IpAddr& address, std::string_view file,
                                                   Access access, const doc::LibraryRequest& request,
                                                   LibraryOpened opened) {
    owner_.check("the store");
    expect_flush_landed(kRequestBeforeFlushLanded);
    using Q = doc::LibraryRequest;
    if (auto* f = request.get_if<Q::FetchLibrary>()) {
        if (f->usage) {
            auto kept = record_usage(file, *f->usage);
            if (!kept.ok())
                CV_LOG_WARN(target::kBackend,
                            "file " + std::string(file) +
                                ": a library usage report couldn't be kept: " + kept.error());
        }
        auto it = files_.find(file);
        if (it == files_.end()) return library_failed(std::string(text::kNoSuchFile));
        if (!it->second.meta.library) return LR::NoLibrary{};
        const uint64_t version = it->second.meta.library->version;
        if (f->have && *f->have == version) return LR::Current{version};
        stdfs::path p = library::version_path(file_folder(data_dir_, file), version);
        std::error_code ec;
        uint64_t b = stdfs::file_size(p, ec);
        if (ec) b = 0;
        const clock::Instant mono = monotonic_();
        if (!limits_.check(address, LimitKind::Downloads, b, mono) ||
            !download_bucket_.take(mono, static_cast<double>(b)))
            return library_failed(std::string(kTooManyDownloads));
        auto bundle = disk::open_capped(p, settings_.max_file_bytes);
        if (!bundle.ok()) return library_failed(std::move(bundle).error());
        auto read = [version,
                     file = std::make_shared<disk::OpenedFile>(std::move(bundle).value())]() mutable -> LR {
            auto bytes = disk::read_opened(*file);
            file.reset();
            if (!bytes.ok()) return library_failed(std::move(bytes).error());
            return LR::LibraryBundle{version, std::move(bytes).value()};
        };
        if (!writes_elsewhere_) return read();
        // Read elsewhere: a bundle of megabytes takes milliseconds to read and encode. What was opened is
        // read, should a publish replace the version meanwhile.
        Answered<LR> out = LR::Recorded{};
        out.elsewhere = AnswerElsewhere{[read = std::move(read)]() mutable {
                                            return doc::ServerMessage{doc::ServerMessage::Library{read()}};
                                        },
                                        nullptr};
        return out;
    }
    if (auto* p = request.get_if<Q::PublishLibrary>()) {
        if (access != Access::Edit)
            return library_failed("you can only view this file: publishing its library needs an edit link");
        auto v = publish_library(file, p->bundle, opened);
        if (!v.ok()) return library_failed(std::move(v).error());
        Answered<LR> out = LR::Published{v->value};
        out.pending = std::move(v->pending);
        return out;
    }
    if (request.is<Q::ListUsage>() || request.is<Q::ListDetached>() || request.is<Q::ListStyles>()) {
        return list_library(file, request);
    }
    if (auto* d = request.get_if<Q::CountDetachments>()) {
        auto r = record_action(file, d->usage, false);
        if (!r.ok()) return library_failed(std::move(r).error());
        return LR::Recorded{};
    }
    if (auto* i = request.get_if<Q::CountInsertions>()) {
        auto r = record_action(file, i->usage, true);
        if (!r.ok()) return library_failed(std::move(r).error());
        return LR::Recorded{};
    }
    if (request.is<Q::ListWeeks>()) {
        auto weeks = week_actions(file);
        if (!weeks.ok()) return library_failed(std::move(weeks).error());
        if (!writes_elsewhere_) return LR::ActionList{std::move(weeks).value()};
        // Encoded elsewhere: 20,000 rows take milliseconds.
        Answered<LR> out = LR::Recorded{};
        out.elsewhere =
            AnswerElsewhere{[weeks = std::move(weeks).value()]() mutable {
                                LR::ActionList list{std::move(weeks)};
                                return doc::ServerMessage{doc::ServerMessage::Library{std::move(list)}};
                            },
                            nullptr};
        return out;
    }
    const auto& styles = std::get<Q::ReportStyles>(request.v);
    auto r = record_usage_entry(file, styles.styles);
    if (!r.ok()) return library_failed(std::move(r).error());
    return LR::Recorded{};
}

Answered<doc::DirectoryReply> Store::directory_request(const net::IpAddr& address, bool publisher,
                                                       const doc::DirectoryRequest& request,
                                                       BundleChecked checked) {
    owner_.check("the store");
    expect_flush_landed(kRequestBeforeFlushLanded);
    if (auto* f = request.get_if<doc::DirectoryRequest::FetchPlugin>()) {
        if (auto size = directory_lookup(f->id, f->version)) {
            if (!limits_.check(address, LimitKind::Downloads, *size, monotonic_()))
                return doc::DirectoryReply::Failed{std::string(kTooManyDownloads)};
        }
    }
    return directory_handle(publisher, request, checked);
}

void Store::save(const OpenFiles& rooms) {
    owner_.check("the store");
    no_wait::check("the open files saved");
    settle();
    write_library_stats(true);
    // The serving store writes the logs' last records on its sync threads and the open rooms' snapshots
    // on its save threads, side by side; this thread waits for them.
    if (!compact_in_background_) {
        (void)flush_logs();
    } else if (begin_flush({})) {
        settle_flush();
    }
    std::vector<std::string> stale;
    for (const auto& [id, entry] : files_)
        if (entry.meta.opened > entry.opened_written || entry.meta_unwritten) stale.push_back(id);
    for (const auto& id : stale)
        update_meta(id);
    for (const auto& [id, session] : rooms) {
        auto it = files_.find(id);
        if (it == files_.end() || !session || !it->second.logging() || !it->second.journal->dirty) continue;
        if (compact_in_background_) {
            start_compaction(id, *session);
        } else {
            compact(id, *session);
        }
    }
    settle();
    // The sessions kept after their closing's log and save failed (their closings ended by now).
    save_unsaved();
    // What failed logs left that never reached the disk, when it couldn't be cut off then: the store
    // that opens the folder next doesn't know of it.
    cut_held_logs();
    // The folders of removed files whose deletion failed.
    delete_undeleted_folders();
}

// ---- the plugin directory's requests ----

}  // namespace corvanta::store
