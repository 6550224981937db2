/*
 * Keeps a folder of plugin bundles with a JSON index, and answers requests to list, fetch, publish
 * and unpublish. `load` fills `entries_` from the index and the bundles found on disk; `handle`
 * then passes each request to its method. A change has two steps: `write` touches the disk using
 * captured values, and `commit` updates `entries_` once that has succeeded. They run at once or
 * are handed to the caller in a `Deferred`. The new index is composed when the change is
 * requested, so one change must be committed before the next is prepared.
 */
#include "corvanta/store/plugins/directory.hpp"

#include <sys/stat.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "corvanta/base/encoding.hpp"
#include "corvanta/base/fs.hpp"
#include "corvanta/base/log.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/json/mapping.hpp"
#include "corvanta/store/plugins/bundle.hpp"
#include "corvanta/store/plugins/manifest.hpp"
#include "store_internal.hpp"

namespace corvanta::json {

template <>
struct Describe<corvanta::doc::PluginEntry> {
    using E = corvanta::doc::PluginEntry;
    // These names are the keys of the stored index, as `index_text` and `parse_index` both go
    // through this record. Renaming one would stop it matching the indexes already on disk.
    static constexpr auto desc = record<E>(
        "PluginEntry", field("id", &E::id).def(), field("name", &E::name).def(),
        field("version", &E::version).def(), field("description", &E::description).def(),
        field("author", &E::author).def(), field("api", &E::api).def(), field("access", &E::access).def(),
        field("commands", &E::commands).def(), field("widget", &E::widget).def(),
        field("bytes", &E::bytes).def(), field("sha256", &E::sha256).def(),
        field("published", &E::published).def(), field("versions", &E::versions).def());
};

}  // namespace corvanta::json

namespace corvanta::store {
namespace directory {

// The name comes from the bundle's SHA-256, so entries with identical bytes share one file. The
// digest is joined in as it stands and must already be known to be 64 hex digits.
std::filesystem::path bundle_path(const std::filesystem::path& folder, std::string_view digest) {
    return folder / (std::string(digest) + ".bin");
}

// Lower-cases UTF-8 by the Unicode rules, with weaker results instead of a failure: ASCII only
// when there is no case map, the text unchanged when ICU reports an error. The search and the sort
// in `list` compare texts that have both been through here.
std::string lower(std::string_view text) {
    struct Closer {
        void operator()(UCaseMap* m) const { ucasemap_close(m); }
    };
    // One case map per thread, opened at first use (language-neutral root locale).
    thread_local std::unique_ptr<UCaseMap, Closer> map = [] {
        UErrorCode e = U_ZERO_ERROR;
        std::unique_ptr<UCaseMap, Closer> m(ucasemap_open("", 0, &e));
        if (U_FAILURE(e)) m.reset();
        return m;
    }();
    UErrorCode err = U_ZERO_ERROR;
    // ICU takes lengths as int32_t. At the limit of 2^28 bytes the buffer below is 268435456 +
    // 134217728 + 16 = 402653200 bytes, which still fits, so the casts can't wrap.
    if (!map || text.size() > (std::size_t{1} << 28)) {
        // Without the case tables (or for an absurdly long text), ASCII at least.
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // Lower-casing grows a UTF-8 text by at most half again (U+0130 takes 3 bytes for 2).
    std::string out(text.size() + text.size() / 2 + 16, '\0');
    err = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &err);
    // On overflow ICU returns the length it needs, so one retry with a buffer of that size is
    // enough. Having no room for a terminator is just a warning, which U_FAILURE doesn't count.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n), '\0');
        err = U_ZERO_ERROR;
        n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                 static_cast<int32_t>(text.size()), &err);
    }
    if (U_FAILURE(err)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Makes the form that `matches_query` expects: trimmed, cut to 200 code points, then lower-cased.
// The cut is made at the byte offset of the 201st code point, so it can't split a character, and
// it bounds the text that is lower-cased.
std::string prepare_query(std::string_view query) {
    std::string_view t = utf8::trim_white_space(query);
    std::size_t count = 0;
    utf8::CodePoints cps(t);
    for (auto it = cps.begin(); it != cps.end(); ++it) {
        if (count == 200) {
            t = t.substr(0, it.offset());
            break;
        }
        ++count;
    }
    return lower(t);
}

// `prepared` must come from `prepare_query`: the fields are lower-cased here, so a capital letter
// left in it would find nothing. Each field is searched by itself, so a query that spans name and
// author doesn't match. An empty query matches every plugin.
bool matches_query(std::string_view prepared, const PluginEntry& e) {
    if (prepared.empty()) return true;
    for (const std::string* s : {&e.id, &e.name, &e.description, &e.author})
        if (lower(*s).find(prepared) != std::string::npos) return true;
    return false;
}

// Makes text from the index fit for a notice by escaping what could garble or hide in it.
// Backslashes are escaped too, so a written escape can't be confused with the same characters in
// the text.
std::string escape_for_display(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        auto cp = utf8::decode_next(text, pos);
        // `decode_next` has moved `pos` past the bytes it couldn't decode, and each of them is
        // written as two hex digits: 0xC3 gives kHex[12] and kHex[3], so `\xc3`.
        if (!cp) {
            for (std::size_t i = start; i < pos; ++i) {
                auto b = static_cast<unsigned char>(text[i]);
                out += "\\x";
                out += kHex[b >> 4];
                out += kHex[b & 15];
            }
            continue;
        }
        char32_t c = *cp;
        switch (c) {
            case '\\':
                out += "\\\\";
                continue;
            case '"':
                out += "\\\"";
                continue;
            case '\'':
                out += "\\'";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case 0:
                out += "\\0";
                continue;
            default:
                break;
        }
        bool invisible = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
                         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
                         (c >= 0xFFF9 && c <= 0xFFFB);
        if (invisible) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
            continue;
        }
        out.append(text.substr(start, pos - start));
    }
    return out;
}

