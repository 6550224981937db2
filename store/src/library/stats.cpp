/*
 * Collects what subscribers report about a library: the components they use, their styles and
 * variables, and weekly counts of insertions and detachments. A report is cleaned, then applied to
 * the file's FileStats, which Store::library_stats loads from usage.json and actions.json on first
 * use. Changes set a dirty flag, and write_library_stats hands dirty statistics to a background
 * write. Entries lent to such a write or to a list built elsewhere are shared, not copied, so a
 * change has to go through FileStats::owned, and each lend() needs its given_back(). The lists are
 * capped as they are taken in, kept and written.
 */
#include "corvanta/store/library/stats.hpp"
#include "corvanta/base/log_targets.hpp"

#include <algorithm>
#include <unordered_map>

#include "corvanta/base/utf8.hpp"

namespace corvanta::store {

namespace {

// Control characters, plus the marks, embeddings, overrides and isolates that steer text direction
// and could reorder what is shown around a name.
bool dropped(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Brings pairs into one form, so that reports with the same content compare equal whatever their
// order: no zero counts, sorted, one pair per key. Sorting puts the smaller count of a repeated
// key first and that one stays: (7,5), (3,0), (7,2) become (7,2).
template <class K>
std::vector<std::pair<K, std::uint32_t>> clean_pairs(std::vector<std::pair<K, std::uint32_t>> pairs) {
    std::vector<std::pair<K, std::uint32_t>> kept;
    kept.reserve(std::min(pairs.size(), library::kMaxPairsSorted));
    for (auto& p : pairs) {
        if (p.second == 0) continue;
        // Limits the work of the sort, in the order of arrival. Zero counts were skipped before
        // this and don't use up the limit.
        if (kept.size() == library::kMaxPairsSorted) break;
        kept.push_back(std::move(p));
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               kept.end());
    // After the sort, so the lowest keys are the ones that stay.
    if (kept.size() > library::kMaxPairsKept) kept.resize(library::kMaxPairsKept);
    return kept;
}

}  // namespace

// Keeps up to `n` characters, not bytes. Dropped characters and undecodable bytes don't count:
// 'a', U+200E, 'b' with n 2 gives "ab". The loop relies on decode_next moving `pos` on invalid
// bytes as well.
std::string tidy_text(std::string_view text, std::size_t n) {
    std::string out;
    std::size_t kept = 0;
    std::size_t pos = 0;
    while (pos < text.size() && kept < n) {
        std::size_t start = pos;
        auto cp = utf8::decode_next(text, pos);
        if (!cp) continue;  // not text: nothing to keep
        if (dropped(*cp)) continue;
        out.append(text.substr(start, pos - start));
        ++kept;
    }
    return out;
}

namespace library {

// The Monday 00:00 UTC at or before `t`, in seconds. For t = 1296000 that is day 15; (15 + 3) % 7
// = 4 days since Monday, so day 11 and 950400. Times past the bound, or before the first Monday,
// give 0.
std::uint64_t week_start(std::uint64_t t) {
    if (t > 185480451503999) return 0;
    const std::uint64_t days = t / 86400;
    // 1970-01-01 was a Thursday: three days after a Monday.
    const std::uint64_t since_monday = (days + 3) % 7;
    if (days < since_monday) return 0;  // before the first Monday of the era
    return (days - since_monday) * 86400;
}

std::vector<std::pair<std::uint64_t, std::uint32_t>> clean_ids(
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs) {
    return clean_pairs(std::move(pairs));
}

std::vector<std::pair<std::string, std::uint32_t>> clean_names(
    std::vector<std::pair<std::string, std::uint32_t>> pairs) {
    return clean_pairs(std::move(pairs));
}

// Trimmed before it is cut, so leading spaces don't use up the 256 characters. The result can be
// empty, and the record functions ignore a report without a name.
std::string clean_subscriber(std::string_view text) {
    return tidy_text(utf8::trim_white_space(text), 256);
}

}  // namespace library
}  // namespace corvanta::store

// ---- the statistics of a store's libraries ----

#include "corvanta/base/log.hpp"
#include "corvanta/store/store.hpp"
#include "store_internal.hpp"

namespace corvanta::store::library {

namespace {

// Finds the subscriber's entry or adds an empty one, and returns it ready to be changed: an entry
// lent to a reader is replaced by a copy first. Adding may take the list past kMaxSubscribers, so
// callers must end in trim_subscribers, directly or through changed(). That may drop the entry, so
// the reference mustn't be used afterwards.
UsageEntry& subscriber(FileStats& stats, const std::string& file) {
    for (auto& e : stats.usage)
        if (e->usage.file == file) return stats.owned(e);
    auto fresh = std::make_shared<UsageEntry>();
    fresh->usage.file = file;
    stats.usage.push_back(std::move(fresh));
    return *stats.usage.back();
}

// Newest first: the later of a subscriber's two report times, the more recent the earlier.
bool reported_later(const UsageEntry& a, const UsageEntry& b) {
    return std::max(a.updated, a.detached_updated) > std::max(b.updated, b.detached_updated);
}

// Sorts only when over the limit, so the order otherwise stays that of arrival. Those whose last
// report is oldest go, and equal times keep their order.
void trim_subscribers(FileStats& stats) {
    if (stats.usage.size() <= kMaxSubscribers) return;
    std::stable_sort(stats.usage.begin(), stats.usage.end(),
                     [](const auto& a, const auto& b) { return reported_later(*a, *b); });
    stats.usage.resize(kMaxSubscribers);
}

// Called after the entry has been changed. The flag has to be set before write_library_stats,
// which skips statistics that aren't dirty; until kWriteEvery has passed since the last write, the
// change just waits with the flag set.
void changed(Store& store, FileStats& stats) {
    trim_subscribers(stats);
    stats.dirty = true;
    if (store.now() >= stats.written_at + kWriteEvery) store.write_library_stats(false);
}

std::vector<std::pair<std::string, std::uint32_t>> take_names(
    const std::vector<std::pair<std::string, std::uint32_t>>& in) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const auto& p : in) {
        // Overlong names are passed over before the count, so they don't take the place of names
        // that fit.
        if (p.first.size() > kMaxNameBytes) continue;
        if (out.size() == kMaxNamesTaken) break;
        out.push_back(p);
    }
    return clean_names(std::move(out));
}

// Compares with the room left instead of adding first, as the sum could wrap: for 4294967290 and
// 10 the room is 5, so the result stays at 4294967295.
std::uint32_t add_capped(std::uint32_t a, std::uint32_t b) {
    return b > 4294967295u - a ? 4294967295u : a + b;
}

}  // namespace

