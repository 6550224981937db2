// How long one event holds the hub thread, by kind, on files of 20,000 layers with the server's own
// store on disk: a join (the welcome built and encoded), an editor's batch (and one that makes the log's
// compaction due), a presence, a viewer's refused delete of the page, and the last person leaving a
// changed file (its save). Each iteration times one event and the round's end (the flush that begins the
// sync and queues the round's messages behind the send gate), and the workers' answers that have come by
// then (a flush's end, a compaction's step), each a round of its own; the counter `longest_ms` is the
// longest round seen, and `longest_cpu_ms` the processor time the hub's thread spent in it (the rest it
// waited: for a processor, or for a page the kernel had to find). With the argument 1 the hub runs
// the old way (a refused batch's corrections built unpaid, the last leaver's save and a compaction on the hub
// thread), for comparison. Then an owner session's publish of a file of 20,000 layers, and an editor's
// batch deleting a frame that holds a million layers. Last, the other requests that write files: a
// plugin's publish, a library's publish, a file's removal and a link's making, and a join that opens its
// file, each waited for as the server waits; and the requests that read or change what grows to a limit:
// a library's statistics and its bundle, the blocked addresses, the reports and the list of files.
//
// CORVANTA_BENCH_DIR names the folder for the data directory (default: the system's temporary folder); the
// output's context says whether it was in memory or on a disk (/dev/shm is in memory).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../store/tests/library_fixture.hpp"
#include "../store/tests/zip_fixture.hpp"
#include "bench_util.hpp"
#include "corvanta/live/hub/hub.hpp"
#include "corvanta/server/serve_store.hpp"
#include "corvanta/store/library/stats.hpp"
#include "corvanta/store/plugins/bundle.hpp"
#include "corvanta/store/requests.hpp"
#include "corvanta/store/store.hpp"

namespace {

using namespace corvanta;
namespace hub = live::hub;
namespace conn = live::conn;
using CM = doc::ClientMessage;

constexpr std::size_t kLayers = 20000;

// This thread's processor time so far, in seconds.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The longest hold seen, and the processor time the hub's thread spent in it: a hold far longer than its
// processor time waited (for a processor, a page, a lock) rather than worked.
struct Longest {
    double wall = 0;
    double cpu = 0;
    void see(double hold, double cpu_spent) {
        if (hold <= wall) return;
        wall = hold;
        cpu = cpu_spent;
    }
    void report(benchmark::State& st) const {
        st.counters["longest_ms"] = wall * 1000.0;
        st.counters["longest_cpu_ms"] = cpu * 1000.0;
    }
};

// One connection as the hub sees it: its queue (emptied after every round) and its go-ahead.
struct Conn {
    std::uint64_t id;
    conn::OutgoingReceiver queue;
    conn::Writer writer;
    conn::GoAheadReceiver go;
    std::shared_ptr<conn::MessageBudget> budget;
    std::uint64_t received = 0;  // items taken off its queue so far

