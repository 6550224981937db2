#include "yws.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client.hpp"
#include "corvanta/net/websocket/websocket.hpp"
#include "drive.hpp"
#include "outbox.hpp"

namespace relay::yws {

namespace {

using corvanta::Bytes;
using corvanta::ByteSpan;
namespace ws = corvanta::net::ws;

// y-protocols message and sync sub-message types.
constexpr uint64_t kMessageSync = 0;
constexpr uint64_t kSyncStep1 = 0;
constexpr uint64_t kSyncStep2 = 1;
constexpr uint64_t kSyncUpdate = 2;

// The premade updates: client i (its Yjs client id is i + 1) has `per_client` updates, the n-th of which
// carries clock n.
struct Updates {
    uint32_t clients = 0;
    uint32_t per_client = 0;
    Bytes data;
    std::vector<uint64_t> offsets;  // clients * per_client + 1 offsets into `data`

    ByteSpan get(uint32_t client, uint32_t n) const {
        const size_t i = size_t{client} * per_client + n;
        return ByteSpan(data.data() + offsets[i], offsets[i + 1] - offsets[i]);
    }
};

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The file: "YUPDATE1", u32 clients, u32 updates per client, then each update as u32 length and bytes,
// client by client (all little-endian).
bool load_updates(const std::string& path, Updates& u) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    Bytes raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (raw.size() < 16 || std::memcmp(raw.data(), "YUPDATE1", 8) != 0) return false;
    u.clients = le32(raw.data() + 8);
    u.per_client = le32(raw.data() + 12);
    const size_t n = size_t{u.clients} * u.per_client;
    u.offsets.reserve(n + 1);
    u.data.reserve(raw.size());
    size_t pos = 16;
    for (size_t i = 0; i < n; ++i) {
        if (raw.size() - pos < 4) return false;
        const uint32_t len = le32(raw.data() + pos);
        pos += 4;
        if (raw.size() - pos < len) return false;
        u.offsets.push_back(u.data.size());
        u.data.insert(u.data.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
                      raw.begin() + static_cast<std::ptrdiff_t>(pos + len));
        pos += len;
    }
    u.offsets.push_back(u.data.size());
    return pos == raw.size();
}

void put_varuint(Bytes& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(0x80 | (v & 0x7F)));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

bool get_varuint(ByteSpan b, size_t& pos, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && pos < b.size(); shift += 7) {
        const uint8_t x = b[pos++];
        v |= uint64_t{x & 0x7Fu} << shift;
        if (!(x & 0x80)) return true;
    }
    return false;
}

struct Client : DrivenClient {
    uint32_t index = 0;  // Yjs client id - 1
    uint32_t next = 0;   // the next update to send
};

struct Totals {
    std::mutex mutex;
    uint64_t sent = 0;
    uint64_t closed = 0;
    uint64_t exhausted = 0;
};

bool send_binary(int fd, ByteSpan payload, ws::Opcode op = ws::Opcode::Binary) {
    return corvanta::bench::write_all(fd, ws::encode_frame(ws::Role::Client, op, true, payload));
}

// Sends without blocking once the clients run: behind what is already waiting.
bool send_queued(Client& c, ByteSpan payload, ws::Opcode op = ws::Opcode::Binary) {
    return relay::send_queued(c.fd, c.out, ws::encode_frame(ws::Role::Client, op, true, payload));
}

// A handshaken, blocking socket for the room's path; the bytes read past the answer go to `leftover`.
int open_client(const Options& o, const std::string& path, Bytes& leftover) {
    corvanta::bench::ClientOptions connect;
    connect.host = o.host + ":" + std::to_string(o.port);
    connect.path = path;
    connect.leftover = &leftover;
    // A server that stops answering (out of descriptors, say) fails the run instead of hanging it.
    connect.io_timeout_s = 10;
    return corvanta::bench::open_client(corvanta::bench::Endpoint{o.host, o.port}, connect);
}

// Takes whole frames out of `c.in`: binary payloads go to `on`, pings are answered. False when the
// server closed.
template <class F>
bool take_frames(Client& c, F&& on) {
    bool answered = true;
    const bool open = corvanta::bench::take_frames(c.in, [&](uint8_t op, ByteSpan payload) {
        if (op == 2) on(payload);
        if (op == 9 && !send_queued(c, payload, ws::Opcode::Pong)) answered = false;
    });
    return open && answered;
}

// Shared by the threads: when each update was sent (0: not yet), by client and clock.
struct SendTimes {
    explicit SendTimes(const Updates& u)
        : per_client(u.per_client), at(new std::atomic<int64_t>[size_t{u.clients} * u.per_client]) {
        for (size_t i = 0; i < size_t{u.clients} * u.per_client; ++i)
            at[i].store(0, std::memory_order_relaxed);
    }
    uint32_t per_client;
    std::unique_ptr<std::atomic<int64_t>[]> at;
};