// Replaces the subscriber's component counts with the report's. A report without a usable name, or
// for a file that holds no library, is dropped and still counts as success.
Result<void, std::string> record_usage(Store& store, std::string_view file, const doc::Usage& report) {
    const std::string who = clean_subscriber(report.file);
    if (who.empty()) return {};
    auto components = clean_ids(report.components);
    FileStats* stats = CV_TRY(store.library_stats(file));
    if (!stats) return {};
    UsageEntry& e = subscriber(*stats, who);
    // An unchanged report keeps its old time and causes no write. A first report goes on even when
    // it is empty, because list_entries shows only subscribers whose `updated` isn't 0.
    if (e.updated != 0 && e.usage.components == components) return {};
    e.usage.components = std::move(components);
    e.updated = store.now();
    changed(store, *stats);
    return {};
}

// Like record_usage, for styles and variables. It sets no report time, so it doesn't move the
// subscriber up in the order that decides who is dropped.
Result<void, std::string> record_usage_entry(Store& store, std::string_view file,
                                             const doc::SubscriberStyles& report) {
    auto styles = take_names(report.styles);
    auto variables = take_names(report.variables);
    const std::string who = clean_subscriber(report.file);
    if (who.empty()) return {};
    FileStats* stats = CV_TRY(store.library_stats(file));
    if (!stats) return {};
    UsageEntry& e = subscriber(*stats, who);
    if (e.styles == styles && e.variables == variables) {
        // A new subscriber that brought nothing stays within the limit all the same.
        trim_subscribers(*stats);
        return {};
    }
    e.styles = std::move(styles);
    e.variables = std::move(variables);
    changed(store, *stats);
    return {};
}

