// The relay load driver: rooms of live-editing clients, each sending a small SetProp batch at a fixed
// interval (open loop: sends never wait for answers), measuring the batches delivered per second and the
// time from a batch's send to its receipt by each other member of the room (p50, p99, p99.9).
//
//   corvanta_relay_bench --connect HOST:PORT --key KEY [--rooms N] [--clients N] [--interval-ms N]
//                        [--seconds N] [--threads N]
//   corvanta_relay_bench --self DIR [...]     (an in-process server whose change logs are files in DIR,
//                                              written and fdatasync'ed once per touched file each round)
//   corvanta_relay_bench --peer yws --connect HOST:PORT --updates FILE [...]
//                                             (a y-websocket server: see yws.hpp and bench/load/)
//   common: [--warmup N] (seconds before counting) [--csv FILE] (deliveries and latency by the second)
//           [--server-pid PID] (the server's CPU time and peak memory, from /proc)
//           [--slow N] (the first N members of the first room join and then neither read nor send:
//           readers that can't keep up, which the server sheds while the others go on)
//
// With --connect the driver publishes its rooms through the server's management connection with the
// server key and joins them through their edit links.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "corvanta/document/session/session.hpp"
#include "corvanta/document/tree/document.hpp"
#include "corvanta/live/hosting.hpp"
#include "corvanta/net/websocket/websocket.hpp"
#include "corvanta/net/wire/wire.hpp"
#include "drive.hpp"
#include "outbox.hpp"
#include "series.hpp"
#include "yws.hpp"

