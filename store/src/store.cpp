// The data directory: its lock, the server key, the scan of `files`, blocked.json and reports.json,
// and the operator's notices.
#include "corvanta/store/store.hpp"
#include "corvanta/store/library/publish.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include "corvanta/base/log.hpp"
#include "corvanta/base/random.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/base/worker_pool.hpp"
#include "corvanta/store/disk_format.hpp"
#include "store_internal.hpp"

namespace corvanta::store {

namespace stdfs = std::filesystem;

namespace {

// Store::notice drops the oldest before it adds one, so the queue of notices holds at most this
// many however long the store runs.
constexpr std::size_t kMaxNotices = 200;
constexpr std::uint64_t kLinksCap = kListCap;
constexpr std::uint64_t kRecordsCap = kListCap;
// A valid key is at most 64 characters with some white space around it; anything longer isn't one.
constexpr std::uint64_t kServerKeyCap = 4096;

// For messages only: a path may hold bytes that aren't UTF-8, and the lossy text needn't name the
// same file again. System calls take the path itself.
std::string path_text(const stdfs::path& p) {
    return utf8::lossy(p.native());
}

// The result is ignored because there is usually nothing to remove; a file that isn't there is no
// error here.
void remove_quietly(const stdfs::path& p) {
    ::unlink(p.c_str());
}

// The one alphabet of file ids and server keys. It has neither '/' nor '.', so an id can't lead
// out of `files`, can't be ".." and can't look like the "<id>.removed" folder of a removal.
// Widening it would touch all of that.
bool is_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The deleter does nothing: the handle only points at the object real_ops() refers to, which this
// pointer doesn't own.
std::shared_ptr<disk::FileOps> real_ops_handle() {
    return std::shared_ptr<disk::FileOps>(&disk::real_ops(), [](disk::FileOps*) {});
}

}  // namespace

// ---- free functions ----

std::uint64_t now_secs() {
    return clock::unix_now();
}

// Joins without checking the id. One that began with '/' would replace the whole path before it,
// so an id from outside has to pass valid_file_id first.
stdfs::path file_folder(const stdfs::path& data_dir, std::string_view id) {
    return data_dir / "files" / std::string(id);
}

bool valid_file_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), is_key_char);
}

// Texts that don't parse are left out without a word, so the result can be shorter than `texts`
// and its positions needn't match.
std::vector<IpAddr> parse_addresses(const std::vector<std::string>& texts) {
    std::vector<IpAddr> out;
    for (const std::string& t : texts) {
        auto ip = IpAddr::parse(t);
        if (!ip) continue;
        if (ip->is_v6()) {
            const auto& b = ip->bytes();
            // An IPv4 address mapped into IPv6 is ten zero bytes, two 0xff bytes, then the four
            // IPv4 bytes at 12 to 15. It is turned into plain IPv4 so that both spellings of one
            // address compare equal.
            const bool mapped =
                std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
                b[10] == 0xff && b[11] == 0xff;
            if (mapped) ip = IpAddr::v4(b[12], b[13], b[14], b[15]);
        }
        out.push_back(*ip);
    }
    return out;
}

namespace {

// An exclusive flock on the open descriptor without waiting: taken, held by another, or failed.
std::variant<std::monostate, Locked, int> take_flock(int fd) {
    int rc;
    // A signal can interrupt the call before it has an answer; only that case is tried again. With
    // LOCK_NB, a lock held elsewhere comes back at once as EWOULDBLOCK.
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return std::monostate{};
    if (errno == EWOULDBLOCK) return Locked{};
    return errno;
}

OpenFailure cant_lock(int err) {
    return OpenFailure{"can't lock the data directory: " + fs::sys_error(err).text, err};
}

// "WHAT: the system's text", and when `file` was refused to this user, whose it is and the chown that
// mends it.
OpenFailure refused(const std::string& what, const stdfs::path& file, const stdfs::path& data_dir, int err) {
    return OpenFailure{what + ": " + fs::sys_error(err).text + owner_hint(file, data_dir, err), err};
}

}  // namespace

