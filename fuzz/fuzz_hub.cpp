// Hostile connections against the hub: the input is a run of frames (one byte choosing one of four
// connections and what happens to it, two bytes of length, then a client message in its wire form).
// Connections say hello with anything, send anything, leave and come back, and the clock moves. Whatever
// they do, the hub must not crash, every round must end with an empty outbox, no batch may reach a
// connection unless its log record was synced first, and nobody may see a file it was not admitted to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "corvanta/document/session/session.hpp"
#include "corvanta/document/tree/document.hpp"
#include "corvanta/net/wire/wire.hpp"
#include "hub/state.hpp"
#include "target.hpp"

namespace {

using namespace corvanta;
using namespace corvanta::live;
using namespace corvanta::live::hub;

doc::SessionLimits fuzz_limits() {
    doc::SessionLimits l;
    l.max_batch_changes = 64;
    l.max_layers = 200;
    l.max_people = 6;
    l.max_recent_batches = 8;
    l.max_recent_bytes = 1 << 16;
    l.max_message_bytes = 1 << 16;
    return l;
}

struct Disk {
    std::map<std::string, std::set<uint64_t>, std::less<>> synced;  // batch sequence numbers on disk
    std::map<std::string, std::vector<doc::JournalEntry>, std::less<>> framed;
    bool fail_next = false;
};

// A store of two files, "a" (link "ta", edit) and "b" (link "tb", view), kept in memory.
class Store : public HubStore, public StoreWaits {
  public:
    explicit Store(std::shared_ptr<Disk> d) : d_(std::move(d)) {}
    std::optional<std::string> admit_connection(const net::IpAddr&) override { return std::nullopt; }
    std::optional<std::string> check_server_key(std::string_view key) override {
        if (key == "k") return std::nullopt;
        return std::string("wrong server key");
    }
    Result<LinkGrant, std::string> check_link(std::string_view file, std::string_view token) override {
        if (file == "a" && token == "ta") return LinkGrant{"la", doc::Access::Edit};
        if (file == "b" && token == "tb") return LinkGrant{"lb", doc::Access::View};
        return Err{std::string("this link isn't valid (it may have been revoked)")};
    }
    Result<doc::Session, std::string> open_file(std::string_view) override {
        doc::Document d = doc::Document::new_empty("F");
        if (!d.add_page("Page 1").ok()) std::abort();
        doc::Session s = doc::Session::create(std::move(d), fuzz_limits());
        s.start_log();
        return s;
    }
    HostInfo host_info(std::string_view) override { return {}; }
    void log_changes(std::string_view file, doc::Session& s) override {
        std::vector<doc::JournalEntry> taken = s.take_log();
        if (taken.empty()) return;
        auto& f = d_->framed[std::string(file)];
        for (auto& e : taken)
            f.push_back(std::move(e));
    }
    std::vector<std::string> flush_logs() override {
        std::vector<std::string> failed;
        for (auto& [file, entries] : d_->framed) {
            if (entries.empty()) continue;
            if (d_->fail_next) {
                failed.push_back(file);
            } else {
                for (auto& e : entries)
                    if (auto* a = std::get_if<doc::JournalEntry::Accepted>(&e.v))
                        d_->synced[file].insert(a->batch->seq);
            }
            entries.clear();
        }
        d_->fail_next = false;
        return failed;
    }
    std::optional<std::string> check_change_size(std::string_view, const doc::Session&,
                                                 uint64_t size) override {
        if (size > 4000) return std::string("too big");
        return std::nullopt;
    }
    void close_file(std::string_view file, doc::Session s) override {
        log_changes(file, s);
        (void)flush_logs();
    }
    void save(const OpenFiles&) override {}
    // Nothing runs in the background: the logs are written as the hub takes them in.
    std::vector<std::string> finish_flush() override { return flush_logs(); }
    StoreWaits& waits(const no_wait::Allow&) override { return *this; }
    void settle_flush() override {}
    void settle(std::optional<std::string_view>) override {}
    bool check_limit(const net::IpAddr&, LimitKind, clock::Instant) override { return ++charged_ % 97 != 0; }
    store::WithWrite<std::optional<std::string>> report(std::string_view, const std::optional<std::string>&,
                                                        const net::IpAddr&, std::string_view) override {
        return {};
    }
    ManageOutcome manage(const net::IpAddr&, const doc::ManageRequest&, const FileView& view,
                         std::optional<store::PreparedPublish>) override {
        (void)view("a");
        return {doc::ManageReply{doc::ManageReply::Done{}}, {{"a", "la"}}, std::nullopt, std::nullopt};
    }
    ManageOutcome manage_as_owner(const net::IpAddr&, const std::optional<std::string>&,
                                  const doc::ManageRequest&, const FileView&,
                                  std::optional<store::PreparedPublish>) override {
        return {doc::ManageReply{doc::ManageReply::Done{}}, {}, std::string("b"), std::nullopt};
    }
    store::Answered<doc::LibraryReply> library_request(const net::IpAddr&, std::string_view, doc::Access,
                                                       const doc::LibraryRequest&,
                                                       store::LibraryOpened) override {
        return doc::LibraryReply{doc::LibraryReply::NoLibrary{}};
    }
    store::Answered<doc::DirectoryReply> directory_request(const net::IpAddr&, bool,
                                                           const doc::DirectoryRequest&,
                                                           store::BundleChecked) override {
        return doc::DirectoryReply{doc::DirectoryReply::Ready{false}};
    }
    Result<HostInfo, std::string> server_info(const net::IpAddr&, std::string_view,
                                              std::string_view owner) override {
        if (owner.empty()) return HostInfo{};
        return Err{std::string("no")};
    }
    Result<std::pair<std::string, std::string>, std::string> join_by_code(const net::IpAddr&,
                                                                          std::string_view) override {
        return Err{std::string("No session with that code")};
    }
    Result<store::WithWrite<std::string>, std::string> team_request(const net::IpAddr&,
                                                                    std::string_view) override {
        return Err{std::string("no team")};
    }

