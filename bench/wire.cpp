// The wire codec on its heavy messages: a batch of 100,000 property changes, and a welcome carrying a
// 10 MB document, unpacked and packed.
#include <benchmark/benchmark.h>

#include <string>

#include "corvanta/net/wire/wire.hpp"

namespace {

using namespace corvanta;
using namespace corvanta::net;
using namespace corvanta::doc;

json::Value obj(std::vector<json::Member> m) {
    return json::Value(json::Object::from_members(std::move(m)));
}

// Builds one message of 100,000 name changes, each to a different node. The counter fills the low
// 32 bits of the id below a fixed 3, so change 5 addresses 12884901893, and the names grow from
// "Layer 0" to "Layer 99999".
ClientMessage set_prop_batch() {
    ClientMessage::Changes m{41, 7, {}};
    m.changes.reserve(100000);
    for (uint64_t i = 0; i < 100000; ++i) {
        m.changes.push_back(
            Change::SetProp{(uint64_t{3} << 32) | i, NodeProp::Name, "Layer " + std::to_string(i)});
    }
    return m;
}

// A full state of about 10 MB: nodes with a name, a fill, a size and a transform.
std::vector<Change> document_changes() {
    std::vector<Change> out;
    // The page comes first, with no parent, because every rectangle after it names node 1 as its
    // parent.
    out.push_back(
        Change::CreateNode{1, obj({{"type", "page"}}), std::nullopt, "a0", {{NodeProp::Name, "Page 1"}}});
    size_t bytes = 0;
    // The loop stops on encoded size, not on a node count, so adding or removing a property below
    // changes how many nodes there are while the document stays near 10 MB. The counter starts at
    // 2, after the page's 1, and also varies the name, order key, height and transform.
    for (uint64_t i = 2; bytes < 10'000'000; ++i) {
        Change c = Change::CreateNode{
            (uint64_t{1} << 32) | i,
            obj({{"type", "rectangle"}}),
            NodeId{1},
            "a" + std::to_string(i),
            {{NodeProp::Name, "Rectangle " + std::to_string(i)},
             {NodeProp::Fills,
              json::Value(json::Array{obj({{"type", "solid"}, {"color", "#0D99FF"}, {"opacity", 0.75}})})},
             {NodeProp::Width, 120.5},
             {NodeProp::Height, static_cast<double>(i % 500) + 0.25},
             {NodeProp::Transform,
              json::Value(json::Array{1.0, 0.0, 0.0, 1.0, static_cast<double>(i % 1000), 42.5})}}};
        // Each change is encoded alone, as a list of one, to learn its size, and one byte is taken
        // off each time. This has to come before the move on the next line, which empties c.
        bytes += encode_changes({c})->size() - 1;
        out.push_back(std::move(c));
    }
    return out;
}

// Takes the changes by value and moves them in, so a caller passing a temporary does not copy the
// 10 MB list. The document starts out in its unpacked form, DocContent::Changes.
ServerMessage welcome(std::vector<Change> changes) {
    return ServerMessage::Welcome{
        77,           3,    1000, DocContent::Changes{std::move(changes)}, 0, {}, {{1, "Ann", "#0D99FF"}},
        Access::Edit, 12345};
}

void BM_EncodeSetPropBatch(benchmark::State& state) {
    auto m = set_prop_batch();
    size_t size = 0;
    for (auto _ : state) {
        auto bytes = wire::encode_client(m);
        // The same message is encoded every time, so the size kept from the last round holds for
        // all of them and can be multiplied by the iterations.
        size = bytes->size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["msg_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeSetPropBatch)->Unit(benchmark::kMillisecond);

void BM_DecodeSetPropBatch(benchmark::State& state) {
    // Encoding happens once, before the loop; only decoding is timed.
    auto bytes = *wire::encode_client(set_prop_batch());
    for (auto _ : state) {
        auto m = wire::decode_client(bytes, uint64_t{1} << 30);
        if (!m) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeSetPropBatch)->Unit(benchmark::kMillisecond);

void BM_EncodeWelcome(benchmark::State& state) {
    auto m = welcome(document_changes());
    size_t size = 0;
    for (auto _ : state) {
        auto bytes = wire::encode_server(m);
        size = bytes->size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["msg_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeWelcome)->Unit(benchmark::kMillisecond);

// What the hub does for a "packed" client: pack the document, then encode the message.
void BM_EncodeWelcomePacked(benchmark::State& state) {
    auto m = welcome(document_changes());
    size_t size = 0;
    for (auto _ : state) {
        // Packing replaces the document inside the message, so each round needs a fresh unpacked
        // copy. Making that copy is kept off the clock, but destroying it at the end of the round
        // is not.
        state.PauseTiming();
        ServerMessage copy = m;
        state.ResumeTiming();
        if (!encode_changes_packed(copy)) state.SkipWithError("pack failed");
        auto bytes = wire::encode_server(copy);
        size = bytes->size();
        benchmark::DoNotOptimize(bytes);
    }
    // Set against the same counter of BM_EncodeWelcome, this shows how much smaller packing makes
    // the message.
    state.counters["msg_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeWelcomePacked)->Unit(benchmark::kMillisecond);

void BM_DecodeWelcome(benchmark::State& state) {
    // The message is sent unpacked, so decode_server yields the changes directly, with no inflate
    // step as in BM_DecodeWelcomePacked.
    auto bytes = *wire::encode_server(welcome(document_changes()));
    for (auto _ : state) {
        auto m = wire::decode_server(bytes, uint64_t{1} << 30);
        if (!m) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeWelcome)->Unit(benchmark::kMillisecond);

// What a packed client does: decode the message, then inflate and read the document.
void BM_DecodeWelcomePacked(benchmark::State& state) {
    auto m = welcome(document_changes());
    // Packing is done before encoding and outside the timed loop. It is also what makes the
    // document arrive as DocContent::Packed, the form the loop asks for.
    if (!encode_changes_packed(m)) state.SkipWithError("pack failed");
    auto bytes = *wire::encode_server(m);
    for (auto _ : state) {
        auto decoded = wire::decode_server(bytes, uint64_t{1} << 30);
        // This is a reference into decoded, which must stay alive until unpack_changes has read
        // the bytes.
        const auto& doc = std::get<ServerMessage::Welcome>(decoded->v).document;
        auto changes = unpack_changes(doc.get_if<DocContent::Packed>()->bytes, uint64_t{1} << 30);
        if (!changes) state.SkipWithError("unpack failed");
        benchmark::DoNotOptimize(changes);
    }
    state.counters["msg_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeWelcomePacked)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
