// Reading and writing what the hub handles in every batch that edits text or variables: a text
// layer's payload (read from buffered content, as the node kind hands it over), and a list of
// variables (read from a change's parsed value and from document text). Reports bytes per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "corvanta/document/records/json/text.hpp"
#include "corvanta/document/records/json/variable.hpp"

namespace {

namespace json = corvanta::json;
using namespace corvanta::doc;

// Each pass appends one 57-byte sentence and one run over its first 11 bytes, "Lorem ipsum", so
// run i starts at i * 57: run 2 covers 114 to 125. The runs are in order, never overlap and leave
// unstyled text between them. Changing the sentence means changing the 57 as well.
TextData sample_text(size_t runs) {
    TextData t;
    for (size_t i = 0; i < runs; ++i) {
        t.characters += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
        StyleRun run;
        run.start = i * 57;
        run.end = run.start + 11;
        // Sizes cycle through 12 to 16 and the weight below through 400, 500 and 600, so
        // neighbouring runs never carry the same style.
        run.style.font_size = 12.0 + static_cast<double>(i % 5);
        run.style.line_height = LineHeight::percent(120);
        run.style.variations = {{"wght", 400.0 + static_cast<double>(i % 3) * 100}};
        t.runs.push_back(run);
        t.paragraphs.push_back(ParaList{ListKind::Bulleted, static_cast<uint8_t>(i % 4), 0});
    }
    return t;
}

std::vector<Variable> sample_variables(size_t n) {
    std::vector<Variable> out;
    for (size_t i = 0; i < n; ++i) {
        Variable v;
        // The number is too large for 32 bits: 7 << 32 is 30064771072, so variable 5 gets
        // "VariableID:30064771077".
        v.id = "VariableID:" + std::to_string((uint64_t{7} << 32) + i);
        v.name = "Colors/Token " + std::to_string(i);
        v.collection = "VariableCollectionId:1";
        // One mode holds a plain colour and the other a mix of a variable and a literal, so each
        // variable takes both the short and the nested reading path.
        v.values.emplace("1:0/mode1", VariableValue(Color{0.1f, 0.2f, 0.3f, 1}));
        v.values.emplace("1:0/mode2",
                         VariableValue(VariableColorMix{ColorOperandVariable{"VariableID:1"},
                                                        ColorOperandLiteral{Color{1, 1, 1, 1}}, 0.5f}));
        v.scopes = std::vector<std::string>{"ALL_FILLS"};
        out.push_back(std::move(v));
    }
    return out;
}

void BM_TextDataFromContent(benchmark::State& state) {
    // The value and the buffered content are built before the loop, so only from_content is timed.
    json::Value v = json::to_value(sample_text(static_cast<size_t>(state.range(0))));
    json::Content c = json::Content::from_value(v);
    // The rate is given in bytes of JSON text, although no text is parsed here; that keeps it
    // comparable with the other benchmarks in this file.
    size_t bytes = json::to_text(v).size();
    for (auto _ : state) {
        auto r = json::from_content<TextData>(c);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_TextDataFromContent)->Arg(1)->Arg(100);

void BM_TextDataToValue(benchmark::State& state) {
    TextData t = sample_text(static_cast<size_t>(state.range(0)));
    size_t bytes = json::to_text(t).size();
    for (auto _ : state) {
        json::Value v = json::to_value(t);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_TextDataToValue)->Arg(1)->Arg(100);

void BM_VariablesFromValue(benchmark::State& state) {
    json::Value v = json::to_value(sample_variables(static_cast<size_t>(state.range(0))));
    size_t bytes = json::to_text(v).size();
    for (auto _ : state) {
        auto r = json::from_value<std::vector<Variable>>(v);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_VariablesFromValue)->Arg(1000);

void BM_VariablesFromText(benchmark::State& state) {
    // Unlike BM_VariablesFromValue, the timed part starts from text, so the gap between the two at
    // the same count is roughly the cost of parsing.
    std::string text = json::to_text(sample_variables(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        auto r = json::from_text<std::vector<Variable>>(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_VariablesFromText)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