// Reports carry totals, so only the rise above the highest total seen counts as new actions.
// Insertion totals of 3, 2 and 5 for one component add 3, 0 and 2. Peaks are kept apart for
// insertions and detachments, and a detachment is measured against the subscriber's last detached
// count as well: with no peak yet, a last count of 4 and a report of 6, it adds 2.
Result<void, std::string> record_action(Store& store, std::string_view file, const doc::Usage& report,
                                        bool detachment) {
    const std::string who = clean_subscriber(report.file);
    if (who.empty()) return {};
    auto counts = clean_ids(report.components);
    FileStats* stats = CV_TRY(store.library_stats(file));
    if (!stats) return {};
    UsageEntry& e = subscriber(*stats, who);

    // The subscriber's detached counts (the last of a component, as a walk would end on) and peak rows
    // (the first) by component: a report of a thousand components looks each up once, not through a
    // walk over lists of a thousand.
    std::unordered_map<std::uint64_t, std::uint32_t> detached_of;
    if (detachment)
        for (const auto& d : e.detached)
            detached_of[d.first] = d.second;
    // Holds positions rather than iterators, because adding a row below may move the whole list.
    std::unordered_map<std::uint64_t, std::size_t> peak_row;
    for (std::size_t i = 0; i < e.peaks.size(); ++i)
        peak_row.emplace(std::get<0>(e.peaks[i]), i);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> actions;
    for (const auto& [component, count] : counts) {
        std::uint32_t base = 0;
        if (auto d = detached_of.find(component); d != detached_of.end()) base = d->second;
        auto found = peak_row.find(component);
        if (found == peak_row.end()) {
            // With the rows used up, a component without one is left out altogether: without a
            // remembered peak, its full total would count again on each report.
            if (e.peaks.size() >= kMaxPeaks) continue;
            e.peaks.emplace_back(component, 0, 0);
            found = peak_row.emplace(component, e.peaks.size() - 1).first;
        }
        auto row = e.peaks.begin() + static_cast<std::ptrdiff_t>(found->second);
        std::uint32_t& peak = detachment ? std::get<2>(*row) : std::get<1>(*row);
        const std::uint32_t top = std::max(peak, base);
        if (count > top) actions.emplace_back(component, count - top);
        peak = std::max(top, count);
    }
    bool detached_changed = false;
    // The report replaces the whole list, so a component it leaves out is no longer listed as
    // detached, while its peak stays and keeps it from being counted twice.
    if (detachment && counts != e.detached) {
        e.detached = counts;
        e.detached_updated = store.now();
        detached_changed = true;
    }
    // The last use of `e` was above: both branches may drop the entry from the list.
    if (detached_changed || !actions.empty())
        changed(store, *stats);
    else
        trim_subscribers(*stats);
    if (!actions.empty()) {
        const std::uint64_t week = week_start(store.now());
        // The first condition guards the unsigned subtraction: a row from a later week, as after
        // the clock was set back, would otherwise wrap to a huge age and be erased.
        std::erase_if(stats->actions,
                      [&](const WeekActions& w) { return w.week <= week && week - w.week >= kHistoryKept; });
        // This week's rows by component (the first of each), looked up once per action.
        std::unordered_map<std::uint64_t, std::size_t> this_week;
        // Has to follow the erase above, which shifts the rows and would make these positions
        // wrong.
        for (std::size_t i = 0; i < stats->actions.size(); ++i)
            if (stats->actions[i].week == week) this_week.emplace(stats->actions[i].component, i);
        for (const auto& [component, n] : actions) {
            auto found = this_week.find(component);
            if (found == this_week.end()) {
                stats->actions.push_back(WeekActions{week, component, 0, 0});
                found = this_week.emplace(component, stats->actions.size() - 1).first;
            }
            auto row = stats->actions.begin() + static_cast<std::ptrdiff_t>(found->second);
            if (detachment)
                row->detachments = add_capped(row->detachments, n);
            else
                row->insertions = add_capped(row->insertions, n);
        }
        // Done after the loop, since sorting would upset the positions in `this_week`. The newest
        // weeks come first and the rows past the limit are cut.
        if (stats->actions.size() > kMaxWeekRows) {
            std::stable_sort(stats->actions.begin(), stats->actions.end(),
                             [](const WeekActions& a, const WeekActions& b) { return a.week > b.week; });
            stats->actions.resize(kMaxWeekRows);
        }
        // Set again because changed() above may have handed over a write and cleared the flag,
        // with the actions copied before these rows were added. They go out with the next write.
        stats->dirty = true;
    }
    return {};
}

