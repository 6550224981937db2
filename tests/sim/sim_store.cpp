// How the simulation drives the store: the hub's store (the server's own adapter over the real store,
// watched), the store opened on the simulated disk, crashes, clean stops and reopenings.
#include "sim_world.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iostream>

#include "corvanta/document/session/session.hpp"
#include "corvanta/json/mapping.hpp"
#include "corvanta/server/serve_store.hpp"
#include "corvanta/store/store.hpp"
#include "corvanta/store/store_access.hpp"
#include "hub/state.hpp"

namespace corvanta::sim::detail {

// What the simulation is told of the hub's store: a room's file handed back, a file the expiry took out,
// the flush under way waited for.
struct StoreHooks {
    std::function<void(std::string_view)> closed;
    std::function<void(std::string_view)> expired;
    std::function<void()> settled_flush;
};

// The hub's store: the server's own adapter over the real store, watched for the calls that tell the
// simulation where the file stands (a room emptied, a flush, an expiry).
class WatchedStore final : public live::hub::HubStore, public live::hub::StoreWaits {
  public:
    WatchedStore(std::unique_ptr<live::hub::HubStore> s, StoreHooks hooks)
        : s_(std::move(s)), hooks_(std::move(hooks)) {}

    std::optional<std::string> admit_connection(const net::IpAddr& a) override {
        return s_->admit_connection(a);
    }
    std::vector<std::string> expiry_due() override { return s_->expiry_due(); }
    std::shared_ptr<store::PendingWrite> expire_file(std::string_view file) override {
        auto pending = s_->expire_file(file);
        if (pending) hooks_.expired(file);
        return pending;
    }
    std::optional<std::string> check_server_key(std::string_view key) override {
        return s_->check_server_key(key);
    }
    Result<live::hub::LinkGrant, std::string> check_link(std::string_view file,
                                                         std::string_view token) override {
        return s_->check_link(file, token);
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
    bool begin_flush(std::function<void(bool kept)> done) override {
        ++flushes;
        return s_->begin_flush(std::move(done));
    }
    bool flush_due() const override { return s_->flush_due(); }
    std::vector<std::string> finish_flush() override { return s_->finish_flush(); }
    bool settled(std::string_view file, bool opening) override { return s_->settled(file, opening); }
    bool wake_when_background_ends(std::function<void()> wake) override {
        return s_->wake_when_background_ends(std::move(wake));
    }
    void take_in_background() override { s_->take_in_background(); }
    std::optional<std::string> check_change_size(std::string_view file, const doc::Session& session,
                                                 uint64_t size) override {
        return s_->check_change_size(file, session, size);
    }
    bool size_check_waits(std::string_view file, const doc::Session& session, uint64_t size) override {
        return s_->size_check_waits(file, session, size);
    }
    bool compaction_ended(std::string_view file) override { return s_->compaction_ended(file); }
    void close_file(std::string_view file, doc::Session session) override {
        hooks_.closed(file);
        s_->close_file(file, std::move(session));
    }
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

    live::hub::StoreWaits& waits(const no_wait::Allow& allowed) override {
        waits_ = &s_->waits(allowed);
        return *this;
    }
    void settle_flush() override {
        hooks_.settled_flush();
        waits_->settle_flush();
    }
    std::vector<std::string> flush_logs() override { return waits_->flush_logs(); }
    void settle(std::optional<std::string_view> file) override { waits_->settle(file); }
    void save(const live::hub::OpenFiles& files) override { waits_->save(files); }

    uint64_t flushes = 0;

  protected:
    // Not reached: the hub opens files with start_open, which the store it wraps answers.
    Result<doc::Session, std::string> open_file(std::string_view) override {
        return Err{std::string("the simulation's store opens files with start_open")};
    }

  private:
    live::hub::StoreWaits* waits_ = nullptr;
    std::unique_ptr<live::hub::HubStore> s_;
    StoreHooks hooks_;
};

namespace {

std::atomic<uint64_t> g_worlds{0};

}  // namespace

uint64_t World::flushes() const {
    return watched_->flushes;
}

World::World(const Options& options, std::mt19937_64* rng, uint64_t seed)
    : o_(options), rng_(rng), names_(seed ^ 0x6e616d65735f6f66ULL) {
    // In memory where the system has it: the store's few syncs outside its file operations cost
    // nothing there.
    std::error_code ec;
    const stdfs::path tmp =
        stdfs::is_directory("/dev/shm", ec) ? stdfs::path("/dev/shm") : stdfs::temp_directory_path();
    dir_ = tmp / ("corvanta-sim-" + std::to_string(::getpid()) + "-" + std::to_string(g_worlds.fetch_add(1)));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    disk_ = std::make_shared<SimDisk>(dir_);
    run_while_waiting_ = std::make_unique<RunWhileWaiting>([this] {
        if (store_jobs_.run_first()) return true;
        if (workers_ && workers_->size() > 0) {
            workers_->run_at(0);
            return true;
        }
        return false;
    });
    disk_->lenient_names(!o_.strict_names);
    disk_->lenient_deletes(!o_.strict_deletes);
    settings_.min_free_bytes = 0;
    settings_.compact_after = 24;  // compactions come often
    settings_.connects_per_minute = 100000;
    settings_.messages_per_second = 100000;
    settings_.publishes_per_hour = 100000;
    settings_.max_files_per_ip = 100000;
    settings_.open_publish = true;
    // Every store opens with files that never expire: its opening sweeps the expired ones by the machine's
    // clock, before the simulation's clock is handed to it. The simulation's own store is given its idle
    // time once it has the simulation's clock, and sweeps then (sweep_at_start).
    settings_.idle_secs = 0;
    settings_.team_access = doc::Access::Edit;
    // The key the store would make on its first opening, from the same stream as its other names.
    if (!store::write_server_key(dir_, *disk_, names()).ok()) broken("the server key can't be written");
    publish_initial_files();
    // The files the history starts with are on the disk.
    disk_->settle_all();
    start();
}

World::~World() {
    clients_.clear();
    store_jobs_.run_all();
    stopping_ = true;
    hub_.reset();
    store_jobs_.clear();
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
}

store::Store World::open_store(const stdfs::path& at, std::shared_ptr<store::disk::FileOps> ops,
                               random::Source ids, const std::string& when) {
    auto opened = store::Store::open_for_serving(at, settings_, std::move(ops));
    if (!opened.ok()) broken("the store can't be opened " + when + ": " + opened.error().text);
    store::Store s = std::move(opened).value();
    store::StoreAccess::run_background_inline(s);
    store::StoreAccess::random(s) = std::move(ids);
    store::StoreAccess::monotonic(s) = [this] { return now(); };
    store::StoreAccess::unix_secs(s) = [this] { return unix_now(); };
    return s;
}

store::Store World::open_store() {
    return open_store(dir_, disk_, names(), "again");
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
            f.code = code.reply.get_if<doc::ManageReply::Code>()->code;
            f.code_token = f.view;
        }
        f.name = "File " + std::to_string(i);
        files_.push_back(std::move(f));
    }
    if (o_.expiry) {
        // And one published without the key, by an owner session: it may expire.
        auto out = s.manage_as_owner(
            net::IpAddr::v4(198, 51, 100, 1), std::nullopt,
            MR{MR::Publish{"Owned 0", one_page_document("Owned 0")}},
            [](std::string_view) { return std::optional<store::FilePresence>{}; }, std::nullopt);
        const auto* h = out.reply.get_if<doc::ManageReply::Hosted>();
        if (!h) broken("a file couldn't be published without the key to start with");
        File f;
        f.id = h->file.id;
        f.edit = h->edit.token;
        f.view = h->view.token;
        f.owner = h->owner;
        f.owned = true;
        f.idle_from = unix_now();
        f.name = h->file.name;
        files_.push_back(std::move(f));
    }
}