// Makes the directory, restricts it, then locks first the directory and then LOCK inside it. The
// locks last as long as the descriptors in the returned DirLock stay open, so the caller has to
// keep it for as long as it uses the directory.
std::variant<DirLock, Locked, OpenFailure> lock_data_dir(const stdfs::path& data_dir) {
    const std::string dir = path_text(data_dir);
    auto cant_create = [&](int err) {
        return OpenFailure{"can't create the data directory " + dir + ": " + fs::sys_error(err).text, err};
    };
    std::error_code ec;
    // Missing parents are made 0700 as well: the umask-free mode is set on each new folder.
    stdfs::path made;
    // Goes down the path one part at a time: for a/b/c it makes a, a/b and a/b/c. EEXIST is passed
    // over, though mkdir also gives it for something that isn't a folder; the check after the loop
    // finds that for the last part.
    for (const auto& part : data_dir) {
        made /= part;
        if (made.empty()) continue;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return cant_create(errno);
    }
    struct stat st {};
    if (::stat(data_dir.c_str(), &st) != 0) return cant_create(errno);
    if (!S_ISDIR(st.st_mode)) return cant_create(ENOTDIR);
    // Needed for a directory that was there before, whose mode mkdir didn't touch. It fails for a
    // user who doesn't own the directory, hence the failure text with the owner's hint.
    if (::chmod(data_dir.c_str(), 0700) != 0)
        return refused("can't restrict the data directory " + dir, data_dir, data_dir, errno);
    // Filled step by step; a return before the end drops it, and with it a lock already taken.
    // O_CLOEXEC on both descriptors keeps a program started by exec from inheriting them and
    // holding the locks on.
    DirLock held;
    // The lock that counts is on the directory itself: removing or replacing LOCK can't release it.
    held.dir.reset(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!held.dir) return cant_lock(errno);
    auto on_dir = take_flock(held.dir.get());
    if (std::holds_alternative<Locked>(on_dir)) return Locked{};
    if (const int* err = std::get_if<int>(&on_dir)) return cant_lock(*err);
    // LOCK is locked as well, for whoever looks there.
    const stdfs::path lock_path = data_dir / "LOCK";
    // O_NOFOLLOW | O_NONBLOCK: a LOCK that is a link or a device is refused instead of followed or hung on.
    held.file.reset(
        ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (!held.file) return refused("can't open " + path_text(lock_path), lock_path, data_dir, errno);
    // Either lock held elsewhere means the directory is in use, even when the one on the directory
    // itself was free.
    auto on_file = take_flock(held.file.get());
    if (std::holds_alternative<Locked>(on_file)) return Locked{};
    if (const int* err = std::get_if<int>(&on_file)) return cant_lock(*err);
    return held;
}

// The file gets the key and a line end, the caller the key alone; read_server_key trims the line
// end off again. When no random token can be had, it returns before anything is written.
Result<std::string, std::string> write_server_key(const stdfs::path& data_dir, disk::FileOps& ops,
                                                  const random::Source& source) {
    std::string key = CV_TRY(random::token(source));
    const stdfs::path p = data_dir / "server.key";
    auto written = disk::write_atomic(p, key + "\n", true, ops);
    if (!written.ok()) return Err{"can't write " + path_text(p) + ": " + written.error().text};
    return key;
}

// ---- Store ----

Store::Store()
    : download_bucket_(33554432.0, 536870912.0),
      limits_(30, 10, 200, false),
      ops_(real_ops_handle()),
      unix_secs_(now_secs),
      landed_(std::make_shared<Landed>()),
      turns_(std::make_shared<WriteTurns>()) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() {
    // A compaction still running finishes (and is taken in) before the files it writes are let go.
    settle();
}

// An empty unix_secs_ falls back to the system clock, as calling an empty std::function would
// throw.
std::uint64_t Store::now() const {
    owner_.check("the store");
    return unix_secs_ ? unix_secs_() : now_secs();
}

// Twice the file limit, held at the largest 64-bit value instead of wrapping. With a limit of
// 2^63, doubling would wrap to 0 and every snapshot would be over the cap; the test sends that
// limit to the maximum.
std::uint64_t Store::snapshot_cap() const {
    owner_.check("the store");
    const std::uint64_t l = file_limit();
    return l > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                             : 2 * l;
}

void Store::notice(std::string text) {
    owner_.check("the store");
    while (notices_.size() >= kMaxNotices)
        notices_.pop_front();
    notices_.push_back(std::move(text));
}

// The pointer leads into files_ itself, so changes through it change the store's entry, and it
// mustn't be used after that entry is removed.
Result<FileEntry*, std::string> Store::file_entry(std::string_view id) {
    owner_.check("the store");
    auto it = files_.find(id);
    if (it == files_.end()) return Err{std::string(text::kNoSuchFile)};
    return &it->second;
}

// Name, times and sequence number come from `entry`, but the size is looked up in files_ by id.
// `live`, when given, replaces the stored sequence number and supplies the count of people;
// without it the count is 0.
doc::FileInfo Store::file_info(std::string_view id, const FileEntry& entry,
                               std::optional<FilePresence> live) const {
    owner_.check("the store");
    doc::FileInfo info;
    info.id = std::string(id);
    info.name = entry.meta.name;
    info.created = entry.meta.created;
    info.updated = entry.meta.updated;
    info.seq = live ? live->seq : entry.meta.seq;
    auto it = files_.find(info.id);
    if (it != files_.end()) {
        info.bytes = it->second.bytes;
        // Bytes still pending in the journal count too: 1000 bytes in the entry and 200 pending
        // are given as 1200.
        if (it->second.journal) info.bytes += it->second.journal->pending.size();
    }
    info.people = live ? live->people : 0;
    return info;
}

// The disk comes first: when the write fails, this returns before server_key_ changes, and the
// store goes on with the key it had.
Result<std::string, std::string> Store::rotate_server_key() {
    owner_.check("the store");
    std::string key = CV_TRY(write_server_key(data_dir_, *ops_, random_));
    server_key_ = key;
    return key;
}

namespace {

// The server key of `server.key`: made when the file is missing, refused (never replaced) when it holds
// anything but one key.
Result<std::string, OpenFailure> read_server_key(const stdfs::path& data_dir, disk::FileOps& ops) {
    const stdfs::path p = data_dir / "server.key";
    const std::string shown = path_text(p);
    const OpenFailure not_a_key{shown + " isn't a server key (delete it to make a new one)"};
    auto cant_read = [&](int err) { return Err{refused("can't read " + shown, p, data_dir, err)}; };
    // O_NONBLOCK keeps the open from hanging on a pipe. What kind of file it is gets asked of the
    // open descriptor, so the answer is about the very file that is then read.
    fs::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        // Saved at once, because the lstat below may overwrite errno.
        const int err = errno;
        struct stat st {};
        // A new key is made only when the name itself is absent. A link whose target is missing
        // also gives ENOENT, but lstat finds the link, and that is refused as unreadable instead
        // of being replaced.
        if (err != ENOENT || ::lstat(p.c_str(), &st) == 0) return cant_read(err);
        auto made = write_server_key(data_dir, ops);
        if (!made.ok()) return Err{OpenFailure{std::move(made).error()}};
        return std::move(made).value();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return cant_read(errno);
    // A device, a pipe or a folder is no key file (a device could be read forever).
    if (!S_ISREG(st.st_mode)) return Err{not_a_key};
    if (static_cast<std::uint64_t>(st.st_size) > kServerKeyCap) return Err{not_a_key};
    std::string bytes;
    char buf[1024];
    // The size found above may be out of date by now, so the cap is checked again while reading.
    // The loop stops once it is passed: from 4096 bytes, one more read of at most 1024 ends it at
    // 5120 or less.
    while (bytes.size() <= kServerKeyCap) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return cant_read(errno);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    if (bytes.size() > kServerKeyCap) return Err{not_a_key};
    if (!utf8::is_valid(bytes))
        return Err{OpenFailure{"can't read " + shown + ": stream did not contain valid UTF-8"}};
    const std::string_view key = utf8::trim_white_space(bytes);
    // Judged after trimming, so white space around the key doesn't count: 16 to 64 key characters
    // are taken, while 15, or a space in the middle, is refused.
    if (key.size() < 16 || key.size() > 64 || !std::all_of(key.begin(), key.end(), is_key_char)) {
        return Err{not_a_key};
    }
    return std::string(key);
}

// A file that can't be looked at, such as a log.bin that isn't there, counts as 0. The clamp comes
// before the cast, which would turn a negative size into a huge one.
std::uint64_t size_of(const stdfs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
}

// The generation in log.bin's header, when the log is within its cap and has a sound header.
std::optional<std::uint64_t> log_generation(const stdfs::path& log_path, std::uint64_t cap) {
    // Only the header's bytes are read, however long the log is. Each failure gives nullopt, so
    // the caller compares generations only when there is one to compare.
    auto bytes = internal::read_regular(log_path, cap, disk::kLogHeader);
    if (!bytes.ok()) return std::nullopt;
    auto parsed = disk::parse_log(*bytes);
    if (!parsed.ok()) return std::nullopt;
    return parsed->generation;
}

}  // namespace

// Fills files_ and code_index_ from the folders under `files`. A folder that can't be used is
// passed over, mostly with a notice, and the scan goes on, so one damaged file doesn't stop the
// start. It needs data_dir_ and settings_ in place.
void Store::scan_files() {
    const stdfs::path files_dir = data_dir_ / "files";
    DIR* dir = ::opendir(files_dir.c_str());
    if (dir == nullptr) {
        notice("can't list " + path_text(files_dir) + ": " + fs::sys_error(errno).text);
        return;
    }
    std::vector<std::pair<std::string, stdfs::path>> names;
    while (dirent* d = ::readdir(dir)) {
        const std::string_view raw = d->d_name;
        if (raw == "." || raw == "..") continue;
        // The lossy name is for checks and messages, the raw one for the path. A name that isn't
        // valid UTF-8 gets a replacement character, which valid_file_id then refuses.
        names.emplace_back(utf8::lossy(raw), files_dir / std::string(raw));
    }
    ::closedir(dir);
    // readdir gives no fixed order; sorted, the file cap leaves out the same folders at each
    // start. With a cap of 2 and sound folders a, b and c, it is c that is skipped.
    std::sort(names.begin(), names.end());

    for (const auto& [name, folder] : names) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // What a removal cut short left of a folder it had renamed aside: the file was removed.
        if (name.ends_with(internal::kRemovedSuffix) &&
            valid_file_id(std::string_view(name).substr(0, name.size() - internal::kRemovedSuffix.size()))) {
            std::error_code ec;
            stdfs::remove_all(folder, ec);
            continue;
        }
        if (!valid_file_id(name)) {
            notice("skipped " + path_text(folder) + ": not a file folder of this server");
            continue;
        }
        // Counts the files taken so far, so skipped folders use up no place. It stands before the
        // clean-up and the loading, which leaves a folder over the cap untouched.
        if (files_.size() >= settings_.max_files) {
            notice("skipped file " + name + ": over the " + std::to_string(settings_.max_files) +
                   "-file cap");
            continue;
        }
        // The directory lock is held and this store has begun no writes yet, so a temporary found
        // here belongs to a write that never finished.
        for (const char* f :
             {"snapshot.bin", "log.bin", "meta.json", "links.json", "usage.json", "actions.json"}) {
            remove_quietly(disk::tmp_path(folder / f));
        }
        internal::remove_leftovers(
            folder, [](std::string_view n) { return n.starts_with("library-") && n.ends_with(".bin.tmp"); });

        struct Loaded {
            Meta meta;
            std::vector<Link> links;
            std::uint64_t generation;
        };
        // A lambda so that CV_TRY has something to return its error from: the first failure ends
        // the loading of this file only, and becomes the text of its notice.
        auto loaded = [&]() -> Result<Loaded, std::string> {
            auto meta_bytes = CV_TRY(disk::read_capped(folder / "meta.json", kMetaCap));
            auto meta = decode_record<Meta>(internal::as_text(meta_bytes));
            if (!meta.ok()) return Err{"meta.json is damaged (" + meta.error() + ")"};
            auto links_bytes = CV_TRY(disk::read_capped(folder / "links.json", kLinksCap));
            auto links = decode_record<std::vector<Link>>(internal::as_text(links_bytes));
            if (!links.ok()) return Err{"links.json is damaged (" + links.error() + ")"};
            // The whole snapshot is read, but only its generation outlives the lambda; the bytes
            // are let go before the next folder.
            auto snapshot = CV_TRY(disk::read_capped(folder / "snapshot.bin", snapshot_cap()));
            const disk::SnapshotView view = CV_TRY(disk::check_snapshot_header(snapshot));
            return Loaded{std::move(meta).value(), std::move(links).value(), view.generation};
        }();
        if (!loaded.ok()) {
            notice("skipped file " + name + ": " + loaded.error());
            continue;
        }
        // Not a reason to skip the file: a snapshot of generation 5 beside a log of generation 4
        // is only logged, and the entry is made as usual.
        if (auto gen = log_generation(folder / "log.bin", file_limit()); gen && *gen != loaded->generation) {
            CV_LOG(log::Level::Info, target::kStore,
                   "file at " + path_text(folder) +
                       ": its log isn't of its snapshot's generation; it is replayed over it when the file "
                       "opens");
        }
        FileEntry entry;
        entry.meta = std::move(loaded->meta);
        // meta.json may name a library version whose file isn't there. If it names 7 and
        // held_version finds 6, the entry takes 6; if it finds none, the entry has no library.
        // Only the entry in memory is changed here.
        if (entry.meta.library) {
            std::optional<LibraryMeta> held =
                library::held_version(folder, *entry.meta.library, file_limit());
            if (held != entry.meta.library)
                notice("file " + name + ": its library's version " +
                       std::to_string(entry.meta.library->version) + " was never written; " +
                       (held ? "version " + std::to_string(held->version) + " stays" : "it has none"));
            entry.meta.library = std::move(held);
        }
        entry.links = std::move(loaded->links);
        entry.bytes = size_of(folder / "snapshot.bin") + size_of(folder / "log.bin");
        entry.opened_written = entry.meta.opened;
        for (const Link& link : entry.links) {
            // Leads from a code's hash to the ids of the files with such a link, and one hash may
            // lead to several. Done before the entry is moved away below.
            if (link.code) code_index_[link.code->hash].insert(name);
        }
        // recount is given the entry that now sits in files_, since the local one has been moved
        // from.
        recount(files_.emplace(name, std::move(entry)).first->second);
    }
}

