#include "sim.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <utility>

#include "corvanta/base/bytes.hpp"
#include "corvanta/base/random.hpp"
#include "corvanta/document/records/json/node/node_codec.hpp"
#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/document/records/json/style.hpp"
#include "corvanta/document/records/json/variable.hpp"
#include "corvanta/document/session/session.hpp"
#include "corvanta/json/mapping.hpp"
#include "corvanta/net/wire/wire.hpp"
#include "corvanta/server/serve_store.hpp"
#include "corvanta/store/library/publish.hpp"
#include "corvanta/store/plugins/bundle.hpp"
#include "corvanta/store/store.hpp"
#include "corvanta/store/store_access.hpp"
#include "hub/state.hpp"
#include "library_fixture.hpp"
#include "sim_disk.hpp"
#include "zip_fixture.hpp"

namespace corvanta::sim {

namespace stdfs = std::filesystem;
using live::hub::ConnId;
using live::hub::Event;
using live::hub::Lane;
using live::hub::State;
using CM = doc::ClientMessage;
using SM = doc::ServerMessage;
using MR = doc::ManageRequest;
using LQ = doc::LibraryRequest;
using LR = doc::LibraryReply;
using DQ = doc::DirectoryRequest;
using DR = doc::DirectoryReply;
using Kind = Step::Kind;

// ---- steps ----

// The kinds of a Manage step's request (its `b`, modulo this).
constexpr uint32_t kManageKinds = 6;

std::string describe(const Step& s) {
    std::ostringstream o;
    switch (s.kind) {
        case Kind::Join:
            o << "join #" << s.a << " to file " << s.b << " as "
              << (s.c == 0   ? "edit"
                  : s.c == 1 ? "comment"
                             : "view");
            if (s.d != 0) o << ", resuming #" << s.d;
            break;
        case Kind::Batch: {
            static const char* kinds[] = {"new frame", "rename", "conflicting", "heavy delete", "stale base"};
            o << "batch of #" << s.a << ": " << kinds[s.b % 5];
            break;
        }
        case Kind::Ping:
            o << "ping from #" << s.a;
            break;
        case Kind::Flood:
            o << "flood of " << s.b << " messages from #" << s.a;
            break;
        case Kind::Leave:
            o << "#" << s.a << " leaves";
            break;
        case Kind::Round:
            o << "round of at most " << s.a << " events";
            break;
        case Kind::Job:
            o << "worker job " << s.a;
            break;
        case Kind::Tick:
            o << "clock +" << s.a << " ms";
            break;
        case Kind::Fault:
            o << "disk: the " << s.c << "-th next " << (s.a == 0 ? "write" : "sync") << " fails with "
              << (s.b == 0 ? "ENOSPC" : "EIO");
            break;
        case Kind::Crash:
            o << "crash";
            if (s.a != 0) o << " (last write torn at " << s.a << "/1000)";
            break;
        case Kind::Stop:
            o << "clean stop";
            break;
        case Kind::Manage: {
            static const char* kinds[] = {"publish",     "remove file", "rename file",
                                          "create link", "list files",  "make a join code"};
            o << "manage session #" << s.a << ": " << kinds[s.b % kManageKinds] << " of file " << s.c;
            break;
        }
        case Kind::Settle:
            o << "settle";
            break;
        case Kind::Team:
            o << "team member #" << s.a << " asks for file " << s.b;
            break;
        case Kind::Library: {
            static const char* kinds[] = {"the next version", "the current version",
                                          "a version past the next"};
            o << "library session #" << s.a << " of file " << s.b << " publishes " << kinds[s.c % 3];
            if (s.d != 0) o << " (" << s.d << ")";
            break;
        }
        case Kind::Plugin:
            o << "plugin directory session #" << s.a << " publishes "
              << (s.b == 0 ? "a new version" : "the newest version again");
            break;
    }
    return o.str();
}

std::string describe(const History& history) {
    std::string out;
    for (size_t i = 0; i < history.size(); ++i)
        out += "  " + std::to_string(i) + ": " + describe(history[i]) + "\n";
    return out;
}

uint64_t history_hash(const History& history) {
    // FNV-1a over the steps' fields.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xff;
            h *= 1099511628211ull;
        }
    };
    for (const Step& s : history) {
        mix(static_cast<uint64_t>(s.kind));
        mix(s.a);
        mix(s.b);
        mix(s.c);
        mix(s.d);
    }
    return h;
}

void Figures::add(const Figures& o) {
    steps += o.steps;
    rounds += o.rounds;
    jobs += o.jobs;
    crashes += o.crashes;
    stops += o.stops;
    faults_armed += o.faults_armed;
    faults_hit += o.faults_hit;
    joins += o.joins;
    welcomes += o.welcomes;
    batches_sent += o.batches_sent;
    batches_seen += o.batches_seen;
    rejections += o.rejections;
    closes += o.closes;
    reopen_checks += o.reopen_checks;
    manage_answers += o.manage_answers;
    team_answers += o.team_answers;
    library_answers += o.library_answers;
    plugin_answers += o.plugin_answers;
}

Options ci_options() {
    Options o;
    return o;
}

namespace {

// A broken promise: ends the run.
struct Broken {
    std::string what;
};

[[noreturn]] void broken(std::string what) {
    throw Broken{std::move(what)};
}

// ---- documents ----

// A hash of a document state: of the binary form of its full state.
uint64_t state_hash(const doc::DocState& s) {
    auto full = s.document.full_state(s.position_keys);
    if (!full.ok()) broken("a view's full state can't be built: " + full.error().text);
    auto bytes = doc::encode_changes(*full);
    if (!bytes.ok()) broken("a view's full state can't be encoded");
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : *bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

uint64_t batch_hash(const doc::Batch& b) {
    Bytes bytes;
    ByteWriter w(bytes);
    doc::write_batch(w, b);
    uint64_t h = 1469598103934665603ull;
    for (uint8_t x : bytes) {
        h ^= x;
        h *= 1099511628211ull;
    }
    return h;
}

doc::DocState state_of(std::vector<doc::Change> changes) {
    auto built = doc::Session::from_snapshot(std::move(changes));
    if (!built.ok()) broken("a welcome's state can't be built: " + built.error().text);
    return std::move(built->first);
}

std::vector<doc::Change> one_page_document(const std::string& name) {
    doc::Document d = doc::Document::new_empty(name);
    (void)d.add_page("Page 1");
    d.set_current_page(d.pages().front());
    doc::Session s = doc::Session::create(std::move(d), doc::SessionLimits{});
    auto full = s.full_state();
    return full.ok() ? std::move(full).value() : std::vector<doc::Change>{};
}

// ---- bundles ----

// Version `v` of the library every file may hold, as the store's tests build a library bundle.
Bytes library_bundle(uint64_t v) {
    return store::testing::bytes_of(store::testing::make_zip(
        {{"library/manifest.json", R"({"id":"kit","name":"Kit","version":)" + std::to_string(v) + "}"},
         {"library/document.json", store::testing::library_document({})}}));
}

constexpr const char* kPlugin = "simplug";

std::string plugin_version(uint32_t n) {
    return "1.0." + std::to_string(n);
}

// Version 1.0.`n` of the one plugin the directory is sent: a module with a memory and corvanta_run
// (i32) -> i32, in the store's bundle.
Bytes plugin_bundle(uint32_t n) {
    store::plugins::Bundle b;
    b.manifest = std::string(R"({"id": ")") + kPlugin + R"(", "name": "Sim", "version": ")" +
                 plugin_version(n) + R"(", "main": "plugin.wasm"})";
    b.code = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00,                              // header
              0x01, 0x06, 0x01, 0x60, 0x01, 0x7F, 0x01, 0x7F,                              // (i32) -> i32
              0x03, 0x02, 0x01, 0x00,                                                      // one function
              0x05, 0x03, 0x01, 0x00, 0x01,                                                // memory 1
              0x07, 0x19, 0x02, 0x06, 'm',  'e',  'm',  'o',  'r', 'y', 0x02, 0x00, 0x0C,  // exports
              'c',  'o',  'r',  'v',  'a',  'n',  't',  'a',  '_', 'r', 'u',  'n',  0x00,
              0x00, 0x0A, 0x06, 0x01, 0x04, 0x00, 0x20, 0x00, 0x0B};  // local.get 0
    return b.write();
}

