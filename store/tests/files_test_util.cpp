// Helpers of the store's tests, compiled once for every test source.
#include "files_test_util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <new>
#include <random>

#include "corvanta/base/worker_pool.hpp"
#include "corvanta/document/records/json/node_kind.hpp"
#include "corvanta/json/mapping.hpp"
#include "corvanta/store/disk_format.hpp"
#include "corvanta/store/store_access.hpp"

namespace corvanta::store::testing {

TempDir::TempDir() {
    std::random_device rd;
    // The process id separates test programs running side by side, and the two random draws
    // separate folders made within one process.
    path_ = stdfs::temp_directory_path() / ("corvanta-store-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(rd()) + std::to_string(rd()));
    stdfs::create_directories(path_);
}

TempDir::~TempDir() {
    // A destructor must not throw, so the walk and the removal use the overloads that take an
    // error code; an error ends the walk early and the removal is still tried.
    std::error_code ec;
    // Make every folder writable again first (a test may have taken rights away).
    for (auto it = stdfs::recursive_directory_iterator(path_, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        // Removing an entry needs write and search rights on the folder that holds it, so files
        // are left as they are. The walk yields a folder before going into it, so the rights given
        // here also let the next increment read it.
        if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
    }
    stdfs::remove_all(path_, ec);
}

Bytes read_all(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that is missing or can't be opened reads as no bytes, the same as an empty one.
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
std::string read_text(const stdfs::path& p) {
    Bytes b = read_all(p);
    return std::string(b.begin(), b.end());
}
void write_all(const stdfs::path& p, ByteSpan b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
void write_text(const stdfs::path& p, std::string_view s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}
unsigned mode_of(const stdfs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
    // 0100600 gives 0600.
    return st.st_mode & 07777;
}

doc::SessionLimits limits() {
    doc::SessionLimits l = Settings{}.session;
    l.max_message_bytes = 1 << 20;
    return l;
}

json::Value kind_json(doc::NodeKind::Index k) {
    return json::to_value(doc::NodeKind::of(k));
}

// A new file's document: one page.
doc::Document new_document() {
    doc::Document d = doc::Document::new_empty("File");
    EXPECT_TRUE(d.add_page("Page 1").ok());
    d.set_current_page(d.pages().front());
    return d;
}

// A session over a one-page document with journaling on.
doc::Session new_session() {
    doc::Session s = doc::Session::create(new_document(), limits());
    s.start_log();
    return s;
}

// A joined client of a session.
doc::ClientId join(doc::Session& s, std::string name) {
    doc::ClientMessage::Join j;
    j.protocol = doc::PROTOCOL;
    j.name = std::move(name);
    j.color = "#00FF00";
    j.client = "app/1";
    auto r = s.join(j, doc::Access::Edit);
    EXPECT_FALSE(r.refused()) << (r.refused() ? r.reason() : "");
    // A refused join is recorded as a failure but doesn't stop the test, which goes on with client
    // 0.
    return r.refused() ? 0 : r.joined().client;
}

// One accepted batch from the client: a frame named `name` with the client's `n`-th id.
void add_frame(doc::Session& s, doc::ClientId c, std::uint32_t n, std::string name) {
    const doc::NodeId id = doc::make_node_id(c, n);
    // `n` must be new for this client, since it numbers the node and the batch alike. It also goes
    // into the text after the page: 101 gives "a0101V".
    std::vector<doc::Change> changes{
        doc::Change::CreateNode{id,
                                kind_json(doc::NodeKind::Frame),
                                s.document().pages().front(),
                                "a0" + std::to_string(n) + "V",
                                {{doc::NodeProp::Name, json::Value(std::move(name))}}}};
    // An accepted batch raises the sequence number by exactly one, so comparing with the value
    // from before catches a batch that was turned down.
    const std::uint64_t before = s.seq();
    s.handle_message(c, doc::ClientMessage::Changes{s.seq(), n, std::move(changes)});
    EXPECT_EQ(s.seq(), before + 1);
}

// The document as the changes that build it (for comparing two sessions).
std::vector<doc::Change> state_of(const doc::Session& s) {
    auto r = s.full_state();
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : std::vector<doc::Change>{};
}

Meta meta_of(std::string name, std::uint64_t seq) {
    Meta m;
    m.name = std::move(name);
    m.created = 1700000000;
    m.updated = 1700000000;
    m.seq = seq;
    return m;
}

void make_folder(const stdfs::path& data_dir, const std::string& id, const doc::Session& s,
                 const FolderSpec& spec) {
    const stdfs::path folder = data_dir / "files" / id;
    stdfs::create_directories(folder);
    auto snap = s.snapshot();
    // On failure this returns from the helper only: the caller goes on with a folder that holds
    // none of its files.
    ASSERT_TRUE(snap.ok());
    write_all(folder / "snapshot.bin", *disk::write_snapshot(spec.generation, *snap));
    if (spec.write_log) {
        // Without a generation of its own the log takes the snapshot's, so the two belong
        // together. A spec with generation 1 and log_generation 2 puts a log of 2 beside a
        // snapshot of 1.
        Bytes log = disk::log_header(spec.log_generation.value_or(spec.generation));
        for (const auto& e : spec.entries) {
            Bytes r = *disk::frame_entry(e);
            log.insert(log.end(), r.begin(), r.end());
        }
        write_all(folder / "log.bin", log);
    }
    write_text(folder / "meta.json", layout_record(spec.meta));
    write_text(folder / "links.json", layout_record(spec.links));
}

Store open_store(const stdfs::path& dir, Settings settings, std::shared_ptr<disk::FileOps> ops) {
    auto r = Store::open(dir, std::move(settings), std::move(ops));
    if (auto* err = std::get_if<std::string>(&r)) ADD_FAILURE() << *err;
    EXPECT_TRUE(std::holds_alternative<Store>(r));
    // After an error this throws std::bad_variant_access, so the test ends here, with the store's
    // reason already recorded above.
    return std::move(std::get<Store>(r));
}

bool has_notice(const Store& s, std::string_view text) {
    return std::find(s.notices().begin(), s.notices().end(), text) != s.notices().end();
}

bool has_notice_starting(const Store& s, std::string_view start) {
    return std::any_of(s.notices().begin(), s.notices().end(),
                       [&](const std::string& n) { return n.starts_with(start); });
}

Result<doc::Session, std::string> open_in_background(Store& s, const std::string& id) {
    // Shared with the callback, because the wait below can give up while the reading still runs; a
    // local object would be gone when the callback sets it.
    auto read = std::make_shared<Completion>();
    auto started = s.start_open(id, [read] { read->set(); });
    if (!started.ok()) return Err{std::move(started).error()};
    // The session may be there at once, and then there is no reading to wait for.
    if (*started) return std::move(**started);
    if (!read->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)))
        return Err{std::string("the reading never ended")};
    auto taken = s.take_opened(id);
    if (!taken.ok()) return Err{std::move(taken).error()};
    if (!*taken) return Err{std::string("the reading was taken in with nothing")};
    return std::move(**taken);
}

void let_warm_go(Store& s, const std::string& id) {
    FileEntry& e = StoreAccess::files(s).at(id);
    if (e.state != FileState::Warm) return;
    e.warm.reset();
    e.move_to(FileState::Closed);
}

void FaultyOps::add(Fault f) {
    std::lock_guard lock(mutex);
    faults.push_back(std::move(f));
}
// Only the faults go: the paths of open descriptors stay, so faults added later still match files
// opened before.
void FaultyOps::clear() {
    std::lock_guard lock(mutex);
    faults.clear();
}

int FaultyOps::open(const stdfs::path& file, int flags, mode_t mode) {
    // The fault is looked up before the real call, so an open made to fail neither creates nor
    // truncates the file.
    if (auto e = hit(Call::Open, file.native())) return fail(e);
    const int fd = disk::FileOps::open(file, flags, mode);
    if (fd >= 0) {
        std::lock_guard lock(mutex);
        // Assigned rather than inserted, because the system reuses descriptor numbers: the newest
        // open of a number decides its path.
        fd_paths[fd] = file.native();
    }
    return fd;
}
ssize_t FaultyOps::write(int fd, const void* data, std::size_t len) {
    std::ptrdiff_t short_write = -1;
    if (auto e = hit(Call::Write, path_of(fd), &short_write)) {
        // A torn write: part of the bytes reach the file before the failure.
        if (short_write > 0) {
            (void)disk::FileOps::write(fd, data,
                                       std::min<std::size_t>(len, static_cast<std::size_t>(short_write)));
        }
        // The call fails even when some bytes were written: with short_write 7 and a 20-byte
        // record, 7 bytes are in the file and the caller gets -1.
        return fail(e);
    }
    return disk::FileOps::write(fd, data, len);
}
int FaultyOps::fsync(int fd) {
    if (auto e = hit(Call::Fsync, path_of(fd))) return fail(e);
    return disk::FileOps::fsync(fd);
}
int FaultyOps::fdatasync(int fd) {
    ++fdatasyncs;
    // Runs before the fault lookup and without the mutex, so a hook that blocks holds up this sync
    // but not the calls of other threads, and a sync about to fail is held too.
    if (before_fdatasync) before_fdatasync();
    if (auto e = hit(Call::Fdatasync, path_of(fd))) return fail(e);
    return disk::FileOps::fdatasync(fd);
}
int FaultyOps::ftruncate(int fd, off_t length) {
    if (auto e = hit(Call::Ftruncate, path_of(fd))) return fail(e);
    return disk::FileOps::ftruncate(fd, length);
}
int FaultyOps::rename(const stdfs::path& from, const stdfs::path& to) {
    // Matched by the new name, so a fault for a file put in place through a temporary name is
    // given the final name.
    if (auto e = hit(Call::Rename, to.native())) return fail(e);
    return disk::FileOps::rename(from, to);
}
int FaultyOps::sync_dir(const stdfs::path& dir) {
    if (auto e = hit(Call::SyncDir, dir.native())) return fail(e);
    return disk::FileOps::sync_dir(dir);
}
int FaultyOps::statvfs(const stdfs::path& where, struct ::statvfs* out) {
    ++statvfs_calls;
    if (statvfs_fails) return fail(EIO);
    const int rc = disk::FileOps::statvfs(where, out);
    if (rc == 0 && free_space != std::numeric_limits<std::uint64_t>::max()) {
        // With a fragment size of 1, the block count is the free space in bytes: 5000 reads as
        // 5000 blocks of 1. The highest value of free_space leaves the real answer alone.
        out->f_frsize = 1;
        out->f_bavail = free_space;
    }
    return rc;
}

int FaultyOps::fail(int e) {
    errno = e;
    return -1;
}
// Takes the mutex itself, so it must not be called with it held; callers finish it before hit()
// locks again. An unknown descriptor gives an empty path, which only faults without a path_part
// match.
std::string FaultyOps::path_of(int fd) {
    std::lock_guard lock(mutex);
    auto it = fd_paths.find(fd);
    return it == fd_paths.end() ? std::string() : it->second;
}
// Faults are tried in the order they were added, and the first that matches with no skips left
// decides; 0 lets the call through.
int FaultyOps::hit(Call call, const std::string& path, std::ptrdiff_t* short_write) {
    std::lock_guard lock(mutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->call != call) continue;
        if (!it->path_part.empty()) {
            if (it->suffix ? !path.ends_with(it->path_part) : path.find(it->path_part) == std::string::npos)
                continue;
        }
        if (it->skip > 0) {
            // A fault that lets the call pass still counts it, and the search goes on to later
            // faults. With skip 1 the first matching call takes it to 0 and the second fails.
            --it->skip;
            continue;
        }
        // Copied out first, since erasing a one-time fault below invalidates the iterator. That
        // erase also comes before the throw, so a throwing fault is used up as well.
        const int e = it->err;
        const bool throws = it->throws;
        if (short_write) *short_write = it->short_write;
        if (it->once) faults.erase(it);
        if (throws) throw std::bad_alloc();
        return e;
    }
    return 0;
}

}  // namespace corvanta::store::testing
