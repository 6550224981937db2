// Reading a 16 MiB library bundle: the ZIP entries inflated under their caps, the manifest decoded,
// the document read and its images probed. Reports bytes per second of the bundle.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../store/tests/library_fixture.hpp"
#include "../store/tests/zip_fixture.hpp"
#include "corvanta/document/records/json/node/node_codec.hpp"
#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/document/records/json/style.hpp"
#include "corvanta/document/records/json/variable.hpp"
#include "corvanta/store/library/bundle.hpp"

namespace {

std::string make_bundle() {
    using namespace corvanta::store::testing;
    std::vector<std::string> keys;
    for (int i = 0; i < 16; ++i)
        keys.push_back("image-" + std::to_string(i));
    std::vector<ZipEntry> entries{
        {"library/manifest.json", R"({"id":"bench","name":"Bench","version":1,"components":[{"id":2}]})"},
        {"library/document.json", library_document(keys)}};
    // Each image: a PNG header and 1 MiB of incompressible-looking bytes, stored as they are.
    std::uint32_t x = 12345;
    for (const std::string& k : keys) {
        std::string img("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\0\0\0\x01\0", 24);
        img.resize(1 << 20);
        for (std::size_t i = 24; i < img.size(); ++i) {
            x = x * 1103515245 + 12345;
            img[i] = static_cast<char>(x >> 16);
        }
        entries.emplace_back("library/images/" + k, std::move(img), 0);
    }
    return make_zip(entries);
}

void BM_ReadBundle(benchmark::State& state) {
    const std::string bundle = make_bundle();
    for (auto _ : state) {
        auto r = corvanta::store::library::open_bundle(corvanta::store::testing::span(bundle), 64 << 20);
        if (!r.ok() || !r.value()) state.SkipWithError("the bundle didn't read");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bundle.size()));
    state.counters["bundle_mib"] = static_cast<double>(bundle.size()) / 1048576.0;
}
BENCHMARK(BM_ReadBundle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