// ---- connections ----

// A connection's doorbell: what the hub told its loop.
struct Bell final : live::conn::Doorbell {
    void ring() noexcept override {}
    // As the loops keep it: the lowest mark holds.
    void drop_from(uint64_t flight) noexcept override {
        if (flight != 0 && (dropping == 0 || flight < dropping)) dropping = flight;
    }
    void watch_drain(uint64_t mark) noexcept override { drain_mark = mark; }
    uint64_t dropping = 0;
    std::optional<uint64_t> drain_mark;
};

// One person's connection and what it saw: the simulation plays its event loop (the send gate, the
// drop of a failed flush's items, the end of the connection) and its client (its view of the file).
struct Client {
    uint32_t slot = 0;
    ConnId conn = 0;
    bool manage = false;
    uint32_t file = 0;
    std::string file_id;
    uint32_t access = 0;  // 0 edit, 1 comment, 2 view
    std::shared_ptr<Bell> bell = std::make_shared<Bell>();
    live::conn::OutgoingReceiver queue;
    bool has_queue = false;
    net::SharedCounter queued;
    live::conn::GoAheadReceiver go_ahead;
    int peer = -1;
    int loop_fd = -1;  // the loop's own end: the hub holds a duplicate, which it may shut down
    std::deque<live::conn::Outgoing> held;
    bool over = false;        // the connection has ended (the hub was told)
    bool left = false;        // the client ended it (its loop still writes what was queued before)
    uint32_t pings = 0;       // pings not yet answered
    bool close_seen = false;  // a close frame came
    std::optional<std::pair<uint16_t, std::string>> close;
    // The view.
    bool welcomed = false;
    uint64_t session = 0;
    doc::ClientId client = 0;
    uint64_t secret = 0;
    uint64_t seq = 0;
    std::optional<doc::DocState> view;
    uint64_t next_batch = 1;
    uint32_t next_node = 1;
    std::vector<doc::NodeId> frames;
    std::map<uint64_t, std::vector<doc::Change>> pending;  // batches sent, not yet answered
    bool resumed = false;                                  // a later connection took its place
    // Management requests sent and not yet answered, in order.
    std::deque<Step> requests;

    ~Client() {
        if (peer >= 0) ::close(peer);
        if (loop_fd >= 0) ::close(loop_fd);
    }
};

// The truth about a file, as the views saw it: the batch and the state at each sequence number
// acknowledged, relayed or welcomed at (all views must agree), and the highest of them.
struct Truth {
    std::map<uint64_t, uint64_t> batch_at;
    std::map<uint64_t, uint64_t> state_at;
    uint64_t seen_max = 0;
    bool any_seen = false;
};

// A file as the simulation knows it.
struct File {
    std::string id;
    std::string edit, view, comment;  // link tokens (comment: made by a management request)
    bool removed = false;             // a removal was answered
    bool removing = false;            // a removal was asked and not answered
    std::optional<std::string> name;  // the name its last answered rename gave (none: unknown)
    uint32_t last_rename = 0;         // the management session that asked for its latest rename
    bool published = true;            // answered (the files published before the history are)
    std::vector<std::string> team;    // the team links' tokens handed out
    // Its library: the version as far as the answers tell (from the disk at each reopening), the highest
    // answered as published, the highest asked for, and the versions refused past the current one since.
    uint64_t library_now = 0;
    uint64_t library_answered = 0;
    uint64_t library_asked = 0;
    std::set<uint64_t> library_refused;
};

// The hub's workers: every job waits until the simulation runs it. The hub never waits for one on its
// own thread but at the stop, which waits for the heavy batches under way: those the simulation runs
// before the stop, as the batch lane's thread would meanwhile. (A wait anywhere else would never end.)
class Workers final : public live::hub::Workers {
  public:
    void run(Lane lane, Job job) override {
        if (stopping_ && lane == Lane::Batch) return job(Charge());
        jobs_.push_back({lane, std::move(job)});
    }
    // From the stop on, heavy batches run as they are handed over (and those queued, now).
    void stopping() {
        stopping_ = true;
        while (run_lane(Lane::Batch)) {
        }
    }
    void drop(Lane lane) override {
        std::erase_if(jobs_, [lane](const Queued& q) { return q.lane == lane; });
    }
    size_t size() const { return jobs_.size(); }
    size_t count(Lane lane) const {
        return static_cast<size_t>(
            std::count_if(jobs_.begin(), jobs_.end(), [lane](const Queued& q) { return q.lane == lane; }));
    }
    // Runs the `i`-th queued job.
    void run_at(size_t i) {
        Job job = std::move(jobs_[i].job);
        jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
        job(Charge());
    }
    // Runs the first job of `lane`; false when there is none.
    bool run_lane(Lane lane) {
        for (size_t i = 0; i < jobs_.size(); ++i)
            if (jobs_[i].lane == lane) {
                run_at(i);
                return true;
            }
        return false;
    }

  private:
    struct Queued {
        Lane lane;
        Job job;
    };
    std::deque<Queued> jobs_;
    bool stopping_ = false;
};

// The hub's store: the server's own adapter over the real store, watched for the calls that tell the
// simulation where the file stands (a room emptied, a flush).
class WatchedStore final : public live::hub::HubStore {
  public:
    WatchedStore(std::unique_ptr<live::hub::HubStore> s, std::function<void(std::string_view)> closed)
        : s_(std::move(s)), closed_(std::move(closed)) {}

    std::optional<std::string> admit_connection(const net::IpAddr& a) override {
        return s_->admit_connection(a);
    }
    std::optional<std::string> check_server_key(std::string_view key) override {
        return s_->check_server_key(key);
    }
    Result<live::hub::LinkGrant, std::string> check_link(std::string_view file,
                                                         std::string_view token) override {
        return s_->check_link(file, token);
    }
    Result<doc::Session, std::string> open_file(std::string_view file) override {
        return s_->open_file(file);
    }
    Result<std::optional<doc::Session>, std::string> start_open(std::string_view file,
                                                                std::function<void()> done) override {
        return s_->start_open(file, std::move(done));
    }
    Result<std::optional<doc::Session>, std::string> take_opened(std::string_view file) override {
        return s_->take_opened(file);
    }
    live::hub::HostInfo host_info(std::string_view file) override { return s_->host_info(file); }
    void log_changes(std::string_view file, doc::Session& session) override {
        s_->log_changes(file, session);
    }
    std::vector<std::string> flush_logs() override { return s_->flush_logs(); }
    bool begin_flush(std::function<void(bool kept)> done) override {
        ++flushes;
        return s_->begin_flush(std::move(done));
    }
    bool flush_due() const override { return s_->flush_due(); }
    std::vector<std::string> finish_flush() override { return s_->finish_flush(); }
    void settle(std::optional<std::string_view> file) override { s_->settle(file); }
    bool settled(std::string_view file, bool opening) override { return s_->settled(file, opening); }
    bool wake_when_background_ends(std::function<void()> wake) override {
        return s_->wake_when_background_ends(std::move(wake));
    }
    std::optional<std::string> check_change_size(std::string_view file, const doc::Session& session,
                                                 uint64_t size) override {
        return s_->check_change_size(file, session, size);
    }
    bool size_check_waits(std::string_view file, const doc::Session& session, uint64_t size) override {
        return s_->size_check_waits(file, session, size);
    }
    bool compaction_ended(std::string_view file) override { return s_->compaction_ended(file); }
    void close_file(std::string_view file, doc::Session session) override {
        closed_(file);
        s_->close_file(file, std::move(session));
    }
    void save(const live::hub::OpenFiles& files) override { s_->save(files); }
    bool check_limit(const net::IpAddr& a, live::hub::LimitKind kind, clock::Instant now) override {
        return s_->check_limit(a, kind, now);
    }
    store::WithWrite<std::optional<std::string>> report(std::string_view file,
                                                        const std::optional<std::string>& link,
                                                        const net::IpAddr& a,
                                                        std::string_view text) override {
        return s_->report(file, link, a, text);
    }
    live::hub::ManageOutcome manage(const net::IpAddr& a, const doc::ManageRequest& r,
                                    const live::hub::FileView& live,
                                    std::optional<store::PreparedPublish> prepared) override {
        return s_->manage(a, r, live, std::move(prepared));
    }
    store::PublishPreparer publish_preparer(bool keyed) override { return s_->publish_preparer(keyed); }
    store::PendingAnswer land_write(store::PendingWrite& pending) override { return s_->land_write(pending); }
    live::hub::ManageOutcome manage_as_owner(const net::IpAddr& a, const std::optional<std::string>& file,
                                             const doc::ManageRequest& r, const live::hub::FileView& live,
                                             std::optional<store::PreparedPublish> prepared) override {
        return s_->manage_as_owner(a, file, r, live, std::move(prepared));
    }
    store::Answered<doc::LibraryReply> library_request(const net::IpAddr& a, std::string_view file,
                                                       doc::Access access, const doc::LibraryRequest& r,
                                                       live::hub::LibraryOpened opened) override {
        return s_->library_request(a, file, access, r, std::move(opened));
    }
    live::hub::LibraryOpener library_opener() override { return s_->library_opener(); }
    store::Answered<doc::DirectoryReply> directory_request(const net::IpAddr& a, bool publisher,
                                                           const doc::DirectoryRequest& r,
                                                           live::hub::BundleChecked checked) override {
        return s_->directory_request(a, publisher, r, std::move(checked));
    }
    live::hub::BundleChecker bundle_checker() override { return s_->bundle_checker(); }
    Result<live::hub::HostInfo, std::string> server_info(const net::IpAddr& a, std::string_view file,
                                                         std::string_view owner) override {
        return s_->server_info(a, file, owner);
    }
    Result<std::pair<std::string, std::string>, std::string> join_by_code(const net::IpAddr& a,
                                                                          std::string_view code) override {
        return s_->join_by_code(a, code);
    }
    Result<store::WithWrite<std::string>, std::string> team_request(const net::IpAddr& a,
                                                                    std::string_view file) override {
        return s_->team_request(a, file);
    }

