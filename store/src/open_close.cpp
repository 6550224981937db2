// Opening a file for a live session (from its warm state, or from snapshot.bin with log.bin replayed
// over it and whatever is damaged repaired) and closing it again (written out, compacted when the
// session moved on, and kept warm for a quick reopening).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "corvanta/base/log.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/store/store.hpp"

namespace corvanta::store {

namespace {

constexpr auto kWarmAge = std::chrono::seconds(60);
constexpr std::uint64_t kWarmFileBytes = 268435456;
constexpr std::uint64_t kWarmTotalBytes = 268435456;
constexpr std::size_t kWarmOthers = 15;
constexpr std::uint64_t kOpenedEvery = 3600;
constexpr std::uint64_t kMaxGeneration = std::numeric_limits<std::uint64_t>::max();
constexpr doc::ClientId kNoClient = doc::kNoClientLeft;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > kMaxGeneration - b ? kMaxGeneration : a + b;
}

doc::ClientId after(doc::ClientId c) {
    return c == kNoClient ? kNoClient : c + 1;
}

// A session rebuilt from a decoded snapshot, with the next client id and histories repaired.
doc::DocResult<doc::Session> rebuild(const doc::Snapshot& snap, const doc::SessionLimits& limits) {
    doc::Session s = CV_TRY(doc::Session::restore(snap, limits));
    if (snap.next_client == kNoClient) {
        // A snapshot that says no id is left may have been saturated by mistake: the ids actually given
        // out say where to go on.
        std::optional<doc::ClientId> highest;
        for (const auto& [client, h] : snap.histories)
            highest = std::max(highest.value_or(0), client);
        for (const doc::BatchRef& b : snap.recent) {
            if (b) highest = std::max(highest.value_or(0), b->client);
        }
        const doc::ClientId c = highest ? after(*highest) : 0;
        const doc::ClientId from_doc = after(s.document().highest_client_id());
        s.set_next_client(std::max(from_doc, c));
    }
    s.drop_histories_from(s.next_client());
    s.start_log();
    return s;
}

}  // namespace

void Store::update_meta(std::string_view id) {
    owner_.check("the store");
    auto it = files_.find(std::string(id));
    if (it == files_.end()) return;
    auto written = json::write_meta(file_folder(data_dir_, id) / "meta.json", it->second.meta);
    if (written.ok()) {
        it->second.opened_written = it->second.meta.opened;
    } else {
        log::warn(target::kFiles,
                  "file " + std::string(id) + ": couldn't update meta.json: " + written.error());
    }
}

void Store::touch_opened(std::string_view id) {
    owner_.check("the store");
    const std::uint64_t t = now();
    auto it = files_.find(std::string(id));
    if (it == files_.end()) return;
    it->second.meta.opened = t;
    if (t >= sat_add(it->second.opened_written, kOpenedEvery)) update_meta(id);
}

