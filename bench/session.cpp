// A live session under load: batches of 1, 100 and 10,000 changes through handle_message with 50
// clients joined, and a join's full state for a document of 100,000 layers, unpacked and packed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "corvanta/document/records/json/all.hpp"
#include "corvanta/document/session/session.hpp"
#include "corvanta/document/tree/document.hpp"
#include "corvanta/json/mapping.hpp"

namespace {

using namespace corvanta;
using namespace corvanta::doc;

// Measures two session paths with Google Benchmark: applying batches of property changes, and
// answering a join with the whole document. Each benchmark builds its document through
// document_with, hands it to a Session and joins clients with hello before or inside the timed
// loop. Setup steps and timed calls that fail abort the process, so no time is reported for work
// that was refused.
SessionLimits limits() {
    SessionLimits l;
    l.max_message_bytes = 64 << 20;
    l.max_recent_bytes = 256 << 20;
    return l;
}

// One page with `layers` frames under it (page 1, frames 2...).
Document document_with(size_t layers) {
    Document d = Document::new_empty("Bench");
    if (!d.add_page("Page 1").ok()) std::abort();
    std::vector<Change> creates;
    creates.reserve(layers);
    const json::Value frame = json::to_value(NodeKind::of(NodeKind::Frame));
    for (size_t i = 0; i < layers; ++i) {
        // The new page is taken to have id 1, so i = 0 creates frame 2, and 10,000 layers fill ids
        // 2 to 10001, the range BM_Batch draws from.
        creates.push_back(Change::CreateNode{2 + i,
                                             frame,
                                             NodeId{1},
                                             "a0",
                                             {{NodeProp::Name, json::Value("Frame " + std::to_string(i))},
                                              {NodeProp::Width, json::Value(100.0)},
                                              {NodeProp::Height, json::Value(50.0)}}});
    }
    PositionKeys keys;
    if (!d.apply_changes(keys, creates).ok()) std::abort();
    return d;
}

ClientMessage::Join hello(std::string name) {
    ClientMessage::Join j;
    j.protocol = PROTOCOL;
    j.name = std::move(name);
    j.color = "#336699";
    j.client = "bench/1 signals";
    return j;
}

void BM_Batch(benchmark::State& st) {
    const size_t n = static_cast<size_t>(st.range(0));
    Session s = Session::create(document_with(10000), limits());
    ClientId first = 0;
    for (int i = 0; i < 50; ++i) {
        auto r = s.join(hello("p" + std::to_string(i)), Access::Edit);
        if (r.refused()) std::abort();
        if (i == 0) first = r.joined().client;
    }
    uint64_t number = 0;
    for (auto _ : st) {
        std::vector<Change> changes;
        changes.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            // The start shifts by 7 each round and the modulo keeps ids within 2 to 10001: with n
            // = 100, round 0 sets frames 2 to 101 and round 1 sets 9 to 108. With n = 10000 each
            // frame is set once per round.
            changes.push_back(
                Change::SetProp{2 + (number * 7 + i) % 10000, NodeProp::Opacity, json::Value(0.5)});
        }
        ++number;
        // The sequence is read anew each round, so the batch is based on the state the previous
        // one left.
        auto out = s.handle_message(first, ClientMessage::Changes{s.seq(), number, std::move(changes)});
        // One Batch message is expected although 50 clients are joined, so sending a copy to each
        // is not in the time.
        if (out.size() != 1 || !out[0].message.is<ServerMessage::Batch>()) std::abort();
        benchmark::DoNotOptimize(out);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n));
}
BENCHMARK(BM_Batch)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_JoinFullState(benchmark::State& st) {
    const bool packed = st.range(0) != 0;
    Session s = Session::create(document_with(100000 - 1), limits());
    size_t bytes = 0;
    for (auto _ : st) {
        auto r = s.join(hello("joiner"), Access::Edit);
        if (r.refused()) std::abort();
        // This refers into r, so packing below changes the join's own message in place.
        ServerMessage& welcome = r.joined().messages.front().message;
        if (packed) {
            if (!encode_changes_packed(welcome).ok()) std::abort();
            bytes =
                welcome.get_if<ServerMessage::Welcome>()->document.get_if<DocContent::Packed>()->bytes.size();
        }
        benchmark::DoNotOptimize(welcome);
        (void)s.leave(r.joined().client);
    }
    st.counters["layers"] = static_cast<double>(s.document().nodes().size());
    // The size comes from the last round; every round packs the same document.
    if (packed) st.counters["packed_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JoinFullState)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
