// How long one event holds the hub thread, by kind, on files of 20,000 layers with the server's own
// store on disk: a join (the welcome built and encoded), an editor's batch, a presence, a viewer's
// refused delete of the page, and the last person leaving a changed file (its save). Each iteration
// times one event and the round's end (the flush that syncs and delivers); the counter `longest_ms` is
// the longest hold seen. With the argument 1 the hub runs the old way (a refused batch's corrections
// built unpaid, the last leaver's save on the hub thread), for comparison.
//
// CORVANTA_BENCH_DIR names the folder for the data directory (default: the system's temporary folder).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "corvanta/document/records/json/all.hpp"
#include "corvanta/document/session/session.hpp"
#include "corvanta/json/mapping.hpp"
#include "corvanta/live/hub/hub.hpp"
#include "corvanta/store/records/records.hpp"
#include "corvanta/store/requests.hpp"
#include "corvanta/store/store.hpp"

namespace {

using namespace corvanta;
namespace stdfs = std::filesystem;
namespace hub = live::hub;
namespace conn = live::conn;
using conn::ConnEvent;
using CM = doc::ClientMessage;

constexpr std::size_t kLayers = 20000;

struct Dir {
    stdfs::path path;
    Dir() {
        std::random_device rd;
        const char* base = std::getenv("CORVANTA_BENCH_DIR");
        path = (base ? stdfs::path(base) : stdfs::temp_directory_path()) /
               ("corvanta-bench-hub-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        stdfs::create_directories(path);
    }
    ~Dir() {
        std::error_code ec;
        stdfs::remove_all(path, ec);
    }
};

doc::Document document_with(std::size_t layers) {
    doc::Document d = doc::Document::new_empty("Bench");
    if (!d.add_page("Page 1").ok()) std::abort();
    d.set_current_page(d.pages().front());
    std::vector<doc::Change> creates;
    creates.reserve(layers);
    const json::Value frame = json::to_value(doc::NodeKind::of(doc::NodeKind::Frame));
    for (std::size_t i = 0; i < layers; ++i) {
        creates.push_back(
            doc::Change::CreateNode{2 + i,
                                    frame,
                                    doc::NodeId{1},
                                    "a0",
                                    {{doc::NodeProp::Name, json::Value("Frame " + std::to_string(i))},
                                     {doc::NodeProp::Width, json::Value(100.0)},
                                     {doc::NodeProp::Height, json::Value(50.0)}}});
    }
    doc::PositionKeys keys;
    if (!d.apply_changes(keys, creates).ok()) std::abort();
    return d;
}

// The server's store as the hub's store, with saves on the hub thread or in the background.
class BenchStore final : public hub::HubStore {
  public:
    BenchStore(store::Store s, bool background) : s_(std::move(s)) {
        s_.set_background_compaction(background);
    }
    std::optional<std::string> admit_connection(const net::IpAddr&) override { return std::nullopt; }
    std::optional<std::string> check_server_key(std::string_view k) override {
        return s_.check_server_key(k);
    }
    Result<hub::LinkGrant, std::string> check_link(std::string_view file, std::string_view token) override {
        return s_.check_link(file, token);
    }
    Result<doc::Session, std::string> open_file(std::string_view file) override { return s_.open_file(file); }
    hub::HostInfo host_info(std::string_view file) override { return s_.host_info(file); }
    void log_changes(std::string_view file, doc::Session& session) override { s_.log_changes(file, session); }
    std::vector<std::string> flush_logs() override { return s_.flush_logs(); }
    void settle() override { s_.settle(); }
    std::optional<std::string> check_change_size(std::string_view file, const doc::Session& session,
                                                 std::uint64_t size) override {
        return s_.check_change_size(file, session, size);
    }
    void close_file(std::string_view file, doc::Session session) override {
        s_.close_file(file, std::move(session));
    }
    void save(const hub::OpenFiles& files) override { s_.save(files); }
    bool check_limit(const net::IpAddr&, hub::LimitKind, clock::Instant) override { return true; }
    std::optional<std::string> report(std::string_view, const std::optional<std::string>&, const net::IpAddr&,
                                      std::string_view) override {
        return std::nullopt;
    }
    hub::ManageOutcome manage(const net::IpAddr&, const doc::ManageRequest&, const hub::FileView&) override {
        return {};
    }
    hub::ManageOutcome manage_as_owner(const net::IpAddr&, const std::optional<std::string>&,
                                       const doc::ManageRequest&, const hub::FileView&) override {
        return {};
    }
    doc::LibraryReply library_request(const net::IpAddr&, std::string_view, doc::Access,
                                      const doc::LibraryRequest&) override {
        return doc::LibraryReply::Failed{"none"};
    }
    doc::DirectoryReply directory_request(const net::IpAddr&, bool, const doc::DirectoryRequest&) override {
        return doc::DirectoryReply::Failed{"none"};
    }
    Result<hub::HostInfo, std::string> server_info(const net::IpAddr&, std::string_view,
                                                   std::string_view) override {
        return Err{std::string("none")};
    }
    Result<std::pair<std::string, std::string>, std::string> join_by_code(const net::IpAddr&,
                                                                          std::string_view) override {
        return Err{std::string("none")};
    }
    Result<std::string, std::string> team_request(const net::IpAddr&, std::string_view) override {
        return Err{std::string("none")};
    }

