// The lines of the hub's work: the table of what each event needs, and the one place that holds an
// event until its turn.
#include "lines.hpp"

#include <algorithm>
#include <utility>

#include "state.hpp"

namespace corvanta::live::hub {

namespace {

using CM = doc::ClientMessage;

Needs conn_only(ConnId conn) {
    Needs n;
    n.conn = conn;
    return n;
}

}  // namespace

namespace {

// The file a request to manage files is about, when it names one.
std::optional<std::string> named_file(const doc::ManageRequest& request) {
    return std::visit(
        [](const auto& r) -> std::optional<std::string> {
            if constexpr (requires { r.file; }) {
                return std::string(r.file);
            } else {
                return std::nullopt;
            }
        },
        request.v);
}

}  // namespace

// The table. Each row says what an event waits for, and why:
// - a join: its file (a join of a file being read waits for the reading; of a room whose session is away,
//   for the session), and for a file nobody is in, what the store still does of it in the background;
// - a team member's hello: the shared write (it may write the file's new team link) and the flush;
// - every other hello: the files being read (it reads links and files the reading may change); one that
//   asks the store about files (an owner's, a join code's), the flush too;
// - a member's message: its file; a report also the shared write (it writes the reports) and the flush;
// - a request to manage files: the shared write, every file with a job in flight (it reads and changes
//   rooms, their people and their files), the flush, and what the store does of the file it names; a
//   ping only the shared write and the files being read;
// - a library's or the plugin directory's request: the shared write, the files being read and the flush
//   (a library's also its file, and what the store does of it);
// - the end of a connection: what its connection sent before it, and a member's file;
// - the host removing a person: the files being read;
// - the removal of a file the expiry sweep found expired: as a management removal of that file (the
//   shared write, the flush, the file and what the store does of it), one at a time.
// Every event of a connection also waits for that connection's job and for what it sent before. The
// flush, and a file's background work, are no keys: nothing waits behind an event held for them. An
// event held for the jobs of files waits for no new one: once it waits, a join that would start a
// reading waits behind it, and, behind one that needs every file with a job in flight, so does a
// member's batch (which may start a job of its room).
Needs needs_of(const State& hub, Event& event) {
    if (const auto* hello = event.get_if<Event::Hello>()) {
        Needs n = conn_only(hello->conn);
        if (const auto* join = hello->message.get_if<CM::Join>()) {
            n.file = join->file;
            n.quiet = n.opens = true;
        } else if (hello->message.is<CM::TeamHello>()) {
            n.shared = true;
            n.flush = true;
        } else {
            n.files = Needs::Files::Reading;
            n.flush = hello->message.is<CM::OwnerHello>() || hello->message.is<CM::CodeHello>();
        }
        return n;
    }
    if (const auto* m = event.get_if<Event::Message>()) {
        Needs n = conn_only(m->conn);
        auto c = hub.clients.find(m->conn);
        if (c == hub.clients.end()) return n;
        const SessionKind& kind = c->second.kind;
        if (kind.is<SessionKind::Member>()) {
            n.file = c->second.file;
            n.shared = n.flush = m->message.is<CM::Report>();
            n.starts = m->message.is<CM::Changes>();
        } else if (m->message.is<CM::Ping>()) {
            n.shared = true;
            n.files = Needs::Files::Reading;
        } else if (kind.is<SessionKind::Manage>() || kind.is<SessionKind::Owner>()) {
            n.shared = n.flush = true;
            n.files = Needs::Files::Any;
            if (const auto* manage = m->message.get_if<CM::Manage>()) {
                n.file = named_file(manage->request);
                n.quiet = n.file.has_value();
            }
        } else {
            n.shared = n.flush = true;
            n.files = Needs::Files::Reading;
            if (kind.is<SessionKind::Library>()) {
                n.file = c->second.file;
                n.quiet = true;
            }
        }
        return n;
    }
    if (const auto* left = event.get_if<Event::Left>()) {
        Needs n = conn_only(left->conn);
        auto c = hub.clients.find(left->conn);
        if (c != hub.clients.end() && c->second.kind.is<SessionKind::Member>()) n.file = c->second.file;
        return n;
    }
    Needs n;
    if (event.is<Event::HostRemove>()) n.files = Needs::Files::Reading;
    if (const auto* expire = event.get_if<Event::Expire>()) {
        n.conn = kSweepConn;
        n.shared = n.flush = n.quiet = true;
        n.file = expire->file;
    }
    return n;
}

Needs resume_needs(const ConnJob& job) {
    Needs n;
    if (const auto* w = std::get_if<job::Welcome>(&job)) {
        n.file = w->join.file;
    } else if (std::holds_alternative<job::Check>(job)) {
        n.shared = n.flush = true;
    } else if (const auto* library = std::get_if<job::Library>(&job)) {
        n.shared = n.flush = n.quiet = true;
        n.files = Needs::Files::Reading;
        n.file = library->file;
    } else if (std::holds_alternative<job::Prepare>(job)) {
        n.shared = n.flush = true;
        n.files = Needs::Files::Any;
    }
    return n;
}

namespace {

// Whether the store still does something of the event's file that the event waits for.
bool unsettled(const State& hub, const Needs& n) {
    return n.quiet && n.file && hub.store &&
           !hub.store->settled(*n.file, !hub.rooms.contains(*n.file) && n.opens);
}

// Whether a key the event needs has a job in flight (`own`: the connection whose answered job goes on,
// whose own job doesn't count).
bool busy(const State& hub, const Needs& n, ConnId own = 0) {
    const Lines& lines = hub.lines;
    if (n.flush && hub.flight != 0) return true;
    if (unsettled(hub, n)) return true;
    if (n.conn != 0 && n.conn != own && lines.conns.contains(n.conn)) return true;
    if (n.file && lines.files.contains(*n.file)) return true;
    if (n.shared && lines.shared) return true;
    if (n.files == Needs::Files::Any && !lines.files.empty()) return true;
    if (n.files == Needs::Files::Reading && lines.reads > 0) return true;
    return false;
}

// What the events held so far need, as the walk over them goes.
struct Taken {
    std::set<ConnId> conns;
    std::set<std::string, std::less<>> files;
    bool shared = false;
    // An event that needs every file (being read, or `any` with a job in flight) is held for their jobs
    // alone (its connection and the shared write are free).
    bool starving = false;
    bool any = false;

