// A hub without sockets or disk: a store that keeps its files in memory (with switches for failing
// and slowing its logs), and connections whose writer queues the test reads back.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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

inline doc::SessionLimits test_limits() {
    doc::SessionLimits l;
    l.max_message_bytes = 1 << 20;
    l.max_recent_bytes = 64 << 20;
    return l;
}

inline doc::Document new_file() {
    doc::Document d = doc::Document::new_empty("File");
    EXPECT_TRUE(d.add_page("Page 1").ok());
    d.set_current_page(d.pages().front());
    return d;
}

// One file as the fake store keeps it: its links, its starting document and its change log.
struct FakeFile {
    std::map<std::string, LinkGrant> links;  // token -> grant
    std::vector<doc::JournalEntry> synced;   // on "disk"
    std::vector<doc::JournalEntry> framed;   // framed this round, not yet synced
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
    int message_allowance = 1 << 30;            // messages and light messages passed per address
    std::map<net::IpAddr, int> charged;
    std::function<void()> on_flush;  // runs inside flush_logs, before the logs are "synced"
    std::vector<std::string> calls;  // names of the store calls, in order
    int saves = 0;
    std::vector<std::string> saved;
    ManageOutcome next_outcome{doc::ManageReply{doc::ManageReply::Done{}}, {}, {}, {}};
    // Answers plugin directory requests when set.
    std::function<doc::DirectoryReply(const doc::DirectoryRequest&)> directory;
};

class FakeStore : public HubStore {
  public:
    explicit FakeStore(std::shared_ptr<FakeDisk> disk) : d_(std::move(disk)) {}