// Neither file is needed to start: a missing one leaves its list empty without a word, an
// unreadable or damaged one leaves it empty with a notice.
void Store::load_server_records() {
    for (const char* name : {"blocked.json", "reports.json"}) {
        const stdfs::path p = data_dir_ / name;
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) continue;
        auto bytes = disk::read_capped(p, kRecordsCap);
        if (!bytes.ok()) {
            notice(bytes.error());
            continue;
        }
        const std::string_view text = internal::as_text(*bytes);
        if (std::string_view(name) == "blocked.json") {
            auto texts = decode_record<std::vector<std::string>>(text);
            if (!texts.ok()) {
                notice(std::string(name) + " is damaged (" + texts.error() + ")");
                continue;
            }
            // Kept in the canonical form clients are known by (an IPv6 address as its /64), so that an
            // entry written by hand blocks its client and can be unblocked again.
            std::vector<IpAddr> list;
            // parse_addresses has to run first: it turns mapped IPv4 addresses into plain ones.
            // Cut to a /64 as IPv6, they would all become the same all-zero prefix, and blocking
            // one would block them all.
            for (const IpAddr& ip : parse_addresses(*texts))
                list.push_back(AddrKey::canonical_ip(ip));
            blocked_.assign(std::move(list));
        } else {
            auto list = decode_record<std::vector<doc::ReportInfo>>(text);
            if (!list.ok()) {
                notice(std::string(name) + " is damaged (" + list.error() + ")");
                continue;
            }
            for (doc::ReportInfo& r : list.value())
                reports_.push_back(std::make_shared<const doc::ReportInfo>(std::move(r)));
        }
    }
}

