// Reports about files, blocked addresses, the expiry of idle files published without the key, and the
// small file-management operations (meta rewrite, owner tokens, renaming, new links, listings).
#include <algorithm>

#include "corvanta/base/log.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/store/store.hpp"

namespace corvanta::store {

namespace {

namespace stdfs = std::filesystem;

disk::FileOps& ops_of(const Store& store) {
    return store.ops ? *store.ops : disk::real_ops();
}

Result<void, std::string> write_file(const Store& store, const stdfs::path& file, std::string_view bytes) {
    auto w = disk::write_atomic(file, bytes, false, ops_of(store));
    if (!w.ok()) return Err{std::move(w).error().text};
    return {};
}

// The first `n` characters of a text.
std::string first_chars(std::string_view text, size_t n) {
    size_t pos = 0;
    size_t count = 0;
    while (pos < text.size() && count < n) {
        size_t before = pos;
        if (!utf8::decode_next(text, pos) && pos == before) ++pos;
        ++count;
    }
    return std::string(text.substr(0, pos));
}

}  // namespace

std::optional<std::string> Store::report(std::string_view file, const std::optional<std::string>& link,
                                         const net::IpAddr& address, std::string_view reason) {
    std::string blanked = blank_text(reason);
    std::string text = first_chars(utf8::trim_white_space(blanked), kMaxReasonChars);
    if (text.empty()) return std::string("say what is wrong with the file");
    auto it = files.find(std::string(file));
    if (it == files.end()) return std::string(text::kNoSuchFile);
    if (!limits.check(address, LimitKind::Reports, 1, monotonic()))
        return std::string("too many reports from your address lately: try again in an hour");

    doc::ReportInfo r;
    r.at = now();
    r.file = std::string(file);
    r.name = it->second.meta.name;
    r.link = link.value_or("");
    r.ip = files::address_text(address);
    r.reason = std::move(text);
    reports.push_back(std::move(r));
    if (reports.size() > kMaxReports) reports.erase(reports.begin(), reports.end() - kMaxReports);

    auto w = write_file(*this, data_dir / "reports.json", layout_record(reports));
    if (!w.ok()) return "couldn't keep the report: " + w.error();
    CV_LOG_INFO(target::kFiles,
                "event=report file=" + std::string(file) + " ip=" + files::address_text(address));
    return std::nullopt;
}

std::vector<std::string> Store::blocked_texts() const {
    std::vector<std::string> out;
    out.reserve(blocked.size());
    for (const auto& ip : blocked)
        out.push_back(files::address_text(ip));
    return out;
}

bool Store::is_blocked(const net::IpAddr& address) const {
    return blocked.contains(AddrKey::canonical_ip(address));
}

Result<net::IpAddr, std::string> Store::set_blocked(std::string_view text, bool block) {
    auto kept = files::blocked_form(text);
    if (!kept) return Err{"`" + std::string(utf8::trim_white_space(text)) + "` isn't an IP address"};
    const net::IpAddr ip = *kept;
    if (block) {
        if (blocked.contains(ip)) return ip;
        if (blocked.size() >= kMaxBlocked)
            return Err{"at most " + std::to_string(kMaxBlocked) + " addresses can be blocked"};
        blocked.insert(ip);
    } else {
        if (!blocked.contains(ip)) return ip;
        blocked.erase(ip);
    }
    auto w = write_file(*this, data_dir / "blocked.json", layout_record(blocked_texts()));
    if (!w.ok()) return Err{"couldn't keep the blocked addresses: " + w.error()};
    CV_LOG_INFO(target::kFiles,
                std::string("event=") + (block ? "blocked" : "unblocked") + " ip=" + files::address_text(ip));
    return ip;
}

void Store::expire() {
    const uint64_t at = now();
    next_sweep = add_sat(at, kSweepEvery);
    const clock::Instant mono = monotonic();
    for (auto& [id, entry] : files) {
        if (!entry.warm) continue;
        if (mono > entry.warm->warm_since && mono - entry.warm->warm_since > std::chrono::seconds(60))
            entry.warm.reset();
    }
    const uint64_t idle = settings.idle_secs;
    if (idle == 0) return;
    std::vector<std::string> doomed;
    for (const auto& [id, entry] : files) {
        if (entry.journal || !entry.meta.owner) continue;
        auto expires = files::expires_of(entry.meta, idle);
        if (expires && at >= *expires) doomed.push_back(id);
    }
    for (const auto& id : doomed) {
        auto r = remove_file(id);
        if (r.ok()) {
            CV_LOG_INFO(target::kFiles, "event=expired file=" + id);
        } else {
            CV_LOG_WARN(target::kFiles, "event=expire_failed file=" + id + " reason=" + r.error());
        }
    }
}

bool Store::check_owner_token(std::string_view file, std::string_view token) const {
    const std::string hash = links::hash_token(token);
    auto it = files.find(std::string(file));
    if (it == files.end() || !it->second.meta.owner) return false;
    return same_in_constant_time(hash, *it->second.meta.owner);
}

void Store::sweep_at_open() {
    expire();
}

Result<void, std::string> Store::rename_file(std::string_view file, std::string_view name) {
    std::string chosen = clean_text(utf8::trim_white_space(name), kMaxNameChars);
    if (chosen.empty()) return Err{std::string("give the file a name")};
    auto it = files.find(std::string(file));
    if (it == files.end()) return Err{std::string(text::kNoSuchFile)};
    // A save still writing the folder (meta.json among it) ends first.
    if (it->second.saving) finish_closing_save(it->first, it->second, true);
    std::string old = std::exchange(it->second.meta.name, chosen);
    auto w = write_file(*this, file_folder(data_dir, file) / "meta.json", layout_record(it->second.meta));
    if (!w.ok()) {
        it->second.meta.name = std::move(old);
        return Err{"couldn't rename the file: " + w.error()};
    }
    return {};
}

HostInfo Store::host_info(std::optional<std::string_view> file) const {
    HostInfo info;
    info.open_publish = settings.open_publish;
    info.operator_contact = std::string(utf8::trim_white_space(settings.operator_contact));
    info.terms_url = std::string(utf8::trim_white_space(settings.terms_url));
    info.idle_seconds = settings.idle_secs;
    info.max_file_mb = settings.max_file_bytes / 1048576;
    if (file) {
        auto it = files.find(std::string(*file));
        if (it != files.end()) info.expires = files::expires_of(it->second.meta, settings.idle_secs);
    }
    return info;
}

Result<doc::NewLink, std::string> Store::add_link(std::string_view file, Access access,
                                                  std::string_view label) {
    auto it = files.find(std::string(file));
    if (it == files.end()) return Err{std::string(text::kNoSuchFile)};
    FileEntry& entry = it->second;
    if (entry.links.size() >= settings.max_links)
        return Err{"a file has at most " + std::to_string(settings.max_links) + " links: revoke one first"};
    std::string clean = clean_text(utf8::trim_white_space(label), kMaxNameChars);
    auto [link, token] = CV_TRY(links::new_link(access, std::move(clean), now()));
    entry.links.push_back(link);
    auto w = write_file(*this, file_folder(data_dir, file) / "links.json", layout_record(entry.links));
    if (!w.ok()) {
        entry.links.pop_back();
        return Err{"couldn't keep the link: " + w.error()};
    }
    return doc::NewLink{files::link_info(link, file), std::move(token)};
}

std::vector<doc::FileRow> Store::file_rows(const FileView& live) const {
    std::vector<doc::FileRow> rows;
    rows.reserve(files.size());
    for (const auto& [id, entry] : files) {
        std::optional<Live> now_live;
        if (live) {
            if (auto p = live(id)) now_live = Live{p->seq, p->people};
        }
        doc::FileRow row;
        row.info = file_info(id, entry, now_live);
        row.opened = entry.meta.opened;
        row.expires = files::expires_of(entry.meta, settings.idle_secs);
        row.open = entry.meta.owner.has_value();
        row.ip = entry.meta.ip.value_or("");
        size_t n = static_cast<size_t>(std::count_if(reports.begin(), reports.end(),
                                                     [&](const doc::ReportInfo& r) { return r.file == id; }));
        row.reports = static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::optional<doc::OwnedFile>> Store::owned_files(
    const std::vector<std::pair<std::string, std::string>>& asked) const {
    std::vector<std::optional<doc::OwnedFile>> out;
    out.reserve(asked.size());
    for (const auto& [file, token] : asked) {
        if (!check_owner_token(file, token)) {
            out.emplace_back();
            continue;
        }
        const FileEntry& entry = files.at(file);
        doc::OwnedFile owned;
        owned.name = entry.meta.name;
        for (const auto& l : entry.links)
            owned.links.push_back(l.id);
        owned.expires = files::expires_of(entry.meta, settings.idle_secs);
        out.emplace_back(std::move(owned));
    }
    return out;
}

}  // namespace corvanta::store
