// Room messages, presence and its throttle, leaving and removing people.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "corvanta/base/log.hpp"
#include "corvanta/base/log_targets.hpp"
#include "corvanta/base/worker_pool.hpp"
#include "state.hpp"

namespace corvanta::live::hub {

namespace {

using CM = doc::ClientMessage;
using SM = doc::ServerMessage;

void append(State& hub, std::string_view file, doc::Outbounds out) {
    for (auto& o : out)
        queue_delivery(hub, file, std::move(o));
}

// The member that sends as `client`, when it has a message bucket to pay for corrections from.
Client* paying_sender(State& hub, const Room& room, ClientId client) {
    auto c = room.conns.find(client);
    if (c == room.conns.end()) return nullptr;
    auto it = hub.clients.find(c->second);
    return it == hub.clients.end() || !it->second.messages ? nullptr : &it->second;
}

// The sender's payer for the corrections of a batch it may see rejected (none without a bucket).
std::unique_ptr<CorrectionsPayer> payer_for(State& hub, const Room& room, ClientId client, uint64_t size,
                                            uint64_t most_here = UINT64_MAX) {
    Client* sender = paying_sender(hub, room, client);
    if (sender == nullptr) return nullptr;
    return std::make_unique<CorrectionsPayer>(sender->writer, sender->messages, size, most_here);
}

// The member sending as `client` was refused a batch whose corrections are on their way (or were not
// paid for): should it go before its connection has written their last byte, its next join brings the
// full state. The mark its connection sets once it has (none when the member is gone).
std::shared_ptr<conn::WrittenMark> note_corrections(State& hub, const Room& room, ClientId client) {
    auto c = room.conns.find(client);
    if (c == room.conns.end()) return nullptr;
    auto it = hub.clients.find(c->second);
    if (it == hub.clients.end()) return nullptr;
    it->second.corrections = std::make_shared<conn::WrittenMark>();
    return it->second.corrections;
}

// A sender that couldn't pay for the corrections of its rejected batch is let go.
void shed_unpaid(State& hub, const Room& room, ClientId client, Unpaid unpaid) {
    if (unpaid == Unpaid::No) return;
    auto c = room.conns.find(client);
    if (c == room.conns.end()) return;
    const ConnId conn = c->second;
    (void)note_corrections(hub, room, client);
    if (unpaid == Unpaid::Messages) {
        CV_LOG_INFO(target::kHub,
                    "live session: connection " + std::to_string(conn) +
                        " can't pay for the corrections of its rejected batch; disconnecting it");
        close_clients(hub, {conn}, text::kTooManyFromConnection);
    } else {
        CV_LOG_INFO(target::kHub,
                    "live session: connection " + std::to_string(conn) + " can't keep up; disconnecting it");
        shutdown_sockets(hub, {conn});
    }
}

// Whether the room's work may be handed to the batch lane: not when the hub hosts a file, whose host
// takes the room's messages at once.
bool may_go_away(const State& hub, const Room& room) {
    return !hub.hosted && !room.host;
}

// Hands a job of the room to the batch lane; the room's events wait for its answer.
void send_away(State& hub, std::string_view file, const std::shared_ptr<BatchJob>& job) {
    job->file = std::string(file);
    job->serial = ++hub.lines.serials;
    job->answer = answers_to(hub);
    hub.lines.files.insert_or_assign(std::string(file), FileLine{job::Apply{job}});
    hub.workers->run(Lane::Batch, [job] { run_batch_job(*job); });
}

// Whether the batch's deletes reach more than `most` layers (the walk stops once they do).
bool heavy(const doc::Document& document, const std::vector<doc::Change>& changes, size_t most) {
    size_t count = 0;
    for (const doc::Change& c : changes) {
        if (const auto* d = std::get_if<doc::Change::DeleteNode>(&c.v)) {
            count += document.subtree_size(d->id, most - count);
            if (count > most) return true;
        }
    }
    return false;
}

// Hands a heavy batch and the room's session to the batch lane; false when the batch isn't heavy (or
// may not go), and the batch is applied here.
bool apply_away(State& hub, std::string_view file, Room& room, ClientId client, CM& message, uint64_t size) {
    if (!may_go_away(hub, room)) return false;
    const auto* batch = message.get_if<CM::Changes>();
    if (batch == nullptr || !heavy(room.session.document(), batch->changes, hub.heavy_batch_nodes))
        return false;
    auto job = std::make_shared<BatchJob>();
    job->client = client;
    job->payer = payer_for(hub, room, client, size);
    job->session.emplace(std::move(room.session));
    job->message.emplace(std::move(message));
    send_away(hub, file, job);
    return true;
}

// The most bytes of corrections the hub thread builds itself (about a millisecond of its time); larger
// ones are built on the batch lane from the copy of the document the rejection left.
constexpr uint64_t kCorrectionsHere = 32 * 1024;

// Answers a rejected batch (`out`, the session's one message) with its corrections, paid for by the
// sender: built here while they are small, on the batch lane once they grow.
void answer_rejection(State& hub, std::string_view file, Room& room, ClientId client, uint64_t size,
                      doc::Outbounds out, doc::CorrectionsLater later) {
    auto& rejected = *out.front().message.get_if<SM::Rejected>();
    const bool away = may_go_away(hub, room);
    auto payer = payer_for(hub, room, client, size, away ? kCorrectionsHere : UINT64_MAX);
    std::shared_ptr<conn::WrittenMark> written;
    if (payer) written = note_corrections(hub, room, client);
    if (build_into(rejected, later, payer.get())) {
        for (auto& o : out)
            queue_delivery(hub, file, std::move(o), nullptr, written);
        return;
    }
    if (payer->unpaid() != Unpaid::Here) return shed_unpaid(hub, room, client, payer->unpaid());
    payer->build_anywhere();
    auto job = std::make_shared<BatchJob>();
    job->client = client;
    job->payer = std::move(payer);
    job->out = std::move(out);
    job->correcting.emplace(std::move(later));
    send_away(hub, file, job);
}

}  // namespace

void apply_message(State& hub, std::string_view file, ClientId client, CM message, uint64_t size) {
    if (auto* batch = message.get_if<CM::Changes>()) {
        if (auto room = hub.rooms.find(file); room != hub.rooms.end()) {
            // At its limit the file is compacted first, off this thread: the batch, and the room's events
            // after it, wait for that (and, when a flush is under way, for its end before it begins).
            if (may_go_away(hub, room->second) &&
                hub.store->size_check_waits(file, room->second.session, size)) {
                hub.lines.files.insert_or_assign(std::string(file),
                                                 FileLine{job::Parked{client, std::move(message), size}});
                return;
            }
            // A batch the file can't take is refused before the session sees it; nothing is logged.
            if (auto refusal = hub.store->check_change_size(file, room->second.session, size)) {
                queue_delivery(hub, file,
                               {doc::Recipient::one(client), SM{SM::Rejected{batch->batch, *refusal, {}}}});
                return;
            }
        }
    } else if (auto* presence = message.get_if<doc::Presence>()) {
        apply_presence(hub, file, client, std::move(*presence));
        return;
    }
    auto room = hub.rooms.find(file);
    if (room == hub.rooms.end()) return;
    if (apply_away(hub, file, room->second, client, message, size)) return;
    std::optional<doc::CorrectionsLater> later;
    auto out = room->second.session.handle_message(client, std::move(message), &later);
    // Every change the session accepted is framed into the file's log before anything is delivered.
    hub.store->log_changes(file, room->second.session);
    if (later)
        return answer_rejection(hub, file, room->second, client, size, std::move(out), std::move(*later));
    append(hub, file, std::move(out));
}

void finish_applying(State& hub, std::string_view file) {
    auto node = hub.lines.files.extract(hub.lines.files.find(file));
    const std::string name = std::move(node.key());
    FileLine line = std::move(node.mapped());
    hub.lines.moved = true;
    // Presences that came due meanwhile go at the next round's end.
    for (PresenceDue& due : line.presences)
        hub.presence_due.push(std::move(due));
    if (auto* parked = std::get_if<job::Parked>(&line.job)) {
        // Its compaction has ended (the stop has it finished first).
        return apply_message(hub, name, parked->client, std::move(parked->message), parked->size);
    }
    BatchJob& job = *std::get<job::Apply>(line.job).batch;
    const Unpaid unpaid = job.payer ? job.payer->unpaid() : Unpaid::No;
    job.payer.reset();
    // A batch that threw may have left the session it was applied to half changed: nothing of it can
    // be served or saved, and every change acknowledged is in the file's log.
    if (job.error) end_after_throw("a batch applied on the batch lane", job.error);
    // A room whose log failed meanwhile is gone, and the session with it.
    if (auto room = hub.rooms.find(name); room != hub.rooms.end()) {
        if (job.session) room->second.session = std::move(*job.session);
        hub.store->log_changes(name, room->second.session);
        if (job.rejected) {
            // The session's one answer, encoded with its corrections on the worker.
            auto written = note_corrections(hub, room->second, job.client);
            queue_delivery(hub, name, std::move(job.out.front()), std::move(job.rejected),
                           std::move(written));
        } else {
            append(hub, name, std::move(job.out));
        }
        shed_unpaid(hub, room->second, job.client, unpaid);
    }
}

bool parks(const State& hub) {
    return std::any_of(hub.lines.files.begin(), hub.lines.files.end(),
                       [](const auto& line) { return std::holds_alternative<job::Parked>(line.second.job); });
}

bool resume_compacted(State& hub) {
    if (hub.lines.files.empty()) return false;
    std::vector<std::string> ended;
    bool parked = false;
    for (const auto& [file, line] : hub.lines.files) {
        if (!std::holds_alternative<job::Parked>(line.job)) continue;
        if (hub.store->compaction_ended(file)) {
            ended.push_back(file);
        } else {
            parked = true;
        }
    }
    for (const std::string& file : ended)
        finish_applying(hub, file);
    return parked;
}

doc::Presence clean_presence(doc::Presence p) {
    if (p.place && !(std::isfinite(p.place->x) && std::isfinite(p.place->y))) p.place.reset();
    if (p.region) {
        const auto& r = *p.region;
        const bool ok = std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && r.width > 0 &&
                        std::isfinite(r.height) && r.height > 0;
        if (!ok) p.region.reset();
    }
    if (p.ids && p.ids->size() > kMaxPresenceIds) p.ids->resize(kMaxPresenceIds);
    return p;
}

void apply_presence(State& hub, std::string_view file, ClientId client, doc::Presence presence) {
    auto it = hub.rooms.find(file);
    if (it == hub.rooms.end()) return;
    Room& room = it->second;
    presence = clean_presence(std::move(presence));
    room.presence[client] = presence;
    Throttle& throttle = room.throttles[client];
    const bool was_held = throttle.pending.has_value();
    auto passed = throttle.offer(std::move(presence), hub.now());
    if (!passed) {
        // A presence newly held back: its time is kept (a newer one replacing it keeps the same time).
        if (auto due = throttle.due(); due && !was_held) hub.presence_due.push({*due, it->first, client});
        return;
    }
    // Presences are relayed, never logged.
    append(hub, file, room.session.handle_message(client, CM{std::move(*passed)}));
}

std::optional<clock::Instant> next_deadline(const State& hub) {
    // The earliest held presence (one of a room whose session is away is set aside when it comes due).
    std::optional<clock::Instant> earliest;
    if (!hub.presence_due.empty()) earliest = hub.presence_due.top().at;
    if (hub.held_due) {
        const clock::Instant now = hub.now();
        if (!earliest || now < *earliest) earliest = now;
    }
    return earliest;
}

void release_throttled(State& hub, clock::Instant now) {
    // The timers due by now, taken in the order of their files and senders.
    std::vector<std::pair<std::string, ClientId>> timers;
    while (!hub.presence_due.empty() && hub.presence_due.top().at <= now) {
        PresenceDue due = hub.presence_due.top();
        hub.presence_due.pop();
        // A room whose session is away releases its presences once the session is back.
        if (auto a = hub.lines.files.find(due.file); a != hub.lines.files.end()) {
            a->second.presences.push_back(std::move(due));
            continue;
        }
        timers.emplace_back(std::move(due.file), due.client);
    }
    if (timers.empty()) return;
    std::sort(timers.begin(), timers.end());
    timers.erase(std::unique(timers.begin(), timers.end()), timers.end());
    std::vector<Delivery> released;
    for (auto& [file, client] : timers) {
        auto room = hub.rooms.find(file);
        if (room == hub.rooms.end()) continue;
        auto t = room->second.throttles.find(client);
        if (t == room->second.throttles.end()) continue;
        auto at = t->second.due();
        if (!at || *at > now) continue;
        t->second.last = now;
        doc::Presence presence = std::move(*t->second.pending);
        t->second.pending.reset();
        for (auto& o : room->second.session.handle_message(client, CM{std::move(presence)}))
            released.push_back({file, std::move(o), std::nullopt});
    }
    for (auto& d : released)
        queue_delivery(hub, d.file, std::move(d.out));
}

void leave(State& hub, ConnId conn) {
    auto it = hub.clients.find(conn);
    if (it == hub.clients.end()) return;
    // A join still waiting for its welcome goes without the room knowing of it, and what its connection
    // sent meanwhile with it.
    if (auto j = hub.lines.conns.find(conn);
        j != hub.lines.conns.end() && std::holds_alternative<job::Welcome>(j->second)) {
        const std::string file = it->second.file;
        hub.lines.conns.erase(j);
        hub.lines.moved = true;
        drop_held(hub, conn);
        hub.clients.erase(it);
        drop_room_if_empty(hub, file);
        return;
    }
    // A member of a room whose session is away leaves in its turn, after what it sent before.
    if (it->second.kind.is<SessionKind::Member>() && hub.lines.files.contains(it->second.file)) {
        if (hub.lines.leaving.insert(conn).second) hold_behind(hub, Event{Event::Left{conn}});
        return;
    }
    // Dropped at the end: the writer handle is released and the hub's socket duplicate closed.
    Client client = std::move(it->second);
    hub.clients.erase(it);
    log_left(hub, conn, client);
    if (!client.kind.is<SessionKind::Member>()) return;
    auto room_it = hub.rooms.find(client.file);
    if (room_it == hub.rooms.end()) return note_departed(hub, client.file, client.writer);
    Room& room = room_it->second;
    // A member refused a batch may go before its corrections reach it: unless its connection has written
    // their last byte, its view may still show the refused change, and its next join brings the full
    // state instead of what it missed.
    if (corrections_unwritten(client)) room.session.owe_full_state(client.client);
    // A writer let go here may still have earlier rounds' messages at the gate: noted now, before it may
    // be kept for this round's flush, as a flush still syncing may fail before this round ends (one kept
    // for the flush is noted again once the flush lets it go, for what the flush handed it).
    note_departed(hub, client.file, client.writer);
    // A newer connection that took the client id over keeps its place.
    if (auto c = room.conns.find(client.client); c != room.conns.end() && c->second == conn) {
        room.conns.erase(c);
        // What the room sent it earlier in this round still reaches it at the flush (one still waiting
        // for its welcome gets nothing of the room).
        if (!hub.outbox.empty() && !client.waiting)
            hub.departed.push_back(Departed{conn, std::move(client.writer), client.file});
    }
    room.throttles.erase(client.client);
    room.presence.erase(client.client);
    append(hub, client.file, room.session.leave(client.client));
    drop_room_if_empty(hub, client.file);
}

void drop_room_if_empty(State& hub, std::string_view file) {
    auto it = hub.rooms.find(file);
    if (it == hub.rooms.end()) return;
    if (!it->second.conns.empty() || it->second.host || hub.lines.files.contains(file)) return;
    // Nor while a join of it waits for its welcome.
    for (const auto& [conn, work] : hub.lines.conns) {
        const auto* welcome = std::get_if<job::Welcome>(&work);
        if (welcome != nullptr && welcome->join.file == file) return;
    }
    const std::string id = it->first;
    // Closing it would wait for what the store still does of the file: it is closed once that has ended.
    // (One closed while a flush is under way has its last records written by the next: a failure of
    // them goes to its closing save, as the room's session is the store's by then.)
    if (!hub.store->closes_at_once(id)) {
        hub.lines.closing.insert(id);
        return;
    }
    hub.lines.closing.erase(id);
    hub.store->close_file(id, std::move(it->second.session));
    hub.rooms.erase(it);
    if (auto r = hub.removed.find(id); r != hub.removed.end()) hub.removed.erase(r);
}

std::optional<std::string> remove_person(State& hub, std::string_view file, ClientId client) {
    auto it = hub.rooms.find(file);
    if (it == hub.rooms.end()) return std::string(text::kNobodyInFile);
    Room& room = it->second;
    if (room.host && room.host->client == client) return std::string(text::kHostCantBeRemoved);
    auto c = room.conns.find(client);
    auto person = c == room.conns.end() ? hub.clients.end() : hub.clients.find(c->second);
    if (person == hub.clients.end())
        return "nobody with client id " + std::to_string(client) + " is in this file";
    const ConnId conn = person->first;
    Client& victim = person->second;

    auto& addresses = hub.removed[std::string(file)];
    if (addresses.size() < kMaxRemovedPerFile) addresses.insert(victim.address);
    CV_LOG_INFO(target::kHub, "event=removed file=" + std::string(file) +
                                  " client=" + std::to_string(client) + " ip=" + victim.address.to_string());
    // The person is told only by the close reason: no refusal comes first.
    if (!victim.writer.offer_close(kCloseGoingAway, text::kRemovedClose)) net::shutdown_both(victim.socket);
    leave(hub, conn);
    return std::nullopt;
}

void close_clients(State& hub, const std::vector<ConnId>& conns, std::string_view reason) {
    for (ConnId conn : conns) {
        if (auto it = hub.clients.find(conn); it != hub.clients.end()) {
            if (!conn::close_with(it->second.writer, reason)) net::shutdown_both(it->second.socket);
        }
        leave(hub, conn);
    }
}

void shutdown_sockets(State& hub, const std::vector<ConnId>& conns) {
    for (ConnId conn : conns) {
        if (auto it = hub.clients.find(conn); it != hub.clients.end()) net::shutdown_both(it->second.socket);
        leave(hub, conn);
    }
}

}  // namespace corvanta::live::hub
