// Reading and writing node records: a document file holds one per layer (up to millions), so the text
// road and the writer are hot paths.
#include <benchmark/benchmark.h>

#include <string>

#include "corvanta/document/records/json/node.hpp"

namespace {

using namespace corvanta;

// Gives the three benchmarks below one shared input. The node is built in memory and written by
// to_text, so the readers get text in the form the writer makes. The ids start at 3 * 2^32 =
// 12884901888, past what 32 bits hold, hence the ull suffixes.
std::string sample_text() {
    doc::Node n =
        doc::Node::new_node(12884901889ull, doc::NodeKind::of(doc::NodeKind::Frame), "Card", 320, 200);
    n.parent = 12884901888ull;
    n.children = {12884901890ull, 12884901891ull, 12884901892ull};
    n.transform = doc::FloatArray<6>{{1, 0, 0, 1, 40, 80}};
    n.corners.radii = doc::FloatArray<4>{{8, 8, 8, 8}};
    n.layout = doc::AutoLayout{};
    n.child_layout.sizing_h = doc::Sizing::Fill;
    n.constraints.horizontal = doc::HConstraint::LeftRight;
    n.guides = {doc::Guide{true, 16}, doc::Guide{false, 24}};
    n.exports = {doc::ExportSetting{}};
    n.plugin_data = {{"origin", "import"}};
    return json::to_text(n);
}

void BM_NodeFromText(benchmark::State& state) {
    const std::string text = sample_text();
    for (auto _ : state) {
        auto n = json::from_text<doc::Node>(text);
        benchmark::DoNotOptimize(n);
    }
    // The rate is the input's length times the rounds, so a change to sample_text changes the work
    // of a round but the rates stay comparable.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NodeFromText);

void BM_NodeFromValue(benchmark::State& state) {
    // Parsed once, before the loop: the timed part is only the step from value to node.
    const json::Value v = *json::parse(sample_text());
    for (auto _ : state) {
        auto n = doc::Node::from_json(v);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_NodeFromValue);

void BM_NodeToText(benchmark::State& state) {
    // The writer is timed on a node read back from text.
    const doc::Node n = *json::from_text<doc::Node>(sample_text());
    for (auto _ : state) {
        std::string s = json::to_text(n);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_NodeToText);

}  // namespace

BENCHMARK_MAIN();
