// The state of a store, reached directly: for tests and benchmarks only, which set up and inspect
// states that no request makes (a file aged by hand, a clock that stands still, a failing disk).
#pragma once

#include "corvanta/store/disk_format.hpp"  // tests and benchmarks write and read the files as stored
#include "corvanta/store/store.hpp"

namespace corvanta::store {

struct StoreAccess {
    static DirLock& lock(Store& s) { return s.lock_; }
    static std::filesystem::path& data_dir(Store& s) { return s.data_dir_; }
    static Settings& settings(Store& s) { return s.settings_; }
    static std::string& server_key(Store& s) { return s.server_key_; }
    static std::deque<std::string>& notices(Store& s) { return s.notices_; }
    static std::vector<std::shared_ptr<const doc::ReportInfo>>& reports(Store& s) { return s.reports_; }
    static std::deque<std::string>& retired_codes(Store& s) { return s.retired_codes_; }
    static std::vector<std::string>& failed_files(Store& s) { return s.failed_files_; }
    static Limits& limits(Store& s) { return s.limits_; }
    static CodeIndex& code_index(Store& s) { return s.code_index_; }
    // Whatever is changed through it is counted afresh by the next size check.
    static std::map<std::string, FileEntry, std::less<>>& files(Store& s) {
        s.tallies_stale_ = true;
        return s.files_;
    }
    // Whether the byte tallies kept as the files change are what a walk over the files finds now (after
    // the files were reached directly, from the next change on).
    static bool tallies_hold(Store& s) {
        if (s.tallies_stale_) s.retally();
        return s.tallies_hold();
    }
    static BlockedList& blocked(Store& s) { return s.blocked_; }
    static std::uint64_t& next_sweep(Store& s) { return s.next_sweep_; }
    static std::shared_ptr<disk::FileOps>& ops(Store& s) { return s.ops_; }
    static std::function<clock::Instant()>& monotonic(Store& s) { return s.monotonic_; }
    static std::function<std::uint64_t()>& unix_secs(Store& s) { return s.unix_secs_; }
    // Where the store's new ids and tokens come from (empty: the kernel's random source); a simulation
    // gives a seeded one so that a run names every file and link the same way each time.
    static random::Source& random(Store& s) { return s.random_; }
    static std::function<void()>& before_compaction_encode(Store& s) { return s.before_compaction_encode_; }
    // The store's background work (log syncs, saves, readings) runs at once on the thread that hands it
    // over; set before the store's first such work.
    static void run_background_inline(Store& s) { s.inline_background_ = true; }
    // The store's background work (log syncs, saves and compactions, readings) is handed to `hand_over`
    // with its pool's name ("store-sync", "store-save", "store-open"), whoever runs it and when; set
    // before the store's first such work.
    static void run_background_by(Store& s, std::function<void(const char* pool, Job job)> hand_over) {
        s.background_hand_over_ = std::move(hand_over);
    }
    static void forget_code(Store& s, std::string_view file, const std::optional<Sealed>& code) {
        s.forget_code(file, code);
    }
};

}  // namespace corvanta::store