    std::optional<std::string> admit_connection(const net::IpAddr& address) override {
        d_->calls.push_back("admit_connection");
        if (d_->blocked.contains(address)) return std::string("blocked");
        return std::nullopt;
    }
    std::optional<std::string> check_server_key(std::string_view key) override {
        if (key == d_->key) return std::nullopt;
        return std::string("wrong server key");
    }
    Result<LinkGrant, std::string> check_link(std::string_view file, std::string_view token) override {
        auto f = d_->files.find(file);
        if (f == d_->files.end())
            return Err{std::string("this file isn't on the server (it may have been removed)")};
        auto l = f->second.links.find(std::string(token));
        if (l == f->second.links.end())
            return Err{std::string("this link isn't valid (it may have been revoked)")};
        return l->second;
    }
    Result<doc::Session, std::string> open_file(std::string_view file) override {
        auto& f = d_->files.find(file)->second;
        ++f.opens;
        d_->calls.push_back("open_file");
        if (f.warm) {
            doc::Session s = std::move(*f.warm);
            f.warm.reset();
            return s;
        }
        doc::Session s = doc::Session::create(new_file(), test_limits());
        s.start_log();
        return s;
    }
    HostInfo host_info(std::string_view) override { return HostInfo{false, "ops", "", 0, 64, std::nullopt}; }
    void log_changes(std::string_view file, doc::Session& session) override {
        auto& f = d_->files.find(file)->second;
        for (auto& e : session.take_log())
            f.framed.push_back(std::move(e));
    }
    std::vector<std::string> flush_logs() override {
        d_->calls.push_back("flush_logs");
        if (d_->on_flush) d_->on_flush();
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
    std::optional<std::string> check_change_size(std::string_view, const doc::Session&, uint64_t) override {
        return d_->refuse_changes;
    }
    void close_file(std::string_view file, doc::Session session) override {
        auto& f = d_->files.find(file)->second;
        ++f.closes;
        log_changes(file, session);
        (void)flush_logs();
        f.warm = std::move(session);
    }
    void save(const OpenFiles& files) override {
        ++d_->saves;
        for (const auto& [id, s] : files)
            d_->saved.push_back(id);
    }
    bool check_limit(const net::IpAddr& address, LimitKind, clock::Instant) override {
        return ++d_->charged[address] <= d_->message_allowance;
    }
    std::optional<std::string> report(std::string_view, const std::optional<std::string>&, const net::IpAddr&,
                                      std::string_view text) override {
        if (text.empty()) return std::string("say what is wrong");
        return std::nullopt;
    }
    ManageOutcome manage(const net::IpAddr&, const doc::ManageRequest&, const FileView&) override {
        return d_->next_outcome;
    }
    ManageOutcome manage_as_owner(const net::IpAddr&, const std::optional<std::string>&,
                                  const doc::ManageRequest&, const FileView&) override {
        return d_->next_outcome;
    }
    doc::LibraryReply library_request(const net::IpAddr&, std::string_view, doc::Access,
                                      const doc::LibraryRequest&) override {
        return doc::LibraryReply{doc::LibraryReply::NoLibrary{}};
    }
    doc::DirectoryReply directory_request(const net::IpAddr&, bool, const doc::DirectoryRequest& r) override {
        if (d_->directory) return d_->directory(r);
        return doc::DirectoryReply{doc::DirectoryReply::Ready{false}};
    }
    Result<HostInfo, std::string> server_info(const net::IpAddr&, std::string_view file,
                                              std::string_view owner) override {
        if (owner.empty() || owner == "owner-" + std::string(file)) return host_info(file);
        return Err{
            std::string("that owner token doesn't manage a file of that id here (it may have been removed or "
                        "expired)")};
    }
    Result<std::pair<std::string, std::string>, std::string> join_by_code(const net::IpAddr&,
                                                                          std::string_view code) override {
        if (code == "123456") return std::make_pair(std::string("f1"), std::string("edit-token"));
        return Err{std::string("No session with that code")};
    }
    Result<std::string, std::string> team_request(const net::IpAddr&, std::string_view file) override {
        if (d_->files.contains(file)) return std::string("team-token");
        return Err{std::string("this file isn't on the server (it may have been removed)")};
    }

  private:
    std::shared_ptr<FakeDisk> d_;
};

// What a connection's writer thread would have sent.
struct Sent {
    std::optional<SM> message;
    std::optional<std::pair<uint16_t, std::string>> close;
};

// One connection as the hub sees it, with the test's ends of its queue, its socket and its go-ahead.
struct FakeConn {
    ConnId id = 0;
    net::IpAddr address;
    conn::OutgoingReceiver queue;
    conn::Writer writer;
    conn::GoAheadReceiver go_ahead;
    int peer = -1;        // the test's end of the socket pair
    int hub_socket = -1;  // handed to the hub with the hello

    FakeConn(ConnId conn, net::IpAddr addr, net::SharedCounter server, uint64_t queue_len = 1024,
             uint64_t conn_cap = UINT64_MAX, uint64_t server_cap = UINT64_MAX,
             net::SharedCounter address_counter = {}, uint64_t address_cap = UINT64_MAX)
        : id(conn), address(addr) {
        auto [tx, rx] = bounded_channel<conn::Outgoing>(queue_len);
        queue = std::move(rx);
        writer = conn::Writer(std::move(tx), net::SharedCounter{}, std::move(address_counter),
                              std::move(server), conn_cap, address_cap, server_cap);
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer = fds[0];
        hub_socket = fds[1];
    }
    ~FakeConn() {
        if (peer >= 0) ::close(peer);
        if (hub_socket >= 0) ::close(hub_socket);
    }
    FakeConn(const FakeConn&) = delete;
    FakeConn& operator=(const FakeConn&) = delete;

    ConnEvent hello(CM message, uint64_t size = 100) {
        auto [tx, rx] = oneshot_channel<conn::GoAhead>();
        go_ahead = std::move(rx);
        const int fd = hub_socket;
        hub_socket = -1;
        return ConnEvent{ConnEvent::Hello{
            writer, std::move(tx), id, size, net::Socket(fd), address, std::move(message), {}}};
    }
    ConnEvent message(CM m, uint64_t size = 50) const {
        return ConnEvent{ConnEvent::Message{id, size, std::move(m)}};
    }
    ConnEvent left() const { return ConnEvent{ConnEvent::Left{id}}; }

