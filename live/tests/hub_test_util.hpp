// A hub without sockets or disk: a store that keeps its files in memory (with switches for failing
// and slowing its logs), and connections whose writer queues the test reads back. The functions are
// compiled once, in hub_test_util.cpp.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvanta/document/session/session.hpp"
#include "corvanta/document/tree/document.hpp"
#include "corvanta/net/wire/wire.hpp"
#include "hub/state.hpp"

namespace corvanta::live::hub::testing {

using CM = doc::ClientMessage;
using SM = doc::ServerMessage;

doc::SessionLimits test_limits();
// A file holding one page, the current one.
doc::Document new_file();

// One file as the fake store keeps it: its links, its starting document and its change log.
struct FakeFile {
    std::map<std::string, LinkGrant> links;  // token -> grant
    std::vector<doc::JournalEntry> synced;   // on "disk"
    std::vector<doc::JournalEntry> framed;   // framed this round, not yet synced
    std::vector<doc::JournalEntry> flying;   // taken by a flush in the background, not yet synced
    std::optional<doc::Session> warm;
    int opens = 0;
    int closes = 0;
};

struct FakeDisk {
    std::map<std::string, FakeFile, std::less<>> files;
    std::string key = "right-key";
    std::set<net::IpAddr> blocked;
    std::set<std::string> fail_logs;            // files whose next flush fails
    std::optional<std::string> refuse_changes;  // check_change_size answer
    // The next size check starts a compaction of the file, which runs until `compacting` is cleared.
    bool compact_at_next_check = false;
    bool compacting = false;
    // What the store says of its next flush (HubStore::flush_due): something to do, unless a test says
    // it has nothing, as a store with nothing framed and nothing of its own to take in says.
    bool flush_due = true;
    int message_allowance = 1 << 30;  // messages and light messages passed per address
    std::map<net::IpAddr, int> charged;
    // Runs as a flush syncs the logs, before they are "synced" and the hub is told.
    std::function<void()> on_flush;
    // A flush with records to write is begun in the background; `flush_done` ends it as the store's sync
    // threads do (set from its beginning until the hub takes its end in). It ends at once, as on an
    // instant disk, and the fixture hands the hub its end right after the round that began it, unless
    // `hold_flushes`: the test then ends each itself.
    bool hold_flushes = false;
    std::function<void()> flush_done;
    bool flush_ended = false;  // flush_done has run
    // Whether the store works in the background; the hub's wake for when it ends, once asked for.
    bool works_in_background = false;
    std::function<void()> background_wake;
    // Files the store does something of in the background (a compaction, a save): a request on one, or
    // its room's closing, waits until it has ended (HubStore::settled). While `closings_wait_for_flush`,
    // a room handed back goes on closing only with the next flush, as the serving store's does, and its
    // file stays in `closing_at_flush`, unsettled, until then.
    std::set<std::string, std::less<>> unsettled;
    bool closings_wait_for_flush = false;
    std::set<std::string, std::less<>> closing_at_flush;
    std::vector<std::string> calls;  // names of the store calls, in order
    int saves = 0;
    std::vector<std::string> saved;
    ManageOutcome next_outcome{doc::ManageReply{doc::ManageReply::Done{}}, {}, {}, {}};
    // Answers plugin directory requests when set; the check made ahead handed with the one being answered.
    std::function<doc::DirectoryReply(const doc::DirectoryRequest&)> directory;
    BundleChecked checked;
    // The check of plugin bundles the hub makes ahead (bundle_checker); none when unset.
    BundleChecker checker;
    // Answers library requests when set (else NoLibrary); the bundle read ahead handed with the one being
    // answered; the reading of library bundles the hub makes ahead (library_opener), none when unset.
    std::function<doc::LibraryReply(const doc::LibraryRequest&)> library;
    LibraryOpened opened;
    LibraryOpener library_opener;
    // Answers owner sessions' requests when set (else `next_outcome`).
    std::function<ManageOutcome(const doc::ManageRequest&)> owner;
    // Answers the requests of sessions with the key when set (else `next_outcome`).
    std::function<ManageOutcome(const doc::ManageRequest&)> keyed;
    // The store's preparation of publishes (none: publishes are made wholly by `manage_as_owner`), and of
    // those of sessions with the key (none: made wholly by `manage`).
    store::PublishPreparer preparer;
    store::PublishPreparer keyed_preparer;
    // The preparation handed with the request being answered (by `owner` or `keyed`), if any.
    std::optional<store::PreparedPublish> prepared;
    // What the next library, plugin directory or report request, or team member's hello, leaves to write
    // (given with its answer), set by the test.
    std::shared_ptr<store::PendingWrite> pending_write;
};

class FakeStore : public HubStore, public StoreWaits {
  public:
    explicit FakeStore(std::shared_ptr<FakeDisk> disk);
    ~FakeStore() override;