    Conn(std::uint64_t i, bool paying) : id(i) {
        auto [tx, rx] = bounded_channel<conn::Outgoing>(4096);
        queue = std::move(rx);
        writer = conn::Writer(std::move(tx), net::SharedCounter{}, net::SharedCounter{}, net::SharedCounter{},
                              160ull << 20, UINT64_MAX, UINT64_MAX);
        if (paying) budget = std::make_shared<conn::MessageBudget>(100.0, 400.0);
    }
    hub::Event hello(const std::string& file, const std::string& token, std::string name) {
        auto [tx, rx] = oneshot_channel<conn::GoAhead>();
        go = std::move(rx);
        CM::Join j;
        j.protocol = doc::PROTOCOL;
        j.file = file;
        j.token = token;
        j.name = std::move(name);
        j.client = "bench";
        return hub::Event{hub::Event::Hello{writer, std::move(tx), id, 100, net::Socket{},
                                            net::IpAddr::v4(10, 0, 0, 1), CM{std::move(j)}, budget}};
    }
    hub::Event message(CM m, std::uint64_t size) const {
        return hub::Event{hub::Event::Message{id, size, std::move(m)}};
    }
    hub::Event left() const { return hub::Event{hub::Event::Left{id}}; }
    void drain() {
        for (int i = 0; i < 100000; ++i) {
            if (!queue.try_recv().ok()) break;
            ++received;
        }
    }
};

// Frame 2 on the page, holding `layers` frames (ids 3 on).
doc::Document nested_document(std::size_t layers) {
    doc::Document d = bench::frames_document(1);
    const json::Value frame = json::to_value(doc::NodeKind::of(doc::NodeKind::Frame));
    std::vector<doc::Change> creates;
    creates.reserve(layers);
    for (std::size_t i = 0; i < layers; ++i)
        creates.push_back(doc::Change::CreateNode{3 + i, frame, doc::NodeId{2}, "a0", {}});
    doc::PositionKeys keys;
    if (!d.apply_changes(keys, creates).ok()) std::abort();
    return d;
}

// The old way's workers: every job runs on the hub thread as it is handed over, and its answer is taken
// in the same hold (Setup::hold).
struct OnTheHub final : hub::Workers {
    void run(hub::Lane, Job job) override { job(Charge()); }
    void drop(hub::Lane) override {}
};

struct Setup {
    bench::TempDir dir{"hub"};
    std::string edit_token;
    std::string view_token;
    std::unique_ptr<hub::Hub> h;
    // The hub's channel, which its workers answer through (a file read, a welcome built), as in the
    // server; the old way's workers answer at once, in the hold that handed them the work.
    hub::EventSender keep_open;
    std::unique_ptr<hub::EventReceiver> answers;
    std::vector<std::unique_ptr<Conn>> conns;
    bool old_way;
    Longest longest;