    uint64_t flushes = 0;

  private:
    std::unique_ptr<live::hub::HubStore> s_;
    std::function<void(std::string_view)> closed_;
};

std::atomic<uint64_t> g_worlds{0};

// ---- the world ----

class World {
  public:
    World(const Options& options, std::mt19937_64* rng, uint64_t seed)
        : o_(options), rng_(rng), names_(seed ^ 0x6e616d65735f6f66ULL) {
        // In memory where the system has it: the store's few syncs outside its file operations cost
        // nothing there.
        std::error_code ec;
        const stdfs::path tmp =
            stdfs::is_directory("/dev/shm", ec) ? stdfs::path("/dev/shm") : stdfs::temp_directory_path();
        dir_ = tmp /
               ("corvanta-sim-" + std::to_string(::getpid()) + "-" + std::to_string(g_worlds.fetch_add(1)));
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
        disk_ = std::make_shared<SimDisk>();
        settings_.min_free_bytes = 0;
        settings_.compact_after = 24;  // compactions come often
        settings_.connects_per_minute = 100000;
        settings_.messages_per_second = 100000;
        settings_.publishes_per_hour = 100000;
        settings_.max_files_per_ip = 100000;
        settings_.open_publish = true;
        settings_.team_access = doc::Access::Edit;
        // The key the store would make on its first opening, from the same stream as its other names.
        if (!store::write_server_key(dir_, *disk_, names()).ok()) broken("the server key can't be written");
        publish_initial_files();
        start();
    }
    ~World() {
        clients_.clear();
        hub_.reset();
        std::error_code ec;
        stdfs::remove_all(dir_, ec);
    }

    Figures figures;

    // Draws the next step from the world as it is.
    Step draw();
    // Runs one step, then lets the loops write and checks the promises.
    void run(const Step& step);
    // The end of a history: everything settled, a clean stop and the files checked.
    void finish();

  private:
    clock::Instant now() const { return base_ + std::chrono::milliseconds(ms_); }
    uint32_t pick(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>((*rng_)() % n); }
    bool chance(uint32_t percent) { return pick(100) < percent; }

    store::Store open_store();
    void publish_initial_files();
    void start();
    void crash(uint32_t tear);
    void clean_stop();
    void check_files(store::Store& store, bool clean);
    void reopen(bool clean);

    void send(Client& c, CM message);
    void hello(Client& c, CM message);
    Client* live_client(uint32_t slot, bool member);
    void join(const Step& s);
    void batch(const Step& s);
    void manage(const Step& s);
    Client& session(const Step& s, CM hello);
    void team(const Step& s);
    void library(const Step& s);
    void plugin(const Step& s);
    void check_library(const File& f, const store::FileEntry& entry, bool clean);
    void check_plugins(store::Store& s, bool clean);
    void round(uint32_t max_events);
    void settle();
    void loops();
    void loop(Client& c);
    void receive(Client& c, SM message);
    void see_batch(Client& c, const doc::Batch& b);
    void see_state(Client& c, uint64_t seq);
    void ended(Client& c);
    std::vector<uint32_t> slots(bool members_only) const;

    const Options& o_;
    std::mt19937_64* rng_;
    // The store's ids and tokens (files, links, join codes, the server key), from a stream of the seed
    // apart from the steps': the kernel's would name files differently each run, and the store handles
    // files in the order of their ids (which a crash tears, which sync an armed fault hits).
    std::mt19937_64 names_;
    random::Source names() {
        return [this](std::span<uint8_t> out) -> Result<void, std::string> {
            for (uint8_t& b : out)
                b = static_cast<uint8_t>(names_());
            return {};
        };
    }
    stdfs::path dir_;
    std::shared_ptr<SimDisk> disk_;
    store::Settings settings_;
    clock::Instant base_ = clock::monotonic_now();
    uint64_t ms_ = 0;
    std::string key_;
    std::vector<File> files_;
    std::map<std::string, Truth> truth_;
    std::unique_ptr<State> hub_;
    live::hub::EventSender tx_;
    Workers* workers_ = nullptr;
    WatchedStore* watched_ = nullptr;
    std::map<uint32_t, std::unique_ptr<Client>> clients_;
    uint32_t next_slot_ = 1;
    ConnId next_conn_ = 1;
    // Disk faults wait until this many more flushes have begun (a room emptied: see faults_while_closing).
    uint64_t quiet_until_flush_ = 0;
    std::set<std::string> shed_files_;
    // Files whose people were closed with the word that it was removed (since the last crash).
    std::set<std::string> told_removed_;
    bool adopt_ = false;  // files whose room let a client go after corrections
    // The plugin's versions: the last asked for, those answered as published (the newest last), and
    // those refused since the last reopening that weren't published before.
    uint32_t plugin_asked_ = 0;
    std::set<uint32_t> plugins_answered_;
    std::set<uint32_t> plugins_refused_;
};

store::Store World::open_store() {
    auto opened = store::Store::open_for_serving(dir_, settings_, disk_);
    if (!opened.ok()) broken("the store can't be opened again: " + opened.error());
    store::Store s = std::move(opened).value();
    store::StoreAccess::run_background_inline(s);
    store::StoreAccess::random(s) = names();
    store::StoreAccess::monotonic(s) = [this] { return now(); };
    store::StoreAccess::unix_secs(s) = [this] { return 1700000000 + ms_ / 1000; };
    return s;
}

