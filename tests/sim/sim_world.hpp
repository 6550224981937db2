// The simulation's inside, shared by its parts: the world (its clients and the steps it draws and runs,
// sim_world.cpp; the hub's rounds and the connections' loops, sim_rounds.cpp), how it drives the store
// and its disk (the hub's store, crashes, stops and reopenings, sim_store.cpp) and the promises it checks
// (the files on disk, sim_checks.cpp; what each client receives, sim_views.cpp). sim.hpp is its face.
#pragma once

#include "sim.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/base/bytes.hpp"
#include "corvanta/base/random.hpp"
#include "corvanta/base/worker_pool.hpp"
#include "corvanta/live/hub/event.hpp"
#include "corvanta/live/hub/store_api.hpp"
#include "corvanta/live/hub/workers.hpp"
#include "corvanta/store/settings.hpp"
#include "sim_disk.hpp"

namespace corvanta::live::hub {
struct State;
using ConnId = uint64_t;  // as the hub has it
}  // namespace corvanta::live::hub
namespace corvanta::store {
class Store;
struct FileEntry;
}  // namespace corvanta::store

namespace corvanta::sim::detail {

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

// The kinds of a Manage step's request (its `b`, modulo this).
constexpr uint32_t kManageKinds = 6;

// The send gate's crowd mark (see Options::crowded_gate): a few items, where the server's is half a
// connection's queue, so that the simulation's floods and fan-outs reach it.
constexpr uint64_t kCrowd = 6;
// The store's idle time, in seconds (see Options::expiry): a file published without the key, without
// a room and not being read for this long since it was made, last changed, opened or closed expires.
constexpr uint64_t kIdleSecs = 600;

// A broken promise: ends the run.
struct Broken {
    std::string what;
};

[[noreturn]] void broken(std::string what);
// A broken promise when the hub's thread reached a wait since the last look (which the simulation let
// go on, running what it waited for).
void check_hub_waits();

// Bytes drawn from `rng`, as a store's source of ids and tokens.
inline random::Source drawn_from(std::mt19937_64& rng) {
    return [&rng](std::span<uint8_t> out) -> Result<void, std::string> {
        for (uint8_t& b : out)
            b = static_cast<uint8_t>(rng());
        return {};
    };
}

// ---- documents ----

// A hash of a document state: of the binary form of its full state.
uint64_t state_hash(const doc::DocState& s);
uint64_t batch_hash(const doc::Batch& b);
doc::DocState state_of(std::vector<doc::Change> changes);
std::vector<doc::Change> one_page_document(const std::string& name);

// ---- bundles ----

// Version `v` of the library every file may hold, as the store's tests build a library bundle.
Bytes library_bundle(uint64_t v);

constexpr const char* kPlugin = "simplug";

std::string plugin_version(uint32_t n);

// Version 1.0.`n` of the one plugin the directory is sent: a module with a memory and corvanta_run
// (i32) -> i32, in the store's bundle.
Bytes plugin_bundle(uint32_t n);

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

// A batch a client shows ahead of its answer: its changes, and whether it was based on a sequence the
// server hadn't reached (so sent again on the same footing).
struct Unsettled {
    std::vector<doc::Change> changes;
    bool ahead = false;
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
    bool over = false;  // the connection has ended (the hub was told)
    // Its file had expired when it sent its join or its request (the answer is that of a missing file).
    bool after_expiry = false;
    uint64_t sent_at = 0;     // when it sent its hello (the store's clock, in seconds)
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
    bool corrected = false;                                // it was sent corrections
    // What the person sees, as the design application keeps it (sim_clients.cpp): one copy of the file,
    // changed in place by its own batches as they are sent, by the others' batches as they come (but for
    // the properties its own unanswered batches set), by corrections and by a welcome's full state; and
    // its batches not yet answered, kept across a reconnection.
    std::optional<doc::DocState> shown;
    std::map<uint64_t, Unsettled> unsettled;
    // Management requests sent and not yet answered, in order.
    std::deque<Step> requests;
    // The reasons of its reports not yet answered, in order.
    std::deque<std::string> reports;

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
    // The highest sequence found on what a crash would leave (at a reopening, or a virtual crash).
    uint64_t platter_checked = 0;
};

// A file as the simulation knows it.
struct File {
    std::string id;
    std::string edit, view, comment;  // link tokens (comment: made by a management request)
    bool removed = false;             // a removal was answered
    bool removing = false;            // a removal was asked and not answered
    bool undeleted = false;           // a removal was refused as its folder couldn't be deleted (since the
                                      // last stop or crash)
    std::optional<std::string> name;  // the name its last answered rename gave (none: unknown)
    uint32_t last_rename = 0;         // the management session that asked for its latest rename
    bool published = true;            // answered (the files published before the history are)
    std::vector<std::string> team;    // the team links' tokens handed out
    // Its join code as the answers tell (none: none made, or a later one asked and not answered yet), the
    // management session that asked for the latest, and the link token it was made for.
    std::optional<std::string> code;
    uint32_t last_code = 0;
    std::string code_token;
    std::string owner;  // its owner token (published by an owner session)
    // Published without the key (by an owner session; for a file known only from the disk, its meta.json
    // says so): it may expire. `idle_from`: the latest time (the store's clock, in seconds) that the store
    // is known to count its idle time from (its publish, its room's closing; at a reopening, what its
    // meta.json holds); `expired`: the expiry took it out (it is gone for good, an expected removal).
    bool owned = false;
    uint64_t idle_from = 0;
    bool expired = false;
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
    // The lane of the `i`-th queued job, and its place among that lane's queued jobs.
    std::pair<Lane, size_t> named(size_t i) const {
        size_t k = 0;
        for (size_t j = 0; j < i; ++j)
            if (jobs_[j].lane == jobs_[i].lane) ++k;
        return {jobs_[i].lane, k};
    }
    // Runs the `k`-th queued job of `lane` (modulo their number); false when there is none.
    bool run_named(Lane lane, size_t k) {
        const size_t n = count(lane);
        if (n == 0) return false;
        k %= n;
        for (size_t i = 0; i < jobs_.size(); ++i)
            if (jobs_[i].lane == lane && k-- == 0) {
                run_at(i);
                return true;
            }
        return false;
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

// The store's background work, held until the simulation runs it: each job with its pool (0 the log
// syncs, 1 saves and compactions, 2 readings).
class StoreJobs {
  public:
    static uint32_t pool_of(const char* name) {
        const std::string_view n(name);
        return n == "store-sync" ? 0 : n == "store-save" ? 1 : 2;
    }
    void add(const char* pool, Job job) { jobs_.push_back({pool_of(pool), std::move(job)}); }
    size_t size() const { return jobs_.size(); }
    size_t count(uint32_t pool) const {
        return static_cast<size_t>(
            std::count_if(jobs_.begin(), jobs_.end(), [pool](const Queued& q) { return q.pool == pool; }));
    }
    // The pool of the `i`-th queued job and its place among that pool's queued jobs.
    std::pair<uint32_t, size_t> named(size_t i) const {
        size_t k = 0;
        for (size_t j = 0; j < i; ++j)
            if (jobs_[j].pool == jobs_[i].pool) ++k;
        return {jobs_[i].pool, k};
    }
    // Runs the `k`-th queued job of `pool` (modulo their number); false when there is none.
    bool run_named(uint32_t pool, size_t k) {
        const size_t n = count(pool);
        if (n == 0) return false;
        k %= n;
        for (size_t i = 0; i < jobs_.size(); ++i)
            if (jobs_[i].pool == pool && k-- == 0) {
                run_at(i);
                return true;
            }
        return false;
    }
    // Runs the first queued job; false when there is none.
    bool run_first() {
        if (jobs_.empty()) return false;
        run_at(0);
        return true;
    }
    // Runs every job queued, and those they queue (at most `bound`).
    void run_all(size_t bound = 100000) {
        while (bound-- > 0 && run_first()) {
        }
    }
    void clear() { jobs_.clear(); }

  private:
    struct Queued {
        uint32_t pool;
        Job job;
    };
    void run_at(size_t i) {
        Job job = std::move(jobs_[i].job);
        jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
        job(Charge());
    }
    std::deque<Queued> jobs_;
};

class WatchedStore;

// Whether the hub's close of the connection waits among what the client holds back (its loop hasn't
// reached it).
inline bool close_held(const Client& c) {
    return std::any_of(c.held.begin(), c.held.end(), [](const live::conn::Outgoing& o) {
        return std::holds_alternative<live::conn::Outgoing::Close>(o.v);
    });
}

// ---- the world ----

class World {
  public:
    World(const Options& options, std::mt19937_64* rng, uint64_t seed);
    ~World();

    Figures figures;

    // Draws the next step from the world as it is.
    Step draw();
    // Runs one step, then lets the loops write and checks the promises.
    void run(const Step& step);
    // The end of a history: everything settled, a clean stop and the files checked.
    void finish();

  private:
    clock::Instant now() const { return base_ + std::chrono::milliseconds(ms_); }
    // The store's clock: UNIX seconds.
    uint64_t unix_now() const { return 1700000000 + ms_ / 1000; }
    uint32_t pick(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>((*rng_)() % n); }
    bool chance(uint32_t percent) { return pick(100) < percent; }

    // A store over the folder `at` as the simulation runs one: its background work done at once, its ids
    // and tokens from `ids`, its clocks the simulation's; on the simulated disk, or on the real one when
    // `ops` is null. `when` ends the text of its failure ("the store can't be opened ...").
    store::Store open_store(const stdfs::path& at, std::shared_ptr<store::disk::FileOps> ops,
                            random::Source ids, const std::string& when);
    // The simulation's own store, opened again.
    store::Store open_store();
    // The flushes the hub has begun.
    uint64_t flushes() const;
    void publish_initial_files();
    void start();
    void crash(uint32_t tear);
    void clean_stop();
    void check_files(store::Store& store, bool clean);
    // A crash played on a copy of the platter once a file's sequence was first acknowledged, relayed or
    // welcomed: the file holds it there (see Options::virtual_crashes).
    void check_platter();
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
    // Hands one event of the channel to the hub (false: it stopped), counting a flush's end that comes
    // after the hub took that flush in.
    bool take(Event event);
    File* file_by_id(std::string_view id);
    // The expiry took `file` out (`how`: by which sweep): judged once the step's messages are read
    // (judge_expiries), when the file is known.
    void expired(std::string_view file, const char* how);
    void judge_expiries();
    // The opening's sweep, by the simulation's clock, on the store about to be handed to the hub.
    void sweep_at_start(store::Store& s);
    // Rounds and jobs until nothing is left to do; false when that didn't come.
    bool settle();
    void check_quiet();
    void loops();
    void loop(Client& c);
    void receive(Client& c, SM message);
    void see_batch(Client& c, const doc::Batch& b);
    void see_state(Client& c, uint64_t seq);
    void ended(Client& c);
    // The person's own copy (sim_clients.cpp): a batch sent, one received, a rejection, a welcome, and a
    // reconnection taking the place of an earlier connection.
    void shown_sent(Client& c, uint64_t number, const std::vector<doc::Change>& changes, bool ahead);
    void shown_batch(Client& c, const doc::Batch& b);
    void shown_rejected(Client& c, uint64_t number, const std::vector<doc::Change>& corrections);
    void shown_welcome(Client& c, const SM::Welcome& w, bool full);
    void shown_resumed(Client& c, const Client& old);
    // Once nothing is left to do: every person's copy is the file's state with only its own unanswered
    // batches on it.
    void check_shown();
    // The connections a crash or a stop ended: kept (ended) so that their people reconnect with their
    // place, as the application does once the server is back.
    void end_connections();
    // A member's presence or report, and a join by a file's code (sim_clients.cpp); what such a person
    // receives (true when it was one of those answers); the reports answered as kept are in the store.
    void say(const Step& s);
    void join_by_code(const Step& s);
    void owner(const Step& s);
    bool receive_aside(Client& c, const SM& m);
    void check_reports(store::Store& s);
    std::vector<uint32_t> slots(bool members_only) const;

    const Options& o_;
    std::mt19937_64* rng_;
    // The store's ids and tokens (files, links, join codes, the server key), from a stream of the seed
    // apart from the steps': the kernel's would name files differently each run, and the store handles
    // files in the order of their ids (which a crash tears, which sync an armed fault hits).
    std::mt19937_64 names_;
    random::Source names() { return drawn_from(names_); }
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
    StoreJobs store_jobs_;
    // A wait of the simulation's thread (the stop's, the store's settling at a reopening) runs the queued
    // jobs it may be waiting for, the store's first, as the threads would meanwhile.
    std::unique_ptr<RunWhileWaiting> run_while_waiting_;
    WatchedStore* watched_ = nullptr;
    std::map<uint32_t, std::unique_ptr<Client>> clients_;
    uint32_t next_slot_ = 1;
    ConnId next_conn_ = 1;
    // Disk faults wait until this many more flushes have begun (a room emptied: see faults_while_closing).
    uint64_t quiet_until_flush_ = 0;
    std::set<std::string> shed_files_;
    // Files whose people were closed with the word that it was removed (since the last crash).
    std::set<std::string> told_removed_;
    // The faults hit that draw() has seen, and the steps left in which it draws crashes more often.
    uint64_t faults_seen_ = 0;
    uint32_t crash_window_ = 0;
    bool adopt_ = false;  // files whose room let a client go after corrections
    // Expiries not judged yet (see expired()).
    struct Expiry {
        std::string file;
        uint64_t at = 0;
        const char* how = "";
    };
    std::vector<Expiry> expiries_;
    // A clean stop is under way: the flush it settles is its own, not a crowded gate's.
    bool stopping_ = false;
    // The plugin's versions: the last asked for, those answered as published (the newest last), and
    // those refused since the last reopening that weren't published before.
    uint32_t plugin_asked_ = 0;
    std::set<uint32_t> plugins_answered_;
    std::set<uint32_t> plugins_refused_;
    // The presences each person sent to a file, as the server cleans them (by file and client id), and
    // the reports answered as kept (file, reason).
    std::map<std::pair<std::string, doc::ClientId>, std::vector<doc::Presence>> presences_;
    std::vector<std::pair<std::string, std::string>> reports_kept_;
    uint32_t reports_sent_ = 0;
    // The platter last read by a virtual crash (its SimDisk::platter_version) and what each file read
    // from it held: its sequence, or why it couldn't be read (missing: not on the server there).
    struct PlatterRead {
        std::optional<uint64_t> seq;
        bool missing = false;
        std::string error;
    };
    uint64_t platter_read_ = 0;
    std::map<std::string, PlatterRead> platter_seqs_;
};

}  // namespace corvanta::sim::detail