std::string index_text(const std::vector<PluginEntry>& entries) {
    return json::to_pretty_text(entries);
}

Result<std::vector<PluginEntry>, std::string> parse_index(std::string_view text) {
    auto r = json::from_text<std::vector<PluginEntry>>(text);
    if (!r.ok()) return Err{r.error().fmt()};
    return std::move(r).value();
}

}  // namespace directory

namespace {

constexpr std::string_view kIndexName = "index.json";

Err<std::string> fail(std::string text) {
    return Err<std::string>{std::move(text)};
}

std::string kib(std::uint64_t bytes) {
    return std::to_string(bytes / 1024);
}

// The metadata of a file: its size, or the errno of the failed look-up.
Result<std::uint64_t, int> stat_size(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Err{errno};
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

namespace plugins {

// Reports trouble in notices instead of failing. A missing index gives an empty directory, an
// unreadable one gives an empty directory that refuses changes, and a bad entry is left out by
// itself.
Directory::Loaded Directory::load(const std::filesystem::path& data_dir, const DirectoryLimits& limits,
                                  clock::Instant now) {
    Loaded out;
    Directory& d = out.directory;
    d.folder_ = data_dir / "plugins";
    d.limits_ = limits;
    // The send budget counts MiB, refills by 32 a second and starts full. Its capacity is at least
    // 512 and at least twice the largest plugin allowed, so a limit of 400 MiB gives 800. A bundle
    // at the limit, charged its size plus 1 by `open_fetch`, therefore fits in a full budget.
    d.send_rate_ = 32.0;
    d.send_capacity_ = std::max(512.0, 2.0 * static_cast<double>(limits.max_plugin_bytes) / 1048576.0);
    d.send_level_ = d.send_capacity_;
    d.send_refilled_ = now;
    const std::filesystem::path index = d.folder_ / kIndexName;

    std::error_code ignored;
    std::filesystem::remove(fs::tmp_path(index), ignored);
    // A publish cut short may leave its bundle's temporary behind (`<digest>.bin.tmp`): no entry holds it.
    internal::remove_leftovers(d.folder_, [](std::string_view name) {
        constexpr std::string_view kBundleTmp = ".bin.tmp";
        return name.size() == 64 + kBundleTmp.size() && name.ends_with(kBundleTmp) &&
               hex::is_lower_hex(name.substr(0, 64), 64);
    });

    // The flag makes `save`, `publish` and `unpublish` refuse to write, so the index stays on disk
    // as it was found and can be repaired.
    auto damaged = [&](const std::string& why) {
        d.index_damaged_ = true;
        d.entries_.clear();
        out.notices.push_back("plugin directory: " + std::string(kIndexName) + " can't be read (" + why +
                              "); no plugins are listed or published until it is fixed");
    };

    // Only a missing index means "no plugins yet": any other failure must not let a later save
    // replace an index that exists but couldn't be looked at.
    if (auto meta = stat_size(index); !meta.ok()) {
        if (meta.error() == ENOENT || meta.error() == ENOTDIR) return out;
        damaged(fs::sys_error(meta.error()).text);
        return out;
    }
    auto bytes = fs::read_capped(index, kIndexCap);
    if (!bytes.ok()) {
        damaged(bytes.error());
        return out;
    }
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto parsed = directory::parse_index(text);
    if (!parsed.ok()) {
        damaged(parsed.error());
        return out;
    }
    for (auto& e : *parsed) {
        // A bad entry costs a notice, not the whole index. It stays in the file until the next
        // successful change, which writes just the entries kept here.
        bool ok =
            plugins::is_id(e.id, 128) && plugins::is_version(e.version) && hex::is_lower_hex(e.sha256, 64);
        if (ok) {
            // The digest's form is checked before it becomes part of a path.
            auto size = stat_size(directory::bundle_path(d.folder_, e.sha256));
            // Comparing sizes needs no read of the bundle; the content is hashed against `sha256`
            // when it is sent, in `read_fetched`.
            ok = size.ok() && *size == e.bytes;
        }
        if (!ok) {
            out.notices.push_back("plugin directory: skipped " + directory::escape_for_display(e.id) + " " +
                                  directory::escape_for_display(e.version) +
                                  ": its bundle is missing or damaged");
            continue;
        }
        // `versions` belongs to replies: `list` fills it for each plugin it returns, so a value
        // found in the index is dropped.
        e.versions.clear();
        d.entries_.push_back(std::move(e));
    }
    return out;
}

// Writes the entries in memory over the index. With a damaged index `entries_` starts out empty,
// so writing would replace the owner's data with an empty list; hence the refusal.
Result<void, std::string> Directory::save() const {
    if (index_damaged_)
        return fail("the directory's " + std::string(kIndexName) + " is damaged; tell the server's owner");
    std::string text = directory::index_text(entries_);
    auto w = disk::write_atomic(folder_ / kIndexName, std::string_view(text), false,
                                ops_ ? *ops_ : disk::real_ops(), fs::DirSync::Required);
    if (!w.ok()) return fail(w.error().text);
    return {};
}

// Returns the position of the newest entry with this id, or of the newest among those equal to the
// wanted version. Versions are compared by number, so "1.0" finds "1.0.0", and a wanted text that
// isn't a version equals nothing. The position holds until `entries_` changes.
std::optional<std::size_t> Directory::choose(std::string_view id,
                                             const std::optional<std::string>& version) const {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const PluginEntry& e = entries_[i];
        if (e.id != id) continue;
        if (version &&
            plugins::Manifest::version_order(e.version, *version) != std::partial_ordering::equivalent)
            continue;
        if (!best || plugins::Manifest::version_order(e.version, entries_[*best].version) ==
                         std::partial_ordering::greater)
            best = i;
    }
    return best;
}

std::optional<std::uint64_t> Directory::lookup(std::string_view id,
                                               const std::optional<std::string>& version) const {
    auto i = choose(id, version);
    if (!i) return std::nullopt;
    return entries_[*i].bytes;
}

// Gives one entry per plugin id, that of its newest version, with its versions listed newest
// first. The query is matched against the newest version alone, so words that just an older one
// used don't find the plugin.
std::vector<PluginEntry> Directory::list(std::string_view query) const {
    const std::string q = directory::prepare_query(query);

    // Group by id; each group keeps index order before its stable sort.
    std::map<std::string_view, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < entries_.size(); ++i)
        groups[entries_[i].id].push_back(i);

    struct Listed {
        PluginEntry entry;
        std::string lower_name;
    };
    std::vector<Listed> kept;
    for (auto& [id, members] : groups) {
        std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
            return plugins::Manifest::version_order(entries_[a].version, entries_[b].version) ==
                   std::partial_ordering::greater;
        });
        const PluginEntry& newest = entries_[members.front()];
        if (!directory::matches_query(q, newest)) continue;
        Listed l{newest, directory::lower(newest.name)};
        l.entry.versions.clear();
        for (std::size_t m : members)
            l.entry.versions.push_back(entries_[m].version);
        kept.push_back(std::move(l));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Listed& a, const Listed& b) {
        // Different plugins may have the same name. Ids are unique here, one per group, so they
        // settle the order.
        if (a.lower_name != b.lower_name) return a.lower_name < b.lower_name;
        return a.entry.id < b.entry.id;
    });

    std::vector<PluginEntry> out;
    std::uint64_t total = 0;
    for (auto& l : kept) {
        const PluginEntry& e = l.entry;
        // Estimates the reply's size: a flat 256 per plugin plus its longer texts, and 8 on top of
        // each command's length. A plugin with 100 bytes of texts and two commands of 12 bytes
        // counts 256 + 100 + 20 + 20 = 396.
        total += 256 + e.name.size() + e.description.size() + e.author.size();
        for (const auto& c : e.commands)
            total += c.size() + 8;
        // Stops at the first plugin that would pass the budget, so the reply is the start of the
        // sorted list without gaps; a narrower query can reach the rest.
        if (total > kListBudget) break;
        out.push_back(std::move(l.entry));
    }
    return out;
}

