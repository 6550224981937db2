// Reading a large generated JSON document: into a Value, through typed records on the text and value
// roads, and RapidJSON's DOM parse of the same bytes for comparison; then many small change values
// parsed one by one, as the hub does. Reports bytes per second.
//
// RapidJSON's DOM takes fresh memory on every parse, so its figure follows the heap's state: where page
// faults are dear it swings by four times between a heap that reuses freed memory and one that hands it
// back to the system (its own process, or after a parse that keeps its memory for the next). So that one
// run compares every case on equal terms, main sets the heap to keep freed memory for reuse, as
//   GLIBC_TUNABLES=glibc.malloc.trim_threshold=4000000000:glibc.malloc.mmap_threshold=33554432
// would; CORVANTA_BENCH_SYSTEM_HEAP=1 leaves the heap's own settings.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <malloc.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "corvanta/json/mapping.hpp"

namespace bj {
struct Item {
    uint64_t id = 0;
    std::string name;
    double x = 0;
    float y = 0;
    bool visible = true;
    std::vector<double> transform;
    std::vector<Item> children;
};
struct Doc {
    std::string title;
    std::vector<Item> items;
};
}  // namespace bj

namespace corvanta::json {
template <>
struct Describe<bj::Item> {
    static constexpr auto desc = record<bj::Item>(
        "Item", field("id", &bj::Item::id), field("name", &bj::Item::name), field("x", &bj::Item::x),
        field("y", &bj::Item::y), field("visible", &bj::Item::visible).def(),
        field("transform", &bj::Item::transform).def(), field("children", &bj::Item::children).def());
};
template <>
struct Describe<bj::Doc> {
    static constexpr auto desc =
        record<bj::Doc>("Doc", field("title", &bj::Doc::title), field("items", &bj::Doc::items));
};
}  // namespace corvanta::json

namespace {

// About 30 MB: 2,000 top-level items, each a small tree (depth 4, fan-out 3) with numbers, strings,
// escapes and an unknown member that the typed reader skips.
const std::string& document() {
    static const std::string text = [] {
        std::mt19937_64 rng(42);
        std::uniform_real_distribution<double> d(-1e4, 1e4);
        std::string s = "{\"title\":\"bench \\\"doc\\\" \\u00e9\",\"items\":[";
        uint64_t next = 1;
        auto item = [&](auto& self, int depth) -> void {
            uint64_t id = next++;
            s += "{\"id\":" + std::to_string(id) + ",\"name\":\"Layer " + std::to_string(id) +
                 " with a longer name\\n\",\"x\":" + std::to_string(d(rng)) +
                 ",\"y\":" + std::to_string(d(rng)) + ",\"visible\":true,\"transform\":[1.0,0.0,0.0,1.0," +
                 std::to_string(d(rng)) + "," + std::to_string(d(rng)) +
                 "],\"meta\":{\"tags\":[\"a\",\"b\",\"c\"],\"n\":[1,2,3,4,5]}";
            s += ",\"children\":[";
            if (depth < 4)
                for (int i = 0; i < 3; ++i) {
                    if (i) s += ',';
                    self(self, depth + 1);
                }
            s += "]}";
        };
        for (int i = 0; i < 2000; ++i) {
            if (i) s += ',';
            item(item, 0);
        }
        s += "]}";
        return s;
    }();
    return text;
}

void BM_ParseValue(benchmark::State& st) {
    const std::string& t = document();
    for (auto _ : st) {
        auto v = corvanta::json::parse(t);
        if (!v.ok()) st.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * t.size()));
}
BENCHMARK(BM_ParseValue)->Unit(benchmark::kMillisecond);

void BM_TypedFromText(benchmark::State& st) {
    const std::string& t = document();
    for (auto _ : st) {
        auto v = corvanta::json::from_text<bj::Doc>(t);
        if (!v.ok()) st.SkipWithError(v.error().fmt().c_str());
        benchmark::DoNotOptimize(v);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * t.size()));
}
BENCHMARK(BM_TypedFromText)->Unit(benchmark::kMillisecond);