    bool clash(const State& hub, const Needs& n) const {
        if (n.conn != 0 && conns.contains(n.conn)) return true;
        if (n.file && files.contains(*n.file)) return true;
        // A join that would start a reading waits behind such an event, and so does a batch that may
        // start a job of its room behind one that needs every file with a job in flight: new jobs could
        // otherwise hold it back for good.
        if (n.file && starving && !hub.rooms.contains(*n.file)) return true;
        if (n.file && n.starts && any) return true;
        return n.shared && shared;
    }
    // `own`: the connection whose answered job goes on, whose own job doesn't count. An event held behind
    // its connection's line claims no other key yet: the others go ahead of it as they would have, had it
    // come once its turn came.
    void add(const Lines& lines, const Needs& n, ConnId own = 0) {
        const bool conn_held =
            n.conn != 0 && n.conn != own && (lines.conns.contains(n.conn) || conns.contains(n.conn));
        if (n.conn != 0) conns.insert(n.conn);
        if (conn_held) return;
        if (n.files != Needs::Files::None) {
            const bool for_jobs = !n.shared || !(lines.shared || shared);
            starving = starving || for_jobs;
            any = any || (for_jobs && n.files == Needs::Files::Any && !lines.files.empty());
        }
        if (n.file) files.insert(*n.file);
        shared = shared || n.shared;
    }
};

ConnId resume_conn(const HeldEvent& h) {
    const auto* r = std::get_if<Resume>(&h.what);
    return r ? r->conn : 0;
}

// Whether an event come now needs a key an event held needs (it then waits behind it).
bool behind_held(const State& hub, const Needs& n) {
    const Lines& lines = hub.lines;
    if (lines.held.empty()) return false;
    if (n.conn != 0 && lines.held_conns.contains(n.conn)) return true;
    const bool maybe = (n.file && (lines.held_files.contains(*n.file) ||
                                   (lines.held_every > 0 && !hub.rooms.contains(*n.file)) ||
                                   (lines.held_any > 0 && n.starts))) ||
                       (n.shared && lines.held_shared > 0);
    if (!maybe) return false;
    Taken ahead;
    for (const HeldEvent& h : lines.held)
        ahead.add(lines, h.needs, resume_conn(h));
    return ahead.clash(hub, n);
}

void count(Lines& lines, const Needs& n) {
    if (n.conn != 0) ++lines.held_conns[n.conn];
    if (n.file) ++lines.held_files[*n.file];
    if (n.shared) ++lines.held_shared;
    if (n.files != Needs::Files::None) ++lines.held_every;
    if (n.files == Needs::Files::Any) ++lines.held_any;
    if (n.flush || n.quiet) ++lines.held_store;
}

template <class Map, class K>
void count_down(Map& map, const K& key) {
    auto it = map.find(key);
    if (--it->second == 0) map.erase(it);
}

void uncount(Lines& lines, const Needs& n) {
    if (n.conn != 0) count_down(lines.held_conns, n.conn);
    if (n.file) count_down(lines.held_files, *n.file);
    if (n.shared) --lines.held_shared;
    if (n.files != Needs::Files::None) --lines.held_every;
    if (n.files == Needs::Files::Any) --lines.held_any;
    if (n.flush || n.quiet) --lines.held_store;
}

bool same(const Needs& a, const Needs& b) {
    return a.conn == b.conn && a.file == b.file && a.shared == b.shared && a.files == b.files &&
           a.flush == b.flush && a.quiet == b.quiet && a.opens == b.opens && a.starts == b.starts;
}

void run(State& hub, HeldEvent held) {
    if (auto* r = std::get_if<Resume>(&held.what)) return go_on(hub, r->conn);
    auto& event = std::get<Event>(held.what);
    if (auto* left = event.get_if<Event::Left>()) hub.lines.leaving.erase(left->conn);
    dispatch(hub, std::move(event));
}

}  // namespace

void offer(State& hub, Event event) {
    Needs needs = needs_of(hub, event);
    if (busy(hub, needs) || behind_held(hub, needs)) {
        count(hub.lines, needs);
        hub.lines.held.push_back(HeldEvent{std::move(event), std::move(needs)});
        return;
    }
    dispatch(hub, std::move(event));
}

void hold_behind(State& hub, Event event) {
    Needs needs = needs_of(hub, event);
    count(hub.lines, needs);
    hub.lines.held.push_back(HeldEvent{std::move(event), std::move(needs)});
}

void resume_when_free(State& hub, ConnId conn) {
    Lines& lines = hub.lines;
    auto it = lines.conns.find(conn);
    if (it == lines.conns.end()) return;
    Needs needs = resume_needs(it->second);
    // It goes ahead of what its connection sent after it, which waits for it; behind everything else.
    auto at = lines.held.end();
    if (lines.held_conns.contains(conn)) {
        for (at = lines.held.begin(); at != lines.held.end(); ++at) {
            if (at->needs.conn == conn) break;
        }
    }
    Taken ahead;
    for (auto h = lines.held.begin(); h != at; ++h)
        ahead.add(lines, h->needs, resume_conn(*h));
    if (!busy(hub, needs) && !ahead.clash(hub, needs)) return go_on(hub, conn);
    needs.conn = conn;
    count(lines, needs);
    lines.held.insert(at, HeldEvent{Resume{conn}, std::move(needs)});
}

void run_held(State& hub) {
    Lines& lines = hub.lines;
    // Each pass goes over what is held once; handling one may free keys of events held ahead of it, or
    // hold new ones, so passes go on while one handles anything. Each handles at least one event.
    while (lines.moved && !lines.held.empty()) {
        lines.moved = false;
        Taken ahead;
        for (size_t i = 0; i < lines.held.size();) {
            HeldEvent& h = lines.held[i];
            if (!ahead.clash(hub, h.needs) && !busy(hub, h.needs, resume_conn(h))) {
                // What an event needs may have grown since it was held: its connection's hello, held
                // ahead of it, has been admitted since.
                if (auto* event = std::get_if<Event>(&h.what)) {
                    Needs now = needs_of(hub, *event);
                    if (!same(now, h.needs)) {
                        uncount(lines, h.needs);
                        h.needs = std::move(now);
                        count(lines, h.needs);
                    }
                }
            }
            if (ahead.clash(hub, h.needs) || busy(hub, h.needs, resume_conn(h))) {
                ahead.add(lines, h.needs, resume_conn(h));
                ++i;
                continue;
            }
            HeldEvent taken = std::move(h);
            lines.held.erase(lines.held.begin() + static_cast<std::ptrdiff_t>(i));
            uncount(lines, taken.needs);
            lines.moved = true;
            const size_t left = lines.held.size();
            run(hub, std::move(taken));
            // What was handled may have held or dropped events anywhere: the pass starts again. Otherwise
            // it goes on from here; what it let go of is looked at by the next pass.
            if (lines.held.size() != left) break;
        }
    }
    lines.moved = false;
}

void drop_held(State& hub, ConnId conn) {
    Lines& lines = hub.lines;
    if (!lines.held_conns.contains(conn)) return;
    for (auto it = lines.held.begin(); it != lines.held.end();) {
        if (it->needs.conn == conn) {
            uncount(lines, it->needs);
            it = lines.held.erase(it);
        } else {
            ++it;
        }
    }
    lines.leaving.erase(conn);
    lines.moved = true;
}

void take_held_if(State& hub, const std::function<bool(HeldEvent&)>& take) {
    Lines& lines = hub.lines;
    for (auto it = lines.held.begin(); it != lines.held.end();) {
        if (take(*it)) {
            uncount(lines, it->needs);
            it = lines.held.erase(it);
            lines.moved = true;
        } else {
            ++it;
        }
    }
}

ConnJob* conn_job(State& hub, ConnId conn) {
    auto it = hub.lines.conns.find(conn);
    return it == hub.lines.conns.end() ? nullptr : &it->second;
}

FileLine* file_line(State& hub, std::string_view file) {
    auto it = hub.lines.files.find(file);
    return it == hub.lines.files.end() ? nullptr : &it->second;
}

bool room_busy(const State& hub, std::string_view file) {
    auto it = hub.lines.files.find(file);
    return it != hub.lines.files.end() && !std::holds_alternative<job::Read>(it->second.job);
}

bool waits(const State& hub, ConnId conn) {
    return hub.lines.conns.contains(conn) || hub.lines.held_conns.contains(conn);
}

std::optional<ConnId> writing(const State& hub) {
    return hub.lines.shared;
}

bool waits_for_store(const State& hub) {
    return hub.lines.held_store > 0;
}

bool waits_for_background(const State& hub) {
    if (hub.lines.held_store == 0) return false;
    return std::any_of(hub.lines.held.begin(), hub.lines.held.end(),
                       [&](const HeldEvent& h) { return unsettled(hub, h.needs); });
}

bool lines_idle(const State& hub) {
    return hub.lines.held.empty() && hub.lines.conns.empty() && !hub.lines.shared;
}

size_t held_for(const State& hub, std::string_view file) {
    auto it = hub.lines.held_files.find(file);
    return it == hub.lines.held_files.end() ? 0 : it->second;
}

}  // namespace corvanta::live::hub