// open_dir with its failure reduced to the text; the errno is dropped. Unlike open_for_serving, it
// doesn't sweep, drop team links or check the disk.
Store::OpenResult Store::open(const stdfs::path& data_dir, Settings settings,
                              std::shared_ptr<disk::FileOps> ops) {
    auto opened = open_dir(data_dir, std::move(settings), std::move(ops));
    if (auto* failed = std::get_if<OpenFailure>(&opened)) return std::move(failed->text);
    if (std::holds_alternative<Locked>(opened)) return Locked{};
    return std::move(std::get<Store>(opened));
}

// The order matters: lock, clear temporaries, read or make the key, make `files`, load the
// plugins, then fill the store and scan. Failures up to making `files` end the opening; what goes
// wrong later with a single file or record becomes a notice.
std::variant<Store, Locked, OpenFailure> Store::open_dir(const stdfs::path& data_dir, Settings settings,
                                                         std::shared_ptr<disk::FileOps> ops) {
    auto locked = lock_data_dir(data_dir);
    if (std::holds_alternative<Locked>(locked)) return Locked{};
    if (auto* failed = std::get_if<OpenFailure>(&locked)) return std::move(*failed);
    DirLock lock_fd = std::move(std::get<DirLock>(locked));

    // Only under the lock: before it, such a temporary could belong to another server in the
    // middle of a write.
    for (const char* f : {"server.key", "blocked.json", "reports.json"}) {
        remove_quietly(disk::tmp_path(data_dir / f));
    }
    if (!ops) ops = real_ops_handle();
    auto key = read_server_key(data_dir, *ops);
    if (!key.ok()) return std::move(key).error();

    const stdfs::path files_dir = data_dir / "files";
    std::error_code ec;
    stdfs::create_directories(files_dir, ec);
    if (ec || !stdfs::is_directory(files_dir, ec)) {
        // Without an error code the path exists but isn't a folder, which is reported as ENOTDIR.
        const int err = ec ? ec.value() : ENOTDIR;
        return OpenFailure{
            "can't create " + path_text(files_dir) + ": " + (ec ? ec.message() : fs::sys_error(err).text),
            err};
    }

    // Takes `settings` and `ops` while they are whole; both are moved into the store further down,
    // as the limits' values are read before that too.
    DirectoryLoad plugins = load_plugin_directory(data_dir, settings, ops);

    Store store;
    store.limits_ = Limits(settings.connects_per_minute, settings.publishes_per_hour,
                           settings.messages_per_second, settings.open_publish, clock::monotonic_now());
    store.data_dir_ = data_dir;
    store.settings_ = std::move(settings);
    store.server_key_ = std::move(key).value();
    store.lock_ = std::move(lock_fd);
    store.ops_ = std::move(ops);
    store.directory_ = std::move(plugins.directory);
    for (auto& n : plugins.notices)
        store.notice(std::move(n));
    // After the fields above are set: the scan reads data_dir_, settings_ and through them its
    // caps.
    store.scan_files();
    store.load_server_records();
    return store;
}

