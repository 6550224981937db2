// The soak client: one run per server life. It first checks that the server kept everything the
// previous run saw acknowledged, then loads the server until the server goes away (the soak script
// kills it with SIGKILL at a random moment) and records what was acknowledged for the next run.
//
//   corvanta_soak_bench --connect HOST:PORT --key KEY --state FILE [--rooms N] [--clients N]
//                       [--interval-ms N] [--max-seconds N] [--check-only]
//
// Every room is a published file with one page per client slot; the client in slot k of a room sends,
// every interval (open loop), a batch setting page k's name to "s<k>-<n>" with n counting up across
// runs. A batch is acknowledged once any member of the room received it relayed (the sender gets its
// own batch back; the server syncs the change log before relaying). After a restart the stored name of
// page k must carry the last acknowledged n or a later one that was sent. The state file holds the
// rooms, and per slot the next n, the last acknowledged n and the number of acknowledged batches not yet
// checked.
//
// Output lines (one each, parsed by bench/soak/run):
//   check files=F opened=O failed=X cut=C properties=P batches=B lost=L unknown=U
//     (failed: refused or unreadable; cut: the connection ended without a word before the welcome)
//   loading
//   load sent=S acked=A rejected=R seconds=T
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../relay/client.hpp"

namespace {

using namespace corvanta;
using namespace corvanta::bench;
using CM = doc::ClientMessage;
using SM = doc::ServerMessage;

struct Options {
    Endpoint server;
    std::string key;
    std::string state_path;
    int rooms = 10;
    int clients = 10;
    int interval_ms = 50;
    int max_seconds = 30;
    bool check_only = false;
};

struct Slot {
    uint64_t next = 1;       // the next n to send
    uint64_t acked = 0;      // the last acknowledged n (0: none yet)
    uint64_t unchecked = 0;  // acknowledged batches since the last check
};

struct Room {
    std::string file;
    std::string token;
    std::vector<Slot> slots;
};

struct State {
    std::vector<Room> rooms;
};

std::optional<State> read_state(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    State s;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string what;
        ls >> what;
        if (what == "room") {
            Room r;
            ls >> r.file >> r.token;
            s.rooms.push_back(std::move(r));
        } else if (what == "slot" && !s.rooms.empty()) {
            Slot sl;
            ls >> sl.next >> sl.acked >> sl.unchecked;
            s.rooms.back().slots.push_back(sl);
        }
    }
    return s;
}

bool write_state(const std::string& path, const State& s) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto& r : s.rooms) {
            out << "room " << r.file << ' ' << r.token << '\n';
            for (const auto& sl : r.slots)
                out << "slot " << sl.next << ' ' << sl.acked << ' ' << sl.unchecked << '\n';
        }
        out.flush();
        if (!out) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string value_of(size_t slot, uint64_t n) {
    return "s" + std::to_string(slot) + "-" + std::to_string(n);
}

// The n of a value "s<slot>-<n>" of that slot; none for anything else.
std::optional<uint64_t> parse_value(const std::string& v, size_t slot) {
    const std::string prefix = "s" + std::to_string(slot) + "-";
    if (v.rfind(prefix, 0) != 0 || v.size() == prefix.size()) return std::nullopt;
    uint64_t n = 0;
    for (size_t i = prefix.size(); i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(v[i] - '0');
    }
    return n;
}

doc::Document room_document(int slots) {
    doc::Document d = doc::Document::new_empty("Soak");
    for (int k = 0; k < slots; ++k) {
        if (!d.add_page(value_of(static_cast<size_t>(k), 0)).ok()) std::abort();
    }
    d.set_current_page(d.pages().front());
    return d;
}

// ---- connections read without blocking in one poll loop

struct Conn {
    int fd = -1;
    size_t room = 0;
    size_t slot = 0;
    Bytes in;
    bool joined = false;
    bool dead = false;
    doc::ClientId id = 0;
    uint64_t seq = 0;
    uint64_t batch = 0;
    int64_t next_send = 0;
    std::optional<std::vector<doc::Change>> welcome_state;
    std::string refusal;
};