  private:
    store::Store s_;
};

// One connection as the hub sees it: its queue (emptied after every round) and its go-ahead.
struct Conn {
    std::uint64_t id;
    conn::OutgoingReceiver queue;
    conn::Writer writer;
    conn::GoAheadReceiver go;
    std::shared_ptr<conn::MessageBudget> budget;

    Conn(std::uint64_t i, bool paying) : id(i) {
        auto [tx, rx] = bounded_channel<conn::Outgoing>(4096);
        queue = std::move(rx);
        writer = conn::Writer(std::move(tx), net::SharedCounter{}, net::SharedCounter{}, net::SharedCounter{},
                              160ull << 20, UINT64_MAX, UINT64_MAX);
        if (paying) budget = std::make_shared<conn::MessageBudget>(100.0, 400.0);
    }
    ConnEvent hello(const std::string& file, const std::string& token, std::string name) {
        auto [tx, rx] = oneshot_channel<conn::GoAhead>();
        go = std::move(rx);
        CM::Join j;
        j.protocol = doc::PROTOCOL;
        j.file = file;
        j.token = token;
        j.name = std::move(name);
        j.client = "bench";
        return ConnEvent{ConnEvent::Hello{writer, std::move(tx), id, 100, net::Socket{},
                                          net::IpAddr::v4(10, 0, 0, 1), CM{std::move(j)}, budget}};
    }
    ConnEvent message(CM m, std::uint64_t size) const {
        return ConnEvent{ConnEvent::Message{id, size, std::move(m)}};
    }
    ConnEvent left() const { return ConnEvent{ConnEvent::Left{id}}; }
    void drain() {
        for (int i = 0; i < 100000; ++i) {
            if (!queue.try_recv().ok()) break;
        }
    }
};

struct Setup {
    Dir dir;
    std::string edit_token;
    std::string view_token;
    std::unique_ptr<hub::Hub> h;
    std::vector<std::unique_ptr<Conn>> conns;
    bool old_way;
    double longest = 0;

