// Batches of comment thread puts and removals applied to a document that holds 500,000 threads: a batch
// as large as a batch may be, and a batch of a few changes (which scans the list rather than indexing it).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "corvanta/document/records/board/json/comment.hpp"
#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/document/tree/document.hpp"

namespace json = corvanta::json;
using namespace corvanta::doc;

namespace {

constexpr std::uint64_t kThreads = 500000;

Change put(std::uint64_t id, std::string text) {
    Comment c;
    c.id = id;
    c.page = 1;
    c.opening.author = "a";
    c.opening.text = std::move(text);
    return Change::PutEntry{EntryRef::comment_thread(id), json::to_value(c)};
}

struct Threads {
    Document doc = Document::new_empty("bench");
    PositionKeys keys;
};

const Threads& threads() {
    static const std::unique_ptr<Threads> t = [] {
        auto out = std::make_unique<Threads>();
        std::vector<Change> batch;
        batch.reserve(kThreads + 1);
        batch.push_back(
            Change::CreateNode{1, json::to_value(NodeKind::of(NodeKind::Page)), std::nullopt, "a0", {}});
        for (std::uint64_t i = 1; i <= kThreads; ++i)
            batch.push_back(put(i, "t"));
        auto r = out->doc.apply_changes(out->keys, batch);
        if (!r.ok()) std::fprintf(stderr, "building failed: %s\n", r.error().fmt().c_str());
        return out;
    }();
    return *t;
}

void apply_to_copy(benchmark::State& state, const std::vector<Change>& batch) {
    const Threads& t = threads();
    for (auto _ : state) {
        Document copy = t.doc;
        PositionKeys keys = t.keys;
        auto r = copy.apply_changes(keys, batch);
        benchmark::DoNotOptimize(r);
        if (!r.ok()) state.SkipWithError(r.error().fmt().c_str());
    }
    state.counters["changes_per_s"] =
        benchmark::Counter(double(batch.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// 500,000 changes: every third thread removed, every third put in place, the rest put as new threads.
void BM_EntryBatchLarge(benchmark::State& state) {
    std::vector<Change> batch;
    batch.reserve(kThreads);
    for (std::uint64_t i = 0; i < kThreads; ++i) {
        const std::uint64_t id = 1 + (i * 7919) % kThreads;
        if (i % 3 == 0) {
            batch.push_back(Change::RemoveEntry{EntryRef::comment_thread(id)});
        } else if (i % 3 == 1) {
            batch.push_back(put(id, "p"));
        } else {
            batch.push_back(put(kThreads + i, "n"));
        }
    }
    apply_to_copy(state, batch);
}
BENCHMARK(BM_EntryBatchLarge)->Unit(benchmark::kMillisecond)->Iterations(3);

// Ten puts in place, spread over the list.
void BM_EntryBatchSmall(benchmark::State& state) {
    std::vector<Change> batch;
    for (std::uint64_t i = 0; i < 10; ++i)
        batch.push_back(put(1 + i * (kThreads / 10), "p"));
    apply_to_copy(state, batch);
}
BENCHMARK(BM_EntryBatchSmall)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
