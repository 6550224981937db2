// The store's disk paths: one round's append and fdatasync of a batch for 1, 10 and 100 open files
// (the syncs of a round run concurrently), the compaction of a 100,000-layer file, and opening a file
// from its snapshot plus 10,000 log records.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "corvanta/store/disk_format.hpp"
#include "corvanta/store/store.hpp"
#include "corvanta/store/store_access.hpp"

namespace {

using namespace corvanta;
using namespace corvanta::store;
namespace stdfs = std::filesystem;

doc::SessionLimits limits() {
    doc::SessionLimits l = Settings{}.session;
    l.max_recent_bytes = 256 << 20;
    return l;
}

Store open(const stdfs::path& dir, Settings settings = {}) {
    auto r = Store::open(dir, std::move(settings));
    if (!std::holds_alternative<Store>(r)) std::abort();
    return std::move(std::get<Store>(r));
}

// One round: every open file takes one small entry, then one flush writes and syncs them all.
void BM_FlushRound(benchmark::State& st) {
    const int files = static_cast<int>(st.range(0));
    bench::TempDir dir{"store"};
    doc::Session base = doc::Session::create(bench::frames_document(10), limits());
    for (int i = 0; i < files; ++i)
        bench::write_file(dir.path, "f" + std::to_string(i), base, disk::log_header(1));
    Settings settings;
    settings.compact_after = ~0ull;
    settings.compact_bytes = ~0ull;
    Store store = open(dir.path, settings);
    std::vector<doc::Session> sessions;
    for (int i = 0; i < files; ++i) {
        auto s = store.open_file("f" + std::to_string(i));
        if (!s.ok()) std::abort();
        sessions.push_back(std::move(s).value());
    }
    std::uint64_t n = 0;
    for (auto _ : st) {
        ++n;
        for (int i = 0; i < files; ++i) {
            sessions[i].log_entry(doc::JournalEntry::Rejected{1, n});
            store.log_changes("f" + std::to_string(i), sessions[i]);
        }
        if (!store.flush_logs().empty()) std::abort();
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * files);
}
BENCHMARK(BM_FlushRound)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The size check every batch passes before it is applied, in a store of N files published from
// addresses (a fresh address for every 20 files), one of them open and taking a batch.
void BM_ChangeSizeCheck(benchmark::State& st) {
    const int files = static_cast<int>(st.range(0));
    bench::TempDir dir{"store"};
    doc::Session base = doc::Session::create(bench::frames_document(10), limits());
    for (int i = 0; i < files; ++i) {
        const std::string id = "f" + std::to_string(i);
        bench::write_file(dir.path, id, base, disk::log_header(1));
        Meta m;
        m.name = id;
        m.owner = std::string(64, 'a');
        m.ip = "10.1." + std::to_string(i / 20 / 256) + "." + std::to_string(i / 20 % 256);
        if (!json::write_meta(dir.path / "files" / id / "meta.json", m).ok()) std::abort();
    }
    Store store = open(dir.path);
    auto s = store.open_file("f0");
    if (!s.ok()) std::abort();
    for (auto _ : st) {
        auto refusal = store.check_change_size("f0", *s, 100);
        if (refusal) std::abort();
        benchmark::DoNotOptimize(refusal);
    }
}
BENCHMARK(BM_ChangeSizeCheck)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A compaction of a file of 100,000 layers: the snapshot written and synced, the log restarted.
void BM_Compact100k(benchmark::State& st) {
    bench::TempDir dir{"store"};
    doc::Session base = doc::Session::create(bench::frames_document(100000), limits());
    bench::write_file(dir.path, "big", base, disk::log_header(1));
    Settings settings;
    settings.max_file_bytes = 1ull << 30;
    Store store = open(dir.path, settings);
    auto s = store.open_file("big");
    if (!s.ok()) std::abort();
    for (auto _ : st)
        store.compact("big", *s);
    st.counters["snapshot_bytes"] =
        static_cast<double>(stdfs::file_size(dir.path / "files/big/snapshot.bin"));
}
BENCHMARK(BM_Compact100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening a file from its snapshot and a log of 10,000 batches (each replayed).
void BM_OpenWithLog(benchmark::State& st) {
    bench::TempDir dir{"store"};
    doc::Session s = doc::Session::create(bench::frames_document(1000), limits());
    s.start_log();
    // The state before the client came, under the same session id.
    const doc::Session base = s;
    doc::ClientMessage::Join j;
    j.protocol = doc::PROTOCOL;
    j.name = "b";
    j.color = "#000000";
    j.client = "bench/1";
    auto joined = s.join(j, doc::Access::Edit);
    if (joined.refused()) std::abort();
    const doc::ClientId c = joined.joined().client;
    for (std::uint64_t n = 1; n <= 10000; ++n) {
        std::vector<doc::Change> changes{
            doc::Change::SetProp{2 + n % 1000, doc::NodeProp::Opacity, json::Value(0.5)}};
        s.handle_message(c, doc::ClientMessage::Changes{s.seq(), n, std::move(changes)});
    }
    if (s.seq() != 10000) std::abort();
    Bytes log = disk::log_header(1);
    for (const auto& e : s.take_log()) {
        Bytes r = *disk::frame_entry(e);
        log.insert(log.end(), r.begin(), r.end());
    }
    // The snapshot is the state before the client came; the log brings it forward.
    bench::write_file(dir.path, "f", *doc::Session::restore(*base.snapshot(), limits()), log);
    Store store = open(dir.path);
    for (auto _ : st) {
        auto opened = store.open_file("f");
        if (!opened.ok() || opened->seq() != 10000) std::abort();
        StoreAccess::files(store).at("f").journal.reset();
        StoreAccess::files(store).at("f").state = FileState::Closed;
        benchmark::DoNotOptimize(opened);
    }
    st.counters["log_bytes"] = static_cast<double>(log.size());
}
BENCHMARK(BM_OpenWithLog)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