void World::publish_initial_files() {
    store::Store s = open_store();
    key_ = s.server_key();
    for (uint32_t i = 0; i < o_.files; ++i) {
        MR request{MR::Publish{"File " + std::to_string(i), one_page_document("File " + std::to_string(i))}};
        auto out = s.manage(
            net::IpAddr::v4(198, 51, 100, 1), request,
            [](std::string_view) { return std::optional<store::FilePresence>{}; }, std::nullopt);
        auto* p = out.reply.get_if<doc::ManageReply::Published>();
        if (!p) broken("a file couldn't be published to start with");
        File f;
        f.id = p->file.id;
        f.edit = p->edit.token;
        f.view = p->view.token;
        auto link = s.manage(
            net::IpAddr::v4(198, 51, 100, 1), MR{MR::CreateLink{f.id, doc::Access::Comment, "comments"}},
            [](std::string_view) { return std::optional<store::FilePresence>{}; }, std::nullopt);
        if (auto* l = link.reply.get_if<doc::ManageReply::Link>()) f.comment = l->link.token;
        if (i == 0) {
            // Shared: its team members may ask for it.
            auto code = s.manage(
                net::IpAddr::v4(198, 51, 100, 1), MR{MR::MakeCode{f.id, f.view}},
                [](std::string_view) { return std::optional<store::FilePresence>{}; }, std::nullopt);
            if (!code.reply.is<doc::ManageReply::Code>())
                broken("a join code couldn't be made to start with");
        }
        f.name = "File " + std::to_string(i);
        files_.push_back(std::move(f));
    }
}

void World::start() {
    store::Store s = open_store();
    auto adapted = server::hub_store_of(std::move(s));
    if (!adapted.ok()) broken("the store can't be handed to the hub: " + adapted.error());
    auto watched = std::make_unique<WatchedStore>(std::move(adapted).value(), [this](std::string_view) {
        if (!o_.faults_while_closing) quiet_until_flush_ = watched_->flushes + 3;
    });
    watched_ = watched.get();
    auto [sender, receiver] = unbounded_channel<Event>();
    tx_ = std::move(sender);
    auto workers = std::make_unique<Workers>();
    workers_ = workers.get();
    hub_ = std::make_unique<State>(std::move(watched), net::SharedCounter{}, std::move(receiver),
                                   std::move(workers), [this] { return now(); });
    // Heavy batches are common: deleting more than two layers.
    hub_->heavy_batch_nodes = 2;
}

// ---- crashes, stops and reopening ----

void World::crash(uint32_t tear) {
    ++figures.crashes;
    figures.faults_hit = disk_->faults_hit();
    // From here on nothing the process does is synced; then everything in memory goes.
    disk_->freeze();
    hub_.reset();
    tx_ = {};
    for (auto& [slot, c] : clients_) {
        c->over = true;
        c->held.clear();
    }
    clients_.clear();
    disk_->crash(tear == 0 ? std::nullopt : std::optional<double>(tear / 1000.0));
    told_removed_.clear();
    adopt_ = true;
    reopen(false);
}

void World::clean_stop() {
    ++figures.stops;
    figures.faults_hit = disk_->faults_hit();
    if (!o_.stop_with_pending_writes) {
        // Requests waiting for their files are answered first.
        for (int i = 0; i < 50; ++i) {
            round(256);
            loops();
            bool ran = false;
            while (workers_->run_lane(Lane::Publish) || workers_->run_lane(Lane::Check) ||
                   workers_->run_lane(Lane::Answer))
                ran = true;
            if (!ran && hub_->channel.queued() == 0 && live::hub::lines_idle(*hub_)) break;
        }
    }
    workers_->stopping();
    (void)tx_.send(Event{Event::Stop{}});
    // What is on the channel before the stop is taken in rounds of the hub's own size, each ended and
    // its messages read by the loops, as the hub's loop does; the stop ends the last of them. (Taken in
    // one round, a flood's answers would overrun its connection's queue, which the hub's rounds never
    // let happen to a client that reads.)
    bool stopped = false;
    for (int r = 0; r < 1000 && !stopped; ++r) {
        disk_->suspend(watched_->flushes < quiet_until_flush_);
        size_t taken = 0;
        for (; taken < live::hub::kMaxRoundEvents; ++taken) {
            auto e = hub_->channel.try_recv();
            if (!e.ok()) break;
            if (!live::hub::handle(*hub_, std::move(e).value())) {
                stopped = true;
                break;
            }
        }
        if (!stopped) {
            if (taken == 0) broken("the stop never reached the hub");
            live::hub::end_round(*hub_);
        }
        disk_->suspend(false);
        loops();
    }
    hub_.reset();
    tx_ = {};
    clients_.clear();
    reopen(true);
}

void World::check_files(store::Store& s, bool clean) {
    if (std::exchange(adopt_, false)) {
        // After a crash a publish may be on the server with its answer lost: the file is known from now.
        for (const auto& [id, entry] : store::StoreAccess::files(s)) {
            if (std::any_of(files_.begin(), files_.end(), [&](const File& f) { return f.id == id; }))
                continue;
            File f;
            f.id = id;
            files_.push_back(std::move(f));
        }
    }
    if (clean) {
        // After a clean stop every file on the server is one whose publish was answered, and none that its
        // people were told was removed.
        for (const auto& [id, entry] : store::StoreAccess::files(s)) {
            auto known =
                std::find_if(files_.begin(), files_.end(), [&](const File& f) { return f.id == id; });
            if (known == files_.end())
                broken("file " + id +
                       " is on the server after a clean stop, but its publish was never answered");
            if (told_removed_.contains(id))
                broken("file " + id +
                       " came back after a clean stop, but its people were told it was removed");
        }
    }
    for (File& f : files_) {
        auto entry = s.file_entry(f.id);
        if (f.removed) {
            if (entry.ok()) broken("file " + f.id + " came back after its removal was answered");
            continue;
        }
        if (!entry.ok()) {
            if (f.removing || !f.published) continue;
            broken("file " + f.id + " is missing: " + entry.error());
        }
        if (f.name && (*entry)->meta.name != *f.name && !f.removing)
            broken("file " + f.id + " is named \"" + (*entry)->meta.name + "\", not \"" + *f.name +
                   "\" as answered");
        if (!f.removing) {
            check_library(f, **entry, clean);
            for (const std::string& token : f.team)
                if (auto grant = s.check_link(f.id, token); !grant.ok())
                    broken("file " + f.id +
                           "'s team link handed out no longer lets its holder in: " + grant.error());
        }
        const uint64_t library = (*entry)->meta.library ? (*entry)->meta.library->version : 0;
        f.library_now = f.library_answered = library;
        f.library_asked = std::max(f.library_asked, library);
        f.library_refused.clear();
        auto session = s.open_file(f.id);
        if (!session.ok()) broken("file " + f.id + " can't be opened again: " + session.error());
        ++figures.reopen_checks;
        Truth& t = truth_[f.id];
        const uint64_t seq = session->seq();
        if (t.any_seen && t.seen_max > seq)
            broken("file " + f.id + " opened again at sequence " + std::to_string(seq) + ", but sequence " +
                   std::to_string(t.seen_max) + " was acknowledged, relayed or welcomed");
        auto st = t.state_at.find(seq);
        if (st != t.state_at.end() && st->second != state_hash(session->state()))
            broken("file " + f.id + " opened again at sequence " + std::to_string(seq) +
                   " holds another state than the views saw there");
        for (const auto& item : session->recent().items()) {
            const doc::BatchRef& b = item.batch;
            auto seen = t.batch_at.find(b->seq);
            if (seen != t.batch_at.end() && seen->second != batch_hash(*b))
                broken("file " + f.id + " holds another batch at sequence " + std::to_string(b->seq) +
                       " than the views saw");
        }
        // What was never seen may be taken again by later batches: the truth starts from the file.
        t.state_at.erase(t.state_at.upper_bound(seq), t.state_at.end());
        t.batch_at.erase(t.batch_at.upper_bound(seq), t.batch_at.end());
        t.state_at[seq] = state_hash(session->state());
        t.seen_max = seq;
        t.any_seen = true;
        s.close_file(f.id, std::move(session).value());
    }
    check_plugins(s, clean);
}

void World::check_library(const File& f, const store::FileEntry& entry, bool clean) {
    const uint64_t v = entry.meta.library ? entry.meta.library->version : 0;
    if (v < f.library_answered)
        broken("file " + f.id + "'s library is at version " + std::to_string(v) + ", but version " +
               std::to_string(f.library_answered) + " was answered as published");
    if (v > f.library_asked)
        broken("file " + f.id + "'s library is at version " + std::to_string(v) + ", which nobody published");
    if (clean && f.library_refused.contains(v))
        broken("file " + f.id + "'s library is at version " + std::to_string(v) +
               " after a clean stop, but its publish was refused");
    if (v == 0) return;
    const auto bundle = read_file(store::library::version_path(dir_ / "files" / f.id, v));
    if (!bundle || *bundle != library_bundle(v))
        broken("file " + f.id + "'s library version " + std::to_string(v) + " isn't the bundle published");
}

