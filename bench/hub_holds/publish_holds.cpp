// The holds of an owner session's publish of a file of 20,000 layers, and of an editor's batch deleting a
// frame that holds a million layers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <variant>
#include <vector>

#include "hub_holds.hpp"

namespace corvanta::bench::holds {
namespace {

// An owner session that names no file publishes a file of 20,000 layers on a server open to the public:
// the document is read, its layers counted and its first snapshot encoded, then its folder is written.
// With the argument 1 all of it is done on the hub thread, the old way; with 0 the preparation is made on
// the hub's publish worker, the hub holds for the hand-off and for the store's own checks once the
// preparation is back, and the folder is written on the worker, the hub holding once more to answer: the
// iteration time is the holds together (`first_ms` the hand-off's mean, `answer_ms` the mean of the
// rest), `longest_ms` the longest of any.
void BM_HoldPublish(benchmark::State& st) {
    const bool old_way = st.range(0) != 0;
    bench::TempDir dir{"hub-publish"};
    store::Settings settings;
    settings.max_file_bytes = 1ull << 30;
    settings.open_publish = true;
    settings.publishes_per_hour = 1u << 20;
    settings.max_files_per_ip = 1u << 20;
    settings.max_bytes_per_ip = 1ull << 40;
    settings.max_total_bytes = 1ull << 40;
    auto opened = store::Store::open(dir.path, settings);
    if (!std::holds_alternative<store::Store>(opened)) std::abort();
    auto hub_store = server::hub_store_of(std::move(std::get<store::Store>(opened)));
    if (!hub_store.ok()) std::abort();
    auto [tx, events] = unbounded_channel<hub::Event>();
    hub::Hub h(std::move(hub_store).value(), net::SharedCounter{}, events,
               old_way ? std::make_unique<OnTheHub>() : nullptr);

    Conn owner(1, false);
    auto [go_tx, go_rx] = oneshot_channel<conn::GoAhead>();
    (void)h.handle(hub::Event{hub::Event::Hello{
        owner.writer, std::move(go_tx), owner.id, 100, net::Socket{}, net::IpAddr::v4(10, 0, 0, 1),
        CM{CM::OwnerHello{doc::PROTOCOL, "bench", "", ""}}, nullptr}});
    h.end_round();
    if (!go_rx.try_recv().ok()) std::abort();
    owner.drain();

    doc::Document d = bench::frames_document(
        kLayers, {{doc::NodeProp::Width, json::Value(100.0)}, {doc::NodeProp::Height, json::Value(50.0)}});
    auto full = doc::Session::create(std::move(d), doc::SessionLimits{}).full_state();
    if (!full.ok()) std::abort();
    const std::vector<doc::Change> changes = std::move(full).value();

    Longest longest;
    auto timed = [&](hub::Event e) {
        const double cpu0 = thread_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        (void)h.handle(std::move(e));
        // The old way's answers, the work done in the hold, are taken in it.
        for (int i = 0; old_way && i < 64; ++i) {
            auto answer = events.try_recv();
            if (!answer.ok()) break;
            (void)h.handle(std::move(answer).value());
        }
        h.end_round();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        longest.see(s, thread_cpu_seconds() - cpu0);
        return s;
    };
    double handing = 0;
    double answering = 0;
    for (auto _ : st) {
        // The request is made on a thread of its own, as the server's loops decode it: the hub's thread
        // allocates none of it.
        hub::Event publish =
            std::async(std::launch::async, [&] {
                return owner.message(
                    CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::Publish{"Big", changes}}}},
                    20u << 20);
            }).get();
        const double handed = timed(std::move(publish));
        double answered = 0;
        // The workers' answers (the preparation, then the written folder), each a round of its own,
        // until the publish is replied to.
        while (!old_way && !owner.queue.try_recv().ok()) {
            auto answer = events.recv_for(std::chrono::seconds(120));
            if (!answer.ok()) std::abort();
            answered += timed(std::move(answer).value());
        }
        handing += handed;
        answering += answered;
        st.SetIterationTime(handed + answered);
        owner.drain();
    }
    // Every publish was made.
    std::int64_t files = 0;
    std::uintmax_t bytes = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path / "files")) {
        ++files;
        bytes = std::filesystem::file_size(e.path() / "snapshot.bin");
    }
    if (files != st.iterations()) std::abort();
    // The mean of each hold, and the size of the file published.
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(st.iterations(), 1));
    st.counters["first_ms"] = handing / n * 1000.0;
    st.counters["answer_ms"] = answering / n * 1000.0;
    st.counters["file_mib"] = static_cast<double>(bytes) / 1048576.0;
    h.stop();
    longest.report(st);
}
// A fixed count: each publish adds a file, which the next one's checks take in.
BENCHMARK(BM_HoldPublish)->Arg(0)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HoldPublish)->Arg(1)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

// An editor's batch of one change deleting a frame that holds a million layers: each iteration on a
// fresh file.
void BM_HoldDeleteManyLayers(benchmark::State& st) {
    Longest longest;
    for (auto _ : st) {
        // The iteration's time is the batch's round alone (the file is made and joined untimed).
        Setup s(false, store::Settings{}.compact_after, 1000000);
        Conn& ed = s.conn();
        (void)s.timed(ed.hello("big", s.edit_token, "Ed"));
        (void)s.timed_answers(std::chrono::minutes(2));
        s.longest = Longest{};
        // The batch is handed to the batch worker; its answer comes back in a round of its own.
        const double handed = s.timed(ed.message(CM{CM::Changes{0, 1, {doc::Change::DeleteNode{2}}}}, 7));
        st.SetIterationTime(handed + s.timed_answers(std::chrono::minutes(2)));
        if (s.longest.wall > longest.wall) longest = s.longest;
    }
    longest.report(st);
}
BENCHMARK(BM_HoldDeleteManyLayers)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvanta::bench::holds
