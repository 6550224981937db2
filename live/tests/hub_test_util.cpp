// The hub tests' fake store, connections and fixture.
#include "hub_test_util.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::live::hub::testing {

// A message may hold 1 << 20 = 1,048,576 bytes and the recent batches 64 << 20 = 67,108,864; every
// other limit keeps its default.
doc::SessionLimits test_limits() {
    doc::SessionLimits l;
    l.max_message_bytes = 1 << 20;
    l.max_recent_bytes = 64 << 20;
    return l;
}

// Makes a document with a single page that is also the current one. rename_page and frames_on_page
// address the page as node 1, so they count on the page added here having that id.
doc::Document new_file() {
    doc::Document d = doc::Document::new_empty("File");
    EXPECT_TRUE(d.add_page("Page 1").ok());
    d.set_current_page(d.pages().front());
    return d;
}

FakeStore::FakeStore(std::shared_ptr<FakeDisk> disk) : d_(std::move(disk)) {}
FakeStore::~FakeStore() = default;

// The call is recorded before the address is looked up, so a blocked connection shows in calls
// too. As in the other checks here, nullopt lets the caller through and a string is the reason for
// the refusal.
std::optional<std::string> FakeStore::admit_connection(const net::IpAddr& address) {
    d_->calls.push_back("admit_connection");
    if (d_->blocked.contains(address)) return std::string("blocked");
    return std::nullopt;
}
std::optional<std::string> FakeStore::check_server_key(std::string_view key) {
    if (key == d_->key) return std::nullopt;
    return std::string("wrong server key");
}
// An unknown file and an unknown token are refused with different sentences, and the file is
// looked up first, so a bad token on a missing file reports the file.
Result<LinkGrant, std::string> FakeStore::check_link(std::string_view file, std::string_view token) {
    auto f = d_->files.find(file);
    if (f == d_->files.end())
        return Err{std::string("this file isn't on the server (it may have been removed)")};
    auto l = f->second.links.find(std::string(token));
    if (l == f->second.links.end())
        return Err{std::string("this link isn't valid (it may have been revoked)")};
    return l->second;
}
// The id must already be in files, since the lookup is dereferenced without a test; check_link is
// the call that answers for unknown ids.
Result<doc::Session, std::string> FakeStore::open_file(std::string_view file) {
    auto& f = d_->files.find(file)->second;
    ++f.opens;
    d_->calls.push_back("open_file");
    // A session left by close_file is handed back as it was, with its edits. The slot is emptied,
    // so another open without a close between them starts from a new document.
    if (f.warm) {
        doc::Session s = std::move(*f.warm);
        f.warm.reset();
        return s;
    }
    doc::Session s = doc::Session::create(new_file(), test_limits());
    s.start_log();
    return s;
}
HostInfo FakeStore::host_info(std::string_view) {
    return HostInfo{false, "ops", "", 0, 64, std::nullopt};
}
// Entries pass through three stages: framed here, flying once begin_flush takes them, and synced
// when finish_flush keeps them. flush_logs goes from framed to synced directly.
void FakeStore::log_changes(std::string_view file, doc::Session& session) {
    auto& f = d_->files.find(file)->second;
    for (auto& e : session.take_log())
        f.framed.push_back(std::move(e));
}
// Starts a flush of everything framed, over all files together. With nothing framed it returns
// false, records no call and never runs done.
bool FakeStore::begin_flush(std::function<void(bool kept)> done) {
    bool framed = false;
    for (const auto& [id, f] : d_->files)
        framed = framed || !f.framed.empty();
    if (!framed) return false;
    d_->calls.push_back("begin_flush");
    for (auto& [id, f] : d_->files) {
        // This replaces whatever was still flying, so finish_flush has to collect one flush before
        // the next begins. Entries framed from here on wait for the next flush.
        f.flying = std::move(f.framed);
        f.framed.clear();
    }
    // Reset before the callback can run, or its guard would take the flush as already ended. The
    // callback is stored in the disk itself, so it captures a plain pointer: a shared one would
    // make the disk own itself and never be freed.
    d_->flush_ended = false;
    // Kept unless a file of this flush is to fail.
    d_->flush_done = [d = d_.get(), done = std::move(done)] {
        // A second call does nothing, so done hears of a flush once even if a test rings a held
        // flush again.
        if (std::exchange(d->flush_ended, true)) return;
        if (d->on_flush) d->on_flush();
        bool kept = true;
        // One verdict covers the whole flush. If f1 is in fail_logs with entries in flight and f2
        // is fine, kept is false, yet finish_flush still syncs f2 and names only f1. A failing
        // file with nothing in flight doesn't count.
        for (const auto& [id, f] : d->files)
            kept = kept && (f.flying.empty() || !d->fail_logs.contains(id));
        done(kept);
    };
    // An instant disk: the flush has ended by the time the hub hears it was begun.
    if (!d_->hold_flushes) d_->flush_done();
    // True means a flush was begun, not that it is still running: unless flushes are held, done
    // has already been called by now.
    return true;
}
std::vector<std::string> FakeStore::finish_flush() {
    d_->calls.push_back("finish_flush");
    // Nothing begun, or begun and not yet ended: the logs are synced now.
    if (!d_->flush_done || !d_->flush_ended) {
        // An ended flush ran on_flush from its callback, so it runs here only when that hasn't
        // happened, which keeps it to one run a flush.
        if (d_->on_flush) d_->on_flush();
    }
    // Forgetting the callback makes a later call with no new flush take the branch above again.
    d_->flush_done = nullptr;
    d_->closing_at_flush.clear();
    std::vector<std::string> failed;
    for (auto& [id, f] : d_->files) {
        // A failed file's entries are lost: flying is cleared below either way and nothing goes
        // back to framed.
        if (d_->fail_logs.contains(id) && !f.flying.empty()) {
            failed.push_back(id);
        } else {
            for (auto& e : f.flying)
                f.synced.push_back(std::move(e));
        }
        f.flying.clear();
    }
    return failed;
}
// The flush made at once: it takes framed entries only and leaves those in flight to finish_flush.
// A failing file with nothing framed isn't reported.
std::vector<std::string> FakeStore::flush_logs() {
    d_->calls.push_back("flush_logs");
    if (d_->on_flush) d_->on_flush();
    d_->closing_at_flush.clear();
    std::vector<std::string> failed;
    for (auto& [id, f] : d_->files) {
        if (d_->fail_logs.contains(id) && !f.framed.empty()) {
            failed.push_back(id);
            f.framed.clear();
            continue;
        }
        for (auto& e : f.framed)
            f.synced.push_back(std::move(e));
        f.framed.clear();
    }
    return failed;
}
std::optional<std::string> FakeStore::check_change_size(std::string_view, const doc::Session&, uint64_t) {
    return d_->refuse_changes;
}
// Answers true once for each time the test sets compact_at_next_check. The next check gets false
// even while compacting is still true; the test itself ends the compaction by clearing that flag.
bool FakeStore::size_check_waits(std::string_view, const doc::Session&, uint64_t) {
    if (!std::exchange(d_->compact_at_next_check, false)) return false;
    d_->compacting = true;
    return true;
}
// The session's log has to be taken and flushed before the session is moved into warm. The flush
// covers every file's framed entries, not just this one's.
void FakeStore::close_file(std::string_view file, doc::Session session) {
    auto& f = d_->files.find(file)->second;
    ++f.closes;
    log_changes(file, session);
    (void)flush_logs();
    f.warm = std::move(session);
    // Inserted after the flush, because flush_logs clears this set; put in earlier, the id would
    // be gone at once.
    if (d_->closings_wait_for_flush) d_->closing_at_flush.insert(std::string(file));
}
void FakeStore::save(const OpenFiles& files) {
    ++d_->saves;
    for (const auto& [id, s] : files)
        d_->saved.push_back(id);
}
// Charges first, then compares, whatever the kind or the time. With an allowance of 2, an
// address's calls 1 and 2 pass and call 3 is refused; refused calls go on counting and nothing is
// given back.
bool FakeStore::check_limit(const net::IpAddr& address, LimitKind, clock::Instant) {
    return ++d_->charged[address] <= d_->message_allowance;
}
store::WithWrite<std::optional<std::string>> FakeStore::report(std::string_view,
                                                               const std::optional<std::string>&,
                                                               const net::IpAddr&, std::string_view text) {
    std::optional<std::string> refused;
    if (text.empty()) refused = "say what is wrong";
    // The test's pending write goes with one answer only: the exchange empties the slot for the
    // next request. A refused report takes it as well.
    return {std::move(refused), std::exchange(d_->pending_write, nullptr)};
}
ManageOutcome FakeStore::manage(const net::IpAddr&, const doc::ManageRequest& request, const FileView&,
                                std::optional<store::PreparedPublish> prepared) {
    // Kept for the test to inspect, and overwritten by each request, also with nullopt when
    // nothing was prepared.
    d_->prepared = std::move(prepared);
    if (d_->keyed) return d_->keyed(request);
    return d_->next_outcome;
}
ManageOutcome FakeStore::manage_as_owner(const net::IpAddr&, const std::optional<std::string>&,
                                         const doc::ManageRequest& request, const FileView&,
                                         std::optional<store::PreparedPublish> prepared) {
    d_->prepared = std::move(prepared);
    if (d_->owner) return d_->owner(request);
    return d_->next_outcome;
}
store::Answered<doc::LibraryReply> FakeStore::library_request(const net::IpAddr&, std::string_view,
                                                              doc::Access, const doc::LibraryRequest& r,
                                                              LibraryOpened opened) {
    // The callback is only stored, so a test can call it later, at the moment it chooses.
    d_->opened = std::move(opened);
    store::Answered<doc::LibraryReply> out =
        d_->library ? d_->library(r) : doc::LibraryReply{doc::LibraryReply::NoLibrary{}};
    out.pending = std::exchange(d_->pending_write, nullptr);
    return out;
}
store::Answered<doc::DirectoryReply> FakeStore::directory_request(const net::IpAddr&, bool,
                                                                  const doc::DirectoryRequest& r,
                                                                  BundleChecked checked) {
    d_->checked = std::move(checked);
    store::Answered<doc::DirectoryReply> out =
        d_->directory ? d_->directory(r) : doc::DirectoryReply{doc::DirectoryReply::Ready{false}};
    out.pending = std::exchange(d_->pending_write, nullptr);
    return out;
}
Result<HostInfo, std::string> FakeStore::server_info(const net::IpAddr&, std::string_view file,
                                                     std::string_view owner) {
    // An empty owner token passes; otherwise f1 accepts only "owner-f1".
    if (owner.empty() || owner == "owner-" + std::string(file)) return host_info(file);
    return Err{
        std::string("that owner token doesn't manage a file of that id here (it may have been removed or "
                    "expired)")};
}
Result<std::pair<std::string, std::string>, std::string> FakeStore::join_by_code(const net::IpAddr&,
                                                                                 std::string_view code) {
    if (code == "123456") return std::make_pair(std::string("f1"), std::string("edit-token"));
    return Err{std::string("No session with that code")};
}
// An unknown file leaves the pending write in place, since the slot is emptied only on the
// successful path.
Result<store::WithWrite<std::string>, std::string> FakeStore::team_request(const net::IpAddr&,
                                                                           std::string_view file) {
    if (d_->files.contains(file))
        return store::WithWrite<std::string>{"team-token", std::exchange(d_->pending_write, nullptr)};
    return Err{std::string("this file isn't on the server (it may have been removed)")};
}