void World::check_plugins(store::Store& s, bool clean) {
    for (const uint32_t n : plugins_answered_) {
        auto fetched = s.directory_request(net::IpAddr::v4(198, 51, 100, 1), false,
                                           DQ{DQ::FetchPlugin{kPlugin, plugin_version(n)}});
        DR reply = std::move(fetched.reply);
        if (fetched.elsewhere) {
            SM built = fetched.elsewhere->build();
            if (fetched.elsewhere->done) fetched.elsewhere->done();
            if (auto* d = built.get_if<SM::Directory>()) reply = std::move(d->reply);
        }
        const auto* b = reply.get_if<DR::Bundle>();
        if (!b) {
            const auto* failed = reply.get_if<DR::Failed>();
            broken("plugin version " + plugin_version(n) +
                   " was answered as published, but can't be fetched" +
                   (failed ? ": " + failed->reason : ""));
        }
        if (b->bundle != plugin_bundle(n))
            broken("plugin version " + plugin_version(n) + " isn't the bundle published");
    }
    if (clean)
        for (const uint32_t n : plugins_refused_)
            if (s.directory_lookup(kPlugin, plugin_version(n)))
                broken("plugin version " + plugin_version(n) +
                       " is in the directory after a clean stop, but its publish was refused");
    plugins_refused_.clear();
}

void World::reopen(bool clean) {
    // A fault armed before the stop was the stopped server's disk: the check reads the folder as the next
    // server finds it, on a disk that works (a crash has dropped it already). Left armed, it would fail
    // the check's own opening of a file that must write a new generation first, which the store then
    // refuses with its one text for any file it can't open, though nothing in the folder is damaged.
    disk_->disarm();
    {
        store::Store s = open_store();
        check_files(s, clean);
        s.settle();
    }
    // What the check wrote is synced as far as it went: the next crash starts from here.
    disk_->crash(std::nullopt);
    start();
}

// ---- connections ----

void World::send(Client& c, CM message) {
    // Through the wire codec, as a loop reads it.
    auto bytes = net::wire::encode_client(message);
    if (!bytes.ok()) broken("a client message can't be encoded");
    auto decoded = net::wire::decode_client(*bytes, UINT64_MAX);
    if (!decoded.ok()) broken("a client message doesn't decode");
    (void)tx_.send(Event{Event::Message{c.conn, bytes->size(), std::move(decoded).value(), {}}});
}

void World::hello(Client& c, CM message) {
    auto [qtx, qrx] = bounded_channel<live::conn::Outgoing>(1024);
    c.queue = std::move(qrx);
    c.has_queue = true;
    live::conn::Writer writer(std::move(qtx), c.queued, net::SharedCounter{}, net::SharedCounter{}, 8 << 20,
                              UINT64_MAX, UINT64_MAX, c.bell);
    auto [gtx, grx] = oneshot_channel<live::conn::GoAhead>();
    c.go_ahead = std::move(grx);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) broken("no socket pair");
    c.peer = fds[0];
    c.loop_fd = ::dup(fds[1]);
    auto bytes = net::wire::encode_client(message);
    const uint64_t size = bytes.ok() ? bytes->size() : 100;
    (void)tx_.send(Event{Event::Hello{std::move(writer),
                                      std::move(gtx),
                                      c.conn,
                                      size,
                                      net::Socket(fds[1]),
                                      net::IpAddr::v4(192, 0, 2, static_cast<uint8_t>(1 + c.slot % 200)),
                                      std::move(message),
                                      {}}});
}

Client* World::live_client(uint32_t slot, bool member) {
    auto it = clients_.find(slot);
    if (it == clients_.end() || it->second->over || it->second->left || it->second->close_seen)
        return nullptr;
    if (member && it->second->manage) return nullptr;
    return it->second.get();
}

std::vector<uint32_t> World::slots(bool members_only) const {
    std::vector<uint32_t> out;
    for (const auto& [slot, c] : clients_)
        if (!c->over && !c->left && !c->close_seen && (!members_only || !c->manage)) out.push_back(slot);
    return out;
}

void World::join(const Step& s) {
    if (s.b >= files_.size()) return;
    File& f = files_[s.b];
    const std::string& token = s.c == 0 ? f.edit : s.c == 1 ? f.comment : f.view;
    if (token.empty()) return;
    auto c = std::make_unique<Client>();
    c->slot = s.a;
    c->conn = next_conn_++;
    c->file = s.b;
    c->file_id = f.id;
    c->access = s.c;
    CM::Join j;
    j.protocol = doc::PROTOCOL;
    j.file = f.id;
    j.token = token;
    j.name = "P" + std::to_string(s.a);
    j.color = "#123456";
    j.client = "sim/1";
    if (s.d != 0) {
        // The place of an earlier connection of the same file, kept by its client.
        auto old = clients_.find(s.d);
        if (old != clients_.end() && old->second->welcomed && old->second->file_id == f.id &&
            old->second->view && (old->second->over || old->second->left) && !old->second->resumed) {
            // The place moves to the new connection.
            Client& o = *old->second;
            o.resumed = true;
            j.resume = doc::Resume{o.session, o.client, o.seq, o.secret};
            c->view = o.view;
            c->seq = o.seq;
            c->next_batch = o.next_batch;
            c->next_node = o.next_node;
            c->frames = o.frames;
        }
    }
    ++figures.joins;
    Client& ref = *c;
    clients_[s.a] = std::move(c);
    hello(ref, CM{std::move(j)});
}

void World::batch(const Step& s) {
    Client* c = live_client(s.a, true);
    if (!c || !c->welcomed || !c->view) return;
    const doc::Document& d = c->view->document;
    if (d.pages().empty()) return;
    const doc::NodeId page = d.pages().front();
    std::vector<doc::Change> changes;
    uint64_t base = c->seq;
    switch (s.b % 5) {
        case 0: {
            const uint32_t n = c->next_node++;
            const doc::NodeId id = doc::make_node_id(c->client, n);
            changes.push_back(doc::Change::CreateNode{id,
                                                      json::to_value(doc::NodeKind::of(doc::NodeKind::Frame)),
                                                      page,
                                                      "a0" + std::to_string(n) + "V",
                                                      {}});
            c->frames.push_back(id);
            break;
        }
        case 1:
            changes.push_back(doc::Change::SetProp{page, doc::NodeProp::Name,
                                                   json::Value("Page " + std::to_string(c->next_batch))});
            break;
        case 2:
            // A node nobody made: refused as a conflict, with corrections.
            changes.push_back(doc::Change::SetProp{page, doc::NodeProp::Name, json::Value("x")});
            changes.push_back(doc::Change::SetProp{doc::make_node_id(c->client, 900000 + c->next_node++),
                                                   doc::NodeProp::Name, json::Value("gone")});
            break;
        case 3: {
            // Every frame of its own: heavy once there are more than two.
            for (doc::NodeId id : c->frames)
                changes.push_back(doc::Change::DeleteNode{id});
            c->frames.clear();
            if (changes.empty()) return;
            break;
        }
        case 4:
            base = c->seq + 5;  // a base the server hasn't reached: refused
            changes.push_back(doc::Change::SetProp{page, doc::NodeProp::Name, json::Value("ahead")});
            break;
    }
    const uint64_t number = c->next_batch++;
    c->pending[number] = changes;
    ++figures.batches_sent;
    send(*c, CM{CM::Changes{base, number, std::move(changes)}});
}

