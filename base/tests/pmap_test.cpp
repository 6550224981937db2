/*
 * Tests PMap, an ordered map whose copies share nodes but must behave as separate maps. The random
 * runs apply the same operations to a PMap and a std::map, compare the results as they come, and
 * at the end compare contents through expect_same, for the map and for the copies still held.
 * Counted values keep a tally of live instances that must return to its starting figure. The
 * remaining tests cover ordered fills, isolation between copies, sliced erasing, range lookups,
 * destruction on a small stack and copies written from several threads.
 */
#include "corvanta/base/pmap.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::doc {
namespace {

// A value that counts its live instances, so leaks and double destruction show.
struct Counted {
    // Atomic because CopiesAcrossThreads creates and destroys values on several threads at once.
    static inline std::atomic<long> live{0};
    std::uint64_t v = 0;
    Counted() { ++live; }
    explicit Counted(std::uint64_t x) : v(x) { ++live; }
    Counted(const Counted& o) : v(o.v) { ++live; }
    // The moved-from object is still destroyed later, so a move has to count its new instance like
    // a copy does.
    Counted(Counted&& o) noexcept : v(o.v) { ++live; }
    Counted& operator=(const Counted&) = default;
    Counted& operator=(Counted&&) noexcept = default;
    ~Counted() { --live; }
    bool operator==(const Counted& o) const { return v == o.v; }
};

// Walks both maps in step. The ASSERT macros return from this function only, not from the caller,
// which is also why it must return void.
template <class Map, class Ref>
void expect_same(const Map& m, const Ref& ref) {
    ASSERT_TRUE(m.check_structure());
    ASSERT_EQ(m.size(), ref.size());
    auto it = m.begin();
    for (const auto& [k, v] : ref) {
        ASSERT_NE(it, m.end());
        ASSERT_EQ(it.key(), k);
        ASSERT_EQ(it.value(), v);
        ++it;
    }
    ASSERT_EQ(it, m.end());
    // Backwards too.
    auto rit = ref.rbegin();
    // end() has no entry to read, so each step moves back first; rit stays in range because the
    // sizes were found equal above.
    for (auto back = m.end(); back != m.begin();) {
        --back;
        ASSERT_EQ(back.key(), rit->first);
        ++rit;
    }
}

// Long random runs of inserts, replacements, erases, in-place writes and copies, checked against
// std::map; every copy taken along the way must still hold what it held when it was taken.
template <unsigned B, class K, class MakeKey>
void random_run(std::uint64_t seed, int ops, std::uint64_t key_range, MakeKey make_key) {
    using Map = PMap<K, Counted, std::less<K>, B>;
    std::mt19937_64 rng(seed);
    Map m;
    std::map<K, Counted> ref;
    std::vector<std::pair<Map, std::map<K, Counted>>> copies;
    for (int i = 0; i < ops; ++i) {
        const K k = make_key(rng() % key_range);
        const std::uint64_t v = rng();
        // Four of ten operations can add a key and three erase one, so with random keys about 4/7
        // of the range is present once the run settles: some 1700 of 3000 keys, or 29 of 50.
        switch (rng() % 10) {
            case 0:
            case 1:
            case 2: {
                bool inserted = m.insert(k, Counted(v));
                ASSERT_EQ(inserted, ref.emplace(k, Counted(v)).second);
                break;
            }
            case 3: {
                bool inserted = m.insert_or_assign(k, Counted(v));
                ASSERT_EQ(inserted, ref.insert_or_assign(k, Counted(v)).second);
                break;
            }
            case 4:
            case 5:
            case 6:
                ASSERT_EQ(m.erase(k), ref.erase(k) == 1);
                break;
            case 7: {
                // This writes through the pointer while earlier copies may share the node; the
                // snapshot comparison at the end shows a write that reached one of them.
                Counted* p = m.find_mut(k);
                auto r = ref.find(k);
                ASSERT_EQ(p != nullptr, r != ref.end());
                if (p != nullptr) {
                    p->v = v;
                    r->second.v = v;
                }
                break;
            }
            case 8: {
                auto lb = m.lower_bound(k);
                auto rlb = ref.lower_bound(k);
                ASSERT_EQ(lb == m.end(), rlb == ref.end());
                if (rlb != ref.end()) {
                    ASSERT_EQ(lb.key(), rlb->first);
                }
                auto ub = m.upper_bound(k);
                auto rub = ref.upper_bound(k);
                ASSERT_EQ(ub == m.end(), rub == ref.end());
                if (rub != ref.end()) {
                    ASSERT_EQ(ub.key(), rub->first);
                }
                const Counted* found = m.lookup(k);
                ASSERT_EQ(found != nullptr, ref.count(k) == 1);
                if (found != nullptr) {
                    ASSERT_EQ(found->v, ref.at(k).v);
                }
                ASSERT_EQ(m.find(k) == m.end(), found == nullptr);
                break;
            }
            case 9:
                // With 200000 operations the divisor is 201 and this case comes up about 20000
                // times, which gives the hundred or so.
                if (rng() % (static_cast<unsigned>(ops) / 1000 + 1) == 0) {  // about 100 copies a run
                    copies.emplace_back(m, ref);
                    if (copies.size() > 12)
                        copies.erase(copies.begin() + static_cast<long>(rng() % copies.size()));
                }
                break;
        }
        if (i % 5000 == 0) {
            ASSERT_TRUE(m.check_structure()) << "after op " << i;
        }
    }
    expect_same(m, ref);
    for (const auto& [copy, snapshot] : copies)
        expect_same(copy, snapshot);
    // Emptying the map through erase collapses the tree level by level.
    std::vector<K> keys;
    for (const auto& [k, v] : ref)
        keys.push_back(k);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (const K& k : keys)
        ASSERT_TRUE(m.erase(k));
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.height(), 0u);
    EXPECT_TRUE(m.check_structure());
}