namespace {

using namespace corvanta;
using CM = doc::ClientMessage;
using SM = doc::ServerMessage;
// A server that stops answering (out of descriptors, say) fails the run instead of hanging it.
constexpr int kIoTimeoutS = 10;

struct Options {
    bench::Endpoint server;
    std::string key;
    std::string self_dir;
    int rooms = 10;
    int clients = 10;
    int interval_ms = 50;
    int seconds = 10;
    int threads = 4;
    int warmup = 0;
    int server_pid = 0;
    std::string peer = "corvanta";
    std::string updates;
    std::string csv;
    int slow = 0;  // members of the first room that join and then never read
};

doc::Document new_document() {
    doc::Document d = doc::Document::new_empty("Relay");
    if (!d.add_page("Page 1").ok()) std::abort();
    d.set_current_page(d.pages().front());
    return d;
}

// ---- the in-process server of --self: change logs as files, one write and one fdatasync per touched
// file per round, the files of a round synced concurrently.
class FileLogStore : public live::hub::HubStore, public live::hub::StoreWaits {
  public:
    explicit FileLogStore(std::string dir) : dir_(std::move(dir)) {}
    ~FileLogStore() override {
        for (auto& [id, f] : files_)
            if (f.fd >= 0) ::close(f.fd);
    }
    std::optional<std::string> admit_connection(const net::IpAddr&) override { return std::nullopt; }
    std::optional<std::string> check_server_key(std::string_view) override { return std::nullopt; }
    Result<live::hub::LinkGrant, std::string> check_link(std::string_view file,
                                                         std::string_view token) override {
        if (token != "t" + std::string(file)) return Err{std::string("this link isn't valid")};
        return live::hub::LinkGrant{"l" + std::string(file), doc::Access::Edit};
    }
    Result<doc::Session, std::string> open_file(std::string_view file) override {
        auto& f = files_[std::string(file)];
        if (f.fd < 0) {
            const std::string path = dir_ + "/" + std::string(file) + ".log";
            f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_TRUNC, 0600);
            if (f.fd < 0) return Err{std::string("can't open ") + path};
        }
        doc::Session s = doc::Session::create(
            new_document(), doc::SessionLimits{.max_message_bytes = 1 << 20, .max_recent_bytes = 64 << 20});
        s.start_log();
        return s;
    }
    live::hub::HostInfo host_info(std::string_view) override { return {}; }
    void log_changes(std::string_view file, doc::Session& session) override {
        const std::vector<doc::JournalEntry> taken = session.take_log();
        if (taken.empty()) return;
        auto& f = files_[std::string(file)];
        for (const auto& e : taken) {
            Bytes body = doc::encode_journal_entry(e);
            const uint32_t n = static_cast<uint32_t>(body.size());
            f.pending.insert(f.pending.end(), reinterpret_cast<const uint8_t*>(&n),
                             reinterpret_cast<const uint8_t*>(&n) + 4);
            f.pending.insert(f.pending.end(), body.begin(), body.end());
        }
    }
    std::vector<std::string> flush_logs() override {
        std::vector<std::pair<const std::string*, File*>> touched;
        for (auto& [id, f] : files_)
            if (!f.pending.empty()) touched.emplace_back(&id, &f);
        std::vector<std::future<bool>> syncs;
        syncs.reserve(touched.size());
        for (auto& [id, f] : touched) {
            syncs.push_back(std::async(std::launch::async, [f = f] {
                const bool ok = ::write(f->fd, f->pending.data(), f->pending.size()) ==
                                    static_cast<ssize_t>(f->pending.size()) &&
                                ::fdatasync(f->fd) == 0;
                f->pending.clear();
                return ok;
            }));
        }
        std::vector<std::string> failed;
        for (size_t i = 0; i < syncs.size(); ++i)
            if (!syncs[i].get()) failed.push_back(*touched[i].first);
        ++rounds;
        return failed;
    }
    std::optional<std::string> check_change_size(std::string_view, const doc::Session&, uint64_t) override {
        return std::nullopt;
    }
    void close_file(std::string_view, doc::Session) override {}
    void save(const live::hub::OpenFiles&) override {}
    // Nothing runs in the background: the logs are written as the hub takes them in.
    std::vector<std::string> finish_flush() override { return flush_logs(); }
    live::hub::StoreWaits& waits(const no_wait::Allow&) override { return *this; }
    void settle_flush() override {}
    void settle(std::optional<std::string_view>) override {}
    bool check_limit(const net::IpAddr&, live::hub::LimitKind, clock::Instant) override { return true; }
    store::WithWrite<std::optional<std::string>> report(std::string_view, const std::optional<std::string>&,
                                                        const net::IpAddr&, std::string_view) override {
        return {};
    }
    live::hub::ManageOutcome manage(const net::IpAddr&, const doc::ManageRequest&, const live::hub::FileView&,
                                    std::optional<store::PreparedPublish>) override {
        return {doc::ManageReply{doc::ManageReply::Done{}}, {}, {}, {}};
    }
    live::hub::ManageOutcome manage_as_owner(const net::IpAddr&, const std::optional<std::string>&,
                                             const doc::ManageRequest&, const live::hub::FileView&,
                                             std::optional<store::PreparedPublish>) override {
        return {doc::ManageReply{doc::ManageReply::Done{}}, {}, {}, {}};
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
    Result<live::hub::HostInfo, std::string> server_info(const net::IpAddr&, std::string_view,
                                                         std::string_view) override {
        return live::hub::HostInfo{};
    }
    Result<std::pair<std::string, std::string>, std::string> join_by_code(const net::IpAddr&,
                                                                          std::string_view) override {
        return Err{std::string("no")};
    }
    Result<store::WithWrite<std::string>, std::string> team_request(const net::IpAddr&,
                                                                    std::string_view) override {
        return Err{std::string("no")};
    }

    std::atomic<uint64_t> rounds{0};

  private:
    struct File {
        int fd = -1;
        Bytes pending;
    };
    std::string dir_;
    std::map<std::string, File> files_;
};

// ---- a client: a handshaken socket, read without blocking by a small frame parser (the server's
// frames are never masked).
struct Client : relay::DrivenClient {
    int room = 0;
    uint64_t seq = 0;  // the latest sequence number seen
    uint64_t batch = 0;
    doc::ClientId id = 0;
};

struct Stats {
    explicit Stats(int64_t origin) : series(origin) {}
    std::mutex mutex;
    relay::Series series;  // deliveries and their latencies by the second
    uint64_t sent = 0;
    uint64_t rejected = 0;
    uint64_t closed = 0;
};

void handle_message(Client& c, ByteSpan payload, Stats& local, int64_t received_at) {
    auto m = net::wire::decode_server(payload, UINT64_MAX);
    if (!m.ok()) return;
    if (auto* w = m->get_if<SM::Welcome>()) {
        c.seq = w->seq;
        c.id = w->client;
        c.joined = true;
    } else if (auto* b = m->get_if<SM::Batch>()) {
        c.seq = std::max(c.seq, b->batch->seq);
        if (b->batch->client == c.id) return;  // our own batch coming back
        std::optional<int64_t> sent;
        for (const auto& ch : b->batch->changes) {
            if (auto* sp = std::get_if<doc::Change::SetProp>(&ch.v)) {
                if (sp->value.is_string()) {
                    const std::string s(sp->value.as_string());
                    if (s.size() > 1 && s[0] == 't') sent = std::stoll(s.substr(1));
                }
            }
        }
        if (sent)
            local.series.delivered(received_at, received_at - *sent);
        else
            local.series.delivered_unstamped(received_at);
    } else if (m->is<SM::Rejected>()) {
        ++local.rejected;
    }
}

void run_clients(const Options& o, std::vector<Client*> mine, Stats& stats, std::atomic<bool>& stop,
                 int64_t origin) {
    Stats local(origin);
    auto queue = [](Client& c, const CM& m) {
        auto bytes = net::wire::encode_client(m);
        return bytes.ok() && relay::send_queued(c.fd, c.out,
                                                net::ws::encode_frame(net::ws::Role::Client,
                                                                      net::ws::Opcode::Binary, true, *bytes));
    };
    relay::drive_clients(
        mine, int64_t{o.interval_ms} * 1'000'000, stop,
        [&](Client& c, int64_t now) {
            const std::string stamp = "t" + std::to_string(relay::now_ns());
            CM batch{CM::Changes{
                c.seq, ++c.batch, {doc::Change::SetProp{1, doc::NodeProp::Name, json::Value(stamp)}}}};
            ++local.sent;
            local.series.sent(now);
            return queue(c, batch);
        },
        [&](Client& c) { return queue(c, CM{CM::Ping{}}); },
        [&](Client& c, int64_t at) {
            return bench::take_frames(c.in, [&](uint8_t op, ByteSpan p) {
                if (op == 2) handle_message(c, p, local, at);
            });
        },
        local.closed);
    std::lock_guard lock(stats.mutex);
    stats.series.merge(local.series);
    stats.sent += local.sent;
    stats.rejected += local.rejected;
    stats.closed += local.closed;
}

// Publishes `rooms` files through the management connection; their (file id, edit token) pairs. The
// server allows each address a burst of 60 changes to its files and then one a second, so against a
// loopback server every 50 rooms are published from a loopback source address of their own
// (127.0.100.1, 127.0.100.2, ...).
std::vector<std::pair<std::string, std::string>> publish_rooms(const Options& o) {
    constexpr int kPerAddress = 50;
    std::vector<std::pair<std::string, std::string>> out;
    in_addr server{};
    const bool loopback =
        ::inet_pton(AF_INET, o.server.host.c_str(), &server) == 1 && (ntohl(server.s_addr) >> 24) == 127;
    for (int first = 0, k = 0; first < o.rooms; first += kPerAddress, ++k) {
        const std::string source = "127.0.100." + std::to_string(k % 254 + 1);
        const size_t before = out.size();
        bench::PublishOptions publish;
        if (loopback && o.rooms > kPerAddress) publish.source = source;
        publish.first = first;
        publish.client = "relay-bench/1";
        publish.io_timeout_s = kIoTimeoutS;
        bench::publish_rooms(o.server, o.key, new_document(), std::min(kPerAddress, o.rooms - first),
                             "Relay ", publish, out);
        if (out.size() - before != static_cast<size_t>(std::min(kPerAddress, o.rooms - first))) break;
    }
    return out;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: corvanta_relay_bench (--connect HOST:PORT --key KEY | --self DIR) [--rooms N] "
        "[--clients N] [--interval-ms N] [--seconds N] [--threads N] [--warmup N] [--csv FILE] "
        "[--server-pid PID] [--slow N]\n"
        "       corvanta_relay_bench --peer yws --connect HOST:PORT --updates FILE [same options]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--connect") {
            auto e = bench::parse_endpoint(value());
            if (!e) return usage();
            o.server = *e;
        } else if (a == "--key") {
            o.key = value();
        } else if (a == "--self") {
            o.self_dir = value();
        } else if (a == "--rooms") {
            o.rooms = std::stoi(value());
        } else if (a == "--clients") {
            o.clients = std::stoi(value());
        } else if (a == "--interval-ms") {
            o.interval_ms = std::stoi(value());
        } else if (a == "--seconds") {
            o.seconds = std::stoi(value());
        } else if (a == "--threads") {
            o.threads = std::max(1, std::stoi(value()));
        } else if (a == "--warmup") {
            o.warmup = std::max(0, std::stoi(value()));
        } else if (a == "--server-pid") {
            o.server_pid = std::stoi(value());
        } else if (a == "--peer") {
            o.peer = value();
            if (o.peer != "corvanta" && o.peer != "yws") return usage();
        } else if (a == "--updates") {
            o.updates = value();
        } else if (a == "--csv") {
            o.csv = value();
        } else if (a == "--slow") {
            o.slow = std::max(0, std::stoi(value()));
        } else {
            return usage();
        }
    }
    if (o.self_dir.empty() && o.server.port == 0) return usage();

    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
        nofile.rlim_cur = nofile.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &nofile);
    }

    const relay::RunShape shape{o.peer,   o.rooms,   o.clients,    o.interval_ms,
                                o.warmup, o.seconds, o.server_pid, o.csv};
    if (o.peer == "yws") {
        if (o.updates.empty() || !o.self_dir.empty()) return usage();
        return relay::yws::run(
            relay::yws::Options{o.server.host, o.server.port, o.updates, o.threads, shape});
    }

    std::optional<live::Hosting> hosting;
    FileLogStore* self_store = nullptr;
    std::vector<std::pair<std::string, std::string>> rooms;
    if (!o.self_dir.empty()) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) return 1;
        live::HostingLimits limits;
        limits.max_connections = static_cast<uint64_t>(o.rooms) * static_cast<uint64_t>(o.clients) + 16;
        auto store = std::make_unique<FileLogStore>(o.self_dir);
        self_store = store.get();
        auto started = live::hosting::start(net::Socket(fd), std::move(store), limits);
        if (!started.ok()) {
            std::fprintf(stderr, "%s\n", started.error().c_str());
            return 1;
        }
        hosting.emplace(std::move(started).value());
        o.server.port = hosting->port();
        for (int r = 0; r < o.rooms; ++r)
            rooms.emplace_back("r" + std::to_string(r), "tr" + std::to_string(r));
    } else {
        rooms = publish_rooms(o);
        if (static_cast<int>(rooms.size()) != o.rooms) {
            std::fprintf(stderr, "couldn't publish %d rooms (got %zu)\n", o.rooms, rooms.size());
            return 1;
        }
    }

    std::vector<std::unique_ptr<Client>> clients;
    for (int r = 0; r < o.rooms; ++r) {
        for (int k = 0; k < o.clients; ++k) {
            auto c = std::make_unique<Client>();
            c->room = r;
            c->slow = r == 0 && k < o.slow;
            bench::ClientOptions connect;
            connect.io_timeout_s = kIoTimeoutS;
            c->fd = bench::open_client(o.server, connect);
            if (c->fd < 0) {
                std::fprintf(stderr, "connection %zu failed\n", clients.size());
                return 1;
            }
            if (c->slow) {
                // A small receive buffer: what the server sends it piles up on the server's side soon.
                const int small = 4096;
                (void)::setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            }
            const auto& [file, token] = rooms[static_cast<size_t>(r)];
            if (!bench::send_message(
                    c->fd, bench::join_message(file, token, "c" + std::to_string(k), "relay-bench/1")))
                return 1;
            clients.push_back(std::move(c));
        }
    }

    const int64_t origin = relay::now_ns();
    Stats stats(origin);
    const relay::Window window = relay::run_threads(
        clients, o.threads, shape, origin, [&](const std::vector<Client*>& mine, std::atomic<bool>& stop) {
            run_clients(o, mine, stats, stop, origin);
        });

    const auto joined =
        std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c->joined; });
    relay::report(shape, stats.series, window, stats.sent, stats.rejected, stats.closed,
                  static_cast<uint64_t>(joined));
    if (self_store)
        std::printf("hub rounds (one write and fdatasync per touched file each): %llu\n",
                    static_cast<unsigned long long>(self_store->rounds.load()));
    if (hosting) hosting->stop();
    return 0;
}