void World::manage(const Step& s) {
    // A management session with the server's key: its hello, then its one request.
    auto c = std::make_unique<Client>();
    c->slot = s.a;
    c->conn = next_conn_++;
    c->manage = true;
    Client& ref = *c;
    clients_[s.a] = std::move(c);
    CM::ManageHello h;
    h.protocol = doc::PROTOCOL;
    h.key = key_;
    h.client = "sim/1";
    hello(ref, CM{std::move(h)});
    File* f = s.c < files_.size() ? &files_[s.c] : nullptr;
    MR request;
    switch (s.b % kManageKinds) {
        case 0:
            request = MR{
                MR::Publish{"New " + std::to_string(s.a), one_page_document("New " + std::to_string(s.a))}};
            break;
        case 1:
            if (!f) return;
            request = MR{MR::RemoveFile{f->id}};
            f->removing = true;
            break;
        case 2:
            if (!f) return;
            request = MR{MR::RenameFile{f->id, "Renamed " + std::to_string(s.a)}};
            // Unknown until answered.
            f->name.reset();
            f->last_rename = s.a;
            break;
        case 3:
            if (!f) return;
            request = MR{MR::CreateLink{f->id, doc::Access::Edit, "more"}};
            break;
        case 5:
            if (!f || f->view.empty()) return;
            request = MR{MR::MakeCode{f->id, f->view}};
            break;
        default:
            request = MR{MR::ListFiles{}};
            break;
    }
    ref.requests.push_back(s);
    send(ref, CM{CM::Manage{std::move(request)}});
}

// A connection that isn't a member's: its hello sent.
Client& World::session(const Step& s, CM message) {
    auto c = std::make_unique<Client>();
    c->slot = s.a;
    c->conn = next_conn_++;
    c->manage = true;
    Client& ref = *c;
    clients_[s.a] = std::move(c);
    hello(ref, std::move(message));
    return ref;
}

void World::team(const Step& s) {
    if (s.b >= files_.size()) return;
    Client& c = session(s, CM{CM::TeamHello{doc::PROTOCOL, "sim/1", files_[s.b].id}});
    c.file = s.b;
    c.file_id = files_[s.b].id;
    c.requests.push_back(s);
}

void World::library(const Step& s) {
    if (s.b >= files_.size()) return;
    File& f = files_[s.b];
    if (f.edit.empty()) return;
    Client& c = session(s, CM{CM::LibraryHello{doc::PROTOCOL, f.id, f.edit, "sim/1"}});
    c.file = s.b;
    c.file_id = f.id;
    // The version, from what the answers told so far.
    Step asked = s;
    asked.d = s.c % 3 == 0   ? f.library_now + 1
              : s.c % 3 == 1 ? std::max<uint64_t>(f.library_now, 1)
                             : f.library_now + 2;
    f.library_asked = std::max<uint64_t>(f.library_asked, asked.d);
    f.library_refused.erase(asked.d);
    c.requests.push_back(asked);
    send(c, CM{CM::Library{LQ{LQ::PublishLibrary{library_bundle(asked.d)}}}});
}

void World::plugin(const Step& s) {
    Client& c = session(s, CM{CM::DirectoryHello{doc::PROTOCOL, key_, "sim/1"}});
    Step asked = s;
    asked.d = s.b == 0 || plugins_answered_.empty() ? ++plugin_asked_ : *plugins_answered_.rbegin();
    plugins_refused_.erase(asked.d);
    c.requests.push_back(asked);
    send(c, CM{CM::Directory{DQ{DQ::PublishPlugin{plugin_bundle(asked.d)}}}});
}

// ---- the hub's rounds and the loops ----

void World::round(uint32_t max_events) {
    ++figures.rounds;
    // The disk's faults wait while a closing file's log and save are under way (when asked so).
    disk_->suspend(watched_->flushes < quiet_until_flush_);
    for (uint32_t i = 0; i < max_events; ++i) {
        auto e = hub_->channel.try_recv();
        if (!e.ok()) break;
        if (o_.verbose) std::cerr << "    event " << e->index() << "\n";
        if (!live::hub::handle(*hub_, std::move(e).value())) broken("the hub stopped on its own");
    }
    live::hub::end_round(*hub_);
    disk_->suspend(false);
}

void World::settle() {
    for (int i = 0; i < 200; ++i) {
        loops();
        const bool events = hub_->channel.queued() > 0;
        if (!events && workers_->size() == 0 && hub_->flight == 0) return;
        if (workers_->size() > 0) {
            workers_->run_at(0);
            ++figures.jobs;
        }
        round(256);
    }
}

void World::loops() {
    for (auto& [slot, c] : clients_)
        loop(*c);
}

// The connection's event loop: takes what the gate lets through, in order; drops what waits for a
// flush that failed; ends the connection after a close or once the hub let it go; tells the hub when
// its queue has drained to the mark it set.
void World::loop(Client& c) {
    if (c.over || !c.has_queue) return;
    const uint64_t durable = hub_->gate->durable();
    bool queue_over = false;
    for (int n = 0; n < 100000; ++n) {
        auto item = c.queue.try_recv();
        if (!item.ok()) {
            queue_over = item.error() == RecvError::Disconnected;
            break;
        }
        c.held.push_back(std::move(*item));
    }
    const uint64_t drop = c.bell->dropping;
    while (!c.held.empty() && !c.close_seen) {
        live::conn::Outgoing& item = c.held.front();
        if (drop != 0 && item.gate >= drop) {
            c.held.pop_front();
            continue;
        }
        if (item.gate > durable) break;
        live::conn::Outgoing taken = std::move(item);
        c.held.pop_front();
        if (auto* bin = std::get_if<live::conn::Outgoing::Binary>(&taken.v)) {
            auto m = net::wire::decode_server(*bin->bytes, UINT64_MAX);
            if (!m.ok()) broken("a server message doesn't decode");
            receive(c, std::move(m).value());
        } else {
            auto& close = std::get<live::conn::Outgoing::Close>(taken.v);
            c.close_seen = true;
            c.close = std::make_pair(close.code, close.reason);
            if (!c.manage && close.reason == live::hub::text::kFileRemoved) told_removed_.insert(c.file_id);
            ++figures.closes;
            if (o_.verbose)
                std::cerr << "    #" << c.slot << " closed " << close.code << " " << close.reason << "\n";
        }
    }
    if (c.close_seen) c.held.clear();
    char byte;
    const bool shut = c.peer >= 0 && ::recv(c.peer, &byte, 1, MSG_DONTWAIT) == 0;
    if (c.close_seen || (queue_over && c.held.empty()) || shut) {
        c.over = true;
        ended(c);
        if (!c.left) (void)tx_.send(Event{Event::Left{c.conn}});
        return;
    }
    if (c.bell->drain_mark && c.queued.load() <= *c.bell->drain_mark) {
        c.bell->drain_mark.reset();
        (void)tx_.send(Event{Event::Drained{c.conn}});
    }
}

// A connection has ended. Unless its client ended it, or the hub closed it with a reason, everything
// it was owed has reached it.
void World::ended(Client& c) {
    if (c.left) return;
    if (c.close && !c.close->second.empty()) return;
    std::string owed;
    if (!c.pending.empty()) owed = "an answer to batch " + std::to_string(c.pending.begin()->first);
    if (c.pings > 0) owed = "a pong";
    if (!c.requests.empty()) owed = "the answer to its request (" + describe(c.requests.front()) + ")";
    if (owed.empty()) return;
    broken("client #" + std::to_string(c.slot) + "'s connection ended " +
           (c.close ? "with close " + std::to_string(c.close->first) + " and no reason" : "without a close") +
           " before " + owed + " reached it");
}

void World::see_state(Client& c, uint64_t seq) {
    Truth& t = truth_[c.file_id];
    const uint64_t h = state_hash(*c.view);
    auto [it, fresh] = t.state_at.try_emplace(seq, h);
    if (!fresh && it->second != h)
        broken("client #" + std::to_string(c.slot) + "'s view of file " + c.file_id + " at sequence " +
               std::to_string(seq) + " differs from what other views saw there");
    if (!t.any_seen || seq > t.seen_max) t.seen_max = seq;
    t.any_seen = true;
}