// First half of a fetch: picks the entry, charges the send budget and opens the file, leaving the
// slow reading to `read_fetched`. The entry is copied, as `entries_` may have changed by the time
// the bundle is read.
Result<Directory::Opened, std::string> Directory::open_fetch(std::string_view id,
                                                             const std::optional<std::string>& version,
                                                             clock::Instant now) {
    auto i = choose(id, version);
    if (!i) {
        if (version)
            return fail("the directory has no version " + utf8::first_chars(*version, 32) +
                        " of that plugin");
        return fail("the directory has no such plugin (it may have been unpublished)");
    }
    const PluginEntry entry = entries_[*i];

    // The send budget of the whole server, charged before the file is read.
    double elapsed = 0.0;
    if (now > send_refilled_) elapsed = std::chrono::duration<double>(now - send_refilled_).count();
    send_refilled_ = now;
    // With 100 left and 2 seconds gone, 100 + 2 * 32 = 164 is available; a bundle of 16 MiB costs
    // 16 + 1 = 17 and leaves 147. The extra 1 gives even tiny bundles a noticeable price.
    double available = std::min(send_level_ + elapsed * send_rate_, send_capacity_);
    double cost = static_cast<double>(entry.bytes) / 1048576.0 + 1.0;
    if (cost > available) {
        // The refill is kept on a refusal too: `send_refilled_` has already moved on, so the time
        // waited would otherwise be lost and frequent retries could keep the budget from
        // recovering.
        send_level_ = available;
        return fail("the server is busy sending plugins: try again in a moment");
    }
    send_level_ = available - cost;

    // The cap grows to the entry's own size, so a bundle listed before the limit was lowered can
    // still be sent.
    auto file = disk::open_capped(directory::bundle_path(folder_, entry.sha256),
                                  std::max(limits_.max_plugin_bytes, entry.bytes));
    if (!file.ok()) return fail(std::move(file).error());
    return Opened{entry, std::move(file).value()};
}