// Opens the directory and then does the work only a serving start needs, which may change files on
// disk. A directory in use becomes an ordinary failure with its own text, so the caller has one
// kind of error to handle.
Result<Store, OpenFailure> Store::open_for_serving(const stdfs::path& data_dir, Settings settings,
                                                   std::shared_ptr<disk::FileOps> ops) {
    auto opened = open_dir(data_dir, std::move(settings), std::move(ops));
    if (std::holds_alternative<Locked>(opened))
        return Err{OpenFailure{std::string(text::kInUse) + path_text(data_dir)}};
    if (auto* failed = std::get_if<OpenFailure>(&opened)) return Err{std::move(*failed)};
    Store store = std::move(std::get<Store>(opened));
    store.sweep_at_open();
    store.drop_stale_team_links();
    // A disk below the floor already is said at start, not at the first change it refuses.
    (void)store.check_disk();
    return store;
}

namespace {

// "1073741824 bytes (1024 MiB)".
std::string bytes_text(std::uint64_t n) {
    // The MiB are rounded down: 1572864 bytes, one and a half MiB, show as 1, and anything under
    // 1048576 shows as 0.
    return std::to_string(n) + " bytes (" + std::to_string(n / 1048576) + " MiB)";
}

}  // namespace

// Logs only when the answer changes. With a floor of 100 bytes, 90 free warns once, 80 after it
// says nothing, and 100 says that changes are taken again, as free space equal to the floor is
// enough.
void Store::log_disk_turn(const std::optional<fs::SysError>& failed) {
    // A failed reading counts as not refusing, so `free` isn't used then. The branch for it below
    // is therefore reached only when changes were being refused until now.
    const bool refusing = !failed && disk_check_.free < settings_.min_free_bytes;
    if (refusing == disk_check_.refusing) return;
    disk_check_.refusing = refusing;
    const std::string disk = "the disk of the data directory " + path_text(data_dir_);
    const std::string floor = bytes_text(settings_.min_free_bytes);
    if (refusing) {
        log::warn(target::kStore, disk + " has " + bytes_text(disk_check_.free) + " free, less than the " +
                                      floor +
                                      " kept free: no changes or new files are taken until it has more");
    } else if (failed) {
        log::warn(target::kStore, "can't read how much of " + disk + " is free (" + failed->text +
                                      "): changes and new files are taken again");
    } else {
        log::warn(target::kStore, disk + " has " + bytes_text(disk_check_.free) + " free, at least the " +
                                      floor + " kept free: changes and new files are taken again");
    }
}

void Store::drop_stale_team_links() {
    const std::optional<doc::Access> team = settings_.team_access;
    for (auto& [id, entry] : files_) {
        // A team link is stale when no team access is set, or when its own access differs from the
        // one set now. Links without a team are never touched.
        auto stale = [&](const Link& l) { return l.team.has_value() && (!team || l.access != *team); };
        // Spares the files with nothing to drop a rewrite of links.json.
        if (std::none_of(entry.links.begin(), entry.links.end(), stale)) continue;
        // The list is copied before it is cut, so that a failed write can put back exactly what
        // was there.
        std::vector<Link> before = entry.links;
        std::erase_if(entry.links, stale);
        auto written = json::write_links(file_folder(data_dir_, id) / "links.json", entry.links);
        if (!written.ok()) {
            // Kept, as links.json still holds them; the link check refuses them.
            entry.links = std::move(before);
            notice("file " + id + ": its old team links couldn't be removed (" + written.error() +
                   "); they are refused, but would work again if team_files were set back to their access");
        }
    }
}

}  // namespace corvanta::store
