// Reading paint lists (a node's fills, on document load and on every fill change) on the text and
// value roads, and parsing colour texts in each of their forms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "corvanta/document/records/json/color.hpp"
#include "corvanta/document/records/json/paint.hpp"
#include "corvanta/json/mapping.hpp"

namespace {

// Makes a JSON array of n paints that cycles through solid, gradient and image by i % 3. So 3
// gives one of each, 300 gives a hundred of each, and 0 gives an empty array. The comma goes
// before each item but the first, which leaves none trailing.
std::string paint_list(int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
        if (i) s += ",";
        switch (i % 3) {
            case 0:
                s +=
                    R"({"type":"solid","color":{"r":0.5,"g":0.25,"b":1,"a":1},"opacity":0.8,"blend":"multiply"})";
                break;
            case 1:
                // Its two stops write their colours as a hex text and as an array, while the solid
                // paint uses an object, so one list takes the reader through three colour forms.
                s +=
                    R"({"type":"gradient","kind":"linear","stops":[{"position":0,"color":"#FF0000"},)"
                    R"({"position":1,"color":[0,0,1,0.5]}],"from":[0,0],"to":[1,1],"width":[0,1],"visible":false})";
                break;
            default:
                s +=
                    R"({"type":"image","image":"abcdef0123456789","scale_mode":"fit","filters":{"exposure":0.1}})";
                break;
        }
    }
    return s + "]";
}

void BM_PaintsFromText(benchmark::State& state) {
    const std::string text = paint_list(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto res = corvanta::json::from_text<std::vector<corvanta::doc::Paint>>(text);
        benchmark::DoNotOptimize(res);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PaintsFromText)->Arg(3)->Arg(300);

void BM_PaintsFromValue(benchmark::State& state) {
    const std::string text = paint_list(static_cast<int>(state.range(0)));
    // Parsing stays outside the loop, so only the conversion from value to paints is timed.
    const corvanta::json::Value v = *corvanta::json::parse(text);
    for (auto _ : state) {
        auto res = corvanta::json::from_value<std::vector<corvanta::doc::Paint>>(v);
        benchmark::DoNotOptimize(res);
    }
    // Counts the source text's bytes although no text is read in the loop, so this rate can be set
    // beside that of BM_PaintsFromText for the same n.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PaintsFromValue)->Arg(3)->Arg(300);

void BM_ParseColour(benchmark::State& state) {
    static const char* const kTexts[] = {"#ABCDEF80", "rgb(255 0 0 / 50%)", "hsl(120, 100%, 50%)",
                                         "oklch(0.7 0.4 150)", "Light Goldenrod Yellow"};
    const char* text = kTexts[state.range(0)];
    for (auto _ : state)
        benchmark::DoNotOptimize(corvanta::doc::parse_colour(text));
    state.SetLabel(text);
}
// DenseRange includes both ends: 0 to 4 are the five indexes of kTexts. The range must change with
// the array, since the index isn't checked.
BENCHMARK(BM_ParseColour)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