void handle_message(Client& c, ByteSpan m, const Updates& u, SendTimes& times, Series& series, int64_t now) {
    size_t pos = 0;
    uint64_t type = 0, sync = 0;
    if (!get_varuint(m, pos, type) || type != kMessageSync || !get_varuint(m, pos, sync)) return;
    if (sync == kSyncStep1) {
        // Our document is empty: its answer is an empty update (no structs, no deletions).
        static const uint8_t empty_step2[] = {kMessageSync, kSyncStep2, 2, 0, 0};
        if (!send_queued(c, ByteSpan(empty_step2, sizeof empty_step2))) c.dead = true;
        c.joined = true;
        return;
    }
    if (sync != kSyncUpdate) return;
    // The update's first struct group names the sending Yjs client and the clock of the change.
    uint64_t len = 0, groups = 0, structs = 0, client = 0, clock = 0;
    if (!get_varuint(m, pos, len) || !get_varuint(m, pos, groups) || groups == 0 ||
        !get_varuint(m, pos, structs) || !get_varuint(m, pos, client) || !get_varuint(m, pos, clock))
        return;
    if (client == uint64_t{c.index} + 1) return;  // our own update coming back
    if (client == 0 || client > u.clients || clock >= u.per_client) {
        series.delivered_unstamped(now);
        return;
    }
    const int64_t sent = times.at[(client - 1) * times.per_client + clock].load(std::memory_order_acquire);
    if (sent == 0) {
        series.delivered_unstamped(now);
        return;
    }
    series.delivered(now, now - sent);
}

void run_clients(const Options& o, const Updates& u, SendTimes& times, std::vector<Client*> mine, Series& out,
                 std::mutex& out_mutex, Totals& totals, std::atomic<bool>& stop, int64_t origin) {
    Series series(origin);
    uint64_t sent = 0, closed = 0, exhausted = 0;
    Bytes msg;
    const int64_t interval = int64_t{o.shape.interval_ms} * 1'000'000;
    // Frames that came with the handshake's answer.
    for (auto* c : mine) {
        const int64_t at = now_ns();
        if (!c->in.empty() &&
            !take_frames(*c, [&](ByteSpan p) { handle_message(*c, p, u, times, series, at); })) {
            c->dead = true;
            ++closed;
        }
    }
    relay::drive_clients(
        mine, interval, stop,
        [&](Client& c, int64_t now) {
            if (c.next >= u.per_client) {
                if (c.next == u.per_client) ++exhausted;
                c.next = u.per_client + 1;
                return true;
            }
            const ByteSpan update = u.get(c.index, c.next);
            msg.clear();
            msg.push_back(kMessageSync);
            msg.push_back(kSyncUpdate);
            put_varuint(msg, update.size());
            msg.insert(msg.end(), update.begin(), update.end());
            times.at[size_t{c.index} * u.per_client + c.next].store(now_ns(), std::memory_order_release);
            ++c.next;
            ++sent;
            series.sent(now);
            return send_queued(c, msg);
        },
        // The y-websocket server pings its clients itself, and they answer (take_frames).
        [](Client&) { return true; },
        [&](Client& c, int64_t at) {
            return take_frames(c, [&](ByteSpan p) { handle_message(c, p, u, times, series, at); });
        },
        closed);
    {
        std::lock_guard lock(out_mutex);
        out.merge(series);
    }
    std::lock_guard lock(totals.mutex);
    totals.sent += sent;
    totals.closed += closed;
    totals.exhausted += exhausted;
}

}  // namespace

int run(const Options& o) {
    Updates u;
    if (!load_updates(o.updates, u)) {
        std::fprintf(stderr, "can't read the updates in %s\n", o.updates.c_str());
        return 1;
    }
    const uint64_t wanted = uint64_t(o.shape.rooms) * uint64_t(o.shape.clients);
    if (u.clients < wanted) {
        std::fprintf(stderr, "%s has updates for %u clients, %llu are needed\n", o.updates.c_str(), u.clients,
                     static_cast<unsigned long long>(wanted));
        return 1;
    }
    SendTimes times(u);

    std::vector<std::unique_ptr<Client>> clients;
    for (int r = 0; r < o.shape.rooms; ++r) {
        const std::string path = "/room-" + std::to_string(r);
        for (int k = 0; k < o.shape.clients; ++k) {
            auto c = std::make_unique<Client>();
            c->index = static_cast<uint32_t>(clients.size());
            c->fd = open_client(o, path, c->in);
            if (c->fd < 0) {
                std::fprintf(stderr, "connection %zu failed\n", clients.size());
                return 1;
            }
            // Ask for the room's state, as a provider does on connecting: our state vector is empty.
            static const uint8_t step1[] = {kMessageSync, kSyncStep1, 1, 0};
            if (!send_binary(c->fd, ByteSpan(step1, sizeof step1))) return 1;
            clients.push_back(std::move(c));
        }
    }

    const int64_t origin = now_ns();

    Series series(origin);
    std::mutex series_mutex;
    Totals totals;
    const Window w = run_threads(
        clients, o.threads, o.shape, origin, [&](const std::vector<Client*>& mine, std::atomic<bool>& stop) {
            run_clients(o, u, times, mine, series, series_mutex, totals, stop, origin);
        });
    if (totals.exhausted)
        std::fprintf(stderr, "%llu clients ran out of premade updates (make more for longer runs)\n",
                     static_cast<unsigned long long>(totals.exhausted));
    const auto joined =
        std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c->joined; });
    report(o.shape, series, w, totals.sent, 0, totals.closed, static_cast<uint64_t>(joined));
    return 0;
}

}  // namespace relay::yws
