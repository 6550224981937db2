// A live session under load: batches of 1, 100 and 10,000 changes through handle_message with 50
// clients joined, a join's full state for a document of 100,000 layers, unpacked and packed, both on the
// session's thread and left for later, and a batch deleting a million layers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/document/session/session.hpp"
#include "corvanta/document/tree/document.hpp"
#include "corvanta/json/mapping.hpp"

namespace {

using namespace corvanta;
using namespace corvanta::doc;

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
            changes.push_back(
                Change::SetProp{2 + (number * 7 + i) % 10000, NodeProp::Opacity, json::Value(0.5)});
        }
        ++number;
        auto out = s.handle_message(first, ClientMessage::Changes{s.seq(), number, std::move(changes)});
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
    if (packed) st.counters["packed_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JoinFullState)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What a join costs the session's thread when the full state is left for later: the plan, the ids and a
// copy of the document state; then what the worker does with the copy, unpacked and packed.
void BM_JoinLater(benchmark::State& st) {
    Session s = Session::create(document_with(100000 - 1), limits());
    for (auto _ : st) {
        std::optional<DocState> later;
        auto r = s.join_later(hello("joiner"), Access::Edit, later);
        if (r.refused() || !later) std::abort();
        benchmark::DoNotOptimize(later);
        st.PauseTiming();
        later.reset();
        (void)s.leave(r.joined().client);
        st.ResumeTiming();
    }
    st.counters["layers"] = static_cast<double>(s.document().nodes().size());
}
BENCHMARK(BM_JoinLater)->Unit(benchmark::kMicrosecond);

void BM_FillWelcome(benchmark::State& st) {
    const bool packed = st.range(0) != 0;
    Session s = Session::create(document_with(100000 - 1), limits());
    const DocState copy = s.state();
    for (auto _ : st) {
        ServerMessage::Welcome welcome;
        if (!fill_welcome(welcome, copy, packed).ok()) std::abort();
        benchmark::DoNotOptimize(welcome);
    }
}
BENCHMARK(BM_FillWelcome)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A batch deleting a frame with `layers` layers under it: the apply, with the deleted set kept to its
// 262,144 largest ids. Each round deletes from a fresh copy of the session.
void BM_DeleteManyLayers(benchmark::State& st) {
    const size_t layers = static_cast<size_t>(st.range(0));
    SessionLimits l = limits();
    l.max_batch_changes = layers + 1;
    Session s = Session::create(document_with(0), l);
    const ClientId owner = s.join(hello("owner"), Access::Edit).joined().client;
    const NodeId frame = make_node_id(owner, 1);
    const json::Value frame_kind = json::to_value(NodeKind::of(NodeKind::Frame));
    const json::Value rect_kind = json::to_value(NodeKind::of(NodeKind::Rectangle));
    std::vector<Change> build{Change::CreateNode{frame, frame_kind, NodeId{1}, "a0", {}}};
    build.reserve(layers + 1);
    for (size_t i = 0; i < layers; ++i) {
        build.push_back(Change::CreateNode{
            make_node_id(owner, static_cast<uint32_t>(2 + i)), rect_kind, frame, "a0", {}});
    }
    if (!s.apply_batch(owner, s.seq(), build).ok()) std::abort();
    build.clear();
    for (auto _ : st) {
        st.PauseTiming();
        Session copy = s;
        st.ResumeTiming();
        if (!copy.apply_batch(owner, copy.seq(), {Change::DeleteNode{frame}}).ok()) std::abort();
        st.PauseTiming();
        if (copy.deleted_nodes().size() != std::min<size_t>(layers + 1, kMaxDeletedNodes)) std::abort();
        { Session gone = std::move(copy); }
        st.ResumeTiming();
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * (layers + 1)));
}
// The deleted set's share of it: a million ascending ids kept to the largest 262,144 as the delete walks
// them, then added to the session's set.
void BM_DeletedSet(benchmark::State& st) {
    std::vector<NodeId> ids(static_cast<size_t>(st.range(0)));
    for (size_t i = 0; i < ids.size(); ++i)
        ids[i] = 2 + i;
    for (auto _ : st) {
        NodeIdSet deleted;
        for (NodeId id : ids)
            deleted.insert_keeping(id, kMaxDeletedNodes);
        deleted.keep_largest(kMaxDeletedNodes);
        SessionCore core;
        core.add_deleted_nodes(std::move(deleted));
        benchmark::DoNotOptimize(core.deleted_nodes().size());
        st.PauseTiming();
        { SessionCore gone = std::move(core); }
        st.ResumeTiming();
    }
}
BENCHMARK(BM_DeletedSet)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_DeleteManyLayers)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