    std::optional<std::string> admit_connection(const net::IpAddr& address) override;
    std::optional<std::string> check_server_key(std::string_view key) override;
    Result<LinkGrant, std::string> check_link(std::string_view file, std::string_view token) override;
    Result<doc::Session, std::string> open_file(std::string_view file) override;
    HostInfo host_info(std::string_view) override;
    void log_changes(std::string_view file, doc::Session& session) override;
    std::vector<std::string> flush_logs() override;
    bool begin_flush(std::function<void(bool kept)> done) override;
    bool wake_when_background_ends(std::function<void()> wake) override {
        if (!d_->works_in_background) return false;
        d_->background_wake = std::move(wake);
        return true;
    }
    std::vector<std::string> finish_flush() override;
    bool flush_due() const override { return d_->flush_due; }
    StoreWaits& waits(const no_wait::Allow&) override { return *this; }
    // A flush begun and not yet ended is synced by finish_flush, as if it had been waited for.
    void settle_flush() override {}
    void settle(std::optional<std::string_view>) override {}
    bool settled(std::string_view file, bool) override {
        return !d_->unsettled.contains(file) && !d_->closing_at_flush.contains(file);
    }
    std::optional<std::string> check_change_size(std::string_view, const doc::Session&, uint64_t) override;
    bool size_check_waits(std::string_view, const doc::Session&, uint64_t) override;
    bool compaction_ended(std::string_view) override { return !d_->compacting; }
    void close_file(std::string_view file, doc::Session session) override;
    void save(const OpenFiles& files) override;
    bool check_limit(const net::IpAddr& address, LimitKind, clock::Instant) override;
    store::WithWrite<std::optional<std::string>> report(std::string_view, const std::optional<std::string>&,
                                                        const net::IpAddr&, std::string_view text) override;
    ManageOutcome manage(const net::IpAddr&, const doc::ManageRequest&, const FileView&,
                         std::optional<store::PreparedPublish> prepared) override;
    store::PublishPreparer publish_preparer(bool keyed) override {
        return keyed ? d_->keyed_preparer : d_->preparer;
    }
    ManageOutcome manage_as_owner(const net::IpAddr&, const std::optional<std::string>&,
                                  const doc::ManageRequest&, const FileView&,
                                  std::optional<store::PreparedPublish> prepared) override;
    store::Answered<doc::LibraryReply> library_request(const net::IpAddr&, std::string_view, doc::Access,
                                                       const doc::LibraryRequest& r,
                                                       LibraryOpened opened) override;
    LibraryOpener library_opener() override { return d_->library_opener; }
    store::Answered<doc::DirectoryReply> directory_request(const net::IpAddr&, bool,
                                                           const doc::DirectoryRequest&,
                                                           BundleChecked checked) override;
    BundleChecker bundle_checker() override { return d_->checker; }
    Result<HostInfo, std::string> server_info(const net::IpAddr&, std::string_view file,
                                              std::string_view owner) override;
    Result<std::pair<std::string, std::string>, std::string> join_by_code(const net::IpAddr&,
                                                                          std::string_view code) override;
    Result<store::WithWrite<std::string>, std::string> team_request(const net::IpAddr&,
                                                                    std::string_view file) override;

  private:
    std::shared_ptr<FakeDisk> d_;
};

// What a connection's writer thread would have sent.
struct Sent {
    std::optional<SM> message;
    std::optional<std::pair<uint16_t, std::string>> close;
    uint64_t gate = 0;  // the flush it waits for (conn::SendGate)
};

// A connection's doorbell that only records what the hub told it to drop, and the queued bytes it asked
// to be told of.
struct FakeBell final : conn::Doorbell {
    void ring() noexcept override {}
    // As the loops keep it: the lowest mark holds.
    void drop_from(uint64_t flight) noexcept override {
        if (flight != 0 && (dropping == 0 || flight < dropping)) dropping = flight;
    }
    void watch_drain(uint64_t mark) noexcept override { drain_mark = mark; }
    uint64_t dropping = 0;
    std::optional<uint64_t> drain_mark;
};

// One connection as the hub sees it, with the test's ends of its queue, its socket and its go-ahead.
struct FakeConn {
    ConnId id = 0;
    std::shared_ptr<FakeBell> bell = std::make_shared<FakeBell>();
    net::IpAddr address;
    conn::OutgoingReceiver queue;
    conn::Writer writer;
    conn::GoAheadReceiver go_ahead;
    int peer = -1;        // the test's end of the socket pair
    int hub_socket = -1;  // handed to the hub with the hello

    FakeConn(ConnId conn, net::IpAddr addr, net::SharedCounter server, uint64_t queue_len = 1024,
             uint64_t conn_cap = UINT64_MAX, uint64_t server_cap = UINT64_MAX,
             net::SharedCounter address_counter = {}, uint64_t address_cap = UINT64_MAX);
    ~FakeConn();
    FakeConn(const FakeConn&) = delete;
    FakeConn& operator=(const FakeConn&) = delete;

    Event hello(CM message, uint64_t size = 100);
    Event message(CM m, uint64_t size = 50) const { return Event{Event::Message{id, size, std::move(m)}}; }
    Event left() const { return Event{Event::Left{id}}; }