// Reads what is there; false once the connection ended (closed, reset or a close frame).
template <class F>
bool pump(Conn& c, Bytes& buf, F&& on_message) {
    return read_available(c.fd, c.in, buf, 64, [&] {
        return take_frames(c.in, [&](uint8_t op, ByteSpan p) {
            if (op == 2) {
                auto m = net::wire::decode_server(p, UINT64_MAX);
                if (m.ok()) on_message(c, *m);
            } else if (op == 8 && c.refusal.empty()) {
                c.refusal = "closed: " + close_reason(p);
            }
        });
    });
}

struct CheckResult {
    uint64_t files = 0, opened = 0, failed = 0, cut = 0, properties = 0, batches = 0, lost = 0, unknown = 0;
};

// Joins every room once, reads its full state and compares each slot's page name with the state.
CheckResult check(const Options& o, State& state) {
    CheckResult res;
    std::vector<Conn> conns(state.rooms.size());
    for (size_t r = 0; r < state.rooms.size(); ++r) {
        Conn& c = conns[r];
        c.room = r;
        c.fd = open_client(o.server);
        if (c.fd < 0 || !send_message(c.fd, join_message(state.rooms[r].file, state.rooms[r].token, "checker",
                                                         "soak-check/1"))) {
            c.dead = true;  // counted as cut: no server answered
        }
    }
    Bytes buf(1 << 16);
    auto on_message = [&](Conn& c, SM& m) {
        if (auto* w = m.get_if<SM::Welcome>()) {
            c.joined = true;
            if (auto* ch = w->document.get_if<doc::DocContent::Changes>()) {
                c.welcome_state = ch->changes;
            } else if (auto* p = w->document.get_if<doc::DocContent::Packed>()) {
                auto changes = doc::unpack_changes(p->bytes, uint64_t{1} << 30);
                if (changes.ok()) {
                    c.welcome_state = std::move(changes).value();
                } else {
                    c.refusal = "the welcome's document doesn't unpack: " + changes.error().fmt();
                }
            } else {
                c.refusal = "the welcome carries missed batches instead of the document";
            }
        } else if (auto* rf = m.get_if<SM::Refused>()) {
            c.refusal = "refused: " + rf->reason;
        }
    };
    const int64_t deadline = now_ns() + int64_t{30} * 1'000'000'000;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Conn*> which;
        for (auto& c : conns) {
            if (c.dead || c.joined || !c.refusal.empty()) continue;
            fds.push_back({c.fd, POLLIN, 0});
            which.push_back(&c);
        }
        if (fds.empty() || now_ns() > deadline) break;
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            if (!pump(*which[i], buf, on_message)) which[i]->dead = true;
        }
    }
    for (size_t r = 0; r < conns.size(); ++r) {
        Conn& c = conns[r];
        Room& room = state.rooms[r];
        ++res.files;
        if (!c.welcome_state) {
            // A connection that ended without a word (reset or closed) is told apart from a refusal: a
            // server killed during the check cuts connections, it doesn't refuse files.
            ++(c.refusal.empty() && c.dead ? res.cut : res.failed);
            std::fprintf(stderr, "file %s doesn't open: %s\n", room.file.c_str(),
                         c.refusal.empty() ? (c.dead ? "the connection ended before a welcome" : "no welcome")
                                           : c.refusal.c_str());
            continue;
        }
        doc::Document d = doc::Document::new_empty("");
        doc::PositionKeys keys;
        if (auto applied = d.apply_change_list(keys, *c.welcome_state); !applied.ok()) {
            ++res.failed;
            std::fprintf(stderr, "file %s: its full state doesn't apply: %s\n", room.file.c_str(),
                         applied.error().fmt().c_str());
            continue;
        }
        ++res.opened;
        for (size_t k = 0; k < room.slots.size(); ++k) {
            Slot& sl = room.slots[k];
            ++res.properties;
            res.batches += sl.unchecked;
            const doc::Node* page =
                d.node(static_cast<doc::NodeId>(k + 1));  // page k was made k-th: id k + 1
            const auto n = page ? parse_value(page->name, k) : std::nullopt;
            if (!n) {
                ++res.unknown;
                res.lost += sl.unchecked;
                std::fprintf(stderr, "file %s slot %zu: stored name %s isn't one this slot sent\n",
                             room.file.c_str(), k, page ? page->name.c_str() : "(no page)");
            } else if (*n < sl.acked) {
                res.lost += sl.acked - *n;
                std::fprintf(stderr, "file %s slot %zu: stored %s, but %s was acknowledged\n",
                             room.file.c_str(), k, page->name.c_str(), value_of(k, sl.acked).c_str());
            } else if (*n >= sl.next) {
                ++res.unknown;
                std::fprintf(stderr, "file %s slot %zu: stored %s was never sent (next is %llu)\n",
                             room.file.c_str(), k, page->name.c_str(),
                             static_cast<unsigned long long>(sl.next));
            }
            sl.unchecked = 0;
        }
    }
    for (auto& c : conns)
        if (c.fd >= 0) ::close(c.fd);
    return res;
}

