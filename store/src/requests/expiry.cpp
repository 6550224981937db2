// The expiry of idle files published without the server key.
#include "corvanta/base/log.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/store/store.hpp"
#include "store_internal.hpp"

namespace corvanta::store {

namespace {

// Whether the file is expired at `at`: published without the key, no room in it, not being read, and
// idle for longer than `idle` seconds.
bool expired(const FileEntry& entry, std::uint64_t idle, std::uint64_t at) {
    // An `idle` of 0 turns expiry off.
    if (idle == 0 || entry.logging() || entry.state == FileState::Opening || !entry.meta.owner) return false;
    auto expires = files::expires_of(entry.meta, idle);
    return expires && at >= *expires;
}

}  // namespace

// Closes warm files that have been so for more than 60 seconds, then returns the ids of the
// expired ones. It removes none of them; that is up to the caller.
std::vector<std::string> Store::sweep() {
    const uint64_t at = now();
    // add_sat stops at the largest value, so the next time can't wrap round to a small one and
    // make every call sweep.
    next_sweep_ = add_sat(at, kSweepEvery);
    const clock::Instant mono = monotonic_();
    for (auto& [id, entry] : files_) {
        if (entry.state != FileState::Warm) continue;
        // The first test keeps the difference from being taken when warm_since is not in the past.
        if (mono > entry.warm->warm_since && mono - entry.warm->warm_since > std::chrono::seconds(60)) {
            entry.warm.reset();
            entry.move_to(FileState::Closed);
        }
    }
    std::vector<std::string> doomed;
    for (const auto& [id, entry] : files_) {
        if (expired(entry, settings_.idle_secs, at)) doomed.push_back(id);
    }
    return doomed;
}

std::vector<std::string> Store::expiry_due() {
    owner_.check("the store");
    // Cheap to call often: before the next sweep is due it returns an empty list and touches
    // nothing.
    if (now() < next_sweep_) return {};
    std::vector<std::string> doomed = sweep();
    write_library_stats(false);
    return doomed;
}

std::shared_ptr<PendingWrite> Store::expire_file(std::string_view id) {
    owner_.check("the store");
    auto it = files_.find(id);
    // Checked afresh, since time may have passed since the sweep: the file may be gone or in use
    // again. A null result means there is nothing to write.
    if (it == files_.end() || !expired(it->second, settings_.idle_secs, now())) return nullptr;
    // The file leaves the store's memory at once; only the deletion of its folder is left to the
    // pending write.
    auto folder = forget_file(id);
    if (!folder.ok()) return nullptr;
    auto pending = std::make_shared<PendingWrite>();
    // Captures copies and not `this`, so the write doesn't reach into the store from wherever it
    // runs.
    pending->write = [folder = *folder, ops = ops_] {
        return delete_file_folder(folder, ops ? *ops : disk::real_ops());
    };
    pending->commit = [id = std::string(id), folder = *folder,
                       undeleted = undeleted_](Result<void, std::string> deleted) {
        // A folder that couldn't be deleted is remembered, and delete_undeleted_folders tries it
        // again.
        if (!deleted.ok()) undeleted->push_back(folder);
        if (deleted.ok()) {
            log::info(target::kLinks, "removed file " + id);
            CV_LOG_INFO(target::kFiles, "event=expired file=" + id);
        } else {
            CV_LOG_WARN(target::kFiles, "event=expire_failed file=" + id + " reason=" + deleted.error());
        }
        return deleted;
    };
    return pending;
}

void Store::expire() {
    owner_.check("the store");
    // sweep returns its own list of ids, so remove_file can erase from files_ during this loop.
    // Unlike expire_file, it deletes each folder before going on.
    for (const auto& id : sweep()) {
        auto r = remove_file(id);
        if (r.ok()) {
            CV_LOG_INFO(target::kFiles, "event=expired file=" + id);
        } else {
            CV_LOG_WARN(target::kFiles, "event=expire_failed file=" + id + " reason=" + r.error());
        }
    }
}

void Store::sweep_at_open() {
    expire();
}

}  // namespace corvanta::store
