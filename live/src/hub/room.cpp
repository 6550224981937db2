// Room messages, presence and its throttle, leaving and removing people.
#include <cmath>
#include <string>
#include <utility>

#include "corvanta/base/log.hpp"
#include "corvanta/base/log_targets.hpp"
#include "state.hpp"

namespace corvanta::live::hub {

namespace {

using CM = doc::ClientMessage;
using SM = doc::ServerMessage;

void append(State& hub, std::string_view file, doc::Outbounds out) {
    for (auto& o : out)
        queue_delivery(hub, file, std::move(o));
}

// The corrections of a rejected batch rebuild everything it named, which may be far more than the
// message itself: a 7-byte delete of a page of 20,000 layers makes a 926 KiB answer and tens of
// milliseconds of the hub's time. The message's own bytes pay for four times as many bytes of
// corrections; beyond that, every 512 bytes cost the sender one message of its message bucket (a full
// bucket of 400 pays for 200 KiB, about 10 ms of the hub; its rate of 100 a second for 50 KiB a second),
// and the whole answer must fit the sender's queued-byte caps. Both are checked before anything is built,
// from an estimate whose walk stops once the answer could never be paid for. A sender that can't pay is
// disconnected as one that sends too many messages (or can't keep up) is: a flood of such messages is
// slowed to what the sender's budgets allow, or shed, never served.
constexpr uint64_t kFreeCorrectionBytesPerByte = 4;
constexpr uint64_t kCorrectionBytesPerMessage = 512;

enum class Unpaid { No, Messages, QueuedBytes };

std::optional<doc::CorrectionsPayment> corrections_payment(State& hub, const Room& room, ClientId client,
                                                           uint64_t size, Unpaid& unpaid) {
    auto c = room.conns.find(client);
    if (c == room.conns.end()) return std::nullopt;
    auto it = hub.clients.find(c->second);
    if (it == hub.clients.end() || !it->second.messages) return std::nullopt;
    Client& sender = it->second;
    const uint64_t free =
        size > UINT64_MAX / kFreeCorrectionBytesPerByte ? UINT64_MAX : size * kFreeCorrectionBytesPerByte;
    const double held = sender.messages->capacity() * static_cast<double>(kCorrectionBytesPerMessage);
    doc::CorrectionsPayment payment;
    // Counting stops once the answer could never be paid for.
    payment.most =
        free > UINT64_MAX - static_cast<uint64_t>(held) ? UINT64_MAX : free + static_cast<uint64_t>(held);
    payment.pay = [&sender, &unpaid, free](uint64_t bytes) {
        if (bytes <= free) return true;
        if (!sender.writer.has_room(bytes)) {
            unpaid = Unpaid::QueuedBytes;
            return false;
        }
        const double messages =
            std::ceil(static_cast<double>(bytes - free) / static_cast<double>(kCorrectionBytesPerMessage));
        if (!sender.messages->take_at_most_held(clock::monotonic_now(), messages)) {
            unpaid = Unpaid::Messages;
            return false;
        }
        return true;
    };
    return payment;
}

}  // namespace

void apply_message(State& hub, std::string_view file, ClientId client, CM message, uint64_t size) {
    if (auto* batch = message.get_if<CM::Changes>()) {
        if (auto room = hub.rooms.find(file); room != hub.rooms.end()) {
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
    Unpaid unpaid = Unpaid::No;
    std::optional<doc::CorrectionsPayment> payment;
    if (message.is<CM::Changes>()) payment = corrections_payment(hub, room->second, client, size, unpaid);
    auto out = room->second.session.handle_message(client, std::move(message), payment ? &*payment : nullptr);
    // Every change the session accepted is framed into the file's log before anything is delivered.
    hub.store->log_changes(file, room->second.session);
    append(hub, file, std::move(out));
    if (unpaid == Unpaid::No) return;
    const ConnId conn = room->second.conns.at(client);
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
    auto passed = room.throttles[client].offer(std::move(presence), hub.now());
    if (!passed) return;
    // Presences are relayed, never logged.
    append(hub, file, room.session.handle_message(client, CM{std::move(*passed)}));
}

std::optional<clock::Instant> next_deadline(const State& hub) {
    std::optional<clock::Instant> earliest;
    for (const auto& [file, room] : hub.rooms)
        earliest = throttle::next_due(room.throttles, earliest);
    if (!hub.answered.empty()) {
        const clock::Instant soon = hub.now() + kHeldTick;
        if (!earliest || soon < *earliest) earliest = soon;
    }
    if (hub.store && hub.store->works_in_background()) {
        const clock::Instant soon = hub.now() + kBackgroundTick;
        if (!earliest || soon < *earliest) earliest = soon;
    }
    return earliest;
}

void release_throttled(State& hub, clock::Instant now) {
    std::vector<Delivery> released;
    for (auto& [file, room] : hub.rooms) {
        std::vector<std::pair<ClientId, doc::Presence>> due;
        for (auto& [client, t] : room.throttles) {
            auto at = t.due();
            if (!at || *at > now) continue;
            t.last = now;
            due.emplace_back(client, std::move(*t.pending));
            t.pending.reset();
        }
        for (auto& [client, presence] : due) {
            for (auto& o : room.session.handle_message(client, CM{std::move(presence)}))
                released.push_back({file, std::move(o), std::nullopt});
        }
    }
    for (auto& d : released)
        queue_delivery(hub, d.file, std::move(d.out));
}

void leave(State& hub, ConnId conn) {
    auto it = hub.clients.find(conn);
    if (it == hub.clients.end()) return;
    // Dropped at the end: the writer handle is released and the hub's socket duplicate closed.
    Client client = std::move(it->second);
    hub.clients.erase(it);
    if (!client.kind.is<SessionKind::Member>()) return;
    auto room_it = hub.rooms.find(client.file);
    if (room_it == hub.rooms.end()) return;
    Room& room = room_it->second;
    // A newer connection that took the client id over keeps its place.
    if (auto c = room.conns.find(client.client); c != room.conns.end() && c->second == conn)
        room.conns.erase(c);
    room.throttles.erase(client.client);
    room.presence.erase(client.client);
    append(hub, client.file, room.session.leave(client.client));
    drop_room_if_empty(hub, client.file);
}

void drop_room_if_empty(State& hub, std::string_view file) {
    auto it = hub.rooms.find(file);
    if (it == hub.rooms.end()) return;
    if (!it->second.conns.empty() || it->second.host) return;
    const std::string id = it->first;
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