void World::see_batch(Client& c, const doc::Batch& b) {
    if (b.seq != c.seq + 1)
        broken("client #" + std::to_string(c.slot) + " got batch " + std::to_string(b.seq) +
               " after sequence " + std::to_string(c.seq));
    Truth& t = truth_[c.file_id];
    const uint64_t h = batch_hash(b);
    auto [it, fresh] = t.batch_at.try_emplace(b.seq, h);
    if (!fresh && it->second != h)
        broken("client #" + std::to_string(c.slot) + " got another batch at sequence " +
               std::to_string(b.seq) + " of file " + c.file_id + " than other views");
    auto applied = c.view->document.apply_changes(c.view->position_keys, b.changes, doc::kMaxDeletedNodes);
    if (!applied.ok())
        broken("client #" + std::to_string(c.slot) + " can't apply batch " + std::to_string(b.seq) + ": " +
               applied.error().text);
    c.seq = b.seq;
    ++figures.batches_seen;
    if (b.client == c.client) c.pending.erase(b.batch);
    see_state(c, b.seq);
}

void World::receive(Client& c, SM m) {
    if (c.close_seen) broken("client #" + std::to_string(c.slot) + " got a message after its close");
    if (o_.verbose) std::cerr << "    #" << c.slot << " <- message " << m.index() << "\n";
    if (auto* w = m.get_if<SM::Welcome>()) {
        ++figures.welcomes;
        c.session = w->session;
        c.client = w->client;
        c.secret = w->secret;
        if (auto* full = w->document.get_if<doc::DocContent::Changes>()) {
            c.view = state_of(full->changes);
        } else if (auto* packed = w->document.get_if<doc::DocContent::Packed>()) {
            auto changes = doc::unpack_changes(packed->bytes, 1 << 30);
            if (!changes.ok()) broken("a packed welcome doesn't unpack");
            c.view = state_of(std::move(changes).value());
        } else {
            auto& missed = *w->document.get_if<doc::DocContent::Missed>();
            if (!c.view)
                broken("client #" + std::to_string(c.slot) +
                       " was welcomed with missed batches it can't place");
            for (const doc::BatchRef& b : missed.batches)
                see_batch(c, *b);
        }
        c.seq = w->seq;
        c.welcomed = true;
        // What the server answered already: the batches it holds of this client are settled.
        std::erase_if(c.pending, [&](const auto& p) { return p.first <= w->batch; });
        see_state(c, w->seq);
        return;
    }
    if (auto* b = m.get_if<SM::Batch>()) {
        if (!c.welcomed) broken("client #" + std::to_string(c.slot) + " got a batch before its welcome");
        see_batch(c, *b->batch);
        return;
    }
    if (auto* r = m.get_if<SM::Rejected>()) {
        ++figures.rejections;
        if (!c.welcomed) broken("client #" + std::to_string(c.slot) + " got a rejection before its welcome");
        // Its changes as the client applied them ahead, then the corrections: the view is the file's
        // state again.
        doc::DocState trial = *c.view;
        auto sent = c.pending.find(r->batch);
        if (sent != c.pending.end()) {
            std::vector<doc::Change> ahead = sent->second;
            (void)trial.document.apply_change_list(trial.position_keys, ahead);
            c.pending.erase(sent);
        }
        std::vector<doc::Change> corrections = r->corrections;
        (void)trial.document.apply_change_list(trial.position_keys, corrections);
        if (!r->corrections.empty() && state_hash(trial) != state_hash(*c.view))
            broken("client #" + std::to_string(c.slot) + "'s view after the corrections of batch " +
                   std::to_string(r->batch) + " (" + r->reason + ") isn't the file's state");
        return;
    }
    if (m.is<SM::Pong>()) {
        if (c.pings > 0) --c.pings;
        return;
    }
    if (auto* mg = m.get_if<SM::Manage>()) {
        ++figures.manage_answers;
        if (c.requests.empty()) return;  // the hello's Ready
        if (mg->reply.is<doc::ManageReply::Ready>()) return;
        const Step s = c.requests.front();
        c.requests.pop_front();
        File* f = s.c < files_.size() ? &files_[s.c] : nullptr;
        switch (s.b % kManageKinds) {
            case 0:
                if (auto* p = mg->reply.get_if<doc::ManageReply::Published>()) {
                    File nf;
                    nf.id = p->file.id;
                    nf.edit = p->edit.token;
                    nf.view = p->view.token;
                    nf.name = p->file.name;
                    files_.push_back(std::move(nf));
                }
                break;
            case 1:
                if (f && mg->reply.is<doc::ManageReply::Done>()) {
                    f->removed = true;
                    f->removing = false;
                }
                break;
            case 2:
                // The renames of a file are made in the order they were asked: once a later one was asked,
                // an earlier one's answer doesn't tell the name (the later one may have been made and its
                // answer lost in a crash, or not come yet).
                if (f && mg->reply.is<doc::ManageReply::Done>() && f->last_rename == s.a)
                    f->name = "Renamed " + std::to_string(s.a);
                break;
            default:
                break;
        }
        return;
    }
    if (auto* l = m.get_if<SM::Library>()) {
        if (c.requests.empty() || l->reply.is<LR::Ready>()) return;
        const Step s = c.requests.front();
        c.requests.pop_front();
        ++figures.library_answers;
        File& f = files_[s.b];
        if (auto* p = l->reply.get_if<LR::Published>()) {
            if (p->version != s.d)
                broken("library session #" + std::to_string(c.slot) + " published version " +
                       std::to_string(s.d) + ", answered as version " + std::to_string(p->version));
            // The answers of different sessions are read in the loops' order, not the server's: a lower
            // version's answer read after a higher one's doesn't take the file's version back down.
            f.library_now = std::max(f.library_now, p->version);
            f.library_answered = std::max(f.library_answered, p->version);
            f.library_refused.erase(p->version);
        } else if (l->reply.is<LR::Failed>() && s.d > f.library_now) {
            f.library_refused.insert(s.d);
        }
        return;
    }
    if (auto* d = m.get_if<SM::Directory>()) {
        if (c.requests.empty() || d->reply.is<DR::Ready>()) return;
        const Step s = c.requests.front();
        c.requests.pop_front();
        ++figures.plugin_answers;
        if (auto* p = d->reply.get_if<DR::Published>()) {
            if (p->entry.version != plugin_version(s.d))
                broken("plugin version " + plugin_version(s.d) + " was answered as version " +
                       p->entry.version);
            plugins_answered_.insert(s.d);
        } else if (d->reply.is<DR::Failed>() && !plugins_answered_.contains(s.d)) {
            plugins_refused_.insert(s.d);
        }
        return;
    }
    if (auto* i = m.get_if<SM::Invite>()) {
        if (c.requests.empty() || c.requests.front().kind != Kind::Team)
            broken("client #" + std::to_string(c.slot) + " got an invitation it didn't ask for");
        c.requests.pop_front();
        ++figures.team_answers;
        if (i->file != c.file_id)
            broken("team member #" + std::to_string(c.slot) + " asked for file " + c.file_id +
                   ", was invited to " + i->file);
        std::vector<std::string>& team = files_[c.file].team;
        if (std::find(team.begin(), team.end(), i->token) == team.end()) team.push_back(i->token);
        return;
    }
    if (m.is<SM::Refused>() && !c.requests.empty() && c.requests.front().kind == Kind::Team) {
        c.requests.pop_front();
        ++figures.team_answers;
        return;
    }
}

// ---- drawing and running steps ----

