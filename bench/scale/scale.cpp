// The connection scale driver: holds many live-editing connections (rooms x clients, spread over many
// loopback source addresses) on a running server with relay load, measures the server's memory per
// connection and the relay latency, and checks the connection caps while the load runs: a flood from
// one address is refused past the per-address cap while other addresses are still served, and a flood
// from several addresses is refused past the server-wide cap.
//
//   corvanta_scale_bench --connect HOST:PORT --key KEY --server-pid PID [--rooms N] [--clients N]
//                        [--interval-ms N] [--seconds N] [--threads N] [--sources FIRST] [--source-count N]
//                        [--per-address-cap N] [--max-connections N]
//
// Source addresses count up from FIRST (default 127.0.1.1); the floods come from 127.0.2.1 (one
// address) and 127.0.3.1.. (ten addresses), the probes from 127.0.4.x, the publishing from 127.0.5.x.
#include <dirent.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../relay/client.hpp"

namespace {

using namespace corvanta;
using namespace corvanta::bench;
using CM = doc::ClientMessage;
using SM = doc::ServerMessage;

// The defaults fit together: 1000 rooms x 10 clients over 50 source addresses is 200 connections
// per address, which stays under the per-address cap of 300. Raising rooms or clients without
// raising source_count can push the load itself past that cap, and the joins then fail before any
// flood starts.
struct Options {
    Endpoint server;
    std::string key;
    int server_pid = 0;
    int rooms = 1000;
    int clients = 10;
    int interval_ms = 2000;
    int seconds = 60;
    int threads = 4;
    std::string first_source = "127.0.1.1";
    int source_count = 50;
    uint64_t per_address_cap = 300;
    // At 0 the flood from ten addresses and the probe at the cap are skipped, and the first flood
    // is sized without regard to a server-wide cap.
    uint64_t max_connections = 0;
};

// The n-th address counting up from `first` (IPv4).
std::string nth_address(const std::string& first, uint32_t n) {
    in_addr a{};
    if (::inet_pton(AF_INET, first.c_str(), &a) != 1) return first;
    a.s_addr = htonl(ntohl(a.s_addr) + n);
    char out[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, out, sizeof out);
    return out;
}

// The server's resident set in KiB (VmRSS), 0 when it can't be read.
uint64_t rss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // strtoull skips the blanks after the 6 characters of the label and stops at the unit, so
        // the number needs no trimming.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// The server's thread count from the same status file as rss_kib, 0 when the process or the line
// can't be found.
uint64_t server_threads(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::strtoull(line.c_str() + 8, nullptr, 10);
    }
    return 0;
}