void BM_TypedFromValue(benchmark::State& st) {
    const std::string& t = document();
    auto v = corvanta::json::parse(t);
    for (auto _ : st) {
        auto d = corvanta::json::from_value<bj::Doc>(*v);
        benchmark::DoNotOptimize(d);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * t.size()));
}
BENCHMARK(BM_TypedFromValue)->Unit(benchmark::kMillisecond);

void BM_WriteCompact(benchmark::State& st) {
    const std::string& t = document();
    auto v = corvanta::json::parse(t);
    for (auto _ : st) {
        std::string out = corvanta::json::to_text(*v);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * t.size()));
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

void BM_RapidJsonDom(benchmark::State& st) {
    const std::string& t = document();
    for (auto _ : st) {
        rapidjson::Document d;
        d.Parse(t.data(), t.size());
        if (d.HasParseError()) st.SkipWithError("rapidjson parse failed");
        benchmark::DoNotOptimize(d);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * t.size()));
}
BENCHMARK(BM_RapidJsonDom)->Unit(benchmark::kMillisecond);

void BM_RapidJsonDomFullPrecision(benchmark::State& st) {
    const std::string& t = document();
    for (auto _ : st) {
        rapidjson::Document d;
        d.Parse<rapidjson::kParseFullPrecisionFlag>(t.data(), t.size());
        benchmark::DoNotOptimize(d);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * t.size()));
}
BENCHMARK(BM_RapidJsonDomFullPrecision)->Unit(benchmark::kMillisecond);

// The hub's path: 10,000 small change values, each parsed on its own as a batch is relayed. They cycle
// through a colour object, a number, a layer name and a short paint list.
const std::vector<std::string>& change_values() {
    static const std::vector<std::string> values = [] {
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> unit(0, 1);
        std::vector<std::string> out;
        out.reserve(10000);
        auto colour = [&] {
            return "{\"r\":" + std::to_string(unit(rng)) + ",\"g\":" + std::to_string(unit(rng)) +
                   ",\"b\":" + std::to_string(unit(rng)) + ",\"a\":1}";
        };
        for (int i = 0; i < 10000; ++i) {
            switch (i % 4) {
                case 0:
                    out.push_back(colour());
                    break;
                case 1:
                    out.push_back(std::to_string(unit(rng) * 1000));
                    break;
                case 2:
                    out.push_back("\"Frame " + std::to_string(i) + "\"");
                    break;
                default:
                    out.push_back("[{\"type\":\"SOLID\",\"color\":" + colour() +
                                  ",\"opacity\":0.5,\"visible\":true},{\"type\":\"SOLID\",\"color\":" +
                                  colour() + ",\"blendMode\":\"MULTIPLY\"}]");
            }
        }
        return out;
    }();
    return values;
}

int64_t total_size(const std::vector<std::string>& v) {
    int64_t n = 0;
    for (const auto& s : v)
        n += static_cast<int64_t>(s.size());
    return n;
}

void BM_ChangeValues(benchmark::State& st) {
    const auto& values = change_values();
    for (auto _ : st) {
        for (const std::string& t : values) {
            auto v = corvanta::json::parse(t);
            if (!v.ok()) st.SkipWithError("parse failed");
            benchmark::DoNotOptimize(v);
        }
    }
    st.SetBytesProcessed(st.iterations() * total_size(values));
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_ChangeValues)->Unit(benchmark::kMicrosecond);

void BM_ChangeValuesRapidJson(benchmark::State& st) {
    const auto& values = change_values();
    for (auto _ : st) {
        for (const std::string& t : values) {
            rapidjson::Document d;
            d.Parse<rapidjson::kParseFullPrecisionFlag>(t.data(), t.size());
            if (d.HasParseError()) st.SkipWithError("rapidjson parse failed");
            benchmark::DoNotOptimize(d);
        }
    }
    st.SetBytesProcessed(st.iterations() * total_size(values));
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_ChangeValuesRapidJson)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("CORVANTA_BENCH_SYSTEM_HEAP") == nullptr) {
        mallopt(M_TRIM_THRESHOLD, 2000000000);
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