Step World::draw() {
    Step s;
    const auto members = slots(true);
    const uint32_t r = pick(1000);
    auto any_member = [&] { return members[pick(static_cast<uint32_t>(members.size()))]; };
    if (r < 120 || members.empty()) {
        s.kind = Kind::Join;
        s.a = next_slot_++;
        s.b = pick(static_cast<uint32_t>(files_.size()));
        s.c = chance(60) ? 0 : chance(50) ? 1 : 2;
        // Reconnecting: an earlier connection of that file that has ended.
        if (chance(40)) {
            std::vector<uint32_t> ended;
            for (const auto& [slot, c] : clients_)
                if ((c->over || c->left) && !c->resumed && !c->manage && c->file == s.b && c->welcomed &&
                    (o_.resume_after_shed || !shed_files_.contains(c->file_id)))
                    ended.push_back(slot);
            if (!ended.empty()) s.d = ended[pick(static_cast<uint32_t>(ended.size()))];
        }
        return s;
    }
    if (r < 450) {
        s.kind = Kind::Batch;
        s.a = any_member();
        const uint32_t k = pick(100);
        s.b = k < 50 ? 0 : k < 70 ? 1 : k < 82 ? 2 : k < 92 ? 3 : 4;
        return s;
    }
    if (r < 480) {
        s.kind = Kind::Ping;
        s.a = any_member();
        return s;
    }
    if (r < 490 && o_.floods) {
        s.kind = Kind::Flood;
        s.a = any_member();
        s.b = 50 + pick(400);
        return s;
    }
    if (r < 550) {
        s.kind = Kind::Leave;
        s.a = any_member();
        return s;
    }
    if (r < 750) {
        s.kind = Kind::Round;
        s.a = 1 + pick(8);
        return s;
    }
    if (r < 870) {
        s.kind = Kind::Job;
        s.a = pick(16);
        return s;
    }
    if (r < 900) {
        s.kind = Kind::Tick;
        s.a = 1 + pick(3000);
        return s;
    }
    if (r < 930 && o_.disk_faults) {
        s.kind = Kind::Fault;
        s.a = o_.sync_faults ? pick(2) : 0;
        s.b = pick(2);
        s.c = pick(4);
        return s;
    }
    if (r < 940 && o_.crashes) {
        s.kind = Kind::Crash;
        s.a = chance(50) ? 0 : 1 + pick(999);
        return s;
    }
    if (r < 945 && o_.stops) {
        s.kind = Kind::Stop;
        return s;
    }
    if (r < 975 && o_.manage) {
        s.kind = Kind::Manage;
        s.a = next_slot_++;
        const uint32_t k = pick(100);
        s.b = k < 30 ? 0 : k < 45 ? 1 : k < 65 ? 2 : k < 82 ? 3 : k < 90 ? 5 : 4;
        s.c = pick(static_cast<uint32_t>(files_.size()));
        return s;
    }
    if (r < 990 && o_.libraries) {
        const uint32_t k = pick(100);
        s.a = next_slot_++;
        if (k < 30) {
            s.kind = Kind::Team;
            s.b = pick(static_cast<uint32_t>(files_.size()));
        } else if (k < 75) {
            s.kind = Kind::Library;
            s.b = pick(static_cast<uint32_t>(files_.size()));
            const uint32_t v = pick(100);
            s.c = v < 70 ? 0 : v < 85 ? 1 : 2;
        } else {
            s.kind = Kind::Plugin;
            s.b = chance(80) ? 0 : 1;
        }
        return s;
    }
    s.kind = Kind::Round;
    s.a = 256;
    return s;
}

void World::run(const Step& s) {
    ++figures.steps;
    if (s.kind == Kind::Join || s.kind == Kind::Manage || s.kind == Kind::Team || s.kind == Kind::Library ||
        s.kind == Kind::Plugin)
        next_slot_ = std::max(next_slot_, s.a + 1);
    switch (s.kind) {
        case Kind::Join:
            if (s.kind == Kind::Join && clients_.contains(s.a)) break;
            join(s);
            break;
        case Kind::Batch:
            batch(s);
            break;
        case Kind::Ping:
            if (Client* c = live_client(s.a, true)) {
                ++c->pings;
                send(*c, CM{CM::Ping{}});
            }
            break;
        case Kind::Flood:
            if (Client* c = live_client(s.a, true); c && c->welcomed)
                for (uint32_t i = 0; i < s.b; ++i) {
                    if (i % 3 == 0) {
                        batch(Step{Kind::Batch, s.a, 1, 0, 0});
                    } else {
                        ++c->pings;
                        send(*c, CM{CM::Ping{}});
                    }
                }
            break;
        case Kind::Leave:
            if (Client* c = live_client(s.a, true)) {
                if (!o_.leave_in_failed_flush) {
                    // Its batches' round and flush are over first.
                    for (int i = 0; i < 20 && (hub_->channel.queued() > 0 || hub_->flight != 0); ++i) {
                        round(256);
                        loops();
                    }
                    c = live_client(s.a, true);
                    if (!c) break;
                }
                c->left = true;
                (void)tx_.send(Event{Event::Left{c->conn}});
            }
            break;
        case Kind::Round:
            round(s.a);
            break;
        case Kind::Job:
            if (workers_->size() > 0) {
                workers_->run_at(s.a % workers_->size());
                ++figures.jobs;
            }
            break;
        case Kind::Tick:
            ms_ += s.a;
            break;
        case Kind::Fault:
            ++figures.faults_armed;
            disk_->arm(s.a == 0 ? SimDisk::Fault::Write : SimDisk::Fault::Sync, s.b == 0 ? ENOSPC : EIO, s.c);
            break;
        case Kind::Crash:
            crash(s.a);
            break;
        case Kind::Stop:
            clean_stop();
            break;
        case Kind::Manage:
            if (!clients_.contains(s.a)) manage(s);
            break;
        case Kind::Settle:
            settle();
            break;
        case Kind::Team:
            if (!clients_.contains(s.a)) team(s);
            break;
        case Kind::Library:
            if (!clients_.contains(s.a)) library(s);
            break;
        case Kind::Plugin:
            if (!clients_.contains(s.a)) plugin(s);
            break;
    }
    loops();
    // A member let go after corrections: its file is marked (see resume_after_shed).
    for (auto& [slot, c] : clients_)
        if (c->close_seen && !c->manage && c->close && c->close->first == live::hub::kClosePolicy)
            shed_files_.insert(c->file_id);
}

void World::finish() {
    settle();
    clean_stop();
}

}  // namespace

namespace {

// Plays `count` steps in a world made with `rng` (`step(world, i)` gives step i, after which it is run),
// then the clean end; a broken promise ends the play and is written in `out` with where it broke.
template <class StepAt>
void play(Outcome& out, const Options& options, std::mt19937_64& rng, size_t count, StepAt step) {
    try {
        World w(options, &rng, out.seed);
        size_t i = 0;
        try {
            for (; i < count; ++i) {
                const Step s = step(w, i);
                if (options.verbose) std::cerr << i << ": " << describe(s) << "\n";
                w.run(s);
            }
            w.finish();
        } catch (const Broken& b) {
            out.ok = false;
            out.failure = b.what;
            out.failed_at = i;
        }
        out.figures = w.figures;
    } catch (const Broken& b) {
        out.ok = false;
        out.failure = b.what;
    }
}

}  // namespace

Outcome run_history(const History& history, const Options& options, uint64_t seed) {
    Outcome out;
    out.seed = seed;
    out.history = history;
    out.hash = history_hash(history);
    std::mt19937_64 unused(0);
    play(out, options, unused, history.size(), [&](World&, size_t i) { return history[i]; });
    return out;
}

Outcome run_seed(uint64_t seed, const Options& options) {
    Outcome out;
    out.seed = seed;
    std::mt19937_64 rng(seed);
    play(out, options, rng, options.steps, [&](World& w, size_t) {
        Step s = w.draw();
        out.history.push_back(s);
        return s;
    });
    out.hash = history_hash(out.history);
    return out;
}

History shrink(const History& failing, const Options& options, uint32_t budget, uint64_t seed) {
    History best = failing;
    uint32_t runs = 0;
    // Chunks of halving size, then single steps, removed while the history still fails.
    for (size_t chunk = std::max<size_t>(1, best.size() / 2); chunk >= 1 && runs < budget; chunk /= 2) {
        bool removed = true;
        while (removed && runs < budget) {
            removed = false;
            for (size_t at = 0; at + chunk <= best.size() && runs < budget;) {
                History trial = best;
                trial.erase(trial.begin() + static_cast<std::ptrdiff_t>(at),
                            trial.begin() + static_cast<std::ptrdiff_t>(at + chunk));
                ++runs;
                if (!run_history(trial, options, seed).ok) {
                    best = std::move(trial);
                    removed = true;
                } else {
                    at += chunk;
                }
            }
        }
        if (chunk == 1) break;
    }
    return best;
}

}  // namespace corvanta::sim