// Copies an entry on its first change while it is lent. The reader keeps the old one through its
// own pointer, and the slot in `usage` gets the copy, which is why the argument is a reference to
// the slot. The address leaves `shared`, so further changes to the copy need no second one until
// the next lend().
UsageEntry& FileStats::owned(std::shared_ptr<UsageEntry>& entry) {
    if (readers > 0 && shared.erase(entry.get()) > 0) entry = std::make_shared<UsageEntry>(*entry);
    return *entry;
}

// Hands out pointers, so lending costs no copy of the entries themselves. Until given_back() is
// called for it, these entries mustn't be changed in place.
std::vector<std::shared_ptr<const UsageEntry>> FileStats::lend() {
    for (const auto& e : usage)
        shared.insert(e.get());
    ++readers;
    return {usage.begin(), usage.end()};
}

// Takes a weak pointer because the statistics may be gone by the time a reader ends. With several
// readers under way the marks stay until the last one returns, as an entry may be lent to more
// than one.
void FileStats::given_back(const std::weak_ptr<FileStats>& stats) {
    if (auto kept = stats.lock(); kept && --kept->readers == 0) kept->shared.clear();
}

// Touches nothing but its arguments, so it can run on another thread with lent entries.
// Subscribers with nothing of the requested kind are left out; a usage report that was empty is
// still listed, as its time isn't 0. A request that is neither of the first two gets the styles.
doc::LibraryReply list_entries(const doc::LibraryRequest& request,
                               const std::vector<std::shared_ptr<const UsageEntry>>& entries) {
    using Q = doc::LibraryRequest;
    using R = doc::LibraryReply;
    if (request.is<Q::ListUsage>()) {
        R::UsageList out;
        for (const auto& e : entries)
            if (e->updated != 0)
                out.files.push_back(doc::SubscriberUsage{e->usage.file, e->usage.components, e->updated});
        return out;
    }
    if (request.is<Q::ListDetached>()) {
        R::DetachedList out;
        for (const auto& e : entries)
            if (!e->detached.empty())
                out.files.push_back(doc::SubscriberUsage{e->usage.file, e->detached, e->detached_updated});
        return out;
    }
    R::StyleList out;
    for (const auto& e : entries)
        if (!e->styles.empty() || !e->variables.empty())
            out.files.push_back(doc::SubscriberStyles{e->usage.file, e->styles, e->variables});
    return out;
}

// Lays out the whole list if it fits in `cap`, else as many of the latest reporting subscribers as
// fit. With lengths of 40, 30 and 50, newest first, and a cap of 100, the first two make 70 and
// the third would make 120, so left_out is 1.
std::string layout_usage(const std::vector<UsageEntry>& usage, std::size_t cap, std::size_t& left_out) {
    left_out = 0;
    std::string all = layout_record(usage);
    if (all.size() <= cap) return all;
    // Each subscriber's length laid out alone, in an array of its own: more than its share of the whole
    // (its brackets take more than the comma between two), so the ones taken below fit together.
    std::vector<std::size_t> order(usage.size());
    std::vector<std::size_t> length(usage.size());
    for (std::size_t i = 0; i < usage.size(); ++i) {
        order[i] = i;
        length[i] = layout_record(std::vector<UsageEntry>{usage[i]}).size();
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return reported_later(usage[a], usage[b]); });
    std::vector<bool> taken(usage.size(), false);
    std::size_t total = 0;
    for (std::size_t i : order) {
        // Stops at the first that doesn't fit instead of trying smaller ones after it, so nobody
        // is kept ahead of a more recent subscriber.
        if (total + length[i] > cap) break;
        total += length[i];
        taken[i] = true;
    }
    std::vector<UsageEntry> kept;
    // Goes by the original positions, so the kept subscribers stay in the order they had.
    for (std::size_t i = 0; i < usage.size(); ++i)
        if (taken[i]) kept.push_back(usage[i]);
    left_out = usage.size() - kept.size();
    return layout_record(kept);
}

