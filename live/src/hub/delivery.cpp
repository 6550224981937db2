// Replies, delivery under the queued-byte caps with shedding, and the flush that ends every round:
// the change logs of the round are written and synced before any of its messages leaves (they wait at
// the send gate meanwhile; a hub hosting a file syncs them before queuing the round's messages).
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "corvanta/base/log.hpp"
#include "corvanta/base/log_targets.hpp"
#include "corvanta/base/no_wait.hpp"
#include "corvanta/net/address/address.hpp"
#include "state.hpp"

namespace corvanta::live::hub {

namespace {

using SM = doc::ServerMessage;

// A failed log: the file's deliveries of the round are dropped, its room goes, and its people are told
// to reconnect; nothing of the round that the disk doesn't hold reaches anyone. With the flush behind
// the gate (`flight`, the failed flush's tag), what its people were sent since that flush took its
// round is still held at the send gate and is dropped with the close.
void fail_file(State& hub, const std::string& file, uint64_t flight = 0) {
    CV_LOG_ERROR(target::kHub, "file " + file + ": changes couldn't be saved; reconnecting everyone in it");
    std::erase_if(hub.outbox, [&](const Delivery& d) { return d.file == file; });
    if (auto it = hub.rooms.find(file); it != hub.rooms.end()) hub.rooms.erase(it);
    // Every connection is looked at: only when a disk refuses a file's log, and the joins still waiting
    // for their welcome are among the clients without being in the room.
    for (auto it = hub.clients.begin(); it != hub.clients.end();) {
        Client& c = it->second;
        if (c.kind.is<SessionKind::Member>() && c.file == file) {
            const bool queued = flight != 0
                                    ? c.writer.offer_close_dropping(kCloseRestart, text::kSaveFailed, flight)
                                    : c.writer.offer_close(kCloseRestart, text::kSaveFailed);
            if (!queued) net::shutdown_both(c.socket);
            log_left(hub, it->first, c);
            if (auto j = hub.lines.conns.find(it->first);
                j != hub.lines.conns.end() && std::holds_alternative<job::Welcome>(j->second)) {
                hub.lines.conns.erase(j);
                hub.lines.moved = true;
            }
            it = hub.clients.erase(it);
        } else {
            ++it;
        }
    }
    // A member that left in this round, its writer kept for the round's flush, may still have the failed
    // flush's messages at the gate: they are dropped as they are for those still there (the round's own,
    // which come after them, too).
    if (flight != 0) {
        for (const Departed& d : hub.departed)
            if (d.file == file)
                if (auto bell = d.writer.doorbell()) bell->drop_from(flight);
    }
}

std::vector<Addressee> resolve(const Room& room, const doc::Recipient& to) {
    auto addressee = [&room](ClientId id) {
        auto c = room.conns.find(id);
        return Addressee{id, c == room.conns.end() ? ConnId{0} : c->second};
    };
    std::vector<Addressee> recipients;
    switch (to.kind) {
        case doc::Recipient::Kind::One:
            recipients.push_back(addressee(to.client));
            break;
        case doc::Recipient::Kind::All:
        case doc::Recipient::Kind::AllBut:
            recipients.reserve(room.session.clients().size());
            for (const auto& [id, person] : room.session.clients()) {
                if (to.kind == doc::Recipient::Kind::AllBut && id == to.client) continue;
                recipients.push_back(addressee(id));
            }
            break;
    }
    return recipients;
}

// The writer of a member's connection that left this round, if it did.
conn::Writer* departed_writer(State& hub, ConnId conn) {
    for (Departed& d : hub.departed) {
        if (d.conn == conn) return &d.writer;
    }
    return nullptr;
}

enum class Held { No, Yes, Overflow };

// What a joiner's queue holds when nothing is on its way to the peer: what waits at the send gate and
// what is held for it, both counted with its queued bytes.
uint64_t queue_empty_at(const Client& c, const WelcomeWait& wait) {
    return c.writer.held_at_gate().bytes + wait.held_bytes;
}

// After the round's deliveries: a welcomed joiner whose line they lengthened holds more once its queue
// has emptied than when send_welcomes set the mark its loop watches, which the queue would then never
// reach (nothing else may come to bring the hub round): the mark is set where the queue now empties to,
// and the hub comes round at once when it is there already.
void watch_lines_again(State& hub) {
    for (const ConnId conn : hub.answered) {
        auto c = hub.clients.find(conn);
        if (c == hub.clients.end() || !c->second.waiting || !c->second.waiting->welcomed) continue;
        if (c->second.writer.drained_to(queue_empty_at(c->second, *c->second.waiting))) hub.held_due = true;
    }
}

// Keeps a message for a member still waiting for its welcome, or for what it was held back from.
// What is held is charged to the connection's queued bytes, the line under the connection's cap by
// itself: more than the caps or than kMaxHeld messages and the member is let go.
Held hold(ConnId conn, Client& client, const SharedBytes& bytes,
          const std::shared_ptr<conn::WrittenMark>& written = nullptr) {
    if (!client.waiting) return Held::No;
    WelcomeWait& wait = *client.waiting;
    const uint64_t n = bytes ? bytes->size() : 0;
    auto charge = wait.held.size() < kMaxHeld ? client.writer.charge_within_budget(n, wait.held_bytes)
                                              : Err{conn::SendOutcome::OverCap};
    if (!charge.ok()) {
        CV_LOG_INFO(target::kHub,
                    "live session: connection " + std::to_string(conn) + " can't keep up; disconnecting it");
        return Held::Overflow;
    }
    wait.held.push_back({bytes, std::move(charge).value(), written});
    wait.held_bytes += n;
    return Held::Yes;
}

}  // namespace

void queue_delivery(State& hub, std::string_view file, doc::Outbound out, SharedBytes encoded,
                    std::shared_ptr<conn::WrittenMark> written) {
    Delivery d{std::string(file), std::move(out), std::nullopt, std::move(encoded), std::move(written)};
    if (auto room = hub.rooms.find(file); room != hub.rooms.end()) d.people = resolve(room->second, d.out.to);
    hub.outbox.push_back(std::move(d));
}

namespace {

void flush_landed(State& hub, uint64_t flight, const std::vector<std::string>& failed) {
    for (const auto& file : failed)
        fail_file(hub, file, flight);
    // The members of a failed file that left since get nothing of what waits for this flush either;
    // those whose last wait is over are forgotten.
    std::erase_if(hub.departed_in_flight, [&](const DepartedInFlight& d) {
        if (std::find(failed.begin(), failed.end(), d.file) != failed.end()) d.bell->drop_from(flight);
        return d.tag <= flight;
    });
    hub.flight = 0;
    hub.gate->release(flight);
    // What waited for the flush goes on.
    hub.lines.moved = true;
}

// Begins the background flush of what the rounds since the last one logged and queued. While a flush
// still syncs, the next rounds go on and the next flush takes them all once it has ended; but when a
// connection has half its queue waiting at the send gate, the flush still syncing is waited for now,
// so that the queue's bound is never reached for want of a sync.
void begin_flush(State& hub) {
    conn::SendGate& gate = *hub.gate;
    if (hub.flight != 0 && !gate.crowded()) {
        // The next flush waits for this one: once something is left for it, the hub is woken by the
        // end of this one. (Ended already, its Flushed is queued, and the hub's next wait takes it: the
        // channel's lock orders this mark before that thread's look at it, or its queuing before the
        // wait.)
        if (gate.used() || !hub.store || hub.store->flush_due())
            hub.flush_news->awaited.store(hub.flight, std::memory_order_relaxed);
        return;
    }
    if (hub.flight != 0) {
        // The one wait of the hub outside its stop, on purpose: a connection's queue must not reach its
        // bound for want of a sync.
        const no_wait::Allow crowded;
        settle_flight(hub, crowded);
    }
    const uint64_t tag = gate.tag();
    hub::EventSender tx = answers_to(hub);
    auto ended = [tx, tag, gate = hub.gate, news = hub.flush_news](bool kept) mutable {
        // Its items may go now: the round's logs are synced.
        if (kept) gate->release_flight(tag);
        (void)tx.try_send_quietly(Event{Event::Flushed{tag}});
        if (!kept || news->awaited.load(std::memory_order_relaxed) == tag) tx.wake();
    };
    if (hub.store && hub.store->begin_flush(std::move(ended))) {
        hub.flight = gate.begin_flush();
        return;
    }
    // Nothing to write: what was queued may go at once (after a failure the store reports).
    const std::vector<std::string> failed =
        hub.store ? hub.store->finish_flush() : std::vector<std::string>{};
    if (!gate.used() && failed.empty()) return;
    hub.flight = gate.begin_flush();
    flush_landed(hub, tag, failed);
}

}  // namespace

bool flushes_behind(const State& hub) {
    return !hub.hosted;
}

void note_departed(State& hub, const std::string& file, const conn::Writer& writer) {
    const conn::Writer::AtGate held = writer.held_at_gate();
    if (held.items == 0) return;
    if (auto bell = writer.doorbell()) hub.departed_in_flight.push_back({held.tag, file, std::move(bell)});
}

void flush_landed(State& hub, uint64_t flight) {
    flush_landed(hub, flight, hub.store ? hub.store->finish_flush() : std::vector<std::string>{});
}

void settle_flight(State& hub, const no_wait::Allow& allowed) {
    if (hub.flight == 0) return;
    if (hub.store) hub.store->waits(allowed).settle_flush();
    flush_landed(hub, hub.flight);
}

void flush(State& hub) {
    const bool behind = flushes_behind(hub);
    if (hub.store && !behind) {
        // A hosted file's log is written and synced on the hub's thread, each round, on purpose: its
        // host's changes are on the disk before the round's messages leave.
        const no_wait::Allow hosted;
        for (const auto& file : hub.store->waits(hosted).flush_logs())
            fail_file(hub, file);
    }
    send_welcomes(hub);
    while (!hub.outbox.empty()) {
        std::vector<Delivery> pass = std::move(hub.outbox);
        hub.outbox.clear();
        std::vector<ConnId> close_list;
        for (auto& d : pass) {
            // A room its last member left this round still owes that member what was queued before.
            auto room_it = hub.rooms.find(d.file);
            Room* room = room_it == hub.rooms.end() ? nullptr : &room_it->second;
            if (!room && (!d.people || hub.departed.empty())) continue;

            const std::vector<Addressee> recipients =
                d.people ? std::move(*d.people) : resolve(*room, d.out.to);

            conn::DeliveryBudget budget;
            budget.skip_addresses = d.out.message.is<SM::Welcome>();
            SharedBytes bytes = std::move(d.encoded);
            bool unencodable = false;
            for (const Addressee& r : recipients) {
                if (room && room->host && room->host->client == r.client) {
                    route_to_inbox(*room->host->inbox, r.client, d.out.message);
                    continue;
                }
                // The connection the person had when this was queued: one that has since been replaced
                // (by a reconnect later in the round) is gone and gets nothing; one that left this round
                // still gets what was queued for it before it left.
                if (r.conn == 0 || unencodable) continue;
                // A connection let go earlier in this pass gets nothing more: what follows the message it
                // couldn't take would reach it with a gap, and it was told why it goes once.
                if (std::find(close_list.begin(), close_list.end(), r.conn) != close_list.end()) continue;
                const auto client = hub.clients.find(r.conn);
                conn::Writer* gone = client != hub.clients.end() ? nullptr : departed_writer(hub, r.conn);
                if (client == hub.clients.end() && !gone) continue;
                if (!bytes) {
                    bytes = conn::encode(d.out.message);
                    if (!bytes) {
                        unencodable = true;
                        continue;
                    }
                }
                if (gone) {
                    // Its connection ends anyway: what doesn't fit is not sent.
                    (void)gone->send_within_budget(bytes, budget, false, d.written);
                    continue;
                }
                if (const Held h = hold(r.conn, client->second, bytes, d.written); h != Held::No) {
                    if (h == Held::Overflow) close_list.push_back(r.conn);
                    continue;
                }
                if (!deliver(hub.clients, client, bytes, budget, close_list, d.written))
                    close_list.push_back(r.conn);
            }
        }
        // May put departures into the outbox, which the next pass delivers.
        shutdown_sockets(hub, close_list);
    }
    watch_lines_again(hub);
    // The members that left this round have been sent what was theirs: their connections may close.
    for (Departed& d : hub.departed)
        note_departed(hub, d.file, d.writer);
    hub.departed.clear();
    if (behind) begin_flush(hub);
}

bool deliver(std::map<ConnId, Client>& clients, ConnId conn, const SharedBytes& bytes,
             conn::DeliveryBudget& budget, std::vector<ConnId>& close_list,
             const std::shared_ptr<conn::WrittenMark>& written) {
    auto it = clients.find(conn);
    return it == clients.end() || deliver(clients, it, bytes, budget, close_list, written);
}

bool deliver(std::map<ConnId, Client>& clients, std::map<ConnId, Client>::iterator it,
             const SharedBytes& bytes, conn::DeliveryBudget& budget, std::vector<ConnId>& close_list,
             const std::shared_ptr<conn::WrittenMark>& written) {
    const ConnId conn = it->first;
    switch (it->second.writer.send_within_budget(bytes, budget, false, written)) {
        case conn::SendOutcome::Queued:
            return true;
        case conn::SendOutcome::Closed:
            return false;
        case conn::SendOutcome::OverCap:
            CV_LOG_INFO(target::kHub, "live session: connection " + std::to_string(conn) +
                                          " can't keep up; disconnecting it");
            return false;
        case conn::SendOutcome::OverServerCap:
            break;
    }
    // Over the server's cap: the connection holding the most queued bytes goes, not this one, unless it
    // is this one. Ties go to the lowest connection id.
    auto victim = clients.end();
    uint64_t most = 0;
    for (auto c = clients.begin(); c != clients.end(); ++c) {
        if (std::find(close_list.begin(), close_list.end(), c->first) != close_list.end()) continue;
        const uint64_t queued = c->second.writer.connection_counter().load();
        if (victim == clients.end() || queued > most) {
            victim = c;
            most = queued;
        }
    }
    if (victim != clients.end() && victim->first != conn && most >= 1) {
        CV_LOG_INFO(target::kHub, "event=shed conn=" + std::to_string(victim->first) +
                                      " ip=" + victim->second.address.to_string() + " reason=queued_bytes");
        close_list.push_back(victim->first);
        return it->second.writer.send_within_budget(bytes, budget, true, written) ==
               conn::SendOutcome::Queued;
    }
    CV_LOG_INFO(target::kHub, "live session: connection " + std::to_string(conn) +
                                  " holds the most queued bytes; disconnecting it");
    return false;
}

void reply(State& hub, ConnId conn, const SM& message) {
    if (!hub.clients.contains(conn)) return;
    auto bytes = conn::encode(message);
    if (!bytes) return shutdown_sockets(hub, {conn});
    reply_encoded(hub, conn, bytes);
}

void reply_encoded(State& hub, ConnId conn, const SharedBytes& bytes) {
    const auto client = hub.clients.find(conn);
    if (client == hub.clients.end()) return;
    if (const Held h = hold(conn, client->second, bytes); h != Held::No) {
        if (h == Held::Overflow) shutdown_sockets(hub, {conn});
        return;
    }
    conn::DeliveryBudget budget;
    std::vector<ConnId> close_list;
    if (!deliver(hub.clients, client, bytes, budget, close_list)) close_list.push_back(conn);
    shutdown_sockets(hub, close_list);
}

void reply_session(State& hub, ConnId conn, ManageOutcome outcome) {
    bool comments = false;
    if (auto it = hub.clients.find(conn); it != hub.clients.end()) {
        if (auto* m = it->second.kind.get_if<SessionKind::Manage>()) comments = m->comments;
        if (auto* o = it->second.kind.get_if<SessionKind::Owner>()) comments = o->comments;
    }
    if (!comments) {
        auto view = [](doc::Access& a) {
            if (a == doc::Access::Comment) a = doc::Access::View;
        };
        if (auto* links = outcome.reply.get_if<doc::ManageReply::Links>()) {
            for (auto& l : links->links)
                view(l.access);
        } else if (auto* link = outcome.reply.get_if<doc::ManageReply::Link>()) {
            view(link->link.link.access);
        } else if (auto* team = outcome.reply.get_if<doc::ManageReply::Team>()) {
            for (auto& f : team->files)
                view(f.access);
        }
    }
    reply(hub, conn, SM{SM::Manage{std::move(outcome.reply)}});
    session_effects(hub, outcome);
}

void session_effects(State& hub, const ManageOutcome& outcome) {
    // Each walks every connection: it runs once per revocation, removal or block, which are rare, and
    // an index of connections by file or address would cost every join and end instead.
    for (const auto& [file, link] : outcome.revoked_links) {
        std::vector<ConnId> members;
        std::vector<ConnId> libraries;
        for (const auto& [id, c] : hub.clients) {
            if (c.file != file || !c.link || *c.link != link) continue;
            if (c.kind.is<SessionKind::Member>()) members.push_back(id);
            if (c.kind.is<SessionKind::Library>()) libraries.push_back(id);
        }
        for (ConnId id : members) {
            if (auto it = hub.clients.find(id); it != hub.clients.end()) {
                if (!it->second.writer.offer_close(kCloseGoingAway, text::kLinkStopped))
                    net::shutdown_both(it->second.socket);
            }
            leave(hub, id);
        }
        close_clients(hub, libraries, text::kLinkRevoked);
    }

    if (outcome.removed_file) {
        const std::string& file = *outcome.removed_file;
        std::vector<ConnId> ids;
        for (const auto& [id, c] : hub.clients) {
            if (c.file == file && (c.kind.is<SessionKind::Member>() || c.kind.is<SessionKind::Library>()))
                ids.push_back(id);
        }
        // The store has removed the file: its session is dropped without being handed back.
        if (auto it = hub.rooms.find(file); it != hub.rooms.end()) hub.rooms.erase(it);
        if (auto it = hub.removed.find(file); it != hub.removed.end()) hub.removed.erase(it);
        if (flushes_behind(hub)) {
            // Its log went with it, records no flush has taken yet included: what its people were queued
            // of them (this round's and those since the flush under way began) waits at the gate for a
            // flush that won't hold them, and is dropped unsent, as it is for those that left since; the
            // refusal and the close still go out. What the flush under way took goes once it has ended.
            const uint64_t next = hub.gate->tag();
            std::erase_if(hub.outbox, [&](const Delivery& d) { return d.file == file; });
            for (const Departed& d : hub.departed)
                if (d.file == file)
                    if (auto bell = d.writer.doorbell()) bell->drop_from(next);
            for (const DepartedInFlight& d : hub.departed_in_flight)
                if (d.file == file) d.bell->drop_from(next);
            std::vector<ConnId> rest;
            for (ConnId id : ids) {
                auto it = hub.clients.find(id);
                if (it == hub.clients.end() || !it->second.kind.is<SessionKind::Member>()) {
                    rest.push_back(id);
                    continue;
                }
                if (!conn::close_with_dropping(it->second.writer, text::kFileRemoved, next))
                    net::shutdown_both(it->second.socket);
                leave(hub, id);
            }
            ids = std::move(rest);
        }
        close_clients(hub, ids, text::kFileRemoved);
    }

    if (outcome.blocked_address) {
        // Clients are known by their canonical address; the blocked one is compared in the same form.
        const net::IpAddr blocked = net::AddrKey::canonical_ip(*outcome.blocked_address);
        std::vector<ConnId> ids;
        for (const auto& [id, c] : hub.clients) {
            if (c.address == blocked) ids.push_back(id);
        }
        close_clients(hub, ids, text::kAddressBlocked);
        // Hellos it sent before the block was in that still wait their turn would come in after it.
        refuse_waiting_hellos(hub, blocked, text::kAddressBlocked);
    }
}

void admit_session(State& hub, ConnId conn, Event::Hello& hello, SessionKind kind,
                   std::optional<std::string> link, std::string file, const SM& first_reply) {
    (void)hello.go_ahead.send(conn::GoAhead{});
    hub.clients.erase(conn);
    hub.clients.emplace(conn, Client{std::move(hello.writer), kind, 0, std::move(link), std::move(file),
                                     std::move(hello.socket), hello.address, std::move(hello.budget)});
    log_admitted(conn, hub.clients.at(conn));
    reply(hub, conn, first_reply);
}

doc::Outbounds pack_document(doc::Outbounds outbounds) {
    for (auto& o : outbounds) {
        if (o.to.kind != doc::Recipient::Kind::One) continue;
        if (auto packed = doc::encode_changes_packed(o.message); !packed.ok())
            CV_LOG_WARN(target::kHub, "event=pack_failed error=" + packed.error().fmt());
    }
    return outbounds;
}

void send_welcomes(State& hub) {
    hub.held_due = false;
    std::vector<ConnId> close_list;
    // Only the joins whose welcome is being built (at most a few at a time) and the members whose
    // welcome or held messages are still to go out.
    for (const auto& [conn, work] : hub.lines.conns) {
        const auto* preparing = std::get_if<job::Welcome>(&work);
        // A room whose session is away applying a batch is looked at once it is back.
        if (preparing == nullptr || hub.lines.files.contains(preparing->join.file)) continue;
        auto room = hub.rooms.find(preparing->join.file);
        if (room != hub.rooms.end() && room->second.session.seq() > preparing->seq + kMaxHeld) {
            CV_LOG_INFO(target::kHub, "live session: connection " + std::to_string(conn) +
                                          " can't keep up; disconnecting it");
            close_list.push_back(conn);
        }
    }
    for (auto it = hub.answered.begin(); it != hub.answered.end();) {
        const ConnId conn = *it;
        auto c = hub.clients.find(conn);
        if (c == hub.clients.end() || !c->second.waiting) {
            it = hub.answered.erase(it);
            continue;
        }
        WelcomeWait& wait = *c->second.waiting;
        bool open = true;
        // What the round that made the join queued for it is held behind the welcome, which goes first.
        const bool welcoming = !wait.welcomed;
        if (welcoming) {
            // As every welcome: no address is charged for it.
            conn::DeliveryBudget budget;
            budget.skip_addresses = true;
            open = deliver(hub.clients, conn, wait.welcome, budget, close_list);
            wait.welcomed = true;
            wait.welcome.reset();
        } else if (c->second.writer.connection_counter().load() <= queue_empty_at(c->second, wait)) {
            // A few at a time once the queue is empty (but for what waits at the send gate and what is
            // held), under the same caps as any delivery: neither this thread nor the connection's queue
            // takes the whole line at once.
            for (size_t n = 0; open && n < kHeldPerFlush && !wait.held.empty(); ++n) {
                // Its charge as held is given back before it is charged as queued.
                const SharedBytes bytes = std::move(wait.held.front().bytes);
                const auto written = std::move(wait.held.front().written);
                wait.held.pop_front();
                wait.held_bytes -= bytes ? bytes->size() : 0;
                conn::DeliveryBudget each;
                open = deliver(hub.clients, conn, bytes, each, close_list, written);
            }
        }
        if (!open) close_list.push_back(conn);
        if (!open || (!welcoming && wait.held.empty())) {
            // Served as everyone else from now on.
            c->second.waiting.reset();
            it = hub.answered.erase(it);
        } else {
            // Looked at again once its queue has emptied (its loop says so), or in the next round if
            // it has already.
            if (c->second.writer.drained_to(queue_empty_at(c->second, wait))) hub.held_due = true;
            ++it;
        }
    }
    shutdown_sockets(hub, close_list);
}

void route_to_inbox(Inbox& inbox, ClientId host, const SM& message) {
    if (auto* b = message.get_if<SM::Batch>()) {
        inbox::push(inbox, InboxEvent{InboxEvent::Changes{*b}});
    } else if (auto* r = message.get_if<SM::Rejected>()) {
        inbox::push(inbox, InboxEvent{InboxEvent::Changes{*r}});
    } else if (auto* p = message.get_if<SM::Presence>()) {
        inbox::set_presence(inbox, p->client, p->presence);
    } else if (auto* person = message.get_if<doc::Person>()) {
        if (person->client != host)
            inbox::push(inbox, InboxEvent{InboxEvent::Joined{person->name, person->color, person->client}});
    } else if (auto* left = message.get_if<SM::Left>()) {
        inbox::push(inbox, InboxEvent{InboxEvent::Left{left->client}});
    } else if (auto* s = message.get_if<SM::Signal>()) {
        inbox::push(inbox, InboxEvent{InboxEvent::Signal{s->client, s->kind, s->text}});
    }
}

}  // namespace corvanta::live::hub
