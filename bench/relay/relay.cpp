// The relay load driver: rooms of live-editing clients, each sending a small SetProp batch at a fixed
// interval (open loop: sends never wait for answers), measuring the batches delivered per second and the
// time from a batch's send to its receipt by each other member of the room (p50, p99, p99.9).
//
//   corvanta_relay_bench --connect HOST:PORT --key KEY [--rooms N] [--clients N] [--interval-ms N]
//                        [--seconds N] [--threads N]
//   corvanta_relay_bench --self DIR [...]     (an in-process server whose change logs are files in DIR,
//                                              written and fdatasync'ed once per touched file each round)
//
// With --connect the driver publishes its rooms through the server's management connection with the
// server key and joins them through their edit links.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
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

#include "corvanta/document/session/session.hpp"
#include "corvanta/document/tree/document.hpp"
#include "corvanta/live/hosting.hpp"
#include "corvanta/net/stream/stream.hpp"
#include "corvanta/net/websocket/websocket.hpp"
#include "corvanta/net/wire/wire.hpp"

namespace {

using namespace corvanta;
using Clock = std::chrono::steady_clock;
using CM = doc::ClientMessage;
using SM = doc::ServerMessage;

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string key;
    std::string self_dir;
    int rooms = 10;
    int clients = 10;
    int interval_ms = 50;
    int seconds = 10;
    int threads = 4;
};

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

doc::Document new_document() {
    doc::Document d = doc::Document::new_empty("Relay");
    if (!d.add_page("Page 1").ok()) std::abort();
    d.current_page = d.pages.front();
    return d;
}