void World::sweep_at_start(store::Store& s) {
    store::StoreAccess::settings(s).idle_secs = kIdleSecs;
    // What the store counts each file's idle time from is what its meta.json holds now (what a room's
    // last opening or closing set may not have reached it before a crash).
    std::vector<File*> there;
    for (File& f : files_) {
        auto entry = s.file_entry(f.id);
        if (!entry.ok()) continue;
        const store::Meta& m = (*entry)->meta;
        f.idle_from = std::max({m.created, m.updated, m.opened});
        there.push_back(&f);
    }
    s.expire();
    for (File* f : there)
        if (!s.file_entry(f->id).ok()) expired(f->id, "the opening's sweep");
    // An expired file whose removal a crash undid (its folder's rename aside not on the disk yet) is
    // still expired: the sweep takes it out again.
    for (const File& f : files_)
        if (f.expired && s.file_entry(f.id).ok())
            broken("file " + f.id + " expired, and is served again after the store opened again");
    judge_expiries();
}

void World::start() {
    store::Store s = open_store();
    if (o_.expiry) sweep_at_start(s);
    if (o_.step_store)
        store::StoreAccess::run_background_by(
            s, [this](const char* pool, Job job) { store_jobs_.add(pool, std::move(job)); });
    auto adapted = server::hub_store_of(std::move(s));
    if (!adapted.ok()) broken("the store can't be handed to the hub: " + adapted.error());
    StoreHooks hooks;
    hooks.closed = [this](std::string_view file) {
        if (!o_.faults_while_closing) quiet_until_flush_ = watched_->flushes + 3;
        // The closing counts the file's idle time from now on (or later, once its last records are
        // written).
        if (File* f = file_by_id(file)) f->idle_from = std::max(f->idle_from, unix_now());
    };
    hooks.expired = [this](std::string_view file) { expired(file, "the hub's sweep"); };
    hooks.settled_flush = [this] {
        if (!stopping_) ++figures.crowded_settles;
    };
    auto watched = std::make_unique<WatchedStore>(std::move(adapted).value(), std::move(hooks));
    watched_ = watched.get();
    auto [sender, receiver] = unbounded_channel<Event>();
    tx_ = std::move(sender);
    auto workers = std::make_unique<Workers>();
    workers_ = workers.get();
    hub_ = std::make_unique<State>(std::move(watched), net::SharedCounter{}, std::move(receiver),
                                   std::move(workers), [this] { return now(); });
    // Heavy batches are common: deleting more than two layers.
    hub_->heavy_batch_nodes = 2;
    if (o_.crowded_gate) hub_->gate->set_crowd(kCrowd);
}

