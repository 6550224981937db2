/*
 * Checks how subscribers' reports become a library's usage figures and weekly insertion and
 * detachment counts, and how those reach usage.json and actions.json. The first tests call the
 * helpers that place a time in its week and clean ids, names and text. The later ones send reports
 * through a store on disk whose clock is a plain variable, so weeks and write times are reached by
 * moving a number. They compare the statistics in memory, marked dirty until written, with the
 * files read back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanta/store/library/stats.hpp"
#include "corvanta/store/store_access.hpp"

namespace corvanta::store::library {
namespace {

// A week is named by the second its Monday begins at. The answer is 0 before the first Monday and
// from 185480451504000 on, so a 0 means no week and not a date.
TEST(LibraryWeeks, MondayMidnightUtc) {
    const std::uint64_t monday = 1700438400;  // 2023-11-20 00:00:00 UTC, a Monday
    struct Case {
        std::uint64_t t, week;
    } cases[] = {
        {monday, monday},
        {monday + 1, monday},
        {monday - 1, monday - kWeek},  // Sunday 23:59:59 belongs to the week before
        {monday + kWeek - 1, monday},
        {monday + kWeek, monday + kWeek},
        {345600, 345600},  // 1970-01-05, the first Monday
        {345599, 0},
        {0, 0},
        {951955200, 951696000},  // Thursday 2000-03-02 -> Monday 2000-02-28, across a leap day
        {185480451503999, 185480451417600},
        {185480451504000, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(week_start(c.t), c.week) << c.t;
        if (c.week != 0) {
            EXPECT_EQ(c.week % 86400, 0u) << c.t;
            // Day 0 was a Thursday, so the first Monday is day 4 and adding 3 makes a Monday's day
            // number divisible by 7: 345600 / 86400 = 4, and 4 + 3 = 7.
            EXPECT_EQ((c.week / 86400 + 3) % 7, 0u) << c.t;  // a Monday
            EXPECT_LE(c.week, c.t);
            EXPECT_GT(c.week + kWeek, c.t);
        }
    }
}

TEST(LibraryCleaning, IdsAndNames) {
    using Ids = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
    // Zero counts go, a repeated id keeps the count given last, and the result is ordered by id: 3
    // is dropped, 5 ends at 1 and not 2, 1 ends at 4 and not 9.
    EXPECT_EQ(clean_ids({{5, 2}, {3, 0}, {1, 9}, {5, 1}, {1, 4}}), (Ids{{1, 4}, {5, 1}}));
    Ids many;
    for (std::uint64_t i = 0; i < 5000; ++i)
        many.push_back({5000 - i, 1});
    Ids cleaned = clean_ids(many);
    ASSERT_EQ(cleaned.size(), 1000u);
    // Only the first 4000 non-zero pairs are looked at: ids 5000 down to 1001; the smallest 1000 are kept.
    EXPECT_EQ(cleaned.front().first, 1001u);
    EXPECT_EQ(cleaned.back().first, 2000u);
    // If zero pairs counted towards the 4000 looked at, these ten thousand would use them up and
    // id 8 would not be reached.
    Ids zeros(10000, {7, 0});
    zeros.push_back({8, 1});
    EXPECT_EQ(clean_ids(zeros), (Ids{{8, 1}}));

    using Names = std::vector<std::pair<std::string, std::uint32_t>>;
    // Names compare by their bytes, so "B" and "b" are two names and the capital sorts first. As
    // with ids, the later count of "b" wins.
    EXPECT_EQ(clean_names({{"b", 3}, {"a", 0}, {"B", 1}, {"b", 2}, {"\xc3\xa9", 1}}),
              (Names{{"B", 1}, {"b", 2}, {"\xc3\xa9", 1}}));
}

// The limit n counts the characters left after cleaning: three é with n = 2 give two of them, four
// bytes in all, and the two control characters ahead of abc don't use up the 2. Direction marks
// vanish as well, while U+2065, right before the range that starts at U+2066, stays.
TEST(LibraryCleaning, TidyText) {
    struct Case {
        std::string in;
        std::size_t n;
        std::string out;
    } cases[] = {
        {"plain", 256, "plain"},
        {"a\tb\nc\x7f"
         "d\xc2\x85"
         "e",
         256, "abcde"},
        {"x\u061c\u200e\u200f\u202a\u202e\u2066\u2069y\u2067z", 256, "xyz"},
        {"\u202b\u2065keep", 256, "\u2065keep"},
        {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},
        {"\x01\x02"
         "abc",
         2, "ab"},
        {"", 5, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tidy_text(c.in, c.n), c.out) << c.in;
    // A subscriber's name is also trimmed at both ends, the wide space U+3000 included, and can
    // come out empty.
    EXPECT_EQ(clean_subscriber("  \u3000file-1\x01 \n"), "file-1");
    EXPECT_EQ(clean_subscriber(" a\x01 b "), "a b");
    EXPECT_EQ(clean_subscriber("\x01\x02\x03"), "");
    EXPECT_EQ(clean_subscriber(std::string(300, 'f')), std::string(256, 'f'));
}

}  // namespace
}  // namespace corvanta::store::library

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "sharing_fixture.hpp"

namespace corvanta::store::library {
namespace {

using sharing_testing::StoreOnDisk;

// Two files: lib has version 1 of a library, plain has none. The store's clock reads clock_now
// through this, so a test moves time by assigning to it, and the fixture must stay where it was
// built: a copy's clock would still read the first object.
struct LibraryOnDisk : StoreOnDisk {
    std::uint64_t clock_now = 1700438400 + 3600;  // Monday 2023-11-20 01:00 UTC
    LibraryOnDisk() {
        StoreAccess::unix_secs(store) = [this] { return clock_now; };
        FileEntry& e = add_file("lib", {});
        e.meta.library = LibraryMeta{"kit", "Kit", 1};
        add_file("plain", {});
    }
    // For lib alone: a file without a library answers a null pointer, which this would
    // dereference.
    const FileStats& stats() { return *store.library_stats("lib").value(); }
};

doc::Usage report(std::string file, std::vector<std::pair<std::uint64_t, std::uint32_t>> counts) {
    return doc::Usage{std::move(file), std::move(counts)};
}

TEST(LibraryStats, UsageReports) {
    LibraryOnDisk s;
    EXPECT_EQ(record_usage(s.store, "nope", report("a", {{1, 1}})).error(),
              "this file isn't on the server (it may have been removed)");
    // A report for a file without a library is accepted but leaves nothing behind, whereas an
    // unknown file is an error.
    EXPECT_TRUE(record_usage(s.store, "plain", report("a", {{1, 1}})).ok());
    EXPECT_EQ(s.store.library_stats("plain").value(), nullptr);
    EXPECT_TRUE(week_actions(s.store, "plain").value().empty());

    EXPECT_TRUE(record_usage(s.store, "lib", report("\x01\x02", {{1, 1}})).ok());
    EXPECT_TRUE(s.stats().usage.empty());

    ASSERT_TRUE(record_usage(s.store, "lib", report(" sub ", {{9, 0}, {4, 3}, {4, 2}})).ok());
    ASSERT_EQ(s.stats().usage.size(), 1u);
    EXPECT_EQ(s.stats().usage[0]->usage.file, "sub");
    EXPECT_EQ(s.stats().usage[0]->usage.components,
              (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{4, 2}}));
    EXPECT_EQ(s.stats().usage[0]->updated, s.clock_now);
    const std::uint64_t first = s.clock_now;
    s.clock_now += 10;
    // The same counts ten seconds later don't move updated, which tells when the figures last
    // changed, not when they were last reported. The 5 below does move it.
    ASSERT_TRUE(record_usage(s.store, "lib", report("sub", {{4, 2}})).ok());
    EXPECT_EQ(s.stats().usage[0]->updated, first);
    ASSERT_TRUE(record_usage(s.store, "lib", report("sub", {{4, 5}})).ok());
    EXPECT_EQ(s.stats().usage[0]->updated, s.clock_now);
    EXPECT_TRUE(s.stats().dirty);

    // Written once a minute, and at every forced write.
    s.clock_now += 60;
    ASSERT_TRUE(record_usage(s.store, "lib", report("other", {{1, 1}})).ok());
    EXPECT_FALSE(s.stats().dirty);
    auto written = read_usage(s.folder("lib") / "usage.json");
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(written.value().size(), 2u);
}

TEST(LibraryStats, InsertionsAndDetachmentsByWeek) {
    LibraryOnDisk s;
    auto insert = [&](std::uint32_t n) {
        ASSERT_TRUE(record_action(s.store, "lib", report("sub", {{7, n}}), false).ok());
    };
    auto detach = [&](std::uint32_t n) {
        ASSERT_TRUE(record_action(s.store, "lib", report("sub", {{7, n}}), true).ok());
    };
    const std::uint64_t monday = 1700438400;
    // Each count is a running total, and the week is credited with the rise above the highest
    // total so far: 3 adds 3, 5 adds 2, 4 adds nothing and 6 adds 1, making 6. Measured against
    // the previous total it would be 7, as the dip to 4 would be counted again.
    insert(3);
    insert(5);
    insert(4);
    insert(6);
    auto weeks = week_actions(s.store, "lib").value();
    ASSERT_EQ(weeks.size(), 1u);
    EXPECT_EQ(weeks[0], (WeekActions{monday, 7, 6, 0}));

    detach(2);
    detach(1);
    // detached holds the latest total, here 1, while the week's figure follows the highest: 2 for
    // the first report, nothing for the 1, and 1 more for the 3 that comes next.
    EXPECT_EQ(s.stats().usage[0]->detached, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{7, 1}}));
    detach(3);
    EXPECT_EQ(week_actions(s.store, "lib").value()[0].detachments, 3u);

    // Sunday 23:59:59 still counts in this week; a second later a new row starts.
    s.clock_now = monday + kWeek - 1;
    insert(8);
    s.clock_now = monday + kWeek;
    // The highest total carries over into the new week: 9 after 8 counts as 1 there, not 9.
    insert(9);
    weeks = week_actions(s.store, "lib").value();
    ASSERT_EQ(weeks.size(), 2u);
    EXPECT_EQ(weeks[0], (WeekActions{monday, 7, 8, 3}));
    EXPECT_EQ(weeks[1], (WeekActions{monday + kWeek, 7, 1, 0}));

    // 52 weeks on, the first week is still answered; at 53 weeks the next action drops it.
    s.clock_now = monday + 52 * kWeek + 5;
    weeks = week_actions(s.store, "lib").value();
    ASSERT_EQ(weeks.size(), 2u);
    s.clock_now = monday + 53 * kWeek + 5;
    EXPECT_EQ(week_actions(s.store, "lib").value().size(), 1u);
    // Asking for the weeks leaves the expired row out of the answer without deleting it, so memory
    // still has both.
    EXPECT_EQ(s.stats().actions.size(), 2u);
    // This action drops the expired row and adds its own, so the size stays 2.
    insert(10);
    ASSERT_EQ(s.stats().actions.size(), 2u);
    EXPECT_EQ(s.stats().actions[0].week, monday + kWeek);
    EXPECT_EQ(s.stats().actions[1], (WeekActions{monday + 53 * kWeek, 7, 1, 0}));
}

// The table is filled to its limit, then 300 new names report nothing. An empty report must not
// create an entry, which would either pass the limit or take the place of a subscriber with real
// figures.
TEST(LibraryStats, ReportsThatChangeNothingKeepTheSubscriberLimit) {
    struct Case {
        std::string what;
        std::function<Result<void, std::string>(Store&, const std::string&)> send;
    } cases[] = {
        {"no styles or variables",
         [](Store& st, const std::string& who) {
             return record_usage_entry(st, "lib", {who, {}, {}});
         }},
        {"no insertions",
         [](Store& st, const std::string& who) { return record_action(st, "lib", report(who, {}), false); }},
        {"no detachments",
         [](Store& st, const std::string& who) { return record_action(st, "lib", report(who, {}), true); }},
    };
    for (const auto& c : cases) {
        LibraryOnDisk s;
        for (std::size_t i = 0; i < kMaxSubscribers; ++i)
            ASSERT_TRUE(record_usage(s.store, "lib", report("kept-" + std::to_string(i), {{1, 1}})).ok());
        for (int i = 0; i < 300; ++i)
            ASSERT_TRUE(c.send(s.store, "new-" + std::to_string(i)).ok()) << c.what;
        EXPECT_EQ(s.stats().usage.size(), kMaxSubscribers) << c.what;
        // The size alone would also be right if new names had replaced old ones.
        EXPECT_EQ(std::count_if(s.stats().usage.begin(), s.stats().usage.end(),
                                [](const auto& e) { return e->usage.file.starts_with("kept-"); }),
                  static_cast<std::ptrdiff_t>(kMaxSubscribers))
            << c.what;
    }
}

// Run once for each file because one dirty flag covers both: if it were cleared after either write
// failed, the lost file would not be tried again.
TEST(LibraryStats, AFailedWriteStaysDirtyAndIsWrittenAtTheNextSave) {
    for (const char* failing : {"usage.json", "actions.json"}) {
        SCOPED_TRACE(failing);
        LibraryOnDisk s;
        ASSERT_TRUE(record_usage(s.store, "lib", report("sub", {{4, 2}})).ok());
        ASSERT_TRUE(record_action(s.store, "lib", report("sub", {{7, 3}}), false).ok());
        s.ops->fail_name = failing;
        s.store.write_library_stats(true);
        EXPECT_TRUE(s.stats().dirty);
        EXPECT_FALSE(std::filesystem::exists(s.folder("lib") / failing));
        // An unforced write within the minute leaves them be; the next save writes them.
        s.ops->fail_name.clear();
        s.store.write_library_stats(false);
        EXPECT_TRUE(s.stats().dirty);
        s.store.write_library_stats(true);
        EXPECT_FALSE(s.stats().dirty);
        auto usage = read_usage(s.folder("lib") / "usage.json");
        ASSERT_TRUE(usage.ok());
        ASSERT_EQ(usage.value().size(), 1u);
        EXPECT_EQ(usage.value()[0].usage.file, "sub");
        auto actions = read_actions(s.folder("lib") / "actions.json");
        ASSERT_TRUE(actions.ok());
        EXPECT_EQ(actions.value().size(), 1u);
    }
}

// Statistics at every limit lay out to some 88 MB, past the 16 MiB usage.json is read with: the file keeps
// the subscribers reported to most recently, as many as fit, in their order, so that they are found again.
TEST(LibraryStats, UsageAtItsLimitsIsWrittenWithinTheCapItIsReadWith) {
    LibraryOnDisk s;
    FileStats& stats = *s.store.library_stats("lib").value();
    const std::string name(kMaxNameBytes, '\x01');  // each byte laid out as \u0001
    for (std::size_t i = 0; i < kMaxSubscribers; ++i) {
        // Entries go straight into memory, past the cleaning that would merge the repeated name,
        // and use numbers with the most digits their types allow.
        UsageEntry e;
        e.usage.file = "sub-" + std::to_string(i);
        // Steps of 7 scatter the ages over the positions, so keeping entries by position instead
        // of age would be noticed. No two are alike as long as kMaxSubscribers isn't a multiple of
        // 7.
        e.updated = 1000 + (i * 7) % kMaxSubscribers;  // a permutation: no two alike
        for (std::uint64_t c = 0; c < kMaxPairsKept; ++c) {
            e.usage.components.emplace_back(UINT64_MAX - c, UINT32_MAX);
            e.detached.emplace_back(UINT64_MAX - c, UINT32_MAX);
            e.peaks.emplace_back(UINT64_MAX - c, UINT32_MAX, UINT32_MAX);
        }
        for (std::size_t n = 0; n < kMaxNamesTaken; ++n) {
            e.styles.emplace_back(name, UINT32_MAX - n);
            e.variables.emplace_back(name, UINT32_MAX - n);
        }
        stats.usage.push_back(std::make_shared<UsageEntry>(std::move(e)));
    }
    // Reports mark the statistics dirty themselves; entries added by hand need it done by hand.
    stats.dirty = true;
    s.store.write_library_stats(true);

    const auto path = s.folder("lib") / "usage.json";
    EXPECT_LE(std::filesystem::file_size(path), kListCap);
    auto usage = read_usage(path);
    ASSERT_TRUE(usage.ok()) << usage.error();
    const std::size_t kept = usage.value().size();
    // These bounds show that the cap did cut the list, but not down to almost nothing.
    EXPECT_GT(kept, 10u);
    EXPECT_LT(kept, kMaxSubscribers);
    // The newest, in the order the store keeps them, whole.
    std::vector<std::string> expected;
    // The ages run without gaps from 1000 to 1000 + kMaxSubscribers - 1, so the newest ones, as
    // many as were kept, start at 1000 + kMaxSubscribers - kept.
    for (const auto& e : stats.usage)
        if (e->updated >= 1000 + kMaxSubscribers - kept) expected.push_back(e->usage.file);
    std::vector<std::string> files;
    for (const UsageEntry& e : usage.value()) {
        files.push_back(e.usage.file);
        EXPECT_EQ(e.usage.components.size(), kMaxPairsKept);
        EXPECT_EQ(e.styles.size(), kMaxNamesTaken);
    }
    EXPECT_EQ(files, expected);
    // Memory keeps them all.
    EXPECT_EQ(s.stats().usage.size(), kMaxSubscribers);
}

// File operations whose rename onto usage.json waits until the test opens the gate.
struct GatedOps : sharing_testing::FlakyOps {
    // Declared before gate, whose initializer takes its future from here. Once the value is set,
    // later waits return at once, so the second write isn't held.
    std::promise<void> opened;
    std::shared_future<void> gate = opened.get_future().share();
    // Raised on the writing thread and read by the test's, hence atomic.
    std::atomic<int> waiting{0};
    bool is_open = false;
    void let_through() {
        // Called by the test and again by its guard at the end; a second set_value on the same
        // promise would throw.
        if (!std::exchange(is_open, true)) opened.set_value();
    }
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (to.filename() == "usage.json") {
            ++waiting;
            gate.wait();
        }
        return FlakyOps::rename(from, to);
    }
};

// A write of the statistics made elsewhere lays out the entries as they were when it was handed over;
// what subscribers report meanwhile changes them in memory and is written by the next write.
TEST(LibraryStats, ReportsWhileAWriteIsUnderWayGoInTheNextWrite) {
    LibraryOnDisk s;
    auto gated = std::make_shared<GatedOps>();
    StoreAccess::ops(s.store) = gated;
    // Opened however the test ends, before the store waits for its writes.
    struct OpenAtEnd {
        // Locals are destroyed in reverse order, so this guard, declared after the store, opens
        // the gate while the store still exists.
        GatedOps& ops;
        ~OpenAtEnd() { ops.let_through(); }
    } open_at_end{*gated};
    s.store.set_writes_elsewhere(true);
    ASSERT_TRUE(record_usage(s.store, "lib", report("a", {{1, 1}})).ok());
    ASSERT_TRUE(record_usage(s.store, "lib", report("b", {{2, 2}})).ok());
    s.clock_now += kWriteEvery;
    s.store.write_library_stats(false);  // a minute on: handed over
    // Gives the writing thread some five seconds to reach the rename, so that the reports below
    // come while the write is held there.
    for (int i = 0; i < 5000 && gated->waiting == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(gated->waiting, 1);
    // While it waits: a changed subscriber, a new one, and a detachment.
    ASSERT_TRUE(record_usage(s.store, "lib", report("a", {{1, 5}})).ok());
    ASSERT_TRUE(record_usage(s.store, "lib", report("c", {{3, 3}})).ok());
    ASSERT_TRUE(record_action(s.store, "lib", report("b", {{2, 1}}), true).ok());
    EXPECT_EQ(s.stats().usage[0]->usage.components,
              (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{1, 5}}));
    gated->let_through();
    s.store.settle();
    auto first = read_usage(s.folder("lib") / "usage.json");
    ASSERT_TRUE(first.ok());
    // The rename came after the three reports, yet c is missing and b has no detachment: the file
    // shows the moment of the hand-over.
    ASSERT_EQ(first.value().size(), 2u);
    EXPECT_EQ(first.value()[0].usage.components,
              (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{1, 1}}));
    EXPECT_TRUE(first.value()[1].detached.empty());

    s.store.write_library_stats(true);
    auto second = read_usage(s.folder("lib") / "usage.json");
    ASSERT_TRUE(second.ok());
    ASSERT_EQ(second.value().size(), 3u);
    EXPECT_EQ(second.value()[0].usage.components,
              (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{1, 5}}));
    EXPECT_EQ(second.value()[1].detached, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{2, 1}}));
    EXPECT_EQ(second.value()[2].usage.file, "c");
    // Once no write is under way, a change is made in place.
    const UsageEntry* a = s.stats().usage[0].get();
    ASSERT_TRUE(record_usage(s.store, "lib", report("a", {{1, 6}})).ok());
    // The same address shows that the entry wasn't replaced by a copy, which is needed only while
    // a write may still be reading it.
    EXPECT_EQ(s.stats().usage[0].get(), a);
}

TEST(LibraryStats, DamagedFilesStartOverAndAreReplaced) {
    LibraryOnDisk s;
    // One file isn't JSON and the other is a bare object. Both are in place before the store is
    // first asked for the statistics, and each gives an empty list instead of an error.
    std::ofstream(s.folder("lib") / "usage.json") << "[{not json";
    std::ofstream(s.folder("lib") / "actions.json") << "{}";
    EXPECT_TRUE(s.stats().usage.empty());
    EXPECT_TRUE(s.stats().actions.empty());
    ASSERT_TRUE(record_usage_entry(
                    s.store, "lib",
                    doc::SubscriberStyles{"sub", {{"S:1", 2}, {std::string(65, 'x'), 1}}, {{"V:1", 1}}})
                    .ok());
    EXPECT_EQ(s.stats().usage[0]->styles, (std::vector<std::pair<std::string, std::uint32_t>>{{"S:1", 2}}));
    s.store.write_library_stats(true);
    auto usage = read_usage(s.folder("lib") / "usage.json");
    ASSERT_TRUE(usage.ok());
    EXPECT_EQ(usage.value()[0].variables, (std::vector<std::pair<std::string, std::uint32_t>>{{"V:1", 1}}));
    // No action was recorded here, yet the forced write must leave an actions.json that can be
    // read.
    ASSERT_TRUE(read_actions(s.folder("lib") / "actions.json").ok());
}

}  // namespace
}  // namespace corvanta::store::library
