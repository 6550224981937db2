// Applying a batch of 100,000 changes to a document of 1,000,000 layers, and building the full state of
// that document (every layer as the change that creates it).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <cstdio>
#include <memory>
#include <vector>

#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/document/tree/document.hpp"

namespace json = corvanta::json;
using namespace corvanta::doc;

namespace {

// Counts every node, the page included: ids run from 1, the page, to 1,000,000.
constexpr NodeId kLayers = 1000000;
// Also sets the share of each frame: 1,000,000 / 1,000 = 1,000 nodes, the frame itself and 999
// rectangles.
constexpr NodeId kFramesPerPage = 1000;

// glibc counts large blocks that it maps separately in hblkhd and not in uordblks, so both are
// needed for the total.
std::size_t heap_in_use() {
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

struct Big {
    Document doc = Document::new_empty("bench");
    PositionKeys keys;
    double bytes_per_node = 0;
};

// One page; 1,000 frames under it, 999 rectangles under each frame.
const Big& big() {
    // Built once, on the first call, and then shared by both benchmarks. It is handed out as const
    // because a change made by one would alter what the other measures.
    static const std::unique_ptr<Big> b = [] {
        auto out = std::make_unique<Big>();
        const std::size_t before = heap_in_use();
        std::vector<Change> batch;
        batch.reserve(kLayers);
        batch.push_back(
            Change::CreateNode{1, json::to_value(NodeKind::of(NodeKind::Page)), std::nullopt, "a0", {}});
        const json::Value frame = json::to_value(NodeKind::of(NodeKind::Frame));
        const json::Value rect = json::to_value(NodeKind::of(NodeKind::Rectangle));
        NodeId next = 2;
        for (NodeId f = 0; f < kFramesPerPage && next <= kLayers; ++f) {
            const NodeId frame_id = next++;
            batch.push_back(Change::CreateNode{
                frame_id, frame, NodeId{1}, "a0", {{NodeProp::Name, json::Value("Frame")}}});
            // The check on `next` cuts the last frame short: it has id 999,002, so ids up to
            // 1,000,000 leave it 998 rectangles.
            for (NodeId r = 0; r + 1 < kLayers / kFramesPerPage && next <= kLayers; ++r) {
                batch.push_back(Change::CreateNode{
                    next++,
                    rect,
                    frame_id,
                    "a0",
                    {{NodeProp::Width, json::Value(10)}, {NodeProp::Height, json::Value(10)}}});
            }
        }
        auto r = out->doc.apply_changes(out->keys, batch);
        if (!r.ok()) std::fprintf(stderr, "building failed: %s\n", r.error().fmt().c_str());
        batch = {};
        out->bytes_per_node = double(heap_in_use() - before) / double(out->doc.nodes().size());
        return out;
    }();
    return *b;
}

// 100,000 changes on a copy: names, sizes and moves spread over the whole document.
void BM_ApplyBatch(benchmark::State& state) {
    const Big& b = big();
    std::vector<Change> batch;
    batch.reserve(100000);
    for (NodeId i = 0; i < 100000; ++i) {
        // Strides through the ids and wraps: i = 1 gives 7,921 and i = 127 gives 5,716. The page,
        // id 1, is never hit, and since 7919 shares no factor with 999,999, the 100,000 ids are
        // all different.
        const NodeId id = 2 + (i * 7919) % (kLayers - 1);
        if (b.doc.node(id)->kind.kind() == NodeKind::Frame) {
            batch.push_back(Change::SetProp{id, NodeProp::Name, json::Value("renamed")});
        } else if (i % 3 == 0) {
            batch.push_back(Change::SetProp{id, NodeProp::Width, json::Value(20)});
        } else {
            batch.push_back(Change::SetProp{id, NodeProp::Name, json::Value("r")});
        }
    }
    for (auto _ : state) {
        // Each iteration needs the untouched document, so the copies are made inside the loop and
        // their cost is part of the measured time.
        Document copy = b.doc;
        PositionKeys keys = b.keys;
        auto r = copy.apply_changes(keys, batch);
        benchmark::DoNotOptimize(r);
        if (!r.ok()) state.SkipWithError(r.error().fmt().c_str());
    }
    state.counters["nodes"] = double(b.doc.nodes().size());
    state.counters["heap_bytes_per_node"] = b.bytes_per_node;
    // The library divides this total by the elapsed time. The 100000 repeats the batch size above,
    // and the two must change together.
    state.counters["changes_per_s"] =
        benchmark::Counter(100000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ApplyBatch)->Unit(benchmark::kMillisecond)->Iterations(3);

// Walks the subtree of each page and turns every node, with its position key, into a change. The
// vector is reserved at full size, so no regrowth is measured.
void BM_FullState(benchmark::State& state) {
    const Big& b = big();
    for (auto _ : state) {
        std::vector<Change> out;
        out.reserve(b.doc.nodes().size());
        for (NodeId page : b.doc.pages()) {
            for (NodeId id : b.doc.subtree(page)) {
                const PositionKey* k = b.keys.lookup(id);
                // The lookup may give a null pointer, and an empty key then stands in for it.
                auto c = Document::diff_node(*b.doc.node(id), k ? *k : "");
                out.push_back(std::move(c).value());
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["nodes"] = double(b.doc.nodes().size());
    state.counters["heap_bytes_per_node"] = b.bytes_per_node;
}
BENCHMARK(BM_FullState)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