    // `nested`: the file is one frame holding that many layers instead of 20,000 layers on the page.
    explicit Setup(bool old, std::uint64_t compact_after = store::Settings{}.compact_after,
                   std::size_t nested = 0)
        : old_way(old) {
        doc::Document d = nested
                              ? nested_document(nested)
                              : bench::frames_document(kLayers, {{doc::NodeProp::Width, json::Value(100.0)},
                                                                 {doc::NodeProp::Height, json::Value(50.0)}});
        d.set_current_page(d.pages().front());
        const doc::Session base = doc::Session::create(std::move(d), doc::SessionLimits{});
        auto edit = store::links::new_link(doc::Access::Edit, "edit", 0);
        auto view = store::links::new_link(doc::Access::View, "view", 0);
        if (!edit.ok() || !view.ok()) std::abort();
        edit_token = edit->second;
        view_token = view->second;
        bench::write_file(dir.path, "big", base, store::disk::log_header(1), {edit->first, view->first});
        // The server's own store behind the hub, with files up to 1 GiB and its other limits at their
        // defaults (no rate limits while the server isn't open to the public).
        store::Settings settings;
        settings.max_file_bytes = 1ull << 30;
        settings.compact_after = compact_after;
        auto opened = store::Store::open(dir.path, settings);
        if (!std::holds_alternative<store::Store>(opened)) std::abort();
        auto hub_store = server::hub_store_of(std::move(std::get<store::Store>(opened)), !old);
        if (!hub_store.ok()) std::abort();
        auto [tx, rx] = unbounded_channel<hub::Event>();
        keep_open = std::move(tx);
        answers = std::make_unique<hub::EventReceiver>(std::move(rx));
        h = std::make_unique<hub::Hub>(std::move(hub_store).value(), net::SharedCounter{}, *answers,
                                       old ? std::make_unique<OnTheHub>() : nullptr);
    }
    ~Setup() {
        if (h) h->stop();
    }
    Conn& conn() {
        conns.push_back(std::make_unique<Conn>(conns.size() + 1, !old_way));
        return *conns.back();
    }
    // A join of `c`: its hello's round, then the workers' answers until `c` has its welcome (the first
    // join of the file waits for the file's reading, and a welcome of 20,000 layers may take longer to
    // build than the pause that ends the answers: messages sent before it would wait for it).
    void join(Conn& c, const std::string& token, std::string name) {
        round(c.hello("big", token, std::move(name)));
        for (int i = 0; answers && i < 64 && c.received == 0; ++i) {
            auto e = answers->recv_for(std::chrono::seconds(60));
            if (!e.ok()) break;
            (void)hold(std::move(e).value());
        }
    }
    // One round of one event, untimed; after a hello, the workers' answers too (the first join of the
    // file waits for its reading, which takes longer than the pause that ends the answers).
    void round(hub::Event e) {
        const bool hello = e.get_if<hub::Event::Hello>() != nullptr;
        (void)h->handle(std::move(e));
        h->end_round();
        for (auto& c : conns)
            c->drain();
        if (hello) timed_answers(std::chrono::seconds(60));
    }
    // Each answer of the hub's workers (until none comes for 200 ms) in a timed round of its own: the
    // sum of their holds.
    // `first`: how long the first answer may take (a large file's reading and welcome take seconds).
    double timed_answers(std::chrono::milliseconds first = std::chrono::milliseconds(200)) {
        double sum = 0;
        for (int i = 0; answers && i < 16; ++i) {
            auto e = answers->recv_for(i == 0 ? first : std::chrono::milliseconds(200));
            if (!e.ok()) break;
            sum += hold(std::move(e).value());
        }
        return sum;
    }
    // One round of one event, timed, then each answer of the hub's workers that has come by then (a
    // flush's end, a compaction's step) in a timed round of its own, as the server's hub takes them
    // between connections' events: the sum of their holds. (Answers left waiting would hold back every
    // later round's deliveries until the stop.)
    double timed(hub::Event e) {
        double sum = hold(std::move(e));
        for (int i = 0; answers && i < 64; ++i) {
            auto answer = answers->try_recv();
            if (!answer.ok()) break;
            sum += hold(std::move(answer).value());
        }
        return sum;
    }
    // One round of one event, timed: the hold (the old way's with the answers of the work it did).
    double hold(hub::Event e) {
        const double cpu0 = thread_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        (void)h->handle(std::move(e));
        for (int i = 0; old_way && i < 64; ++i) {
            auto answer = answers->try_recv();
            if (!answer.ok()) break;
            (void)h->handle(std::move(answer).value());
        }
        h->end_round();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        longest.see(s, thread_cpu_seconds() - cpu0);
        for (auto& c : conns)
            c->drain();
        return s;
    }
    void report(benchmark::State& st) const { longest.report(st); }
};

CM rename(std::uint64_t number, std::string name) {
    return CM{
        CM::Changes{0, number, {doc::Change::SetProp{1, doc::NodeProp::Name, json::Value(std::move(name))}}}};
}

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

// The requests that write files, each answered as the server answers it: the request's round, then each
// answer of the hub's workers (a module check, the written files) in a round of its own until the
// request's reply is queued; the iteration time is the sum of those holds, `longest_ms` the longest.
// A plugin's publish (a bundle of 4 MiB), a library's publish (4 MiB), a file's removal, a link's making
// and a join that opens its file, each on a store whose data directory is CORVANTA_BENCH_DIR's.
struct Requests {
    static constexpr std::size_t kFiles = 64;
    bench::TempDir dir{"hub-requests"};
    std::string key;
    std::string lib_token;
    std::vector<std::string> file_tokens;  // the edit link of each file r0, r1, ...
    std::unique_ptr<hub::Hub> h;
    hub::EventSender keep_open;
    std::unique_ptr<hub::EventReceiver> answers;
    Longest longest;

    // `before_open`: what the data directory holds beyond the files, written before the store opens it.
    explicit Requests(const std::function<void(const std::filesystem::path&)>& before_open = {}) {
        // The library's file and the files to remove, each of 1,000 layers.
        const doc::Session base = doc::Session::create(bench::frames_document(1000), doc::SessionLimits{});
        auto edit = store::links::new_link(doc::Access::Edit, "edit", 0);
        if (!edit.ok()) std::abort();
        lib_token = edit->second;
        bench::write_file(dir.path, "lib", base, store::disk::log_header(1), {edit->first});
        for (std::size_t i = 0; i < kFiles; ++i) {
            auto link = store::links::new_link(doc::Access::Edit, "edit", 0);
            if (!link.ok()) std::abort();
            file_tokens.push_back(link->second);
            bench::write_file(dir.path, "r" + std::to_string(i), base, store::disk::log_header(1),
                              {link->first});
        }
        if (before_open) before_open(dir.path);
        store::Settings settings;
        settings.max_file_bytes = 1ull << 30;
        settings.max_links = 1u << 20;
        auto opened = store::Store::open(dir.path, settings);
        if (!std::holds_alternative<store::Store>(opened)) std::abort();
        key = std::get<store::Store>(opened).server_key();
        auto hub_store = server::hub_store_of(std::move(std::get<store::Store>(opened)));
        if (!hub_store.ok()) std::abort();
        auto [tx, rx] = unbounded_channel<hub::Event>();
        keep_open = std::move(tx);
        answers = std::make_unique<hub::EventReceiver>(std::move(rx));
        h = std::make_unique<hub::Hub>(std::move(hub_store).value(), net::SharedCounter{}, *answers);
    }
    ~Requests() { h->stop(); }