FakeConn::FakeConn(ConnId conn, net::IpAddr addr, net::SharedCounter server, uint64_t queue_len,
                   uint64_t conn_cap, uint64_t server_cap, net::SharedCounter address_counter,
                   uint64_t address_cap)
    : id(conn), address(addr) {
    auto [tx, rx] = bounded_channel<conn::Outgoing>(queue_len);
    queue = std::move(rx);
    // The address and server counters come from the caller, so connections given the same ones
    // fill those caps together. The counter made here belongs to this connection alone.
    writer = conn::Writer(std::move(tx), net::SharedCounter{}, std::move(address_counter), std::move(server),
                          conn_cap, address_cap, server_cap, bell);
    int fds[2];
    // A real socket pair lets shut_down see the hub end the connection: the test keeps peer, and
    // hello gives the other end away.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer = fds[0];
    hub_socket = fds[1];
}

// An end that was handed over is -1 by now. Closing its old number here could close a descriptor
// that has since been reused.
FakeConn::~FakeConn() {
    if (peer >= 0) ::close(peer);
    if (hub_socket >= 0) ::close(hub_socket);
}

// To be called once per connection: it gives away the hub's end of the socket, and a second call
// would pass -1. The kept receiver is where the hub's go-ahead arrives.
Event FakeConn::hello(CM message, uint64_t size) {
    auto [tx, rx] = oneshot_channel<conn::GoAhead>();
    go_ahead = std::move(rx);
    const int fd = hub_socket;
    hub_socket = -1;
    return Event{
        Event::Hello{writer, std::move(tx), id, size, net::Socket(fd), address, std::move(message), {}}};
}

