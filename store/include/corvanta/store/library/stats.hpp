// Library usage statistics: the cleaning of what subscribers report and the calendar weeks that
// insertions and detachments are counted in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta::store {

// The text without control characters (below U+0020, U+007F to U+009F) and bidirectional controls
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), cut after `n` characters kept.
std::string tidy_text(std::string_view text, std::size_t n);

namespace library {

inline constexpr std::uint64_t kWeek = 604800;
inline constexpr std::size_t kMaxPairsSorted = 4000;
inline constexpr std::size_t kMaxPairsKept = 1000;

// UNIX seconds of the Monday 00:00 UTC that starts the week of `t` (0 beyond the calendar's range).
std::uint64_t week_start(std::uint64_t t);

// Counts of 0 dropped (at most 4000 others kept), sorted by id then count, the smallest count of each
// id kept, at most 1000 pairs.
std::vector<std::pair<std::uint64_t, std::uint32_t>> clean_ids(
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs);
// The same for names, sorted by their bytes.
std::vector<std::pair<std::string, std::uint32_t>> clean_names(
    std::vector<std::pair<std::string, std::uint32_t>> pairs);

// A subscriber's file text as reported: trimmed of Unicode white space, tidied, at most 256 characters.
std::string clean_subscriber(std::string_view text);

}  // namespace library
}  // namespace corvanta::store

#include <memory>
#include <unordered_set>

#include "corvanta/base/result.hpp"
#include "corvanta/document/messages/library_messages.hpp"
#include "corvanta/store/records/records.hpp"

namespace corvanta::store {

class Store;

namespace library {

inline constexpr std::size_t kMaxSubscribers = 200;
inline constexpr std::size_t kMaxPeaks = 1000;
inline constexpr std::size_t kMaxWeekRows = 20000;
inline constexpr std::size_t kMaxNameBytes = 64;
inline constexpr std::size_t kMaxNamesTaken = 250;
inline constexpr std::uint64_t kWriteEvery = 60;
inline constexpr std::uint64_t kHistoryKept = 53 * kWeek;   // rows this old are dropped
inline constexpr std::uint64_t kHistoryShown = 52 * kWeek;  // rows this recent are answered

// One library's statistics as the store keeps them while it runs. A write or a listing of them reads on
// its own thread the subscribers' entries as they were when it was handed over, sharing them (`lend`): an
// entry shared so is copied before it changes (`owned`), and once every reader has ended (`given_back`)
// every entry is this thread's alone. Always held by a shared_ptr, which such a listing holds too.
struct FileStats : std::enable_shared_from_this<FileStats> {
    std::vector<std::shared_ptr<UsageEntry>> usage;
    std::vector<WeekActions> actions;
    std::uint64_t written_at = 0;
    bool dirty = false;
    std::size_t readers = 0;                       // the writes and listings under way
    std::unordered_set<const UsageEntry*> shared;  // the entries they hold

    // `entry`, copied first when a reader under way holds it: the one to change.
    UsageEntry& owned(std::shared_ptr<UsageEntry>& entry);
    // The entries, in their order, for a reader on another thread.
    std::vector<std::shared_ptr<const UsageEntry>> lend();
    // A reader of `stats` has ended (the statistics may be gone meanwhile).
    static void given_back(const std::weak_ptr<FileStats>& stats);
};

// The answer to a listing (ListUsage, ListDetached or ListStyles) of `entries`. Any thread.
doc::LibraryReply list_entries(const doc::LibraryRequest& request,
                               const std::vector<std::shared_ptr<const UsageEntry>>& entries);

Result<void, std::string> record_usage(Store& store, std::string_view file, const doc::Usage& usage);
Result<void, std::string> record_usage_entry(Store& store, std::string_view file,
                                             const doc::SubscriberStyles& report);
Result<void, std::string> record_action(Store& store, std::string_view file, const doc::Usage& report,
                                        bool detachment);
Result<std::vector<WeekActions>, std::string> week_actions(Store& store, std::string_view file);

// `usage.json`'s text for `usage`, at most `cap` bytes long (the cap the file is read with): when all of
// it would be longer, the subscribers reported to longest ago (as the entries are trimmed) are left out,
// as many as must be, and the rest keep their order. `left_out` counts them. Any thread.
std::string layout_usage(const std::vector<UsageEntry>& usage, std::size_t cap, std::size_t& left_out);

}  // namespace library
}  // namespace corvanta::store