    // A session admitted with this hello.
    void admit(Conn& c, CM hello) {
        auto [go_tx, go_rx] = oneshot_channel<conn::GoAhead>();
        (void)h->handle(
            hub::Event{hub::Event::Hello{c.writer, std::move(go_tx), c.id, 100, net::Socket{},
                                         net::IpAddr::v4(10, 0, 0, 1), std::move(hello), nullptr}});
        h->end_round();
        if (!go_rx.try_recv().ok()) std::abort();
        c.drain();
    }
    // One round of one event, timed; whether `c` was sent something in it.
    double hold(hub::Event e, Conn& c, bool& replied) {
        const double cpu0 = thread_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        (void)h->handle(std::move(e));
        h->end_round();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        longest.see(s, thread_cpu_seconds() - cpu0);
        replied = c.queue.try_recv().ok();
        c.drain();
        return s;
    }
    // A request of `c` and the workers' answers until it is replied to: the sum of the holds.
    double request(Conn& c, CM m, std::uint64_t size) { return answered(c.message(std::move(m), size), c); }
    // An event of `c` and the workers' answers until `c` is sent something: the sum of the holds.
    double answered(hub::Event e, Conn& c) {
        bool replied = false;
        double sum = hold(std::move(e), c, replied);
        while (!replied) {
            auto answer = answers->recv_for(std::chrono::seconds(120));
            if (!answer.ok()) std::abort();
            sum += hold(std::move(answer).value(), c, replied);
        }
        return sum;
    }
};

// 4 MiB of bytes that don't compress.
std::vector<std::uint8_t> noise(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::uint32_t x = 12345;
    for (auto& b : out) {
        x = x * 1103515245 + 12345;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}

// A plugin's bundle of version 1.0.`n`: a module with a memory and corvanta_run(i32) -> i32, and an asset
// of `pad` bytes that don't compress.
Bytes plugin_bundle(std::uint64_t n, std::size_t pad) {
    store::plugins::Bundle b;
    b.manifest = R"({"id": "bench", "name": "Bench", "version": "1.0.)" + std::to_string(n) +
                 R"(", "main": "plugin.wasm"})";
    b.code = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00, 0x01, 0x06, 0x01, 0x60, 0x01, 0x7F, 0x01,
              0x7F, 0x03, 0x02, 0x01, 0x00, 0x05, 0x03, 0x01, 0x00, 0x01, 0x07, 0x19, 0x02, 0x06, 'm',
              'e',  'm',  'o',  'r',  'y',  0x02, 0x00, 0x0C, 'c',  'o',  'r',  'v',  'a',  'n',  't',
              'a',  '_',  'r',  'u',  'n',  0x00, 0x00, 0x0A, 0x06, 0x01, 0x04, 0x00, 0x20, 0x00, 0x0B};
    b.assets.push_back(store::plugins::BundleAsset{"pad.bin", noise(pad)});
    return b.write();
}