// Empties the queue without waiting, playing both the connection's loop and a peer that reads
// everything.
std::vector<Sent> FakeConn::take() {
    std::vector<Sent> out;
    for (;;) {
        auto item = queue.try_recv();
        if (!item.ok()) break;
        // Skipped items are neither returned nor marked as written. With dropping at 3, gates 1
        // and 2 are read while 3 and above are discarded; 0 means nothing is dropped.
        if (bell->dropping != 0 && item->gate >= bell->dropping) continue;
        if (auto* b = std::get_if<conn::Outgoing::Binary>(&item->v)) {
            // Read by the peer: written to the last byte.
            if (b->written) b->written->set_written();
            auto m = net::wire::decode_server(*b->bytes, UINT64_MAX);
            EXPECT_TRUE(m.ok());
            if (m.ok()) out.push_back({std::move(m).value(), std::nullopt, item->gate});
        } else {
            auto& c = std::get<conn::Outgoing::Close>(item->v);
            // A close carries no message, so callers walking the list must test message before
            // using it.
            out.push_back({std::nullopt, std::make_pair(c.code, c.reason), item->gate});
        }
    }
    return out;
}

// Takes the items without marking them written, which is how corrections count as never having
// reached the peer.
void FakeConn::drop_unwritten() {
    for (int i = 0; i < 100000 && queue.try_recv().ok(); ++i) {
    }
}