// The server's open descriptors, 0 when they can't be counted.
uint64_t server_descriptors(int pid) {
    uint64_t n = 0;
    if (auto* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        // The names in this directory are descriptor numbers, so leaving out those with a leading
        // dot drops "." and ".." and nothing else.
        while (auto* e = ::readdir(dir))
            n += e->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    return n;
}

// What the server's descriptors point at (a path, "socket:[n]", ...), one entry each.
std::multiset<std::string> descriptor_targets(int pid) {
    // A multiset, because several descriptors may point at one target (three at /dev/null, say)
    // and the check at the end of main has to match them entry by entry.
    std::multiset<std::string> out;
    const std::string base = "/proc/" + std::to_string(pid) + "/fd/";
    if (auto* dir = ::opendir(base.c_str())) {
        while (auto* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            char target[512];
            // readlink writes no terminating zero, so the string is built from the returned
            // length. A descriptor closed between readdir and this call gives "?" rather than
            // being left out.
            const ssize_t n = ::readlink((base + e->d_name).c_str(), target, sizeof target - 1);
            out.insert(n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?"));
        }
        ::closedir(dir);
    }
    return out;
}

// The one-page document every room is published from. A failure here aborts, since no part of the
// run could go on without it.
doc::Document room_document() {
    doc::Document d = doc::Document::new_empty("Scale");
    if (!d.add_page("Page 1").ok()) std::abort();
    d.set_current_page(d.pages().front());
    return d;
}

// One connection's state. There is no destructor that closes fd, so whoever holds the Client must
// close it: flood for the refused ones, release for the kept ones, main for the rest. Nothing here
// is locked; a Client belongs to one thread at a time, first a joining thread, then a load thread.
struct Client {
    int fd = -1;
    int room = 0;
    // The highest sequence number seen from the server, sent along with each batch of changes;
    // on_message moves it forward as batches arrive.
    uint64_t seq = 0;
    uint64_t batch = 0;
    doc::ClientId id = 0;
    Bytes in;
    int64_t next_send = 0;
    bool joined = false;
    bool dead = false;
    // Why the connection ended, and what flood sorts by: "no handshake", the text of the close
    // frame, or "refused: " followed by the server's reason.
    std::string closed_with;
};

// The totals of all load threads. Each thread counts in a Stats of its own and adds it here under
// the mutex once it stops, so the lock is never taken while latencies are being measured. The
// totals are complete only after the threads are joined.
struct Stats {
    std::mutex mutex;
    std::vector<int64_t> latencies;  // ns
    std::vector<int64_t> received;   // when each latency's message arrived (ns, the clock of now_ns)
    uint64_t delivered = 0;
    uint64_t sent = 0;
    uint64_t rejected = 0;
    uint64_t closed = 0;
};

// Reads what is there and hands each server message to `on`; false once the connection ended.
template <class F>
bool pump(Client& c, Bytes& buf, F&& on) {
    // Opcode 2 is a binary WebSocket frame, which carries a server message, and 8 is a close
    // frame, whose reason is kept for flood. All frames taken in one call share the arrival time
    // `at`, so decoding the earlier ones doesn't add to the latency of the later ones. A message
    // that doesn't decode is skipped.
    auto take = [&](int64_t at) {
        return take_frames(c.in, [&](uint8_t op, ByteSpan p) {
            if (op == 2) {
                auto m = net::wire::decode_server(p, UINT64_MAX);
                if (m.ok()) on(c, *m, at);
            } else if (op == 8) {
                c.closed_with = close_reason(p);
            }
        });
    };
    // Frames that came with the handshake's answer.
    if (!c.in.empty() && !take(now_ns())) return false;
    return read_available(c.fd, c.in, buf, 16, [&] { return take(now_ns()); });
}

// Applies one server message to the client and counts it in `local`. Welcome must come first in a
// connection's life: it gives the id by which the client later tells its own batches from those of
// others.
void on_message(Client& c, SM& m, int64_t at, Stats& local) {
    if (auto* w = m.get_if<SM::Welcome>()) {
        c.seq = w->seq;
        c.id = w->client;
        c.joined = true;
    } else if (auto* b = m.get_if<SM::Batch>()) {
        c.seq = std::max(c.seq, b->batch->seq);
        // The client's own batch coming back moves seq forward but isn't counted as delivered and
        // gives no latency.
        if (b->batch->client == c.id) return;
        ++local.delivered;
        for (const auto& ch : b->batch->changes) {
            if (auto* sp = std::get_if<doc::Change::SetProp>(&ch.v); sp && sp->value.is_string()) {
                const std::string s(sp->value.as_string());
                // The value is the sender's clock reading behind a "t", as run_clients writes it.
                // "t5000000000" arriving at 5003000000 gives 3000000 ns, or 3 ms. Sender and
                // receiver are in this one process, so both readings come from the same clock.
                if (s.size() > 1 && s[0] == 't') {
                    local.latencies.push_back(at - std::stoll(s.substr(1)));
                    local.received.push_back(at);
                }
            }
        }
    } else if (m.is<SM::Rejected>()) {
        ++local.rejected;
    } else if (auto* r = m.get_if<SM::Refused>()) {
        // The prefix keeps a refusal sent as a message apart from one given in a close frame, so
        // even with the same text it wouldn't equal kPerAddressRefusal in flood.
        c.closed_with = "refused: " + r->reason;
    }
}

// Waits (bounded) until every client in `mine` is welcomed or gone; the number welcomed.
size_t await_welcomes(std::vector<Client*>& mine, int seconds) {
    Bytes buf(1 << 16);
    Stats ignore;
    const int64_t deadline = now_ns() + int64_t{seconds} * 1'000'000'000;
    std::vector<pollfd> fds;
    std::vector<Client*> which;
    // The `first` flag guarantees one pass even when the deadline has already passed. With seconds
    // = 0 that makes the call a single sweep that doesn't wait, which join_range uses between
    // connects.
    for (bool first = true; first || now_ns() < deadline; first = false) {
        fds.clear();
        which.clear();
        for (auto* c : mine) {
            // Clients already welcomed or gone drop out of the poll set, so the loop ends as soon
            // as none are left rather than at the deadline.
            if (c->dead || c->joined) continue;
            fds.push_back({c->fd, POLLIN, 0});
            which.push_back(c);
        }
        if (fds.empty()) break;
        // Waiting in slices of 100 ms gets the deadline checked again even when no socket becomes
        // readable. A failed poll, such as one interrupted by a signal, is simply tried again.
        if (::poll(fds.data(), fds.size(), seconds > 0 ? 100 : 0) < 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            // Frames already taken in with the handshake's answer are read as well.
            if (!fds[i].revents && which[i]->in.empty()) continue;
            if (!pump(*which[i], buf, [&](Client& c, SM& m, int64_t at) { on_message(c, m, at, ignore); }))
                which[i]->dead = true;
        }
    }
    // Clients welcomed by an earlier call on the same list count too, so the result can be
    // compared with the size of the whole list.
    size_t welcomed = 0;
    for (auto* c : mine)
        welcomed += c->joined ? 1 : 0;
    return welcomed;
}

// Opens and joins `c` from `source`; false when the connection or handshake failed.
bool connect_and_join(const Options& o, Client& c, const std::string& source,
                      const std::vector<std::pair<std::string, std::string>>& rooms) {
    c.fd = open_client(o.server, source, &c.in);
    if (c.fd < 0) {
        c.dead = true;
        c.closed_with = "no handshake";
        return false;
    }
    // The modulo lets a flood number its clients past the number of rooms: with 1000 rooms, client
    // 1000 joins room 0 again. `rooms` must not be empty; main returns early unless every room was
    // published.
    const auto& [file, token] = rooms[static_cast<size_t>(c.room) % rooms.size()];
    // A refused connection may be closed before the join is written; its close frame is read anyway.
    (void)send_message(c.fd, join_message(file, token, "scale", "scale-bench/1"));
    return true;
}

// One load thread: sends a stamped batch for each of its clients when due, reads what arrives in
// between, and adds its counts to `stats` when `stop` is set. Clients that weren't welcomed send
// nothing.
void run_clients(const Options& o, std::vector<Client*> mine, Stats& stats, std::atomic<bool>& stop) {
    Stats local;
    std::vector<pollfd> fds(mine.size());
    Bytes buf(1 << 16);
    const int64_t interval = int64_t{o.interval_ms} * 1'000'000;
    while (!stop.load()) {
        const int64_t now = now_ns();
        // The wait is at most 10 ms even when no send is due, which bounds how long a set `stop`
        // goes unnoticed.
        int64_t next = now + 10'000'000;
        for (auto* c : mine) {
            if (c->dead || !c->joined) continue;
            if (c->next_send <= now) {
                // The clock is read again for each send instead of using `now`, so the time spent
                // on the clients earlier in this loop doesn't count as latency.
                const std::string stamp = "t" + std::to_string(now_ns());
                CM batch{CM::Changes{
                    c->seq, ++c->batch, {doc::Change::SetProp{1, doc::NodeProp::Name, json::Value(stamp)}}}};
                if (!send_message(c->fd, batch)) c->dead = true;
                ++local.sent;
                // The next send is reckoned from the planned time, which keeps the rate and the
                // spread between clients. With a 2000 ms interval, a send due at 10000 and made at
                // 10004 is followed by one at 12000. Made at 13000, it would leave 12000 in the
                // past, so the next is set to 15000 and the missed one isn't made up in a burst.
                c->next_send += interval;
                if (c->next_send < now) c->next_send = now + interval;  // fell behind
            }
            next = std::min(next, c->next_send);
        }
        // poll ignores negative descriptors, so dead clients keep their place and fds[i] still
        // belongs to mine[i].
        for (size_t i = 0; i < mine.size(); ++i)
            fds[i] = {mine[i]->dead ? -1 : mine[i]->fd, POLLIN, 0};
        // Clamped at 0 because a negative timeout would make poll wait without limit once a send
        // is overdue. The division rounds down, so the last millisecond before a send is spent in
        // polls that don't block.
        const int wait_ms = static_cast<int>(std::max<int64_t>(0, (next - now_ns()) / 1'000'000));
        if (::poll(fds.data(), fds.size(), wait_ms) <= 0) continue;
        for (size_t i = 0; i < mine.size(); ++i) {
            // A hang-up or an error goes to pump as well, since reading is how the end of the
            // connection is noticed. The client is then marked dead, leaves the poll set and is
            // counted as closed once.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Client& c = *mine[i];
            if (!pump(c, buf, [&](Client& cl, SM& m, int64_t at) { on_message(cl, m, at, local); })) {
                c.dead = true;
                ++local.closed;
            }
        }
    }
    std::lock_guard lock(stats.mutex);
    stats.latencies.insert(stats.latencies.end(), local.latencies.begin(), local.latencies.end());
    stats.received.insert(stats.received.end(), local.received.begin(), local.received.end());
    stats.delivered += local.delivered;
    stats.sent += local.sent;
    stats.rejected += local.rejected;
    stats.closed += local.closed;
}

// Picks the element at index q * size without a full sort, and reorders v in doing so. For 1000
// values, 0.50 takes index 500; 1.0 would give index 1000, which is held to 999, the maximum. An
// empty vector gives 0.
int64_t percentile(std::vector<int64_t>& v, double q) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// ---- floods

struct FloodResult {
    // Each connection tried falls into exactly one of the four outcomes, so welcomed, the two
    // kinds of refusal and no_handshake add up to tried.
    size_t tried = 0, welcomed = 0, refused_per_address = 0, refused_other = 0, no_handshake = 0;
    std::string other_reason;
    std::vector<std::unique_ptr<Client>> kept;  // the welcomed ones, held until released
};

// Compared as a whole with the close frame's reason, so it has to match the server's wording
// exactly. A difference would move these refusals to refused_other and fail the first flood's
// check.
constexpr std::string_view kPerAddressRefusal =
    "too many connections from your address: close some and try again";

// Opens `count` connections one after another, taking the sources in turn, and reads the answers
// after the last is opened. Refused sockets stay open on this side until they have been sorted;
// welcomed ones stay open in `kept`, so they go on filling the server's caps after the return.
FloodResult flood(const Options& o, const std::vector<std::pair<std::string, std::string>>& rooms,
                  const std::vector<std::string>& sources, size_t count) {
    FloodResult r;
    std::vector<std::unique_ptr<Client>> all;
    for (size_t i = 0; i < count; ++i) {
        auto c = std::make_unique<Client>();
        c->room = static_cast<int>(i);
        ++r.tried;
        connect_and_join(o, *c, sources[i % sources.size()], rooms);
        all.push_back(std::move(c));
    }
    std::vector<Client*> ptrs;
    for (auto& c : all)
        ptrs.push_back(c.get());
    await_welcomes(ptrs, 15);
    for (auto& c : all) {
        if (c->joined) {
            ++r.welcomed;
            // This leaves a null pointer in `all`, so the code below, which reads the client and
            // closes it, must be skipped.
            r.kept.push_back(std::move(c));
            continue;
        }
        if (c->closed_with == "no handshake") {
            ++r.no_handshake;
        } else if (c->closed_with == kPerAddressRefusal) {
            ++r.refused_per_address;
        } else {
            // Takes in whatever has no better place, including a client that got no answer within
            // the 15 seconds, which is reported as "(ended)". The first such reason is kept for
            // the report.
            ++r.refused_other;
            if (r.other_reason.empty()) r.other_reason = c->closed_with.empty() ? "(ended)" : c->closed_with;
        }
        if (c->fd >= 0) ::close(c->fd);
    }
    return r;
}

// Tests whether one more connection from `source` is let in. The client is left in `keep` even
// when it wasn't welcomed, and the caller has to close its descriptor.
bool probe(const Options& o, const std::vector<std::pair<std::string, std::string>>& rooms,
           const std::string& source, std::unique_ptr<Client>& keep) {
    keep = std::make_unique<Client>();
    connect_and_join(o, *keep, source, rooms);
    std::vector<Client*> one{keep.get()};
    return await_welcomes(one, 15) == 1;
}

void release(std::vector<std::unique_ptr<Client>>& clients) {
    for (auto& c : clients)
        if (c && c->fd >= 0) ::close(c->fd);
    clients.clear();
}

int usage() {
    std::fprintf(stderr,
                 "usage: corvanta_scale_bench --connect HOST:PORT --key KEY --server-pid PID [--rooms N] "
                 "[--clients N] "
                 "[--interval-ms N] [--seconds N] [--threads N] [--sources FIRST] [--source-count N] "
                 "[--per-address-cap N] [--max-connections N]\n");
    return 2;
}

}  // namespace

// The order of the steps matters: publish the rooms, take the baselines, join in waves with a
// memory reading after each, run the load with the floods inside it, close everything, compare the
// descriptors, then join again. A failed check clears `ok` and the run goes on, so the report is
// printed in full. Exit status 0 is a pass, 1 a failure, 2 wrong usage.
int main(int argc, char** argv) {
    Options o;
    const bool parsed = parse_options(argc, argv, o.server, o.key, [&](const std::string& a, auto& value) {
        if (a == "--server-pid") {
            o.server_pid = std::stoi(value());
        } else if (a == "--rooms") {
            // The lower bound of 1 here and on the counts below keeps later code from taking a
            // remainder by zero, stepping a loop by zero or dividing by an empty total.
            o.rooms = std::max(1, std::stoi(value()));
        } else if (a == "--clients") {
            o.clients = std::max(1, std::stoi(value()));
        } else if (a == "--interval-ms") {
            o.interval_ms = std::max(1, std::stoi(value()));
        } else if (a == "--seconds") {
            o.seconds = std::max(1, std::stoi(value()));
        } else if (a == "--threads") {
            o.threads = std::max(1, std::stoi(value()));
        } else if (a == "--sources") {
            o.first_source = value();
        } else if (a == "--source-count") {
            o.source_count = std::max(1, std::stoi(value()));
        } else if (a == "--per-address-cap") {
            o.per_address_cap = std::stoull(value());
        } else if (a == "--max-connections") {
            o.max_connections = std::stoull(value());
        } else {
            return false;
        }
        return true;
    });
    if (!parsed) return usage();
    if (o.server.port == 0 || o.key.empty() || o.server_pid == 0) return usage();
    // Each connection is a descriptor in this process too: with the defaults 10000 for the load
    // and 400 for the first flood, besides the probes.
    raise_fd_limit();
    bool ok = true;

    // An address may change the server's files only so often (a minute's worth at once): the rooms are
    // published in groups, each from its own address.
    std::vector<std::pair<std::string, std::string>> rooms;
    for (int from = 0, group = 0; from < o.rooms; from += 50, ++group) {
        const int n = std::min(50, o.rooms - from);
        auto part = publish_rooms(o.server, o.key, room_document(), n, "Scale " + std::to_string(from) + "+",
                                  nth_address("127.0.5.1", static_cast<uint32_t>(group)));
        rooms.insert(rooms.end(), part.begin(), part.end());
        if (static_cast<int>(part.size()) != n) break;
    }
    if (static_cast<int>(rooms.size()) != o.rooms) {
        std::fprintf(stderr, "couldn't publish %d rooms (got %zu)\n", o.rooms, rooms.size());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t rss0 = rss_kib(o.server_pid);
    const uint64_t fds0 = server_descriptors(o.server_pid);
    const auto targets0 = descriptor_targets(o.server_pid);

    // Clients are made room by room; client k of every room joins in wave k, so that after the first
    // wave every room is open and the later waves measure connections alone.
    const size_t total = static_cast<size_t>(o.rooms) * static_cast<size_t>(o.clients);
    // Slot i belongs to room i % rooms and wave i / rooms: with 1000 rooms, slot 2003 is room 3 in
    // wave 2. The slots are null until join_range fills them.
    std::vector<std::unique_ptr<Client>> clients(total);
    std::vector<std::string> sources;
    for (int i = 0; i < o.source_count; ++i)
        sources.push_back(nth_address(o.first_source, static_cast<uint32_t>(i)));
    // Joins the slots from `from` up to but not including `to`, and returns how many failed.
    // Thread w takes every t-th slot starting at from + w, so no two threads touch the same slot
    // and `clients` needs no lock; the failure count is shared and therefore atomic.
    auto join_range = [&](size_t from, size_t to) -> size_t {
        const auto began = BenchClock::now();
        std::vector<std::thread> ts;
        std::atomic<size_t> failed{0};
        const size_t t = static_cast<size_t>(o.threads);
        for (size_t w = 0; w < t; ++w) {
            ts.emplace_back([&, w] {
                try {
                    std::vector<Client*> mine;
                    for (size_t i = from + w; i < to; i += t) {
                        auto& c = clients[i];
                        // On the second round this replaces the Client of the first, whose
                        // descriptor main has closed by then.
                        c = std::make_unique<Client>();
                        c->room = static_cast<int>(i % static_cast<size_t>(o.rooms));
                        connect_and_join(o, *c, sources[i % sources.size()], rooms);
                        mine.push_back(c.get());
                        // Keep the welcomes flowing while joining so no socket buffer fills.
                        if (mine.size() % 64 == 0) await_welcomes(mine, 0);
                    }
                    const size_t welcomed = await_welcomes(mine, 60);
                    failed += mine.size() - welcomed;
                } catch (...) {
                    failed += 1;
                }
            });
        }
        for (auto& th : ts)
            th.join();
        std::printf("joined connections %zu..%zu in %.1f s (%zu failed)\n", from + 1, to,
                    std::chrono::duration<double>(BenchClock::now() - began).count(), failed.load());
        std::fflush(stdout);
        return failed.load();
    };
    // One client for each room. The second call takes the rest, and is an empty range when there
    // is one client per room.
    size_t failed = join_range(0, static_cast<size_t>(o.rooms));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t rss1 = rss_kib(o.server_pid);
    failed += join_range(static_cast<size_t>(o.rooms), total);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const uint64_t rss2 = rss_kib(o.server_pid);
    const uint64_t threads_held = server_threads(o.server_pid);
    const uint64_t fds2 = server_descriptors(o.server_pid);
    if (failed) {
        std::printf("FAIL %zu of %zu connections didn't join\n", failed, total);
        ok = false;
    }
    std::printf(
        "server RSS: %.1f MiB before, %.1f MiB with one client per room, %.1f MiB with %zu connections "
        "(%llu threads)\n",
        static_cast<double>(rss0) / 1024, static_cast<double>(rss1) / 1024, static_cast<double>(rss2) / 1024,
        total, static_cast<unsigned long long>(threads_held));
    std::printf("server descriptors: %llu before, %llu with %zu connections (%.2f per connection)\n",
                static_cast<unsigned long long>(fds0), static_cast<unsigned long long>(fds2), total,
                static_cast<double>(fds2 - fds0) / static_cast<double>(total));
    std::printf(
        "memory per connection: %.1f KiB (all, rooms included), %.1f KiB (connections after the first "
        "per room)\n",
        static_cast<double>(rss2 - rss0) / static_cast<double>(total),
        total > static_cast<size_t>(o.rooms)
            ? static_cast<double>(rss2 - rss1) / static_cast<double>(total - static_cast<size_t>(o.rooms))
            : 0.0);
    std::fflush(stdout);

    // ---- relay load with the floods in the middle
    const int64_t interval = int64_t{o.interval_ms} * 1'000'000;
    // Spreads the first sends over one interval in 997 steps, so the clients don't all send at
    // once. With 2000 ms, slot 0 starts at once, slot 498 after about 999 ms, and slot 997 falls
    // together with slot 0.
    for (size_t i = 0; i < total; ++i)
        clients[i]->next_send = now_ns() + static_cast<int64_t>(i % 997) * interval / 997;
    Stats stats;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // No more threads than connections, so each has at least one client to serve.
    const size_t t = std::min<size_t>(static_cast<size_t>(o.threads), total);
    for (size_t i = 0; i < t; ++i) {
        std::vector<Client*> mine;
        for (size_t k = i; k < total; k += t)
            mine.push_back(clients[k].get());
        // `mine` is captured by copy because it goes out of scope with this pass of the loop,
        // while `stats` and `stop` are shared and live until the threads are joined.
        threads.emplace_back([&, mine] {
            try {
                run_clients(o, mine, stats, stop);
            } catch (...) {
            }
        });
    }
    const auto began = BenchClock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(BenchClock::now() - began).count(); };
    // A quarter of the run passes undisturbed, which gives the latencies from before the floods:
    // 15 seconds of 60.
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds / 4));

    const int64_t floods_began = now_ns();
    // One address past its cap.
    // Past the address's cap, but within the places the server has left (a refused connection holds one
    // until it is closed).
    const size_t spare = o.max_connections > total + o.per_address_cap + 1
                             ? o.max_connections - total - o.per_address_cap - 1
                             : 200;
    // Goes past the cap by half of the spare places, at least 1 and at most 100. With 10000 held,
    // a cap of 300 and room for 10401, spare is 100 and the flood is 350. Without a server-wide
    // cap it is 400.
    const size_t flood1_count = o.per_address_cap + std::max<size_t>(1, std::min<size_t>(100, spare / 2));
    FloodResult f1 = flood(o, rooms, {"127.0.2.1"}, flood1_count);
    std::printf(
        "[%.0f s] flood from 127.0.2.1: %zu connections, %zu welcomed, %zu refused with \"%s\", %zu other "
        "(%s), %zu without handshake\n",
        elapsed(), f1.tried, f1.welcomed, f1.refused_per_address, std::string(kPerAddressRefusal).c_str(),
        f1.refused_other, f1.other_reason.c_str(), f1.no_handshake);
    // The numbers must match exactly: of 400 tried under a cap of 300, 300 welcomed and 100
    // refused with the per-address text. A connection missing its handshake or refused for another
    // reason fails the check too.
    if (f1.welcomed != o.per_address_cap || f1.refused_per_address != flood1_count - o.per_address_cap) {
        std::printf("FAIL the per-address cap of %llu didn't hold\n",
                    static_cast<unsigned long long>(o.per_address_cap));
        ok = false;
    }
    std::unique_ptr<Client> p1;
    const bool p1_ok = probe(o, rooms, "127.0.4.1", p1);
    std::printf("[%.0f s] a client from 127.0.4.1 during the flood: %s\n", elapsed(),
                p1_ok ? "welcomed" : "NOT welcomed");
    ok = ok && p1_ok;

    // Many addresses past the server's cap.
    FloodResult f2;
    std::unique_ptr<Client> p2;
    bool p2_ok = false;
    if (o.max_connections > 0) {
        // The first flood's welcomed clients and the first probe are still open and take up
        // places: 10000 + 300 + 1 is 10301.
        const size_t live = total + f1.welcomed + (p1_ok ? 1 : 0);
        const size_t room_left = o.max_connections > live ? o.max_connections - live : 0;
        std::vector<std::string> many;
        for (uint32_t i = 0; i < 10; ++i)
            many.push_back(nth_address("127.0.3.1", i));
        // Aims 500 past the places left, but stops at 10 below the ten addresses' joint allowance:
        // with a cap of 300 that is 2990, or 299 from each, so the per-address cap isn't what
        // refuses them. The places left must therefore not be many more than this count, or the
        // check below can't be met.
        const size_t count = std::min<size_t>(room_left + 500, 10 * o.per_address_cap - 10);
        f2 = flood(o, rooms, many, count);
        std::printf(
            "[%.0f s] flood from 10 addresses at %zu live connections (cap %llu): %zu connections, %zu "
            "welcomed, %zu refused before the handshake, %zu refused per address, %zu other (%s)\n",
            elapsed(), live, static_cast<unsigned long long>(o.max_connections), f2.tried, f2.welcomed,
            f2.no_handshake, f2.refused_per_address, f2.refused_other, f2.other_reason.c_str());
        // One welcomed too many is a failure, while up to 5 too few are tolerated.
        if (f2.welcomed > room_left || f2.welcomed + 5 < room_left) {
            std::printf("FAIL the server-wide cap: %zu welcomed where %zu places were left\n", f2.welcomed,
                        room_left);
            ok = false;
        }
        p2_ok = probe(o, rooms, "127.0.4.2", p2);
        std::printf("[%.0f s] a client from 127.0.4.2 at the cap: %s\n", elapsed(),
                    p2_ok ? "welcomed" : "refused (the server is full)");
        // Being welcomed here counts as a failure only if the flood had filled every place; after
        // a flood that fell a few short, the probe may rightly get one of the places left.
        if (p2_ok && f2.welcomed >= room_left) {
            std::printf("FAIL a connection past the server-wide cap was welcomed\n");
            ok = false;
        }
    }
    release(f1.kept);
    release(f2.kept);
    if (p2 && p2->fd >= 0) ::close(p2->fd);
    // Gives the server time to notice the closed sockets and free their places before the next
    // probe asks for one.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int64_t floods_ended = now_ns();
    std::unique_ptr<Client> p3;
    const bool p3_ok = probe(o, rooms, "127.0.4.3", p3);
    std::printf("[%.0f s] the floods closed; a client from 127.0.4.3: %s\n", elapsed(),
                p3_ok ? "welcomed" : "NOT welcomed");
    ok = ok && p3_ok;
    std::fflush(stdout);

    const double left = o.seconds - elapsed();
    if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
    // Read while the load's connections are still open and sending, so it can be compared with the
    // reading taken after the joins.
    const uint64_t rss3 = rss_kib(o.server_pid);
    stop = true;
    for (auto& th : threads)
        th.join();
    // The floods can take longer than the time asked for, so the rates below are worked out from
    // the time that really passed.
    const double secs = elapsed();
    for (auto& c : clients)
        if (c->fd >= 0) ::close(c->fd);
    for (auto* p : {&p1, &p3})
        if (*p && (*p)->fd >= 0) ::close((*p)->fd);

    std::printf(
        "held %zu connections (%d rooms x %d clients from %d addresses) for %.1f s, one batch per client "
        "every %d ms\n",
        total, o.rooms, o.clients, o.source_count, secs, o.interval_ms);
    std::printf("batches sent: %llu (%.0f/s), rejected: %llu, connections lost: %llu\n",
                static_cast<unsigned long long>(stats.sent), static_cast<double>(stats.sent) / secs,
                static_cast<unsigned long long>(stats.rejected),
                static_cast<unsigned long long>(stats.closed));
    std::printf("delivered messages: %llu (%.0f/s)\n", static_cast<unsigned long long>(stats.delivered),
                static_cast<double>(stats.delivered) / secs);
    std::printf("send-to-receipt latency: p50 %.2f ms, p99 %.2f ms, p99.9 %.2f ms, max %.2f ms\n",
                static_cast<double>(percentile(stats.latencies, 0.50)) / 1e6,
                static_cast<double>(percentile(stats.latencies, 0.99)) / 1e6,
                static_cast<double>(percentile(stats.latencies, 0.999)) / 1e6,
                static_cast<double>(percentile(stats.latencies, 1.0)) / 1e6);
    {
        // The same by phase: before the floods, from their start until two seconds after they were
        // closed, and after.
        std::vector<int64_t> before, during, after;
        for (size_t i = 0; i < stats.latencies.size(); ++i) {
            const int64_t at = stats.received[i];
            (at < floods_began                   ? before
             : at < floods_ended + 2'000'000'000 ? during
                                                 : after)
                .push_back(stats.latencies[i]);
        }
        auto p99 = [](std::vector<int64_t>& v) { return static_cast<double>(percentile(v, 0.99)) / 1e6; };
        auto p50 = [](std::vector<int64_t>& v) { return static_cast<double>(percentile(v, 0.50)) / 1e6; };
        std::printf(
            "latency by phase: before the floods p50 %.2f / p99 %.2f ms (%zu), during p50 %.2f / p99 %.2f ms "
            "(%zu), after p50 %.2f / p99 %.2f ms (%zu)\n",
            p50(before), p99(before), before.size(), p50(during), p99(during), during.size(), p50(after),
            p99(after), after.size());
    }
    std::printf("server RSS at the end: %.1f MiB\n", static_cast<double>(rss3) / 1024);

    // Everything a closed connection held comes back: the server's descriptors return to what they were
    // before the joins, and its caps (places, per-address slots, queued-byte charges) let the same number
    // of connections in again.
    // The store keeps the logs of up to 16 recently closed small files open (its warm files), so those
    // may stay; nothing else may.
    constexpr size_t kWarmFiles = 16;
    // Takes the targets open before the joins away from those open now, one entry for one entry: a
    // target held twice now and once before leaves one. Of the remainder, up to 16 paths ending in
    // /log.bin are removed and counted as warm; a 17th stays in `extra` and fails the check.
    auto unreturned = [&] {
        auto extra = descriptor_targets(o.server_pid);
        for (const auto& t : targets0)
            if (auto it = extra.find(t); it != extra.end()) extra.erase(it);
        size_t warm = 0;
        for (auto it = extra.begin(); it != extra.end();) {
            const bool log = it->size() > 8 && it->compare(it->size() - 8, 8, "/log.bin") == 0;
            // erase returns the iterator after the removed entry, so both branches move on by one
            // and the loop stays valid while entries are taken out.
            it = log && warm < kWarmFiles ? (++warm, extra.erase(it)) : std::next(it);
        }
        return std::make_pair(extra, warm);
    };
    auto [extra, warm] = unreturned();
    // The server may need a while to close its side, so the comparison is repeated every 100 ms,
    // up to 300 times or about 30 seconds, and ends as soon as nothing is left over.
    for (int waited = 0; !extra.empty() && waited < 300; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::tie(extra, warm) = unreturned();
    }
    std::printf(
        "after the peers closed: server descriptors %llu (%llu before the joins, %zu warm files' logs)\n",
        static_cast<unsigned long long>(server_descriptors(o.server_pid)),
        static_cast<unsigned long long>(fds0), warm);
    if (!extra.empty()) {
        std::printf("FAIL %zu descriptors weren't returned:", extra.size());
        for (const auto& t : extra)
            std::printf(" %s", t.c_str());
        std::printf("\n");
        ok = false;
    }
    // The slots use the same source addresses as before, which is what makes this a test of the
    // per-address slots: with 200 connections per address and a cap of 300, an address whose old
    // slots were still held could take 100 more and no further.
    const size_t refused_again = join_range(0, total);
    std::printf("all %zu connections again: %zu didn't join\n", total, refused_again);
    if (refused_again) {
        std::printf("FAIL the closed connections' places or charges weren't returned\n");
        ok = false;
    }
    for (auto& c : clients)
        if (c && c->fd >= 0) ::close(c->fd);
    if (stats.closed != 0) {
        std::printf("FAIL %llu held connections were lost\n", static_cast<unsigned long long>(stats.closed));
        ok = false;
    }
    std::printf("%s\n", ok ? "PASSED" : "FAILED");
    return ok ? 0 : 1;
}