// ---- crashes, stops and reopening ----

void World::crash(uint32_t tear) {
    ++figures.crashes;
    figures.faults_hit = disk_->faults_hit();
    // From here on nothing the process does is synced; then everything in memory goes.
    disk_->freeze();
    // The store's jobs under way end on the frozen disk (nothing they write lasts), before the store goes.
    store_jobs_.run_all();
    stopping_ = true;
    hub_.reset();
    stopping_ = false;
    store_jobs_.clear();
    tx_ = {};
    end_connections();
    disk_->crash(tear == 0 ? std::nullopt : std::optional<double>(tear / 1000.0));
    told_removed_.clear();
    for (File& f : files_)
        f.undeleted = false;
    adopt_ = true;
    reopen(false);
}

void World::clean_stop() {
    ++figures.stops;
    figures.faults_hit = disk_->faults_hit();
    const uint64_t hits_before = disk_->faults_hit();
    if (!o_.stop_with_pending_writes) {
        // Requests waiting for their files are answered first.
        for (int i = 0; i < 50; ++i) {
            round(256);
            loops();
            bool ran = store_jobs_.run_first();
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
        disk_->suspend(flushes() < quiet_until_flush_);
        size_t taken = 0;
        for (; taken < live::hub::kMaxRoundEvents; ++taken) {
            auto e = hub_->channel.try_recv();
            if (!e.ok()) break;
            if (!take(std::move(e).value())) {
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
    // What the store still had under way ends before it goes, as its pools finish their work.
    store_jobs_.run_all();
    hub_.reset();
    stopping_ = false;
    store_jobs_.clear();
    tx_ = {};
    end_connections();
    // A removal refused as its folder couldn't be deleted left the file unserved, its people told, and
    // the folder on the disk, which the stop deletes again: when the disk failed during the stop, that
    // may have failed too, as the stop said, and the file may be back from the next start on.
    const bool faulted = disk_->faults_hit() > hits_before;
    for (File& f : files_) {
        if (f.undeleted && faulted) told_removed_.erase(f.id);
        f.undeleted = false;
    }
    reopen(true);
}

void World::reopen(bool clean) {
    // A fault armed before the stop was the stopped server's disk: the check reads the folder as the next
    // server finds it, on a disk that works (a crash has dropped it already). Left armed, it would fail
    // the check's own opening of a file that must write a new generation first, which the store then
    // refuses, though nothing in the folder is damaged.
    disk_->disarm();
    // The expiries of files whose publish's answer came since are judged; those of files whose answer
    // never came are not: those files are unknown.
    judge_expiries();
    expiries_.clear();
    {
        store::Store s = open_store();
        check_files(s, clean);
        check_reports(s);
        s.settle();
    }
    // What the check wrote is synced as far as it went: the next crash starts from here.
    disk_->crash(std::nullopt);
    start();
}

}  // namespace corvanta::sim::detail
