// The persistent node map: building it, checking a batch on a copy, walking it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "corvanta/base/pmap.hpp"

namespace {

using corvanta::PMap;
using Value = std::shared_ptr<const int>;
using Map = PMap<std::uint64_t, Value>;

constexpr std::uint64_t kEntries = 1000000;
constexpr std::uint64_t kWrites = 100000;

// The generator is seeded by the caller, so the same n and seed give the same keys in the same
// order on every run.
std::vector<std::uint64_t> random_keys(std::uint64_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> keys(n);
    for (auto& k : keys)
        k = rng();
    return keys;
}

// One value is allocated on the first call and shared by all entries. Filling a map then copies a
// pointer and raises its reference count, with no allocation for the value itself.
const Value& shared_value() {
    static const Value v = std::make_shared<const int>(1);
    return v;
}

// Keys run from 1 to n without a gap. The benchmarks that pick existing keys by arithmetic depend
// on this.
Map build_ascending(std::uint64_t n) {
    Map m;
    for (std::uint64_t i = 1; i <= n; ++i)
        m.insert(i, shared_value());
    return m;
}

void BM_InsertAscending(benchmark::State& state) {
    for (auto _ : state) {
        Map m = build_ascending(kEntries);
        // The map is local to the round, so its destruction is timed along with the inserts.
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_InsertAscending)->Unit(benchmark::kMillisecond);

void BM_InsertRandom(benchmark::State& state) {
    const auto keys = random_keys(kEntries, 1);
    for (auto _ : state) {
        Map m;
        for (auto k : keys)
            m.insert(k, shared_value());
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_InsertRandom)->Unit(benchmark::kMillisecond);

void BM_StdMapInsertRandom(benchmark::State& state) {
    // Same count and seed as BM_InsertRandom, so both maps take the same keys in the same order.
    const auto keys = random_keys(kEntries, 1);
    for (auto _ : state) {
        std::map<std::uint64_t, Value> m;
        for (auto k : keys)
            m.emplace(k, shared_value());
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_StdMapInsertRandom)->Unit(benchmark::kMillisecond);

// A batch checked on a copy: copy the million-entry map, then 100,000 writes to existing entries
// (as node_mut does), new entries and removals spread over the whole map; the copy is dropped.
void BM_CopyAndWrite(benchmark::State& state) {
    const Map base = build_ascending(kEntries);
    std::mt19937_64 rng(2);
    std::vector<std::uint64_t> keys(kWrites);
    // Keys fall in 1 to 1,100,000 while the base holds 1 to 1,000,000, so about one in eleven
    // starts out absent and reaches the insert branch unless it is an erase.
    for (auto& k : keys)
        k = 1 + rng() % (kEntries + kEntries / 10);
    for (auto _ : state) {
        Map copy = base;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const std::uint64_t k = keys[i];
            // Every tenth write is a removal, 10,000 of the 100,000. Its key may be absent
            // already, and a key removed here can come up again later and be inserted anew.
            if (i % 10 == 9) {
                copy.erase(k);
            } else if (Value* v = copy.find_mut(k)) {
                *v = shared_value();
            } else {
                copy.insert(k, shared_value());
            }
        }
        benchmark::DoNotOptimize(copy.size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kWrites));
}
BENCHMARK(BM_CopyAndWrite)->Unit(benchmark::kMillisecond);

// A small batch: copy, 100 writes on nearby ids, drop.
void BM_CopyAndSmallBatch(benchmark::State& state) {
    const Map base = build_ascending(kEntries);
    std::uint64_t start = 1;
    for (auto _ : state) {
        Map copy = base;
        // The result is dereferenced unchecked, so all 100 keys must exist; the bounds on start
        // see to that.
        for (std::uint64_t k = start; k < start + 100; ++k)
            *copy.find_mut(k) = shared_value();
        // Moves the next batch to another part of the map: 1 becomes 7921. The remainder is at
        // most 999,799, so start is at most 999,800 and the last key written 999,899, still within
        // the map.
        start = (start + 7919) % (kEntries - 200) + 1;
        benchmark::DoNotOptimize(copy.size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 100));
}
BENCHMARK(BM_CopyAndSmallBatch)->Unit(benchmark::kMicrosecond);

void BM_Lookup(benchmark::State& state) {
    const Map m = build_ascending(kEntries);
    const auto keys = random_keys(kWrites, 3);
    for (auto _ : state) {
        std::uint64_t found = 0;
        // The remainder plus one maps a random key onto 1 to 1,000,000, so each lookup is a hit
        // and misses aren't measured.
        for (auto k : keys)
            found += m.lookup(1 + k % kEntries) != nullptr;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kWrites));
}
BENCHMARK(BM_Lookup)->Unit(benchmark::kMillisecond);

void BM_Iterate(benchmark::State& state) {
    const Map m = build_ascending(kEntries);
    for (auto _ : state) {
        std::uint64_t sum = 0;
        // Only keys are read, so the walk doesn't follow the value pointers.
        for (auto it = m.begin(); it != m.end(); ++it)
            sum += it.key();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_Iterate)->Unit(benchmark::kMillisecond);

void BM_Destroy(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Built while the clock is stopped and held by pointer, so that reset() destroys the map
        // at a chosen point after timing resumes. The shared value outlives it: each entry only
        // gives up a reference.
        auto m = std::make_unique<Map>(build_ascending(kEntries));
        state.ResumeTiming();
        m.reset();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_Destroy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