TEST(PMap, MatchesStdMapSmallNodes) {
    // Taken first so that the test measures a difference; by the last line the maps, reference and
    // copies of each run are gone.
    const long before = Counted::live;
    random_run<8, std::uint64_t>(1, 200000, 3000, [](std::uint64_t x) { return x; });
    random_run<8, std::uint64_t>(2, 100000, 50, [](std::uint64_t x) { return x; });
    EXPECT_EQ(Counted::live, before);
}

TEST(PMap, MatchesStdMapDefaultNodes) {
    const long before = Counted::live;
    random_run<32, std::uint64_t>(3, 300000, 20000, [](std::uint64_t x) { return x; });
    EXPECT_EQ(Counted::live, before);
}

TEST(PMap, MatchesStdMapWithTextKeys) {
    const long before = Counted::live;
    // 7919 shares no factor with 2000, so the 2000 numbers map to 2000 different keys in scattered
    // order: 1 gives k1919, 2 gives k1838.
    random_run<8, std::string>(4, 100000, 2000,
                               [](std::uint64_t x) { return "k" + std::to_string(x * 7919 % 2000); });
    EXPECT_EQ(Counted::live, before);
}

TEST(PMap, AscendingAndDescendingFillsAndDrains) {
    for (bool ascending : {true, false}) {
        PMap<std::uint64_t, std::uint64_t, std::less<>, 16> m;
        const std::uint64_t n = 20000;
        for (std::uint64_t i = 0; i < n; ++i) {
            // Ascending keys run 0 to 19999, descending ones 20000 down to 1; the erase loop below
            // uses the same formula to hit existing keys.
            const std::uint64_t k = ascending ? i : n - i;
            ASSERT_TRUE(m.insert(k, k * 2));
        }
        ASSERT_TRUE(m.check_structure());
        ASSERT_EQ(m.size(), n);
        PMap copy = m;
        for (std::uint64_t i = 0; i < n; i += 2)
            ASSERT_TRUE(m.erase(ascending ? i : n - i));
        ASSERT_TRUE(m.check_structure());
        ASSERT_EQ(m.size(), n / 2);
        ASSERT_EQ(copy.size(), n);
        ASSERT_TRUE(copy.check_structure());
        std::uint64_t count = 0;
        for (auto [k, v] : copy) {
            ASSERT_EQ(v, k * 2);
            ++count;
        }
        ASSERT_EQ(count, n);
    }
}

TEST(PMap, WritesToACopyNeverShowInTheOriginal) {
    PMap<std::uint64_t, std::string> original;
    for (std::uint64_t i = 0; i < 1000; ++i)
        original.insert(i, "v" + std::to_string(i));
    PMap<std::uint64_t, std::string> copy = original;
    *copy.find_mut(10) = "changed";
    copy.erase(20);
    copy.insert(5000, "new");
    copy.insert_or_assign(30, "replaced");
    EXPECT_EQ(*original.lookup(10), "v10");
    EXPECT_EQ(*original.lookup(20), "v20");
    EXPECT_EQ(original.lookup(5000), nullptr);
    EXPECT_EQ(*original.lookup(30), "v30");
    EXPECT_EQ(original.size(), 1000u);
    EXPECT_EQ(*copy.lookup(10), "changed");
    EXPECT_EQ(copy.lookup(20), nullptr);
    EXPECT_EQ(copy.size(), 1000u);
    // Missing keys are not written and do not copy anything.
    EXPECT_EQ(copy.find_mut(99999), nullptr);
    EXPECT_FALSE(copy.erase(99999));
    EXPECT_FALSE(copy.insert(1, "ignored"));
    EXPECT_EQ(*copy.lookup(1), "v1");
}