// Second half of a fetch. It works on the `Opened` alone, so the closure in `handle` can run it
// without the directory. The hash catches damage that leaves the size unchanged, which `load`
// doesn't notice.
Result<Bytes, std::string> Directory::read_fetched(Opened& opened) {
    auto bytes = disk::read_opened(opened.file);
    if (!bytes.ok()) return fail(std::move(bytes).error());
    const PluginEntry& entry = opened.entry;
    if (plugins::sha256_hex(*bytes) != entry.sha256) {
        log::error(target::kDirectory, "plugin directory: the bundle of " + entry.id + " " + entry.version +
                                           " is damaged on disk; not sending it");
        return fail("that plugin's bundle is damaged on the server; tell the server's owner");
    }
    return std::move(bytes).value();
}

// Checks the bundle against the limits and the entries before anything is written, then prepares
// `write` and `commit`. With `deferred` set, the entry returned describes a publish that isn't
// done yet: the caller has to run `write`, pass its result to `commit` and go by what that
// returns.
Result<PluginEntry, std::string> Directory::publish(ByteSpan bundle, Deferred* deferred,
                                                    const BundleCheck* ahead) {
    if (bundle.size() > limits_.max_plugin_bytes)
        return fail("the plugin is " + kib(bundle.size()) + " KiB; this server keeps plugins up to " +
                    kib(limits_.max_plugin_bytes) + " KiB");
    plugins::Manifest m =
        CV_TRY(plugins::read_and_check(bundle, limits_.max_plugin_bytes, validator_, ahead));

    // Versions of one plugin can only go up: after 1.9, 1.10 is accepted, while 1.8 and 1.9.0 are
    // refused.
    if (auto newest = choose(m.id, std::nullopt)) {
        const std::string& stored = entries_[*newest].version;
        if (plugins::Manifest::version_order(m.version, stored) != std::partial_ordering::greater)
            return fail("version " + stored + " of " + m.id +
                        " is on the server already: publish a newer version");
    }
    if (entries_.size() >= limits_.max_plugins)
        return fail("the directory keeps at most " + std::to_string(limits_.max_plugins) +
                    " plugin versions: unpublish some first");

    const std::string digest = plugins::bundle_digest(bundle, ahead);
    const bool shared = std::any_of(entries_.begin(), entries_.end(),
                                    [&](const PluginEntry& e) { return e.sha256 == digest; });
    if (!shared) {
        // Keyed by digest so that a file shared by several entries counts once: two entries on one
        // 3 MiB bundle and a third on a 2 MiB one add up to 5 MiB, not 8.
        std::map<std::string_view, std::uint64_t> files;
        for (const auto& e : entries_)
            files.emplace(e.sha256, e.bytes);
        std::uint64_t sum = 0;
        for (const auto& [sha, size] : files)
            sum += size;
        if (sum + bundle.size() > limits_.max_total_bytes)
            return fail("the directory is full (" + std::to_string(limits_.max_total_bytes / 1048576) +
                        " MiB): unpublish some plugins first");
    }

    PluginEntry entry;
    entry.id = m.id;
    entry.name = m.name;
    entry.version = m.version;
    entry.description = m.description;
    entry.author = m.author;
    entry.api = m.api.level;
    entry.access = m.permissions.access == plugins::PluginAccess::Write ? "write" : "read";
    entry.commands = m.permissions.commands;
    entry.widget = m.widget;
    entry.sha256 = digest;
    entry.bytes = bundle.size();
    entry.published = clock::unix_now();

    // The bundle (unless an entry holds the same bytes), then the index with the new entry; written
    // here or by the caller, and the entry taken in once both are.
    std::string index;
    std::vector<PluginEntry> next;
    if (!index_damaged_) {
        next = entries_;
        next.push_back(entry);
        index = directory::index_text(next);
        // Loading reads no larger index: the next start would find the directory unreadable.
        if (index.size() > kIndexCap)
            return fail("the directory's index is full: unpublish some plugins first");
    }
    // The bundle is read where the request holds it (Deferred). The publish is answered once the index
    // naming it is on the disk: the folder's sync after its rename must succeed (it takes the bundle's
    // rename to the disk too).
    auto write = [folder = folder_, digest, bundle, shared, damaged = index_damaged_,
                  index = std::move(index), listed = std::move(next),
                  ops = ops_]() mutable -> Result<void, std::string> {
        // Refused before the bundle is written: no entry would hold it, nor count it in the total.
        if (damaged)
            return fail("couldn't keep the plugin: the directory's " + std::string(kIndexName) +
                        " is damaged; tell the server's owner");
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return fail("couldn't keep the plugin: " + ec.message());
        disk::FileOps& file_ops = ops ? *ops : disk::real_ops();
        // The directory's folder is made by the first publish: its name must be on the disk before a
        // version kept in it is answered (synced each time, as a failed sync before may have left it
        // only in the page cache).
        if (file_ops.sync_dir(folder.parent_path()) != 0)
            return fail("couldn't keep the plugin: " + fs::sys_error(errno).text);
        // The bundle goes before the index: an interruption between the two leaves a file that no
        // entry names, whereas the other order could leave an entry without its bundle.
        if (!shared) {
            auto w = disk::write_atomic(directory::bundle_path(folder, digest), bundle, false, file_ops);
            if (!w.ok()) return fail("couldn't keep the plugin: " + w.error().text);
        }
        auto w = disk::write_atomic(folder / kIndexName, std::string_view(index), false, file_ops,
                                    fs::DirSync::Required);
        if (!w.ok()) {
            // The index may have been renamed into place before its folder's sync failed: the previous
            // one is written back, or the refused version would be listed from the next start on. The
            // bundle stays behind, as a crash may still leave the refused index naming it (a later
            // publish of the same bytes writes it anew).
            listed.pop_back();
            (void)disk::write_atomic(folder / kIndexName, directory::index_text(listed), false, file_ops,
                                     fs::DirSync::Required);
            return fail("couldn't keep the plugin: " + w.error().text);
        }
        return {};
    };
    // Takes the result of `write` and changes `entries_` just on success, so a failed publish is
    // not listed. It captures `this`, so the directory must still exist when a deferred commit
    // runs.
    auto commit = [this, entry](Result<void, std::string> written) -> Result<void, std::string> {
        if (!written.ok()) return written;
        entries_.push_back(entry);
        log::info(target::kDirectory, "plugin directory: published " + entry.id + " " + entry.version + " (" +
                                          std::to_string(entry.bytes) + " bytes)");
        return {};
    };
    if (deferred) {
        *deferred = Deferred{std::move(write), std::move(commit), nullptr};
        return entry;
    }
    CV_CHECK(commit(write()));
    return entry;
}