Result<doc::Session, std::string> Store::open_file(std::string_view id) {
    owner_.check("the store");
    const std::string name(id);
    auto fail = [&](const std::string& why) -> Result<doc::Session, std::string> {
        const std::string line = "file " + name + " can't be opened: " + why;
        log::error(target::kBackend, line);
        notice(line);
        return Err{std::string(text::kCantOpen)};
    };
    // Only a file the store holds is ever looked for on disk.
    if (files_.find(name) == files_.end()) return fail(std::string(text::kNoSuchFile));
    touch_opened(id);

    // 2. A warm state young enough is taken over as it is.
    if (auto it = files_.find(name); it != files_.end() && it->second.warm) {
        WarmState warm = std::move(*it->second.warm);
        it->second.warm.reset();
        const clock::Instant t = monotonic_();
        const auto age = t > warm.warm_since ? t - warm.warm_since : clock::Instant::duration::zero();
        if (age <= kWarmAge) {
            it->second.journal = std::move(warm.journal);
            return std::move(warm.session);
        }
    }

    // 3. The snapshot.
    const std::filesystem::path folder = file_folder(data_dir_, id);
    auto snap_bytes = disk::read_capped(folder / "snapshot.bin", snapshot_cap());
    if (!snap_bytes.ok()) return fail(snap_bytes.error());
    auto snap = disk::read_snapshot(*snap_bytes);
    snap_bytes = Bytes{};
    if (!snap.ok()) return fail(snap.error());
    const std::uint64_t g = snap->generation;

    // 4. The session.
    auto rebuilt = rebuild(snap->snapshot, settings_.session);
    if (!rebuilt.ok()) return fail("the snapshot can't be used: " + rebuilt.error().fmt());
    doc::Session session = std::move(rebuilt).value();
    snap->snapshot = doc::Snapshot{};

    // 5. The log.
    std::vector<std::string> found;
    bool new_generation = false;
    std::uint64_t replayed = 0;
    const std::filesystem::path log_path = folder / "log.bin";
    auto log_bytes = disk::read_capped(log_path, file_limit());
    if (!log_bytes.ok()) {
        struct stat st {};
        if (::lstat(log_path.c_str(), &st) != 0 && errno == ENOENT) {
            found.push_back("file " + name + ": " + log_bytes.error() + "; starting a new log");
            new_generation = true;
        } else {
            return fail("its log can't be read (" + log_bytes.error() + "); it was left as it is");
        }
    } else if (auto parsed = disk::parse_log(*log_bytes); !parsed.ok()) {
        const std::filesystem::path aside =
            folder / ("log.bin.unreadable-" + std::to_string(g) + "-" + std::to_string(now()));
        if (ops_->rename(log_path, aside) != 0) {
            return fail(parsed.error() + ", and it couldn't be moved aside (" + fs::sys_error(errno).text +
                        ")");
        }
        found.push_back("file " + name + ": " + parsed.error() + "; it was moved aside to " +
                        utf8::lossy(aside.native()) + "; starting a new log");
        new_generation = true;
    } else if (parsed->generation == g) {
        for (const doc::JournalEntry& e : parsed->entries) {
            auto r = session.replay_batch(e);
            if (!r.ok()) {
                found.push_back("file " + name + ": its log stops making sense after " +
                                std::to_string(replayed) + " entries (" + r.error().fmt() +
                                "); the rest was dropped");
                new_generation = true;
                break;
            }
            ++replayed;
        }
        if (parsed->stop) {
            found.push_back("file " + name + ": its log ended with " + *parsed->stop +
                            "; that part was dropped");
            new_generation = true;
        }
    } else {
        const std::uint64_t s = session.seq();
        std::optional<doc::DocError> failure;
        for (const doc::JournalEntry& e : parsed->entries) {
            auto r = session.replay_batch(e);
            if (!r.ok()) {
                failure = r.error();
                break;
            }
        }
        const std::uint64_t r = session.seq() > s ? session.seq() - s : 0;
        const std::string head = "file " + name + ": its log's generation (" +
                                 std::to_string(parsed->generation) + ") doesn't match its snapshot's (" +
                                 std::to_string(g) + ")";
        if (r > 0) {
            found.push_back(head + ", but it held " + std::to_string(r) +
                            " changes the snapshot didn't; they were recovered");
        }
        if (failure) {
            found.push_back(head + " and it stops making sense after " + std::to_string(r) +
                            " newer changes (" + failure->fmt() + "); the rest was dropped");
        }
        new_generation = true;
    }
    log_bytes = Bytes{};

    // 6. Notices and the journal.
    for (const std::string& n : found) {
        log::warn(target::kJournal, n);
        notice(n);
    }
    session.start_log();
    fs::UniqueFd fd(ops_->open(log_path, O_WRONLY | O_APPEND, 0));
    Journal j;
    if (new_generation || !fd) {
        fd.reset();
        if (g == kMaxGeneration) return fail("the file's generation can't go any higher");
        auto fresh = journal::write_generation(*this, id, g + 1, session);
        if (!fresh.ok()) return fail(fresh.error().text);
        j = std::move(fresh).value();
    } else {
        struct stat st {};
        j.fd = std::move(fd);
        j.generation = g;
        j.entries = replayed;
        j.written = ::fstat(j.fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : disk::kLogHeader;
        j.dirty = replayed != 0;
    }
    auto it = files_.find(name);
    if (it == files_.end()) return fail(std::string(text::kNoSuchFile));
    it->second.journal = std::move(j);
    return session;
}

void Store::close_file(std::string_view id, doc::Session session) {
    owner_.check("the store");
    const std::string name(id);
    settle(id);
    bool written_out = false;
    if (auto it = files_.find(name); it != files_.end() && it->second.journal) {
        const std::uint64_t s = it->second.meta.seq;
        auto appended = journal::append(id, *it->second.journal, *ops_);
        if (appended.ok()) {
            it->second.bytes += *appended;
            written_out = true;
        }
        if (!appended.ok() || (it->second.journal->dirty && session.seq() > s)) compact(id, session);
    }
    std::erase(failed_files_, name);

    auto it = files_.find(name);
    if (it != files_.end() && it->second.journal) {
        Journal j = std::move(*it->second.journal);
        it->second.journal.reset();
        if (written_out && j.pending.empty() && it->second.bytes <= kWarmFileBytes) {
            // Make room among the warm files, oldest first.
            std::vector<std::pair<clock::Instant, FileEntry*>> warm;
            for (auto& [other_id, other] : files_) {
                if (other.warm) warm.emplace_back(other.warm->warm_since, &other);
            }
            std::sort(warm.begin(), warm.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            std::size_t n = warm.size();
            std::uint64_t b = 0;
            for (const auto& w : warm)
                b = sat_add(b, w.second->bytes);
            for (const auto& w : warm) {
                if (!(n > kWarmOthers || sat_add(b, it->second.bytes) > kWarmTotalBytes)) break;
                w.second->warm.reset();
                n -= 1;
                b = b > w.second->bytes ? b - w.second->bytes : 0;
            }
            it->second.warm.reset();
            it->second.warm.emplace(WarmState{std::move(session), std::move(j), monotonic_()});
        }
    }
    touch_opened(id);
}

}  // namespace corvanta::store
