// Publishing: a document sent by the application becomes a new stored file with an edit link and a view
// link; a publisher without the server key is held to per-address quotas and gets an owner token.
#include <cassert>
#include <system_error>

#include "corvanta/base/log.hpp"
#include "corvanta/base/random.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/store/disk_format.hpp"
#include "corvanta/store/records/reply_text.hpp"
#include "corvanta/store/store.hpp"
#include "store_internal.hpp"

namespace corvanta::store {

namespace {

namespace stdfs = std::filesystem;

// The four files of a new file's folder, in the order a reader relies on: meta.json last. The publish is
// answered once they are all on the disk, so every sync they need must succeed: each file's, the new
// folder's after each rename into it, and `files/`'s after the folder is made (else a crash may take the
// answered file away). Touches nothing of the store, so that it may run on any thread.
Result<void, std::string> write_folder(disk::FileOps& ops, const stdfs::path& folder, ByteSpan snapshot,
                                       const std::vector<Link>& links, const Meta& meta) {
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    if (ec) return Err{ec.message()};
    if (ops.sync_dir(folder.parent_path()) != 0) return Err{fs::sys_error(errno).text};
    constexpr fs::DirSync kSynced = fs::DirSync::Required;
    CV_CHECK(internal::write_file(ops, folder / "snapshot.bin", snapshot, kSynced));
    // A new file has no changes after its snapshot, so its log is a header and nothing more. The 1
    // is the same as the one given to write_snapshot in prepare_publish().
    Bytes header = disk::log_header(1);
    CV_CHECK(internal::write_file(ops, folder / "log.bin", ByteSpan(header), kSynced));
    CV_CHECK(internal::write_file(ops, folder / "links.json", layout_record(links), kSynced));
    CV_CHECK(internal::write_file(ops, folder / "meta.json", layout_record(meta), kSynced));
    return {};
}

}  // namespace

// Does the part of a publish that needs the request and the limits but not the store, so it can
// run ahead on another thread. It ends in one of three states that publish() tells apart:
// `unreadable` set, too many layers and no snapshot, or a snapshot that holds bytes or an error.
PreparedPublish prepare_publish(std::string_view name, const std::vector<doc::Change>& changes,
                                const doc::SessionLimits& limits) {
    PreparedPublish out;
    auto built = doc::Session::from_snapshot(changes);
    if (!built.ok()) {
        out.unreadable = built.error().fmt();
        return out;
    }
    doc::Document document = std::move(built->first.document);
    out.layers = document.nodes().size();
    // `snapshot` stays unset here, which tells publish(), if its own limit is higher, that the
    // work has to be done again.
    if (out.layers > limits.max_layers) return out;

    // A name that is blank or made up of hidden characters, such as "\t\n", gives way to the
    // document's own.
    out.name = clean_text(utf8::trim_white_space(name), kMaxNameChars);
    if (out.name.empty()) out.name = document.name();
    document.set_name(out.name);

    doc::Session session = doc::Session::create(std::move(document), limits);
    auto snapshot = session.snapshot();
    if (!snapshot.ok()) {
        out.snapshot = Err{snapshot.error().fmt()};
        return out;
    }
    out.snapshot = disk::write_snapshot(1, *snapshot);
    return out;
}

PublishPreparer Store::publish_preparer(bool keyed) const {
    // Without the key a publish is refused here before anything is read: nothing to prepare.
    if (!keyed && !settings_.open_publish) return {};
    // Captures a copy of the limits and not the store, so it doesn't depend on the store while it
    // runs. publish() checks the result against the limits it has by then.
    return [limits = settings_.session](std::string_view name, const std::vector<doc::Change>& changes) {
        return prepare_publish(name, changes, limits);
    };
}

// Adds the journal's bytes that are waiting or in flight, so a file's growth counts toward the
// quotas before it is written.
uint64_t Store::file_bytes(const FileEntry& entry) {
    uint64_t pending = entry.journal ? add_sat(entry.journal->pending.size(), entry.journal->in_flight) : 0;
    return add_sat(entry.bytes, pending);
}

// ---- byte tallies ----

namespace {

template <typename Map, typename Key>
void tally(Map& map, const Key& key, std::uint64_t old_bytes, std::uint64_t new_bytes, int files) {
    auto it = map.find(key);
    if (it == map.end()) it = map.emplace(key, typename Map::mapped_type{}).first;
    // Unsigned: a file's change of size is added modulo 2^64, which leaves the sum exact.
    it->second.bytes += new_bytes - old_bytes;
    // A count of -1 becomes 2^64 - 1, and adding that takes one away: 3 files become 2.
    it->second.files += static_cast<std::uint64_t>(files);
    // An address with no files left loses its entry, which keeps the map equal to the one
    // tallies_hold() builds from the files.
    if (it->second.files == 0) map.erase(it);
}

}  // namespace

// Moves the file's share of the tallies from `old_bytes` to `new_bytes`, and its count by `files`: in all,
// and under its address's limit keys, or its address's text when that doesn't read as an address.
void Store::tally_file(const FileEntry::Counted& c, std::uint64_t old_bytes, std::uint64_t new_bytes,
                       int files) {
    tallied_bytes_ += new_bytes - old_bytes;
    if (!c.keys.empty()) {
        // A file counts in full under each key of its address, so the sums of different keys
        // overlap and mustn't be added up.
        for (const AddrKey& k : c.keys)
            tally(tallied_by_key_, k, old_bytes, new_bytes, files);
    } else if (c.ip) {
        tally(tallied_by_text_, *c.ip, old_bytes, new_bytes, files);
    }
}

// Takes away the size that was counted, not the present one, which may have changed since.
// Clearing the record makes a second call do nothing.
void Store::uncount(FileEntry& entry) {
    FileEntry::Counted& c = entry.counted;
    if (!c.in) return;
    tally_file(c, c.bytes, 0, -1);
    c = {};
}

// Has to follow a change to an entry's bytes, journal or address to keep the tallies exact. If the
// address is the same, just the size moves: from 100 to 150 bytes adds 50 and no file. Otherwise
// the old share is taken out and the file counted anew.
void Store::recount(FileEntry& entry) {
    if (tallies_stale_) return;  // every file is counted afresh by the next reading
    FileEntry::Counted& c = entry.counted;
    const std::uint64_t bytes = file_bytes(entry);
    if (c.in && c.ip == entry.meta.ip) {
        if (bytes == c.bytes) return;
        tally_file(c, c.bytes, bytes, 0);
        c.bytes = bytes;
        return;
    }
    uncount(entry);
    c.in = true;
    c.bytes = bytes;
    c.ip = entry.meta.ip;
    if (c.ip) {
        // Text that doesn't parse leaves `keys` empty, and tally_file() then counts the file under
        // the text itself.
        if (auto ip = files::parse_address(*c.ip)) c.keys = AddrKey::keys_of(*ip);
    }
    tally_file(c, 0, bytes, 1);
}

void Store::retally() {
    // Cleared first, because recount() returns at once while it is set.
    tallies_stale_ = false;
    tallied_bytes_ = 0;
    tallied_by_key_.clear();
    tallied_by_text_.clear();
    for (auto& [id, entry] : files_) {
        // The sums start from zero, so the old records are dropped without uncount(), which would
        // subtract shares that are no longer in them.
        entry.counted = {};
        recount(entry);
    }
}

// Counts everything again from the files and compares, for the asserts below. Stale tallies pass,
// since they are rebuilt before they are next read.
bool Store::tallies_hold() const {
    if (tallies_stale_) return true;
    std::uint64_t total = 0;
    std::map<AddrKey, ByteTally> by_key;
    std::map<std::string, ByteTally, std::less<>> by_text;
    for (const auto& [id, entry] : files_) {
        const std::uint64_t bytes = file_bytes(entry);
        total += bytes;
        if (!entry.meta.ip) continue;
        auto add = [bytes](ByteTally& t) {
            ++t.files;
            t.bytes += bytes;
        };
        if (auto ip = files::parse_address(*entry.meta.ip)) {
            for (const AddrKey& k : AddrKey::keys_of(*ip))
                add(by_key[k]);
        } else {
            add(by_text[*entry.meta.ip]);
        }
    }
    return total == tallied_bytes_ && by_key == tallied_by_key_ && by_text == tallied_by_text_;
}

uint64_t Store::total_bytes() {
    owner_.check("the store");
    if (tallies_stale_) retally();
    assert(tallies_hold());
    return tallied_bytes_;
}

// Gives one tally per limit key, with no files or bytes added for a key that isn't in the map, so
// callers can test them all alike. Text that isn't an address gets a single tally with the default
// weight.
std::vector<AddressTally> Store::files_from_address(std::string_view address) {
    owner_.check("the store");
    if (tallies_stale_) retally();
    auto ip = files::parse_address(address);
    std::vector<AddressTally> tallies;
    if (!ip) {
        AddressTally& t = tallies.emplace_back();
        if (auto it = tallied_by_text_.find(address); it != tallied_by_text_.end()) {
            t.file_count = it->second.files;
            t.byte_total = it->second.bytes;
        }
    } else {
        for (const AddrKey& k : AddrKey::keys_of(*ip)) {
            AddressTally& t = tallies.emplace_back();
            t.weight = k.weight;
            if (auto it = tallied_by_key_.find(k); it != tallied_by_key_.end()) {
                t.file_count = it->second.files;
                t.byte_total = it->second.bytes;
            }
        }
    }
    assert(tallies_hold());
    return tallies;
}

// Refuses what it can before publish() is called: a closed server, too many publishes, too many
// files. The byte quota needs the snapshot's size, so it is handed on as a function.
Result<PublishResult, std::string> Store::publish_public(std::string name,
                                                         const std::vector<doc::Change>& changes,
                                                         const net::IpAddr& publisher,
                                                         std::optional<PreparedPublish> prepared) {
    owner_.check("the store");
    if (!settings_.open_publish)
        return Err{
            std::string("this server takes files only from people who have its key: add ?key=\xe2\x80\xa6 to "
                        "the address (its "
                        "operator has the key)")};
    if (!limits_.check(publisher, LimitKind::Publishes, 1, monotonic_()))
        return Err{std::string("too many files published from your address lately: try again in an hour")};
    std::vector<AddressTally> tallies = files_from_address(files::address_text(publisher));
    for (const auto& t : tallies) {
        // The new file isn't in the count yet, hence `>=`: with a limit of 5 and a weight of 2, 9
        // files let a tenth in and 10 refuse it.
        if (t.file_count >= mul_sat(settings_.max_files_per_ip, t.weight))
            return Err{
                "your address keeps " + std::to_string(t.file_count) +
                " files on this server already, the most it may: remove one (with its owner token) or wait "
                "until one expires"};
    }
    uint64_t total = total_bytes();
    uint64_t per_address = settings_.max_bytes_per_ip;
    uint64_t server_limit = settings_.max_total_bytes;
    QuotaCheck quota = [tallies = std::move(tallies), per_address, total, server_limit](uint64_t n) {
        return files::address_quota(tallies, per_address, total, server_limit, n);
    };
    return publish(std::move(name), changes, publisher, quota, std::move(prepared));
}

// Without a `publisher` the file gets no owner token and no address in its meta. After the checks
// come the id, the links and the entry; the folder is written before the entry joins `files_`,
// either here or through a PendingWrite.
Result<PublishResult, std::string> Store::publish(std::string name, const std::vector<doc::Change>& changes,
                                                  const std::optional<net::IpAddr>& publisher,
                                                  const QuotaCheck& quota,
                                                  std::optional<PreparedPublish> prepared) {
    owner_.check("the store");
    if (files_.size() >= settings_.max_files)
        return Err{"the server keeps at most " + std::to_string(settings_.max_files) + " files"};
    CV_CHECK(check_disk());

    // The work that depends on the request alone, made ahead when it was (the same work as here).
    if (!prepared) prepared = prepare_publish(name, changes, settings_.session);
    if (prepared->unreadable) return Err{"the file couldn't be read: " + *prepared->unreadable};
    if (prepared->layers > settings_.session.max_layers)
        return Err{"the file has more than " + std::to_string(settings_.session.max_layers) + " layers"};
    // Made ahead under a lower limit of layers: it stopped short of the snapshot.
    if (!prepared->snapshot) prepared = prepare_publish(name, changes, settings_.session);
    // Set by now: prepare_publish() leaves it unset for an unreadable document or too many layers,
    // and both were refused above.
    if (!prepared->snapshot->ok()) return Err{std::move(*prepared->snapshot).error()};
    std::string chosen = std::move(prepared->name);
    Bytes snapshot_bytes = std::move(*prepared->snapshot).value();
    prepared.reset();
    const uint64_t s = snapshot_bytes.size();
    if (s > settings_.max_file_bytes)
        return Err{"the file is " + std::to_string(s / 1048576) + " MiB; this server keeps files up to " +
                   std::to_string(settings_.max_file_bytes / 1048576) + " MiB"};
    if (quota) {
        if (auto refusal = quota(s)) return Err{std::move(*refusal)};
    }

    std::string id;
    // An id also counts as taken when its folder is on the disk without an entry, as after a
    // failed deletion; the new file would otherwise be written into it. symlink_status sees a link
    // that points nowhere, too.
    for (;;) {
        id = CV_TRY(random::hex_id(random_));
        if (files_.contains(id)) continue;
        std::error_code ec;
        if (stdfs::symlink_status(file_folder(data_dir_, id), ec).type() != stdfs::file_type::not_found &&
            !ec)
            continue;
        break;
    }

    const uint64_t at = now();
    auto [edit, edit_token] = CV_TRY(links::new_link(Access::Edit, "Published (edit)", at, random_));
    auto [view, view_token] = CV_TRY(links::new_link(Access::View, "Published (view)", at, random_));

    Meta meta;
    meta.name = chosen;
    meta.created = at;
    meta.updated = at;
    std::optional<std::string> owner_token;
    // The meta keeps the token's hash, and the token itself goes out in the result. The tallies go
    // by the address, and having an owner is what lets expires_of() give the file an end.
    if (publisher) {
        owner_token = CV_TRY(random::token(random_));
        meta.owner = links::hash_token(*owner_token);
        meta.ip = files::address_text(*publisher);
    }

    FileEntry entry;
    entry.meta = meta;
    entry.links = {edit, view};
    entry.bytes = add_sat(s, disk::kLogHeader);
    PublishResult result;
    result.info = file_info(id, entry, std::nullopt);
    result.info.bytes = entry.bytes;  // the entry isn't among the files yet
    result.edit = doc::NewLink{files::link_info(edit, id), std::move(edit_token)};
    result.view = doc::NewLink{files::link_info(view, id), std::move(view_token)};
    result.owner = std::move(owner_token);
    result.meta = meta;

    // The folder, written here or by the caller; then the entry (the file exists for every request
    // from then on).
    const stdfs::path folder = file_folder(data_dir_, id);
    // Holds its own copies and no reference to the store, so it can run on another thread. After a
    // failure it tries to remove the folder, so that a half-written one doesn't stay behind.
    auto write = [folder, snapshot = std::move(snapshot_bytes), links = entry.links, meta,
                  ops = ops_]() -> Result<void, std::string> {
        auto written = write_folder(ops ? *ops : disk::real_ops(), folder, ByteSpan(snapshot), links, meta);
        if (written.ok()) return {};
        std::error_code ec;
        stdfs::remove_all(folder, ec);
        return Err{"couldn't keep the file: " + written.error()};
    };
    // Changes `files_` and the tallies, so it belongs on the store's thread. It moves the entry
    // out and so can run just once; through the shared_ptr, copying the closure doesn't copy the
    // entry.
    auto commit = [this, id, entry = std::make_shared<FileEntry>(std::move(entry)), s,
                   publisher](Result<void, std::string> written) -> Result<void, std::string> {
        if (!written.ok()) return written;
        auto [it, added] = files_.try_emplace(id);
        // An entry already under this id has to leave the tallies before it is overwritten, or its
        // share would stay in them. For a fresh one this does nothing.
        uncount(it->second);
        it->second = std::move(*entry);
        recount(it->second);
        if (publisher) {
            CV_LOG_INFO(target::kFiles, "event=published file=" + id + " bytes=" + std::to_string(s) +
                                            " ip=" + files::address_text(*publisher) + " by=public");
        } else {
            CV_LOG_INFO(target::kFiles,
                        "event=published file=" + id + " bytes=" + std::to_string(s) + " by=key");
        }
        return {};
    };
    // The file isn't in `files_` until the caller has run `write`, put its result in `written` and
    // called land_write().
    if (writes_elsewhere_) {
        result.pending = std::make_shared<PendingWrite>();
        result.pending->write = std::move(write);
        result.pending->commit = std::move(commit);
        return result;
    }
    CV_CHECK(commit(write()));
    return result;
}

// The second half of a write done elsewhere: commits its result, then gives the answer that was
// waiting, or turns a failure into an answer of the same kind.
PendingAnswer Store::land_write(PendingWrite& pending) {
    owner_.check("the store");
    // A write with no result counts as failed, so that commit doesn't take up a file that may not
    // be on the disk.
    Result<void, std::string> written = pending.written
                                            ? std::move(*pending.written)
                                            : Err{std::string("couldn't keep the file: not written")};
    pending.written.reset();
    auto committed = pending.commit(std::move(written));
    pending.commit = nullptr;
    if (committed.ok()) return std::move(pending.answer);
    if (pending.refused_from) {
        CV_LOG_INFO(target::kBackend,
                    "event=publish_refused ip=" + files::address_text(*pending.refused_from) +
                        " reason=" + debug_quote(committed.error()));
    }
    // The refusal, as the kind of answer the request gives.
    if (std::holds_alternative<doc::DirectoryReply>(pending.answer))
        return doc::DirectoryReply{doc::DirectoryReply::Failed{committed.error()}};
    if (std::holds_alternative<doc::LibraryReply>(pending.answer))
        return doc::LibraryReply{doc::LibraryReply::Failed{committed.error()}};
    if (std::holds_alternative<doc::ServerMessage::Reported>(pending.answer))
        return doc::ServerMessage::Reported{committed.error()};
    if (auto* team = std::get_if<TeamAnswer>(&pending.answer)) {
        team->refused = std::move(committed).error();
        return std::move(*team);
    }
    // Kinds of answer not named above are refused as a management reply, so a new kind needs a
    // branch of its own before this.
    ManageOutcome failed;
    failed.reply = doc::ManageReply::Failed{committed.error()};
    return failed;
}

}  // namespace corvanta::store