struct LoadResult {
    uint64_t sent = 0, acked = 0, rejected = 0;
    double seconds = 0;
};

// Every slot of every room sends until every connection has ended (the server went away) or the time
// is up; acknowledgements go into the state.
LoadResult load(const Options& o, State& state) {
    LoadResult res;
    std::vector<std::unique_ptr<Conn>> conns;
    const int64_t interval = int64_t{o.interval_ms} * 1'000'000;
    for (size_t r = 0; r < state.rooms.size(); ++r) {
        for (size_t k = 0; k < state.rooms[r].slots.size(); ++k) {
            auto c = std::make_unique<Conn>();
            c->room = r;
            c->slot = k;
            c->fd = open_client(o.server);
            if (c->fd < 0 || !send_message(c->fd, join_message(state.rooms[r].file, state.rooms[r].token,
                                                               "c" + std::to_string(k), "soak/1")))
                c->dead = true;
            c->next_send = now_ns() + static_cast<int64_t>(conns.size() % 97) * interval / 97;
            conns.push_back(std::move(c));
        }
    }
    std::printf("loading\n");
    std::fflush(stdout);

    auto on_message = [&](Conn& c, SM& m) {
        if (auto* w = m.get_if<SM::Welcome>()) {
            c.seq = w->seq;
            c.id = w->client;
            c.joined = true;
        } else if (auto* b = m.get_if<SM::Batch>()) {
            c.seq = std::max(c.seq, b->batch->seq);
            Room& room = state.rooms[c.room];
            for (const auto& ch : b->batch->changes) {
                auto* sp = std::get_if<doc::Change::SetProp>(&ch.v);
                if (!sp || sp->prop != doc::NodeProp::Name || !sp->value.is_string()) continue;
                const std::string v(sp->value.as_string());
                // The slot is the page's place; its value says which n it was.
                for (size_t k = 0; k < room.slots.size(); ++k) {
                    if (sp->id != static_cast<doc::NodeId>(k + 1)) continue;
                    if (auto n = parse_value(v, k); n && *n > room.slots[k].acked) {
                        room.slots[k].acked = *n;
                        ++room.slots[k].unchecked;
                        ++res.acked;
                    }
                }
            }
        } else if (m.is<SM::Rejected>()) {
            ++res.rejected;
        }
    };

    Bytes buf(1 << 16);
    const int64_t began = now_ns();
    const int64_t end = began + int64_t{o.max_seconds} * 1'000'000'000;
    std::vector<pollfd> fds;
    std::vector<Conn*> which;
    for (;;) {
        const int64_t now = now_ns();
        if (now > end) break;
        int64_t next = now + 10'000'000;
        fds.clear();
        which.clear();
        for (auto& cp : conns) {
            Conn& c = *cp;
            if (c.dead) continue;
            if (c.joined && c.next_send <= now) {
                Slot& sl = state.rooms[c.room].slots[c.slot];
                const uint64_t n = sl.next++;
                CM batch{CM::Changes{
                    c.seq,
                    ++c.batch,
                    {doc::Change::SetProp{static_cast<doc::NodeId>(c.slot + 1), doc::NodeProp::Name,
                                          json::Value(value_of(c.slot, n))}}}};
                if (!send_message(c.fd, batch)) c.dead = true;
                ++res.sent;
                c.next_send += interval;
                if (c.next_send < now) c.next_send = now + interval;  // fell behind
            }
            if (c.joined) next = std::min(next, c.next_send);
            if (!c.dead) {
                fds.push_back({c.fd, POLLIN, 0});
                which.push_back(&c);
            }
        }
        if (fds.empty()) break;
        const int wait_ms = static_cast<int>(std::max<int64_t>(0, (next - now_ns()) / 1'000'000));
        if (::poll(fds.data(), fds.size(), wait_ms) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            if (!pump(*which[i], buf, on_message)) which[i]->dead = true;
        }
    }
    res.seconds = static_cast<double>(now_ns() - began) / 1e9;
    for (auto& c : conns)
        if (c->fd >= 0) ::close(c->fd);
    return res;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: corvanta_soak_bench --connect HOST:PORT --key KEY --state FILE [--rooms N] [--clients N] "
        "[--interval-ms N] [--max-seconds N] [--check-only]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const bool parsed = parse_options(argc, argv, o.server, o.key, [&](const std::string& a, auto& value) {
        if (a == "--state") {
            o.state_path = value();
        } else if (a == "--rooms") {
            o.rooms = std::stoi(value());
        } else if (a == "--clients") {
            o.clients = std::stoi(value());
        } else if (a == "--interval-ms") {
            o.interval_ms = std::max(1, std::stoi(value()));
        } else if (a == "--max-seconds") {
            o.max_seconds = std::stoi(value());
        } else if (a == "--check-only") {
            o.check_only = true;
        } else {
            return false;
        }
        return true;
    });
    if (!parsed) return usage();
    if (o.server.port == 0 || o.state_path.empty()) return usage();
    raise_fd_limit();

    auto state = read_state(o.state_path);
    if (!state) {
        // The first run publishes the rooms.
        if (o.key.empty()) return usage();
        auto published = publish_rooms(o.server, o.key, room_document(o.clients), o.rooms, "Soak ");
        if (static_cast<int>(published.size()) != o.rooms) {
            std::fprintf(stderr, "couldn't publish %d rooms (got %zu)\n", o.rooms, published.size());
            return 1;
        }
        state.emplace();
        for (auto& [file, token] : published)
            state->rooms.push_back(Room{file, token, std::vector<Slot>(static_cast<size_t>(o.clients))});
        if (!write_state(o.state_path, *state)) {
            std::fprintf(stderr, "can't write %s\n", o.state_path.c_str());
            return 1;
        }
    }

    const CheckResult c = check(o, *state);
    std::printf(
        "check files=%llu opened=%llu failed=%llu cut=%llu properties=%llu batches=%llu lost=%llu "
        "unknown=%llu\n",
        static_cast<unsigned long long>(c.files), static_cast<unsigned long long>(c.opened),
        static_cast<unsigned long long>(c.failed), static_cast<unsigned long long>(c.cut),
        static_cast<unsigned long long>(c.properties), static_cast<unsigned long long>(c.batches),
        static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.unknown));
    std::fflush(stdout);
    // A slot whose file didn't open keeps its unchecked count for the next check.
    if (!write_state(o.state_path, *state)) {
        std::fprintf(stderr, "can't write %s\n", o.state_path.c_str());
        return 1;
    }
    if (o.check_only) return 0;

    const LoadResult l = load(o, *state);
    if (!write_state(o.state_path, *state)) {
        std::fprintf(stderr, "can't write %s\n", o.state_path.c_str());
        return 1;
    }
    std::printf("load sent=%llu acked=%llu rejected=%llu seconds=%.2f\n",
                static_cast<unsigned long long>(l.sent), static_cast<unsigned long long>(l.acked),
                static_cast<unsigned long long>(l.rejected), l.seconds);
    return 0;
}