// A plugin's publish by a directory session with the server's key: its module checked on the hub's
// worker, its bundle and the directory's index written on the publish worker.
void BM_HoldPluginPublish(benchmark::State& st) {
    Requests r;
    Conn dir(1, false);
    r.admit(dir, CM{CM::DirectoryHello{doc::PROTOCOL, r.key, "bench"}});
    std::uint64_t n = 0;
    for (auto _ : st) {
        Bytes bundle = plugin_bundle(n++, 4u << 20);
        const std::uint64_t size = bundle.size();
        st.SetIterationTime(r.request(
            dir,
            CM{CM::Directory{doc::DirectoryRequest{doc::DirectoryRequest::PublishPlugin{std::move(bundle)}}}},
            size));
    }
    // Every version was kept.
    if (std::distance(std::filesystem::directory_iterator(r.dir.path / "plugins"),
                      std::filesystem::directory_iterator{}) != st.iterations() + 1)
        std::abort();
    r.longest.report(st);
}
BENCHMARK(BM_HoldPluginPublish)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// A plugin's fetch by a directory session, its bundle as large as the server keeps (16 MiB).
void BM_HoldPluginFetch(benchmark::State& st) {
    Requests r;
    Conn dir(1, false);
    r.admit(dir, CM{CM::DirectoryHello{doc::PROTOCOL, r.key, "bench"}});
    using DQ = doc::DirectoryRequest;
    Bytes bundle = plugin_bundle(0, store::Settings{}.max_plugin_bytes - (64u << 10));
    const std::uint64_t size = bundle.size();
    (void)r.request(dir, CM{CM::Directory{DQ{DQ::PublishPlugin{std::move(bundle)}}}}, size);
    r.longest = Longest{};
    for (auto _ : st)
        st.SetIterationTime(
            r.request(dir, CM{CM::Directory{DQ{DQ::FetchPlugin{"bench", std::nullopt}}}}, 40));
    r.longest.report(st);
}
BENCHMARK(BM_HoldPluginFetch)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// A library's bundle of this version: an image of 4 MiB that doesn't compress.
std::string library_zip(std::uint64_t version) {
    static const std::string image = [] {
        std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\0\0\0\x01\0", 24);
        const std::vector<std::uint8_t> rest = noise(4u << 20);
        png.append(rest.begin(), rest.end());
        return png;
    }();
    return store::testing::make_zip({{"library/manifest.json", R"({"id":"bench","name":"Bench","version":)" +
                                                                   std::to_string(version) + "}"},
                                     {"library/document.json", store::testing::library_document({"image-0"})},
                                     {"library/images/image-0", image, 0}});
}

// A team library's publish by a library session with the file's edit link: its bundle read on the hub's
// check lane, the version's file written on the publish worker, then meta.json naming it, then the
// previous version deleted.
void BM_HoldLibraryPublish(benchmark::State& st) {
    Requests r;
    Conn lib(1, false);
    r.admit(lib, CM{CM::LibraryHello{doc::PROTOCOL, "lib", r.lib_token, "bench"}});
    std::uint64_t version = 0;
    for (auto _ : st) {
        const std::string zip = library_zip(++version);
        Bytes bundle(zip.begin(), zip.end());
        const std::uint64_t size = bundle.size();
        st.SetIterationTime(r.request(
            lib, CM{CM::Library{doc::LibraryRequest{doc::LibraryRequest::PublishLibrary{std::move(bundle)}}}},
            size));
    }
    if (!std::filesystem::exists(r.dir.path / "files" / "lib" /
                                 ("library-" + std::to_string(version) + ".bin")))
        std::abort();
    r.longest.report(st);
}
BENCHMARK(BM_HoldLibraryPublish)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// A team library's statistics at their limits (200 subscribers, each reporting 1,000 components used and
// detached and 250 styles and variables of 64 bytes; 20,000 week rows), then one request that reads them,
// by argument: 0 the usage list, 1 the detached list, 2 the styles list, 3 the weeks, 4 the library's
// bundle (4 MiB) fetched; or one that changes them, a subscriber's report at its limits: 5 its usage (with a
// fetch), 6 insertions, 7 detachments, 8 its styles. The reports that fill them are made untimed.
void BM_HoldLibraryListing(benchmark::State& st) {
    using LQ = doc::LibraryRequest;
    Requests r;
    Conn lib(1, false);
    r.admit(lib, CM{CM::LibraryHello{doc::PROTOCOL, "lib", r.lib_token, "bench"}});
    const std::string zip = library_zip(1);
    (void)r.request(lib, CM{CM::Library{LQ{LQ::PublishLibrary{Bytes(zip.begin(), zip.end())}}}}, zip.size());
    auto ask = [&](LQ q) { (void)r.request(lib, CM{CM::Library{std::move(q)}}, 1000); };
    // Names of 64 bytes, each its own.
    auto name = [](std::size_t n) {
        std::string digits = std::to_string(1000 + n);
        return std::string(store::library::kMaxNameBytes - digits.size(), 'n') + digits;
    };
    for (std::size_t i = 0; i < store::library::kMaxSubscribers; ++i) {
        doc::Usage used{"sub-" + std::to_string(i), {}};
        for (std::uint64_t c = 0; c < store::library::kMaxPairsKept; ++c)
            used.components.emplace_back(i * store::library::kMaxPairsKept + c + 1, 7);
        ask(LQ{LQ::FetchLibrary{1, used}});
        ask(LQ{LQ::CountDetachments{used}});
        doc::SubscriberStyles styles{used.file, {}, {}};
        for (std::size_t n = 0; n < store::library::kMaxNamesTaken; ++n) {
            styles.styles.emplace_back(name(n), 3);
            styles.variables.emplace_back(name(n), 3);
        }
        ask(LQ{LQ::ReportStyles{std::move(styles)}});
    }
    // The reports of a subscriber at its limits.
    doc::Usage used{"sub-0", {}};
    for (std::uint64_t c = 0; c < store::library::kMaxPairsKept; ++c)
        used.components.emplace_back(c + 1, 9);
    doc::SubscriberStyles styles{"sub-0", {}, {}};
    for (std::size_t n = 0; n < store::library::kMaxNamesTaken; ++n) {
        styles.styles.emplace_back(name(n), 4);
        styles.variables.emplace_back(name(n), 4);
    }
    const LQ asks[] = {
        LQ{LQ::ListUsage{}},           LQ{LQ::ListDetached{}},         LQ{LQ::ListStyles{}},
        LQ{LQ::ListWeeks{}},           LQ{LQ::FetchLibrary{}},         LQ{LQ::FetchLibrary{1, used}},
        LQ{LQ::CountInsertions{used}}, LQ{LQ::CountDetachments{used}}, LQ{LQ::ReportStyles{styles}}};
    const LQ& q = asks[static_cast<std::size_t>(st.range(0))];
    r.longest = Longest{};
    for (auto _ : st)
        st.SetIterationTime(r.request(lib, CM{CM::Library{q}}, 10));
    r.longest.report(st);
}
BENCHMARK(BM_HoldLibraryListing)
    ->DenseRange(0, 8)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The blocked addresses at their limit (100,000, less the iterations), and a session with the server's key