    bool admitted() { return go_ahead.try_recv().ok(); }

    // Everything queued so far, decoded, but for what the connection's loop drops unsent: what waits for
    // a flush that failed (Doorbell::drop_from).
    std::vector<Sent> take();
    // Drops everything queued so far unwritten, as the connection's loop does when its peer stops reading
    // and the send time-out ends it; what was queued never reaches the peer.
    void drop_unwritten();

    // Whether the hub shut the socket down (the peer reads end-of-stream).
    bool shut_down() const;
};

template <class T>
const T* find(const std::vector<Sent>& sent) {
    for (const auto& s : sent)
        if (s.message)
            if (auto* t = s.message->get_if<T>()) return t;
    return nullptr;
}
template <class T>
size_t count(const std::vector<Sent>& sent) {
    size_t n = 0;
    for (const auto& s : sent)
        if (s.message && s.message->is<T>()) ++n;
    return n;
}
std::optional<std::pair<uint16_t, std::string>> close_of(const std::vector<Sent>& sent);

CM::Join join_hello(std::string file, std::string token, std::string name = "Ann",
                    std::string words = "app/1");

// The hub's workers in a test: nothing runs until the test says. The fixture runs the jobs of the lanes
// not held after each event it hands in; a test runs those of a held lane one at a time (run_next), on
// its own thread, each posting its answer on the hub's channel as it would from a worker.
class StepWorkers final : public Workers {
  public:
    void run(Lane lane, Job job) override { jobs_.push_back({lane, std::move(job)}); }
    void drop(Lane lane) override;
    void hold(Lane lane) { held_.insert(lane); }
    void release(Lane lane) { held_.erase(lane); }
    // Runs the oldest job of `lane`; false when there is none.
    bool run_next(Lane lane);
    // Runs the jobs of the lanes not held, and those they queue, in order.
    void run_free();
    size_t queued(Lane lane) const;

  private:
    struct Queued {
        Lane lane;
        Job job;
    };
    bool run_first(const std::function<bool(Lane)>& which);
    std::deque<Queued> jobs_;
    std::set<Lane> held_;
};

// A hub over a fake store with a hand-driven clock, driven as the server drives it: the events of a
// round go in one by one, the jobs they hand to lanes not held run after each, and the answers those
// post on the hub's channel are taken in the same round after them, before the round ends.
struct HubFixture {
    std::shared_ptr<FakeDisk> disk = std::make_shared<FakeDisk>();
    clock::Instant time = clock::monotonic_now();
    net::SharedCounter server_queued;
    uint64_t server_cap = UINT64_MAX;
    // The test's end of the hub's channel, which keeps it open (a test may drop it to close it).
    EventSender tx;
    State hub;
    StepWorkers& workers;
    // Whether a round takes the answers on the channel; a test that takes an answer itself turns it off.
    bool take_answers = true;
    std::vector<std::unique_ptr<FakeConn>> conns;

    HubFixture();
    ~HubFixture();
    void add_file(const std::string& id);
    FakeConn& conn(net::IpAddr address = net::IpAddr::v4(192, 0, 2, 1), uint64_t queue_len = 1024,
                   uint64_t conn_cap = UINT64_MAX);
    // One event of a round, and the jobs it handed to lanes not held.
    void step(Event e);
    // Ends a round: the answers on the channel (and the jobs they hand out), then the round's end; then,
    // unless the disk holds flushes, the end of the flush it began, which the hub takes in.
    void finish_round();
    // The end of the flush under way, once the disk has told it, in a round of its own; and so on for
    // the flush that round begins.
    void land_flushes();
    template <class... E>
    void round(E&&... events) {
        (step(std::forward<E>(events)), ...);
        finish_round();
    }
    // The rounds the hub's loop runs once no other event comes: one while something is on the hub's
    // channel or the hub asked to come round at once (a bounded number).
    void rounds_until_idle();
    // Runs the oldest job of a held lane and takes its answer from the channel, for a round of its own.
    Event run_held(Lane lane);
    // What a joiner's peer reads once its loop has written out all the hub hands it: its queue, and while
    // the hub still holds messages behind its welcome, a round on its loop's word that the queue has
    // emptied, and its queue again.
    std::vector<Sent> received(FakeConn& c);
    // A member joined to `file` through its edit link; its queue is emptied.
    FakeConn& member(const std::string& file, std::string name = "Ann",
                     net::IpAddr address = net::IpAddr::v4(192, 0, 2, 1));
    ClientId client_of(const FakeConn& c) const;
};

doc::Change rename_page(std::string name);

CM changes(uint64_t base, uint64_t number, std::string name);

// `count` frames made by `client` on the page, as batch `number`: deleting the page then comes back as
// count + 1 re-created layers.
CM frames_on_page(ClientId client, uint64_t base, uint64_t number, uint32_t count);

}  // namespace corvanta::live::hub::testing