// Without a version, every version of the plugin goes; with one, those equal to it by number, so
// "1.0" removes "1.0.0". Returns the version texts as stored. As in `publish`, a deferred result
// stands once `commit` has succeeded.
Result<std::vector<std::string>, std::string> Directory::unpublish(std::string_view id,
                                                                   const std::optional<std::string>& version,
                                                                   Deferred* deferred) {
    std::vector<PluginEntry> kept;
    std::vector<PluginEntry> removed;
    for (const auto& e : entries_) {
        bool match = e.id == id && (!version || plugins::Manifest::version_order(e.version, *version) ==
                                                    std::partial_ordering::equivalent);
        (match ? removed : kept).push_back(e);
    }
    if (removed.empty()) return fail("the directory has no such plugin or version");
    std::vector<std::string> versions;
    // The bundles no entry holds any more, deleted once the index without them is written.
    std::vector<PluginEntry> unused;
    for (const auto& r : removed) {
        versions.push_back(r.version);
        // Looked up among the entries that stay: a bundle that one of them shares must not be
        // deleted.
        bool still_used =
            std::any_of(kept.begin(), kept.end(), [&](const PluginEntry& e) { return e.sha256 == r.sha256; });
        if (!still_used) unused.push_back(r);
    }
    std::string joined;
    for (const auto& v : versions)
        joined += (joined.empty() ? "" : ", ") + v;
    std::string index = index_damaged_ ? std::string() : directory::index_text(kept);
    auto write = [folder = folder_, damaged = index_damaged_, index = std::move(index),
                  unused = std::move(unused), ops = ops_]() -> Result<void, std::string> {
        if (damaged)
            return fail("couldn't unpublish: the directory's " + std::string(kIndexName) +
                        " is damaged; tell the server's owner");
        // Here the index goes first: if the deleting did, an interruption could leave entries
        // whose bundles are gone.
        auto w = disk::write_atomic(folder / kIndexName, std::string_view(index), false,
                                    ops ? *ops : disk::real_ops(), fs::DirSync::Required);
        if (!w.ok()) return fail("couldn't unpublish: " + w.error().text);
        for (const auto& r : unused) {
            // A bundle that can't be deleted is just logged, as the plugin is out of the index
            // already. Two removed entries may name the same file; the second removal finds
            // nothing, which `remove` doesn't report as an error.
            std::error_code ec;
            std::filesystem::remove(directory::bundle_path(folder, r.sha256), ec);
            if (ec)
                log::warn(target::kDirectory, "plugin directory: couldn't delete the bundle of " + r.id +
                                                  " " + r.version + ": " + ec.message());
        }
        return {};
    };
    auto commit = [this, kept = std::move(kept), name = std::string(id), joined = std::move(joined)](
                      Result<void, std::string> written) -> Result<void, std::string> {
        if (!written.ok()) return written;
        // Replaces the whole list with the one `write` put in the index, so memory and disk agree.
        // No other change may be committed between preparing this one and this line.
        entries_ = kept;
        log::info(target::kDirectory, "plugin directory: unpublished " + name + " " + joined);
        return {};
    };
    if (deferred) {
        *deferred = Deferred{std::move(write), std::move(commit), nullptr};
        return versions;
    }
    if (auto done = commit(write()); !done.ok()) return Err{std::move(done).error()};
    return versions;
}