TEST(PMap, ErasingWhatAnotherCopyLacksASliceAtATime) {
    // `before` is what a batch left behind: `now` is its copy with most keys erased and one changed.
    PMap<std::uint64_t, std::string> before;
    for (std::uint64_t i = 0; i < 5000; ++i)
        before.insert(i, "v" + std::to_string(i));
    PMap<std::uint64_t, std::string> now = before;
    for (std::uint64_t i = 100; i < 4900; ++i)
        now.erase(i);
    *now.find_mut(7) = "changed";
    // The cursor carries the position from one call to the next, so it must live outside the loop.
    // A true result means there is more to do, and the limit of 1000 ends the loop if that never
    // changes.
    std::uint64_t cursor = 0;
    int slices = 0;
    while (before.erase_absent(now, cursor, 64) && slices < 1000)
        ++slices;
    // Every key `now` lacks is gone, in slices of at most 64; what the two hold is left, and `now` is as
    // it was.
    EXPECT_GE(slices, 4800 / 64);
    EXPECT_EQ(before.size(), 200u);
    EXPECT_TRUE(before.check_structure());
    for (auto it = before.begin(); it != before.end(); ++it)
        EXPECT_TRUE(now.contains(it.key())) << it.key();
    // Only the presence of a key counts: key 7 has another value in `now`, yet `before` keeps its
    // own.
    EXPECT_EQ(*before.lookup(7), "v7");
    EXPECT_EQ(*now.lookup(7), "changed");
    EXPECT_EQ(now.size(), 200u);
    EXPECT_TRUE(now.check_structure());
}

TEST(PMap, HighestKeyInARange) {
    PMap<std::uint64_t, int> m;
    for (std::uint64_t k : {5ull, 10ull, 15ull, 20ull})
        m.insert(k, 0);
    // The limit itself counts: 14 finds 15 as the upper bound and steps back to 10, 5 finds 10 and
    // steps back to 5. For 4 the bound is already the first entry, which has nothing before it,
    // hence -1.
    auto highest_below = [&](std::uint64_t limit) -> std::int64_t {
        auto it = m.upper_bound(limit);
        if (it == m.begin()) return -1;
        --it;
        return static_cast<std::int64_t>(it.key());
    };
    EXPECT_EQ(highest_below(4), -1);
    EXPECT_EQ(highest_below(5), 5);
    EXPECT_EQ(highest_below(14), 10);
    EXPECT_EQ(highest_below(1000), 20);
    EXPECT_EQ(std::prev(m.end()).key(), 20u);
}

void* destroy_on_small_stack(void* arg) {
    delete static_cast<PMap<std::uint64_t, std::uint64_t>*>(arg);
    return nullptr;
}

// A million entries are destroyed without stack growth proportional to their number: the
// destruction runs on a thread whose whole stack is 256 KiB.
TEST(PMap, DestroysAMillionEntriesOnASmallStack) {
    auto* m = new PMap<std::uint64_t, std::uint64_t>();
    std::mt19937_64 rng(9);
    for (int i = 0; i < 1000000; ++i)
        m->insert(rng(), 1);
    ASSERT_GT(m->size(), 999000u);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // std::thread offers no way to set the stack size, so the thread is made with pthread calls.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, destroy_on_small_stack, m), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Copies handed to other threads share nodes; each thread writes its own copy.
TEST(PMap, CopiesAcrossThreads) {
    // Read outside the inner block, so base and the threads' copies are gone before the tally is
    // compared.
    const long before = Counted::live;
    {
        PMap<std::uint64_t, Counted> base;
        for (std::uint64_t i = 0; i < 20000; ++i)
            base.insert(i, Counted(i));
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < 4; ++t) {
            // The capture copies base on the main thread before the new thread starts; mutable
            // lets the lambda write to its copy.
            threads.emplace_back([copy = base, t, &failures]() mutable {
                // Of every three keys one is written, the next erased and the third left alone;
                // the last round takes 19998 and 19999, so both exist.
                for (std::uint64_t i = 0; i < 20000; i += 3) {
                    // Values from 1000000 up lie outside base's 0 to 19999 and differ by thread,
                    // so a write that leaks into another map shows.
                    copy.find_mut(i)->v = 1000000 + static_cast<std::uint64_t>(t);
                    copy.erase(i + 1);
                }
                for (std::uint64_t i = 0; i < 20000; i += 3) {
                    if (copy.lookup(i)->v != 1000000 + static_cast<std::uint64_t>(t)) ++failures;
                }
                if (!copy.check_structure()) ++failures;
            });
        }
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(failures, 0);
        for (std::uint64_t i = 0; i < 20000; ++i)
            ASSERT_EQ(base.lookup(i)->v, i);
        EXPECT_TRUE(base.check_structure());
    }
    EXPECT_EQ(Counted::live, before);
}

}  // namespace
}  // namespace corvanta::doc