// ---- the in-process server of --self: change logs as files, one write and one fdatasync per touched
// file per round, the files of a round synced concurrently.
class FileLogStore : public live::hub::HubStore {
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
        s.log.emplace();
        return s;
    }
    live::hub::HostInfo host_info(std::string_view) override { return {}; }
    void log_changes(std::string_view file, doc::Session& session) override {
        if (!session.log || session.log->empty()) return;
        auto& f = files_[std::string(file)];
        for (const auto& e : *session.log) {
            Bytes body = doc::encode_journal_entry(e);
            const uint32_t n = static_cast<uint32_t>(body.size());
            f.pending.insert(f.pending.end(), reinterpret_cast<const uint8_t*>(&n),
                             reinterpret_cast<const uint8_t*>(&n) + 4);
            f.pending.insert(f.pending.end(), body.begin(), body.end());
        }
        session.log->clear();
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
    bool check_limit(const net::IpAddr&, live::hub::LimitKind, clock::Instant) override { return true; }
    std::optional<std::string> report(std::string_view, const std::optional<std::string>&, const net::IpAddr&,
                                      std::string_view) override {
        return std::nullopt;
    }
    live::hub::ManageOutcome manage(const net::IpAddr&, const doc::ManageRequest&,
                                    const live::hub::FileView&) override {
        return {doc::ManageReply{doc::ManageReply::Done{}}, {}, {}, {}};
    }
    live::hub::ManageOutcome manage_as_owner(const net::IpAddr&, const std::optional<std::string>&,
                                             const doc::ManageRequest&, const live::hub::FileView&) override {
        return {doc::ManageReply{doc::ManageReply::Done{}}, {}, {}, {}};
    }
    doc::LibraryReply library_request(const net::IpAddr&, std::string_view, doc::Access,
                                      const doc::LibraryRequest&) override {
        return doc::LibraryReply{doc::LibraryReply::NoLibrary{}};
    }
    doc::DirectoryReply directory_request(const net::IpAddr&, bool, const doc::DirectoryRequest&) override {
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
    Result<std::string, std::string> team_request(const net::IpAddr&, std::string_view) override {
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
struct Client {
    int fd = -1;
    int room = 0;
    uint64_t seq = 0;  // the latest sequence number seen
    uint64_t batch = 0;
    doc::ClientId id = 0;
    Bytes in;
    int64_t next_send = 0;
    bool joined = false;
    bool dead = false;
};

struct Stats {
    std::mutex mutex;
    std::vector<int64_t> latencies;  // ns
    uint64_t delivered = 0;
    uint64_t sent = 0;
    uint64_t rejected = 0;
    uint64_t closed = 0;
};

int connect_to(const Options& o) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(o.host.c_str(), std::to_string(o.port).c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    for (auto* a = res; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd >= 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

bool write_all(int fd, ByteSpan b) {
    size_t off = 0;
    for (int spins = 0; off < b.size() && spins < 100000; ++spins) {
        const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        return false;
    }
    return off == b.size();
}

bool send_message(int fd, const CM& m) {
    auto bytes = net::wire::encode_client(m);
    if (!bytes.ok()) return false;
    Bytes frame = net::ws::encode_frame(net::ws::Role::Client, net::ws::Opcode::Binary, true, *bytes);
    return write_all(fd, frame);
}

// A handshaken, blocking socket; -1 on failure.
int open_client(const Options& o) {
    const int fd = connect_to(o);
    if (fd < 0) return -1;
    auto streams = net::dup_socket(net::Socket(fd));
    if (!streams.ok()) return -1;
    auto shaken = net::ws::client_handshake(streams->reader, o.host, "/");
    if (!shaken.ok() || !shaken->leftover.empty()) return -1;
    // Keep one descriptor; the others close with the streams.
    return ::dup(streams->socket.fd());
}

// Takes whole frames out of `c.in`; calls `on` with each binary payload. False when the server closed.
template <class F>
bool take_frames(Client& c, F&& on) {
    size_t pos = 0;
    bool open = true;
    for (;;) {
        if (c.in.size() - pos < 2) break;
        const uint8_t* p = c.in.data() + pos;
        const uint8_t op = p[0] & 0x0F;
        uint64_t len = p[1] & 0x7F;
        size_t head = 2;
        if (len == 126) {
            if (c.in.size() - pos < 4) break;
            len = (uint64_t{p[2]} << 8) | p[3];
            head = 4;
        } else if (len == 127) {
            if (c.in.size() - pos < 10) break;
            len = 0;
            for (int i = 0; i < 8; ++i)
                len = (len << 8) | p[2 + i];
            head = 10;
        }
        if (c.in.size() - pos < head + len) break;
        if (op == 2) on(ByteSpan(p + head, len));
        if (op == 8) open = false;
        pos += head + len;
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(pos));
    return open;
}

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
        ++local.delivered;
        for (const auto& ch : b->batch->changes) {
            if (auto* sp = std::get_if<doc::Change::SetProp>(&ch.v)) {
                if (sp->value.is_string()) {
                    const std::string s(sp->value.as_string());
                    if (s.size() > 1 && s[0] == 't')
                        local.latencies.push_back(received_at - std::stoll(s.substr(1)));
                }
            }
        }
    } else if (m->is<SM::Rejected>()) {
        ++local.rejected;
    }
}

void run_clients(const Options& o, std::vector<Client*> mine, Stats& stats, std::atomic<bool>& stop) {
    Stats local;
    std::vector<pollfd> fds(mine.size());
    Bytes buf(1 << 16);
    while (!stop.load()) {
        const int64_t now = now_ns();
        int64_t next = now + 10'000'000;
        for (auto* c : mine) {
            if (c->dead || !c->joined) continue;
            if (c->next_send <= now) {
                const std::string stamp = "t" + std::to_string(now_ns());
                CM batch{CM::Changes{
                    c->seq, ++c->batch, {doc::Change::SetProp{1, doc::NodeProp::Name, json::Value(stamp)}}}};
                if (!send_message(c->fd, batch)) c->dead = true;
                ++local.sent;
                c->next_send += int64_t{o.interval_ms} * 1'000'000;
                if (c->next_send < now)
                    c->next_send = now + int64_t{o.interval_ms} * 1'000'000;  // fell behind
            }
            next = std::min(next, c->next_send);
        }
        for (size_t i = 0; i < mine.size(); ++i)
            fds[i] = {mine[i]->dead ? -1 : mine[i]->fd, POLLIN, 0};
        const int wait_ms = static_cast<int>(std::max<int64_t>(0, (next - now_ns()) / 1'000'000));
        if (::poll(fds.data(), fds.size(), wait_ms) <= 0) continue;
        for (size_t i = 0; i < mine.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Client& c = *mine[i];
            const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    c.dead = true;
                    ++local.closed;
                }
                continue;
            }
            c.in.insert(c.in.end(), buf.begin(), buf.begin() + n);
            const int64_t at = now_ns();
            if (!take_frames(c, [&](ByteSpan p) { handle_message(c, p, local, at); })) {
                c.dead = true;
                ++local.closed;
            }
        }
    }
    std::lock_guard lock(stats.mutex);
    stats.latencies.insert(stats.latencies.end(), local.latencies.begin(), local.latencies.end());
    stats.delivered += local.delivered;
    stats.sent += local.sent;
    stats.rejected += local.rejected;
    stats.closed += local.closed;
}

// Publishes `rooms` files through the management connection; their (file id, edit token) pairs.
std::vector<std::pair<std::string, std::string>> publish_rooms(const Options& o) {
    std::vector<std::pair<std::string, std::string>> out;
    const int fd = open_client(o);
    if (fd < 0) return out;
    auto changes = doc::Session::create(new_document(), {}).full_state();
    if (!changes.ok()) return out;
    net::Socket keep(fd);
    auto streams = net::dup_socket(std::move(keep));
    if (!streams.ok()) return out;
    net::ws::Reader reader(streams->reader, net::ws::Role::Client, 1u << 30);
    auto next = [&]() -> std::optional<SM> {
        for (int i = 0; i < 100; ++i) {
            auto m = reader.next();
            if (!m.ok()) return std::nullopt;
            if (m->kind != net::ws::MessageKind::Binary) continue;
            auto d = net::wire::decode_server(m->data, UINT64_MAX);
            if (d.ok()) return std::move(d).value();
        }
        return std::nullopt;
    };
    const int wfd = streams->socket.fd();
    if (!send_message(wfd, CM{CM::ManageHello{doc::PROTOCOL, o.key, "relay-bench/1"}}) || !next()) return out;
    for (int r = 0; r < o.rooms; ++r) {
        doc::ManageRequest req{doc::ManageRequest::Publish{"Relay " + std::to_string(r), *changes}};
        if (!send_message(wfd, CM{CM::Manage{req}})) break;
        auto reply = next();
        if (!reply) break;
        auto* m = reply->get_if<SM::Manage>();
        auto* p = m ? m->reply.get_if<doc::ManageReply::Published>() : nullptr;
        if (!p) {
            std::fprintf(stderr, "publishing failed\n");
            break;
        }
        out.emplace_back(p->file.id, p->edit.token);
    }
    return out;
}

int64_t percentile(std::vector<int64_t>& v, double q) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

int usage() {
    std::fprintf(stderr,
                 "usage: corvanta_relay_bench (--connect HOST:PORT --key KEY | --self DIR) [--rooms N] "
                 "[--clients N] [--interval-ms N] [--seconds N] [--threads N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--connect") {
            const std::string hp = value();
            const auto colon = hp.rfind(':');
            if (colon == std::string::npos) return usage();
            o.host = hp.substr(0, colon);
            if (o.host.size() > 2 && o.host.front() == '[') o.host = o.host.substr(1, o.host.size() - 2);
            o.port = static_cast<uint16_t>(std::stoi(hp.substr(colon + 1)));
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
        } else {
            return usage();
        }
    }
    if (o.self_dir.empty() && o.port == 0) return usage();

    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
        nofile.rlim_cur = nofile.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &nofile);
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
        o.port = hosting->port();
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
            c->fd = open_client(o);
            if (c->fd < 0) {
                std::fprintf(stderr, "connection %zu failed\n", clients.size());
                return 1;
            }
            CM::Join j;
            j.protocol = doc::PROTOCOL;
            j.file = rooms[static_cast<size_t>(r)].first;
            j.token = rooms[static_cast<size_t>(r)].second;
            j.name = "c" + std::to_string(k);
            j.client = "relay-bench/1";
            if (!send_message(c->fd, CM{j})) return 1;
            // Spread the first sends over one interval.
            c->next_send =
                now_ns() + static_cast<int64_t>(clients.size() % 97) * o.interval_ms * 1'000'000 / 97;
            clients.push_back(std::move(c));
        }
    }

    Stats stats;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const int t = std::min<int>(o.threads, static_cast<int>(clients.size()));
    for (int i = 0; i < t; ++i) {
        std::vector<Client*> mine;
        for (size_t k = static_cast<size_t>(i); k < clients.size(); k += static_cast<size_t>(t))
            mine.push_back(clients[k].get());
        threads.emplace_back([&, mine] {
            try {
                run_clients(o, mine, stats, stop);
            } catch (...) {
            }
        });
    }
    const auto began = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    stop = true;
    for (auto& th : threads)
        th.join();
    const double secs = std::chrono::duration<double>(Clock::now() - began).count();
    for (auto& c : clients)
        ::close(c->fd);

    std::printf("rooms=%d clients/room=%d interval=%dms seconds=%.1f\n", o.rooms, o.clients, o.interval_ms,
                secs);
    std::printf("batches sent: %llu (%.0f/s), rejected: %llu, connections lost: %llu\n",
                static_cast<unsigned long long>(stats.sent), static_cast<double>(stats.sent) / secs,
                static_cast<unsigned long long>(stats.rejected),
                static_cast<unsigned long long>(stats.closed));
    std::printf("delivered messages: %llu (%.0f/s)\n", static_cast<unsigned long long>(stats.delivered),
                static_cast<double>(stats.delivered) / secs);
    std::printf("send-to-receipt latency: p50 %.2f ms, p99 %.2f ms, p99.9 %.2f ms\n",
                static_cast<double>(percentile(stats.latencies, 0.50)) / 1e6,
                static_cast<double>(percentile(stats.latencies, 0.99)) / 1e6,
                static_cast<double>(percentile(stats.latencies, 0.999)) / 1e6);
    if (self_store)
        std::printf("hub rounds (one write and fdatasync per touched file each): %llu\n",
                    static_cast<unsigned long long>(self_store->rounds.load()));
    if (hosting) hosting->stop();
    return 0;
}
