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
//
// What the benchmarks share (hub_holds.hpp): the connections as the hub sees them, a hub over the store of
// one large file (Setup) and one over a store of many small files for the requests (Requests). The
// benchmarks are in files by kind of hold: a session's events (session_holds.cpp), an owner's publish and
// a huge delete (publish_holds.cpp), the requests that write files (write_holds.cpp) and those that read
// or change what grows to a limit (limit_holds.cpp).
#pragma once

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

#include "../../store/tests/library_fixture.hpp"
#include "../../store/tests/zip_fixture.hpp"
#include "../bench_util.hpp"
#include "corvanta/live/hub/hub.hpp"
#include "corvanta/server/serve_store.hpp"
#include "corvanta/store/disk_format.hpp"
#include "corvanta/store/plugins/bundle.hpp"
#include "corvanta/store/store.hpp"

namespace corvanta::bench::holds {

namespace hub = live::hub;
namespace conn = live::conn;
using CM = doc::ClientMessage;

constexpr std::size_t kLayers = 20000;

// This thread's processor time so far, in seconds.
inline double thread_cpu_seconds() {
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
inline doc::Document nested_document(std::size_t layers) {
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

inline CM rename(std::uint64_t number, std::string name) {
    return CM{
        CM::Changes{0, number, {doc::Change::SetProp{1, doc::NodeProp::Name, json::Value(std::move(name))}}}};
}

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
inline std::vector<std::uint8_t> noise(std::size_t n) {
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
inline Bytes plugin_bundle(std::uint64_t n, std::size_t pad) {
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

// A library's bundle of this version: an image of 4 MiB that doesn't compress.
inline std::string library_zip(std::uint64_t version) {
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

}  // namespace corvanta::bench::holds