  private:
    std::shared_ptr<Disk> d_;
    uint64_t charged_ = 0;
};

// Records what a failed flush tells the connection's loop to drop unsent.
struct DropBell final : conn::Doorbell {
    void ring() noexcept override {}
    // As the loops keep it: the lowest mark holds.
    void drop_from(uint64_t flight) noexcept override {
        if (flight != 0 && (dropping == 0 || flight < dropping)) dropping = flight;
    }
    uint64_t dropping = 0;
};

struct Conn {
    conn::OutgoingReceiver queue;
    conn::Writer writer;
    std::shared_ptr<DropBell> bell = std::make_shared<DropBell>();
    std::deque<conn::Outgoing> held;  // taken off the queue, waiting at the send gate
    std::optional<conn::GoAheadReceiver> go;
    bool admitted = false;
    std::set<std::string> files;  // files this connection joined
};

// The hub's work off its thread runs as it is handed over; its answers are taken at the round's end.
struct AtOnce final : Workers {
    void run(Lane, Job job) override { job(Charge()); }
    void drop(Lane) override {}
};

}  // namespace

CORVANTA_FUZZ_TARGET(data, size) {
    auto disk = std::make_shared<Disk>();
    clock::Instant now = clock::monotonic_now();
    net::SharedCounter server;
    auto [keep_open, channel] = unbounded_channel<hub::Event>();
    State h(std::make_unique<Store>(disk), net::SharedCounter{}, channel, std::make_unique<AtOnce>(),
            [&now] { return now; });
    // The answers of the round's work, then its end.
    auto end = [&] {
        for (int n = 0; n < 64; ++n) {
            auto answer = h.channel.try_recv();
            if (!answer.ok()) break;
            (void)handle(h, std::move(answer).value());
        }
        end_round(h);
    };
    Conn conns[4];
    uint64_t next_id[4] = {1, 2, 3, 4};
    auto fresh = [&](int i) {
        auto [tx, rx] = bounded_channel<conn::Outgoing>(64);
        conns[i] = Conn{};
        conns[i].queue = std::move(rx);
        conns[i].writer = conn::Writer(std::move(tx), net::SharedCounter{}, net::SharedCounter{}, server,
                                       1 << 16, 1 << 17, 1 << 18, conns[i].bell);
        next_id[i] += 4;
    };
    for (int i = 0; i < 4; ++i)
        fresh(i);

    // After a round: what the send gate lets through is checked and taken, as a connection's loop would,
    // which drops unsent what waits for a flush that failed.
    auto drain = [&] {
        if (!h.outbox.empty()) std::abort();
        for (auto& c : conns) {
            if (c.go && c.go->try_recv().ok()) c.admitted = true;
            auto dropped = [&c](const conn::Outgoing& o) {
                return c.bell->dropping != 0 && o.gate >= c.bell->dropping;
            };
            std::erase_if(c.held, dropped);
            for (;;) {
                auto queued = c.queue.try_recv();
                if (!queued.ok()) break;
                if (!dropped(*queued)) c.held.push_back(std::move(*queued));
            }
            while (!c.held.empty() && c.held.front().gate <= h.gate->durable()) {
                conn::Outgoing item = std::move(c.held.front());
                c.held.pop_front();
                auto* b = std::get_if<conn::Outgoing::Binary>(&item.v);
                if (!b) continue;
                auto m = net::wire::decode_server(*b->bytes, UINT64_MAX);
                if (!m.ok()) std::abort();
                if (auto* batch = m->get_if<doc::ServerMessage::Batch>()) {
                    // A relayed batch must be on disk, in a file this connection joined.
                    bool found = false;
                    for (const auto& f : c.files)
                        if (disk->synced[f].contains(batch->batch->seq)) found = true;
                    if (!found) std::abort();
                }
            }
        }
    };

    size_t pos = 0;
    int in_round = 0;
    while (pos + 3 <= size) {
        const uint8_t op = data[pos];
        const int i = op & 3;
        const size_t len = static_cast<size_t>(data[pos + 1]) | static_cast<size_t>(data[pos + 2]) << 8;
        pos += 3;
        const size_t take = len < size - pos ? len : size - pos;
        auto message = net::wire::decode_client(ByteSpan(data + pos, take), 1 << 16);
        pos += take;
        Conn& c = conns[i];
        switch ((op >> 2) & 7) {
            case 0:
            case 1:
            case 2:
                if (!message.ok()) break;
                if (!c.go && !c.admitted) {
                    auto [tx, rx] = oneshot_channel<conn::GoAhead>();
                    c.go.emplace(std::move(rx));
                    if (auto* j = message->get_if<doc::ClientMessage::Join>()) c.files.insert(j->file);
                    (void)handle(h, hub::Event{hub::Event::Hello{
                                        c.writer, std::move(tx), next_id[i], take, net::Socket{},
                                        net::IpAddr::v4(10, 0, 0, 1), std::move(message).value(),
                                        std::make_shared<conn::MessageBudget>(100.0, 400.0)}});
                } else {
                    (void)handle(
                        h, hub::Event{hub::Event::Message{next_id[i], take, std::move(message).value()}});
                }
                ++in_round;
                break;
            case 3:
                (void)handle(h, hub::Event{hub::Event::Left{next_id[i]}});
                end();
                drain();
                fresh(i);
                in_round = 0;
                break;
            case 4:
                now += std::chrono::milliseconds(op >> 5);
                break;
            case 5:
                disk->fail_next = true;
                break;
            default:
                break;
        }
        if (in_round >= 3 || ((op >> 2) & 7) == 6) {
            end();
            drain();
            in_round = 0;
        }
    }
    end();
    drain();
    stop(h);
    return 0;
}
