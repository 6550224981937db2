// The holds of a session's events on a file of 20,000 layers: a join, an editor's batch (and one that
// makes the log's compaction due), a presence, a viewer's refused delete and the last leaver's save.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "hub_holds.hpp"

namespace corvanta::bench::holds {
namespace {

// A join of the open file: its welcome built and encoded for the joiner.
void BM_HoldJoin(benchmark::State& st) {
    Setup s(st.range(0) != 0);
    Conn& anchor = s.conn();
    s.join(anchor, s.edit_token, "Anchor");
    for (auto _ : st) {
        Conn& c = s.conn();
        const double handed = s.timed(c.hello("big", s.edit_token, "Joiner"));
        st.SetIterationTime(handed + s.timed_answers());
        s.round(c.left());
    }
    s.report(st);
}
BENCHMARK(BM_HoldJoin)->Arg(0)->Arg(1)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// Times an editor's batches of one change each: applied, logged and synced, relayed.
void time_batches(benchmark::State& st, Setup& s) {
    Conn& ed = s.conn();
    s.join(ed, s.edit_token, "Ed");
    std::uint64_t n = 0;
    for (auto _ : st) {
        ++n;
        st.SetIterationTime(s.timed(ed.message(rename(n, "Name " + std::to_string(n)), 20)));
    }
    s.report(st);
}

// An editor's batch of one change.
void BM_HoldBatch(benchmark::State& st) {
    Setup s(st.range(0) != 0);
    time_batches(st, s);
}
BENCHMARK(BM_HoldBatch)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

// An editor's batch of one change with the file's log compacted every 20 entries: the batch that makes
// the compaction due is the longest hold.
void BM_HoldCompactingBatch(benchmark::State& st) {
    Setup s(st.range(0) != 0, 20);
    time_batches(st, s);
}
BENCHMARK(BM_HoldCompactingBatch)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A presence, relayed to the room.
void BM_HoldPresence(benchmark::State& st) {
    Setup s(st.range(0) != 0);
    Conn& a = s.conn();
    Conn& b = s.conn();
    s.join(a, s.edit_token, "A");
    s.join(b, s.edit_token, "B");
    double x = 0;
    for (auto _ : st) {
        doc::Presence p;
        p.place = doc::PresencePlace{1, x += 1, 0};
        st.SetIterationTime(s.timed(a.message(CM{p}, 20)));
    }
    s.report(st);
}
BENCHMARK(BM_HoldPresence)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

// A viewer's 7-byte delete of the page of 20,000 layers, refused: its corrections are the whole page.
void BM_HoldViewerDelete(benchmark::State& st) {
    Setup s(st.range(0) != 0);
    Conn& anchor = s.conn();
    s.join(anchor, s.edit_token, "Anchor");
    for (auto _ : st) {
        Conn& v = s.conn();
        s.join(v, s.view_token, "Viewer");
        st.SetIterationTime(s.timed(v.message(CM{CM::Changes{0, 1, {doc::Change::DeleteNode{1}}}}, 7)));
        s.round(v.left());
    }
    s.report(st);
}
BENCHMARK(BM_HoldViewerDelete)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The last person leaves a file it changed: the file's new snapshot and log are written.
void BM_HoldLastLeaver(benchmark::State& st) {
    Setup s(st.range(0) != 0);
    std::uint64_t n = 0;
    for (auto _ : st) {
        Conn& c = s.conn();
        s.join(c, s.edit_token, "Ed");
        ++n;
        s.round(c.message(rename(n, "Saved " + std::to_string(n)), 20));
        st.SetIterationTime(s.timed(c.left()));
    }
    s.report(st);
}
BENCHMARK(BM_HoldLastLeaver)->Arg(0)->Arg(1)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvanta::bench::holds