// recv gives 0 only at the end of the stream; an open, silent socket gives -1 at once. Waiting
// data gives 1 and loses that byte.
bool FakeConn::shut_down() const {
    char c;
    return ::recv(peer, &c, 1, MSG_DONTWAIT) == 0;
}

std::optional<std::pair<uint16_t, std::string>> close_of(const std::vector<Sent>& sent) {
    for (const auto& s : sent)
        if (s.close) return s.close;
    return std::nullopt;
}

CM::Join join_hello(std::string file, std::string token, std::string name, std::string words) {
    CM::Join j;
    j.protocol = doc::PROTOCOL;
    j.file = std::move(file);
    j.token = std::move(token);
    j.name = std::move(name);
    j.color = "#123456";
    j.client = std::move(words);
    return j;
}

// The jobs are destroyed without running, so no answer comes from them.
void StepWorkers::drop(Lane lane) {
    std::erase_if(jobs_, [lane](const Queued& q) { return q.lane == lane; });
}

bool StepWorkers::run_first(const std::function<bool(Lane)>& which) {
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Queued& q) { return which(q.lane); });
    if (it == jobs_.end()) return false;
    // Moved out and erased before it runs, as a job that queues another could invalidate the
    // iterator.
    Job job = std::move(it->job);
    jobs_.erase(it);
    job(Charge());
    return true;
}