    bool admitted() { return go_ahead.try_recv().ok(); }

    // Everything queued so far, decoded.
    std::vector<Sent> take() {
        std::vector<Sent> out;
        for (;;) {
            auto item = queue.try_recv();
            if (!item.ok()) break;
            if (auto* b = std::get_if<conn::Outgoing::Binary>(&item->v)) {
                auto m = net::wire::decode_server(*b->bytes, UINT64_MAX);
                EXPECT_TRUE(m.ok());
                if (m.ok()) out.push_back({std::move(m).value(), std::nullopt});
            } else {
                auto& c = std::get<conn::Outgoing::Close>(item->v);
                out.push_back({std::nullopt, std::make_pair(c.code, c.reason)});
            }
        }
        return out;
    }

    // Whether the hub shut the socket down (the peer reads end-of-stream).
    bool shut_down() const {
        char c;
        return ::recv(peer, &c, 1, MSG_DONTWAIT) == 0;
    }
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
inline std::optional<std::pair<uint16_t, std::string>> close_of(const std::vector<Sent>& sent) {
    for (const auto& s : sent)
        if (s.close) return s.close;
    return std::nullopt;
}

inline CM::Join join_hello(std::string file, std::string token, std::string name = "Ann",
                           std::string words = "app/1") {
    CM::Join j;
    j.protocol = doc::PROTOCOL;
    j.file = std::move(file);
    j.token = std::move(token);
    j.name = std::move(name);
    j.color = "#123456";
    j.client = std::move(words);
    return j;
}

// A hub over a fake store with a hand-driven clock.
struct HubFixture {
    std::shared_ptr<FakeDisk> disk = std::make_shared<FakeDisk>();
    clock::Instant time = clock::monotonic_now();
    net::SharedCounter server_queued;
    uint64_t server_cap = UINT64_MAX;
    State hub{std::make_unique<FakeStore>(disk), net::SharedCounter{}, [this] { return time; }};
    std::vector<std::unique_ptr<FakeConn>> conns;

    HubFixture() {
        add_file("f1");
        add_file("f2");
    }
    void add_file(const std::string& id) {
        auto& f = disk->files[id];
        f.links["edit-token"] = {"link-edit-" + id, doc::Access::Edit};
        f.links["view-token"] = {"link-view-" + id, doc::Access::View};
        f.links["comment-token"] = {"link-comment-" + id, doc::Access::Comment};
    }
    FakeConn& conn(net::IpAddr address = net::IpAddr::v4(192, 0, 2, 1), uint64_t queue_len = 1024,
                   uint64_t conn_cap = UINT64_MAX) {
        conns.push_back(std::make_unique<FakeConn>(conns.size() + 1, address, server_queued, queue_len,
                                                   conn_cap, server_cap));
        return *conns.back();
    }
    // One round with these events.
    void step(ConnEvent e) { EXPECT_TRUE(handle(hub, std::move(e))); }
    template <class... E>
    void round(E&&... events) {
        (step(std::forward<E>(events)), ...);
        end_round(hub);
    }
    // A member joined to `file` through its edit link; its queue is emptied.
    FakeConn& member(const std::string& file, std::string name = "Ann",
                     net::IpAddr address = net::IpAddr::v4(192, 0, 2, 1)) {
        FakeConn& c = conn(address);
        round(c.hello(join_hello(file, "edit-token", std::move(name))));
        EXPECT_TRUE(c.admitted());
        c.take();
        return c;
    }
    ClientId client_of(const FakeConn& c) const { return hub.clients.at(c.id).client; }
};

inline doc::Change rename_page(std::string name) {
    return doc::Change::SetProp{1, doc::NodeProp::Name, json::Value(std::move(name))};
}

inline CM changes(uint64_t base, uint64_t number, std::string name) {
    return CM{CM::Changes{base, number, {rename_page(std::move(name))}}};
}

}  // namespace corvanta::live::hub::testing