    explicit Setup(bool old) : old_way(old) {
        const doc::Session base = doc::Session::create(document_with(kLayers), doc::SessionLimits{});
        const stdfs::path folder = dir.path / "files" / "big";
        stdfs::create_directories(folder);
        if (!store::disk::write_atomic(folder / "snapshot.bin",
                                       *store::disk::write_snapshot(1, *base.snapshot()), false)
                 .ok())
            std::abort();
        if (!store::disk::write_atomic(folder / "log.bin", store::disk::log_header(1), false).ok())
            std::abort();
        store::Meta m;
        m.name = "big";
        if (!json::write_meta(folder / "meta.json", m).ok()) std::abort();
        auto edit = store::links::new_link(doc::Access::Edit, "edit", 0);
        auto view = store::links::new_link(doc::Access::View, "view", 0);
        if (!edit.ok() || !view.ok()) std::abort();
        edit_token = edit->second;
        view_token = view->second;
        if (!json::write_links(folder / "links.json", {edit->first, view->first}).ok()) std::abort();
        store::Settings settings;
        settings.max_file_bytes = 1ull << 30;
        auto opened = store::Store::open(dir.path, settings);
        if (!std::holds_alternative<store::Store>(opened)) std::abort();
        h = std::make_unique<hub::Hub>(
            std::make_unique<BenchStore>(std::move(std::get<store::Store>(opened)), !old),
            net::SharedCounter{});
    }
    ~Setup() {
        if (h) h->stop();
    }
    Conn& conn() {
        conns.push_back(std::make_unique<Conn>(conns.size() + 1, !old_way));
        return *conns.back();
    }
    // One round of one event, untimed.
    void round(ConnEvent e) {
        (void)h->handle(std::move(e));
        h->end_round();
        for (auto& c : conns)
            c->drain();
    }
    // One round of one event, timed: the hold.
    double timed(ConnEvent e) {
        const auto t0 = std::chrono::steady_clock::now();
        (void)h->handle(std::move(e));
        h->end_round();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        longest = std::max(longest, s);
        for (auto& c : conns)
            c->drain();
        return s;
    }
    void report(benchmark::State& st) const { st.counters["longest_ms"] = longest * 1000.0; }
};

CM rename(std::uint64_t number, std::string name) {
    return CM{
        CM::Changes{0, number, {doc::Change::SetProp{1, doc::NodeProp::Name, json::Value(std::move(name))}}}};
}

// A join of the open file: its welcome built and encoded for the joiner.
void BM_HoldJoin(benchmark::State& st) {
    Setup s(st.range(0) != 0);
    Conn& anchor = s.conn();
    s.round(anchor.hello("big", s.edit_token, "Anchor"));
    for (auto _ : st) {
        Conn& c = s.conn();
        st.SetIterationTime(s.timed(c.hello("big", s.edit_token, "Joiner")));
        s.round(c.left());
    }
    s.report(st);
}
BENCHMARK(BM_HoldJoin)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

// An editor's batch of one change: applied, logged and synced, relayed.
void BM_HoldBatch(benchmark::State& st) {
    Setup s(st.range(0) != 0);
    Conn& ed = s.conn();
    s.round(ed.hello("big", s.edit_token, "Ed"));
    std::uint64_t n = 0;
    for (auto _ : st) {
        ++n;
        st.SetIterationTime(s.timed(ed.message(rename(n, "Name " + std::to_string(n)), 20)));
    }
    s.report(st);
}
BENCHMARK(BM_HoldBatch)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

// A presence, relayed to the room.
void BM_HoldPresence(benchmark::State& st) {
    Setup s(st.range(0) != 0);
    Conn& a = s.conn();
    Conn& b = s.conn();
    s.round(a.hello("big", s.edit_token, "A"));
    s.round(b.hello("big", s.edit_token, "B"));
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
    s.round(anchor.hello("big", s.edit_token, "Anchor"));
    for (auto _ : st) {
        Conn& v = s.conn();
        s.round(v.hello("big", s.view_token, "Viewer"));
        st.SetIterationTime(s.timed(v.message(CM{CM::Changes{0, 1, {doc::Change::DeleteNode{1}}}}, 7)));
        s.round(v.left());
    }
    s.report(st);
}
BENCHMARK(BM_HoldViewerDelete)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The last person leaves a file it changed: the file's new snapshot and log are written.
void BM_HoldLastLeaver(benchmark::State& st) {
    Setup s(st.range(0) != 0);
    std::uint64_t n = 0;
    for (auto _ : st) {
        Conn& c = s.conn();
        s.round(c.hello("big", s.edit_token, "Ed"));
        ++n;
        s.round(c.message(rename(n, "Saved " + std::to_string(n)), 20));
        st.SetIterationTime(s.timed(c.left()));
    }
    s.report(st);
}
BENCHMARK(BM_HoldLastLeaver)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