// asking, by argument: 0 to block one more, 1 for the list, 2 to unblock one.
void BM_HoldBlockedList(benchmark::State& st) {
    constexpr std::size_t kIterations = 5;
    auto address = [](std::size_t n) {
        return "10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
               std::to_string(n & 255);
    };
    Requests r([&](const std::filesystem::path& dir) {
        std::string list = "[";
        for (std::size_t n = 0; n < store::kMaxBlocked - kIterations; ++n)
            list += (n ? ",\"" : "\"") + address(n) + "\"";
        list += "]";
        if (!store::disk::write_atomic(dir / "blocked.json", list, false).ok()) std::abort();
    });
    Conn manage(1, false);
    r.admit(manage, CM{CM::ManageHello{2, r.key, "bench"}});
    using MR = doc::ManageRequest;
    std::size_t n = store::kMaxBlocked - kIterations;
    for (auto _ : st) {
        const MR ask = st.range(0) == 0   ? MR{MR::BlockIp{address(n++)}}
                       : st.range(0) == 1 ? MR{MR::ListBlocked{}}
                                          : MR{MR::UnblockIp{address(n++ - kIterations)}};
        st.SetIterationTime(r.request(manage, CM{CM::Manage{ask}}, 40));
    }
    r.longest.report(st);
}
BENCHMARK(BM_HoldBlockedList)
    ->DenseRange(0, 2)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The reports at their limit (1,000, each of 500 characters of two bytes), and by argument: 0 a member's