// The switch and the key are checked before any work; listing and fetching don't need the key.
// With `deferred` set, the reply to a fetch or a change is provisional until the deferred steps
// have run.
doc::DirectoryReply Directory::handle(bool has_key, const doc::DirectoryRequest& request, clock::Instant now,
                                      Deferred* deferred, const BundleCheck* ahead) {
    using R = doc::DirectoryReply;
    using Q = doc::DirectoryRequest;
    auto failed = [](std::string reason) { return R(R::Failed{std::move(reason)}); };
    if (turned_off()) return failed("this server's plugin directory is turned off");
    if ((request.is<Q::PublishPlugin>() || request.is<Q::UnpublishPlugin>()) && !has_key)
        return failed(
            "publishing and unpublishing plugins needs the server's key (ws://host:port/?key=\u2026)");
    if (const auto* l = request.get_if<Q::ListPlugins>()) return R(R::List{list(l->query)});
    if (const auto* f = request.get_if<Q::FetchPlugin>()) {
        auto opened = open_fetch(f->id, f->version, now);
        if (!opened.ok()) return failed(std::move(opened).error());
        // Good for one call: it moves the entry out and lets go of the opened file once the reply
        // is built.
        auto read = [opened = std::make_shared<Opened>(std::move(opened).value())]() mutable -> R {
            auto bytes = read_fetched(*opened);
            if (!bytes.ok()) return R(R::Failed{std::move(bytes).error()});
            R reply = R(R::Bundle{std::move(opened->entry), std::move(bytes).value()});
            opened.reset();
            return reply;
        };
        if (!deferred) return read();
        // Read elsewhere: a bundle of 16 MiB takes tens of milliseconds to read and check.
        deferred->answer = std::move(read);
        // A placeholder; the reply that counts comes from `deferred->answer`.
        return failed("not read yet");
    }
    if (const auto* p = request.get_if<Q::PublishPlugin>()) {
        auto r = publish(p->bundle, deferred, ahead);
        if (!r.ok()) return failed(std::move(r).error());
        return R(R::Published{std::move(r).value()});
    }
    // Dereferenced without a test because the other three kinds have returned above; a new kind of
    // request needs its own branch before this line.
    const auto& u = *request.get_if<Q::UnpublishPlugin>();
    auto r = unpublish(u.id, u.version, deferred);
    if (!r.ok()) return failed(std::move(r).error());
    return R(R::Removed{std::move(r).value()});
}

}  // namespace plugins
}  // namespace corvanta::store