Result<std::vector<WeekActions>, std::string> week_actions(Store& store, std::string_view file) {
    const std::uint64_t week = week_start(store.now());
    // Falls back to 0 where the subtraction would wrap, which lets all rows through. The week at
    // the cutoff itself is still shown.
    const std::uint64_t cutoff = week >= kHistoryShown ? week - kHistoryShown : 0;
    FileStats* stats = CV_TRY(store.library_stats(file));
    std::vector<WeekActions> out;
    if (!stats) return out;
    for (const WeekActions& w : stats->actions)
        if (w.week >= cutoff) out.push_back(w);
    return out;
}

}  // namespace corvanta::store::library

namespace corvanta::store {

// ---- the store's library statistics ----

Result<library::FileStats*, std::string> Store::library_stats(std::string_view file) {
    owner_.check("the store");
    auto it = files_.find(file);
    if (it == files_.end()) return Err{std::string(text::kNoSuchFile)};
    // A file that holds no library gives a null pointer, not an error; callers have to check for
    // it apart from the Err of an unknown file.
    if (!it->second.meta.library) return static_cast<library::FileStats*>(nullptr);
    auto& slot = library_stats_[it->first];
    if (!slot) {
        auto stats = std::make_shared<library::FileStats>();
        const auto folder = file_folder(data_dir_, it->first);
        auto usage = read_usage(folder / "usage.json");
        // A file that can't be read leaves its part empty, and the two are independent: a failed
        // usage.json doesn't cost the actions.
        if (usage.ok()) {
            for (UsageEntry& e : usage.value())
                stats->usage.push_back(std::make_shared<UsageEntry>(std::move(e)));
        }
        auto actions = read_actions(folder / "actions.json");
        if (actions.ok()) stats->actions = std::move(actions).value();
        // Counts loading as a write, so the first change after it waits the usual interval as
        // well.
        stats->written_at = now();
        slot = std::move(stats);
    }
    return slot.get();
}

// Hands over a write for each library that is dirty and due; `force` ignores the interval, not the
// flag. Runs on the store's thread, and the outcomes come back to it through the second function
// given to write_in_background.
void Store::write_library_stats(bool force) {
    owner_.check("the store");
    // The outcome of the writes handed over before: a failed one is written again.
    take_in_writes(force);
    const std::uint64_t t = now();
    for (auto& [id, stats] : library_stats_) {
        if (!stats || !stats->dirty) continue;
        if (!force && t < stats->written_at + library::kWriteEvery) continue;
        const auto folder = file_folder(data_dir_, id);
        // Failures until the write has run through (one that threw is a failed one).
        struct Written {
            Result<void, std::string> usage = Err{std::string(internal::kStepThrew)};
            Result<void, std::string> actions = Err{std::string(internal::kStepThrew)};
            std::size_t left_out = 0;
        };
        // Shared by the writing step, which fills it in, and the later step that reports the
        // outcome.
        auto written = std::make_shared<Written>();
        // Both turns are taken here, as the write is decided, and not when the background thread
        // gets to it.
        auto usage = WriteTurns::take(turns_, folder / "usage.json");
        auto actions = WriteTurns::take(turns_, folder / "actions.json");
        // Cleared before the write runs, so that a change made meanwhile sets it again and isn't
        // lost when the write succeeds.
        stats->dirty = false;
        stats->written_at = t;
        // Laid out by the thread that writes them: a library's statistics at their limits come to tens of
        // megabytes of text. The subscribers' entries are shared with it until it is taken in, not copied.
        write_in_background(
            save_pool(), id,
            [written, usage, actions, usage_now = stats->lend(), actions_now = stats->actions, ops = ops_] {
                const std::string usage_bytes =
                    library::layout_usage(internal::copies_of(usage_now), kListCap, written->left_out);
                // The two files are written independently: a failure of the first is noted and the
                // second is tried all the same.
                written->usage = usage->write(usage_bytes, ops ? *ops : disk::real_ops());
                written->actions = actions->write(layout_record(actions_now), ops ? *ops : disk::real_ops());
            },
            [written, id = id, held = std::weak_ptr<library::FileStats>(stats)](Store&) {
                // The write has read its entries: once no reader is under way, they are this thread's again.
                library::FileStats::given_back(held);
                if (written->usage.ok() && written->left_out > 0)
                    log::warn(target::kLibrary, "file " + id +
                                                    ": library usage couldn't be kept whole: the " +
                                                    std::to_string(written->left_out) +
                                                    " subscribers reported to longest ago were left out");
                if (!written->usage.ok())
                    log::warn(target::kLibrary,
                              "file " + id + ": library usage couldn't be kept: " + written->usage.error());
                if (!written->actions.ok())
                    log::warn(target::kLibrary, "file " + id + ": library analytics couldn't be kept: " +
                                                    written->actions.error());
                // A failed write keeps them dirty: they are written again at the next save (or a minute on).
                if (auto kept = held.lock(); kept && (!written->usage.ok() || !written->actions.ok()))
                    kept->dirty = true;
            });
    }
    // With force, the writes handed over above are taken in too, not just those from before this
    // call.
    if (force) take_in_writes(true);
}

Result<void, std::string> Store::record_usage(std::string_view file, const doc::Usage& usage) {
    owner_.check("the store");
    return library::record_usage(*this, file, usage);
}

// Answers a list request, on this thread or through a job for another one. An unknown file gives a
// Failed reply, and a file without a library gives an empty list of the requested kind.
Answered<doc::LibraryReply> Store::list_library(std::string_view file, const doc::LibraryRequest& request) {
    owner_.check("the store");
    auto stats = library_stats(file);
    if (!stats.ok()) return doc::LibraryReply::Failed{std::move(stats).error()};
    if (!stats.value()) return library::list_entries(request, {});
    if (!writes_elsewhere_)
        return library::list_entries(request, {stats.value()->usage.begin(), stats.value()->usage.end()});
    // Built elsewhere: at their limits the lists take tens of milliseconds to build and encode.
    std::shared_ptr<library::FileStats> held = stats.value()->shared_from_this();
    AnswerElsewhere answer;
    // The entries are lent as the answer is put together, so the list shows this moment even if
    // reports arrive before it is built. They are released once the reply holds its own data.
    answer.build = [request, entries = held->lend()]() mutable {
        doc::LibraryReply reply = library::list_entries(request, entries);
        entries.clear();
        return doc::ServerMessage{doc::ServerMessage::Library{std::move(reply)}};
    };
    // The counterpart of the lend() above; without it the reader count would never return to 0 and
    // later changes would go on copying entries.
    answer.done = [held = std::weak_ptr<library::FileStats>(held)] { library::FileStats::given_back(held); };
    // Recorded only fills the immediate reply here; the list itself comes from `elsewhere`.
    Answered<doc::LibraryReply> out = doc::LibraryReply::Recorded{};
    out.elsewhere = std::move(answer);
    return out;
}

Result<void, std::string> Store::record_action(std::string_view file, const doc::Usage& usage,
                                               bool insertion) {
    owner_.check("the store");
    // The flag is turned round: this method is told of an insertion, the library function of a
    // detachment.
    return library::record_action(*this, file, usage, !insertion);
}

Result<std::vector<doc::WeekActions>, std::string> Store::week_actions(std::string_view file) {
    owner_.check("the store");
    return library::week_actions(*this, file);
}

Result<void, std::string> Store::record_usage_entry(std::string_view file,
                                                    const doc::SubscriberStyles& styles) {
    owner_.check("the store");
    return library::record_usage_entry(*this, file, styles);
}

}  // namespace corvanta::store