// report of its file, 1 a session with the server's key asking for the list.
void BM_HoldReports(benchmark::State& st) {
    std::string reason;
    for (std::size_t i = 0; i < store::kMaxReasonChars; ++i)
        reason += "\u00e9";
    Requests r([&](const std::filesystem::path& dir) {
        std::vector<doc::ReportInfo> reports(store::kMaxReports);
        for (std::size_t i = 0; i < reports.size(); ++i) {
            reports[i] =
                doc::ReportInfo{1700000000 + i, "r0", "Doc", "l" + std::to_string(i), "10.0.0.1", reason};
        }
        if (!store::disk::write_atomic(dir / "reports.json", store::layout_record(reports), false).ok())
            std::abort();
    });
    Conn manage(1, false);
    r.admit(manage, CM{CM::ManageHello{2, r.key, "bench"}});
    Conn member(2, false);
    (void)r.answered(member.hello("r0", r.file_tokens[0], "Member"), member);
    r.longest = Longest{};
    for (auto _ : st) {
        st.SetIterationTime(
            st.range(0) == 0
                ? r.request(member, CM{CM::Report{reason}}, reason.size())
                : r.request(manage, CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::ListReports{}}}},
                            20));
    }
    r.longest.report(st);
}
BENCHMARK(BM_HoldReports)->DenseRange(0, 1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The files at their limit (1,000) and the reports at theirs (1,000, on as many files), and a session with
// the server's key asking, by argument: 0 for the files, 1 for their rows (each with its reports counted).
void BM_HoldFileLists(benchmark::State& st) {
    Requests r([](const std::filesystem::path& dir) {
        const doc::Session small = doc::Session::create(bench::frames_document(1), doc::SessionLimits{});
        std::vector<doc::ReportInfo> reports;
        for (std::size_t i = 0; i < store::Settings{}.max_files; ++i) {
            const std::string id = "s" + std::to_string(i);
            if (i + Requests::kFiles < store::Settings{}.max_files)
                bench::write_file(dir, id, small, store::disk::log_header(1));
            reports.push_back(doc::ReportInfo{1700000000 + i, id, "Doc", "", "10.0.0.1", "spam"});
        }
        if (!store::disk::write_atomic(dir / "reports.json", store::layout_record(reports), false).ok())
            std::abort();
    });
    Conn manage(1, false);
    r.admit(manage, CM{CM::ManageHello{2, r.key, "bench"}});
    using MR = doc::ManageRequest;
    for (auto _ : st)
        st.SetIterationTime(r.request(
            manage, CM{CM::Manage{st.range(0) == 0 ? MR{MR::ListFiles{}} : MR{MR::ListFileRows{}}}}, 20));
    r.longest.report(st);
}
BENCHMARK(BM_HoldFileLists)->DenseRange(0, 1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// A file's removal by a session with the server's key: the file no longer served at once, its folder
// deleted on the publish worker.
void BM_HoldRemove(benchmark::State& st) {
    Requests r;
    Conn manage(1, false);
    r.admit(manage, CM{CM::ManageHello{2, r.key, "bench"}});
    std::size_t n = 0;
    for (auto _ : st) {
        const std::string file = "r" + std::to_string(n++);
        st.SetIterationTime(
            r.request(manage, CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::RemoveFile{file}}}}, 20));
    }
    if (std::filesystem::exists(r.dir.path / "files" / "r0")) std::abort();
    r.longest.report(st);
}
BENCHMARK(BM_HoldRemove)->Iterations(Requests::kFiles)->UseManualTime()->Unit(benchmark::kMillisecond);

// A link made by a session with the server's key: the file's links.json written on the publish worker,
// the answer given once it is.
void BM_HoldLinkRequest(benchmark::State& st) {
    Requests r;
    Conn manage(1, false);
    r.admit(manage, CM{CM::ManageHello{2, r.key, "bench"}});
    for (auto _ : st) {
        st.SetIterationTime(r.request(
            manage,
            CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::CreateLink{"lib", doc::Access::View, "v"}}}},
            40));
    }
    r.longest.report(st);
}
BENCHMARK(BM_HoldLinkRequest)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// A join of a file no room has open, each iteration another: the file read on the store's reading thread,
// its opening time written to its meta.json on the store's save threads, the joiner welcomed; the joiner
// then leaves (untimed).
void BM_HoldFirstJoin(benchmark::State& st) {
    Requests r;
    std::size_t n = 0;
    std::vector<std::unique_ptr<Conn>> joiners;
    for (auto _ : st) {
        joiners.push_back(std::make_unique<Conn>(n + 1, false));
        Conn& c = *joiners.back();
        const std::string file = "r" + std::to_string(n);
        st.SetIterationTime(r.answered(c.hello(file, r.file_tokens[n], "Joiner"), c));
        ++n;
        (void)r.h->handle(c.left());
        r.h->end_round();
    }
    r.longest.report(st);
}
BENCHMARK(BM_HoldFirstJoin)->Iterations(Requests::kFiles)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Whether the data directories were in memory or on a disk: on a disk a sync takes milliseconds.
    benchmark::AddCustomContext("data_dir", bench::bench_dir_place());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