bool StepWorkers::run_next(Lane lane) {
    return run_first([lane](Lane l) { return l == lane; });
}

// Searches from the front again after each job, so work queued by a job runs too. Jobs on held
// lanes stay, and the bound keeps jobs that queue one another forever from hanging the test.
void StepWorkers::run_free() {
    for (int i = 0; i < 10000 && run_first([this](Lane l) { return !held_.contains(l); }); ++i) {
    }
}

size_t StepWorkers::queued(Lane lane) const {
    return static_cast<size_t>(
        std::count_if(jobs_.begin(), jobs_.end(), [lane](const Queued& q) { return q.lane == lane; }));
}

namespace {

// Fills the caller's tx with the sending end of the channel whose receiving end the hub owns.
State fixture_state(std::shared_ptr<FakeDisk> disk, EventSender& tx, std::function<clock::Instant()> now) {
    auto [sender, receiver] = unbounded_channel<Event>();
    tx = std::move(sender);
    return State(std::make_unique<FakeStore>(std::move(disk)), net::SharedCounter{}, std::move(receiver),
                 std::make_unique<StepWorkers>(), std::move(now));
}

}  // namespace

// Members are initialised in the order of their declaration, so disk and tx must be declared
// before hub, and workers after it. The clock reads time at each call, so a test moves the hub's
// clock by changing that field.
HubFixture::HubFixture()
    : hub(fixture_state(disk, tx, [this] { return time; })),
      workers(static_cast<StepWorkers&>(*hub.workers)) {
    add_file("f1");
    add_file("f2");
}
HubFixture::~HubFixture() = default;
// The token texts are the same for every file and only the link ids differ: edit-token gives
// link-edit-f1 on f1 and link-edit-f2 on f2.
void HubFixture::add_file(const std::string& id) {
    auto& f = disk->files[id];
    f.links["edit-token"] = {"link-edit-" + id, doc::Access::Edit};
    f.links["view-token"] = {"link-view-" + id, doc::Access::View};
    f.links["comment-token"] = {"link-comment-" + id, doc::Access::Comment};
}
FakeConn& HubFixture::conn(net::IpAddr address, uint64_t queue_len, uint64_t conn_cap) {
    // Ids count up from 1. Each connection is held by pointer, so references returned earlier stay
    // valid as the list grows.
    conns.push_back(std::make_unique<FakeConn>(conns.size() + 1, address, server_queued, queue_len, conn_cap,
                                               server_cap));
    return *conns.back();
}
// Handles one event, then runs the jobs it queued on lanes that aren't held. Their answers stay on
// the hub's channel until finish_round takes them.
void HubFixture::step(Event e) {
    EXPECT_TRUE(handle(hub, std::move(e)));
    workers.run_free();
}
void HubFixture::finish_round() {
    // An answer may queue jobs whose answers are taken by this same loop. With take_answers off
    // they all stay on the channel for the test to order.
    for (int i = 0; take_answers && i < 10000; ++i) {
        auto answer = hub.channel.try_recv();
        if (!answer.ok()) break;
        step(std::move(answer).value());
    }
    end_round(hub);
    land_flushes();
}
void HubFixture::land_flushes() {
    for (int i = 0; i < 100 && !disk->hold_flushes && hub.flight != 0; ++i) {
        // Its end is on the hub's channel, after whatever answers the test leaves there: those stay, in
        // their order.
        std::vector<Event> others;
        std::optional<Event> flushed;
        for (int n = 0; n < 10000; ++n) {
            auto e = hub.channel.try_recv();
            if (!e.ok()) break;
            if (!flushed && e.value().is<Event::Flushed>()) {
                flushed = std::move(e).value();
            } else {
                others.push_back(std::move(e).value());
            }
        }
        // The other answers go back before the flush's end is handled, so anything that handling
        // adds comes after them.
        EventSender back = answers_to(hub);
        for (auto& e : others)
            EXPECT_TRUE(back.send(std::move(e)).ok());
        // Without the flush's end on the channel another pass would find nothing new.
        if (!flushed) break;
        step(std::move(*flushed));
        // Ending the round can begin another flush, which the next pass lands.
        end_round(hub);
    }
}
// Reads all that a member is due when its welcome doesn't fit its queue in one go: each take makes
// room, and Drained tells the hub so. It stops once the client is gone or has nothing left waiting
// after its welcome.
std::vector<Sent> HubFixture::received(FakeConn& c) {
    std::vector<Sent> out = c.take();
    for (int i = 0; i < 1000; ++i) {
        auto it = hub.clients.find(c.id);
        if (it == hub.clients.end() || !it->second.waiting || !it->second.waiting->welcomed) break;
        round(Event{Event::Drained{c.id}});
        for (auto& s : c.take())
            out.push_back(std::move(s));
    }
    return out;
}
// Time isn't moved, so a deadline later than now counts as idle and one equal to now is still due.
// Answers left on the channel with take_answers off keep it from going idle and fail the test
// after 100 rounds.
void HubFixture::rounds_until_idle() {
    for (int i = 0; i < 100; ++i) {
        const auto deadline = next_deadline(hub);
        if (hub.channel.queued() == 0 && !(deadline && *deadline <= time)) return;
        finish_round();
    }
    ADD_FAILURE() << "the hub never stopped coming round";
}
// Runs one job of a held lane and returns the answer without handling it. The channel should be
// empty beforehand, since the oldest event on it is what comes back.
Event HubFixture::run_held(Lane lane) {
    EXPECT_TRUE(workers.run_next(lane));
    auto answer = hub.channel.try_recv();
    EXPECT_TRUE(answer.ok());
    return answer.ok() ? std::move(answer).value() : Event{Event::Drained{}};
}
// Joins with edit access and reads the welcome away, so the new member starts with an empty queue.
// Members already in the room still hold the news of this join until they take it.
FakeConn& HubFixture::member(const std::string& file, std::string name, net::IpAddr address) {
    FakeConn& c = conn(address);
    round(c.hello(join_hello(file, "edit-token", std::move(name))));
    EXPECT_TRUE(c.admitted());
    received(c);
    return c;
}
// Throws once the hub has let the client go, so take the id while it is connected.
ClientId HubFixture::client_of(const FakeConn& c) const {
    return hub.clients.at(c.id).client;
}

doc::Change rename_page(std::string name) {
    return doc::Change::SetProp{1, doc::NodeProp::Name, json::Value(std::move(name))};
}

CM changes(uint64_t base, uint64_t number, std::string name) {
    return CM{CM::Changes{base, number, {rename_page(std::move(name))}}};
}

// Creates count frames under page 1 with ids make_node_id(client, 1) to make_node_id(client,
// count). A second call for the same client would repeat those ids. Deleting the page after 1,000
// frames concerns 1,001 layers, the page included.
CM frames_on_page(ClientId client, uint64_t base, uint64_t number, uint32_t count) {
    const json::Value frame = json::to_value(doc::NodeKind::of(doc::NodeKind::Frame));
    std::vector<doc::Change> frames;
    for (uint32_t i = 1; i <= count; ++i)
        frames.push_back(
            doc::Change::CreateNode{doc::make_node_id(client, i), frame, doc::NodeId{1}, "a0", {}});
    return CM{CM::Changes{base, number, std::move(frames)}};
}

}  // namespace corvanta::live::hub::testing
