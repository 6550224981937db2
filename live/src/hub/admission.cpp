// Admitting hellos: the gate every hello passes, then each kind's own checks, and what an admitted
// connection becomes.
#include <algorithm>
#include <string>
#include <utility>

#include "corvanta/base/log.hpp"
#include "corvanta/base/log_targets.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/document/session/session_util.hpp"
#include "corvanta/net/wire/wire.hpp"
#include "state.hpp"

namespace corvanta::live::hub {

namespace {

using CM = doc::ClientMessage;
using SM = doc::ServerMessage;

// Refuses a hello: a refusal and a close frame 1008 through its writer, then the writer, the socket
// duplicate and the go-ahead are dropped, which tells the connection's event loop it was not admitted.
void refuse(Event::Hello& hello, std::string_view reason) {
    if (!conn::close_with(hello.writer, reason)) net::shutdown_both(hello.socket);
}

// The protocol check of every kind but Join (the session checks a join's).
bool protocol_ok(Event::Hello& hello, uint32_t protocol) {
    if (protocol == doc::PROTOCOL) return true;
    refuse(hello, "protocol " + std::to_string(protocol) + " isn't supported (this server speaks " +
                      std::to_string(doc::PROTOCOL) + ")");
    return false;
}

void log_refused(const net::IpAddr& address, std::string_view event, std::string_view reason) {
    CV_LOG_INFO(target::kHub, "event=" + std::string(event) + " ip=" + address.to_string() +
                                  " reason=" + std::string(reason));
}

// Whether a welcome built ahead can be the welcome of a join now: built from this session, with every
// batch accepted since still in its recent batches (they follow the welcome), and no more of them than a
// member may have held.
bool prepared_holds(const doc::Session& session, const Prepared* prepared) {
    if (!prepared || prepared->session != session.session_id() || prepared->seq > session.seq()) return false;
    if (session.seq() - prepared->seq > kMaxHeld) return false;
    if (prepared->seq == session.seq()) return true;
    const auto& recent = session.recent().items();
    return !recent.empty() && recent.front().batch->seq <= prepared->seq + 1;
}

// The join waits for its welcome's full state, built on a worker from a copy of the document as it is
// now; its connection is let in meanwhile (what it sends waits for the join) as a member of the file
// without a client id, to which nothing of the room goes.
void prepare_welcome(State& hub, Event::Hello& hello, const CM::Join& join, doc::Access access,
                     const doc::Session& session, const doc::JoinPlan& plan, std::optional<std::string> link,
                     bool packed, hub::EventSender answer) {
    SM::Welcome head;
    head.session = session.session_id();
    head.client = plan.reconnecting ? plan.client : session.next_client();
    head.seq = session.seq();
    hub.lines.conns.insert_or_assign(hello.conn, ConnJob{job::Welcome{join, access, head.session, head.seq}});
    hub.workers->run(Lane::Welcome,
                     [job = WelcomeJob{hello.conn, std::move(head), session.state(), packed,
                                       std::move(answer)}]() mutable { run_welcome_job(job); });
    (void)hello.go_ahead.send(conn::GoAhead{});
    hub.clients.erase(hello.conn);
    hub.clients.emplace(
        hello.conn, Client{std::move(hello.writer), SessionKind{SessionKind::Member{}}, 0, std::move(link),
                           join.file, std::move(hello.socket), hello.address, std::move(hello.budget)});
}

// The welcome built ahead, given its head and tail now that the join is made: it holds the state as it
// was then.
WelcomeWait finish_welcome(Prepared& prepared, SM::Welcome welcome) {
    welcome.seq = prepared.seq;
    Bytes bytes = std::move(*prepared.ready.bytes);
    prepared.ready.bytes.reset();
    Bytes head = net::wire::encode_welcome_head(welcome);
    if (head.size() == prepared.ready.head) {
        std::copy(head.begin(), head.end(), bytes.begin());
    } else {
        // The client id it got is written in another length than the one expected.
        head.insert(head.end(), bytes.begin() + static_cast<std::ptrdiff_t>(prepared.ready.head),
                    bytes.end());
        bytes = std::move(head);
    }
    WelcomeWait wait;
    wait.answered = true;
    wait.welcome = std::make_shared<const Bytes>(net::wire::encode_welcome_tail(welcome, std::move(bytes)));
    return wait;
}

// A resume on a new connection takes the client over from its old one, which is ended: corrections of a
// refused batch that the old connection hasn't written to the last byte never reach the client now, and
// its welcome brings the full state.
void owe_on_takeover(State& hub, Room& room, const CM::Join& join, doc::Access access, ConnId conn) {
    if (!join.resume) return;
    auto c = room.conns.find(join.resume->client_id);
    if (c == room.conns.end() || c->second == conn) return;
    auto old = hub.clients.find(c->second);
    if (old == hub.clients.end() || !corrections_unwritten(old->second)) return;
    auto planned = room.session.plan_join(join, access);
    if (const auto* plan = std::get_if<doc::JoinPlan>(&planned); plan && plan->reconnecting)
        room.session.owe_full_state(plan->client);
}

// A join whose file's room is there goes in: welcomed now, or once its welcome's full state is built
// (`prepared`: the welcome built so, when it is in).
void join_room(State& hub, Event::Hello& hello, LinkGrant grant, Prepared* prepared = nullptr) {
    const CM::Join& join = *hello.message.get_if<CM::Join>();
    const bool hosting = doc::has_word(join.client, "hosting");
    const bool packed = doc::has_word(join.client, "packed");
    auto room_it = hub.rooms.find(join.file);
    std::optional<LinkGrant> granted = std::move(grant);
    Room& room = room_it->second;
    const std::string file = room_it->first;

    std::optional<HostInfo> host_info;
    if (hosting) host_info = hub.store->host_info(file);

    CM::Join hello_join = join;
    hello_join.color = pick_colour(room.session);
    hello_join.name = clean_text(utf8::trim_white_space(join.name), kMaxNameChars);
    const bool guest = hello_join.name.empty();
    if (guest) hello_join.name = "Guest " + std::to_string(room.guests + 1);
    // The session compares a join's token with its own, which is empty in every file the store opens.
    hello_join.token.clear();
    owe_on_takeover(hub, room, hello_join, granted->access, hello.conn);

    // A welcome that needs the full state is built off this thread, before the join is made, from a copy
    // of the document as it is now; a welcome built so already is taken when it still holds.
    const bool ahead = prepared_holds(room.session, prepared);
    if (!ahead) {
        auto planned = room.session.plan_join(hello_join, granted->access);
        if (const auto* plan = std::get_if<doc::JoinPlan>(&planned); plan && !plan->missed) {
            return prepare_welcome(hub, hello, join, granted->access, room.session, *plan,
                                   std::move(granted->link), packed, answers_to(hub));
        }
    }
    if (guest) ++room.guests;
    std::optional<doc::DocState> later;
    auto joined = ahead ? room.session.join_later(hello_join, granted->access, later)
                        : room.session.join(hello_join, granted->access);
    if (joined.refused()) {
        refuse(hello, joined.reason());
        drop_room_if_empty(hub, file);
        return;
    }
    const ClientId client = joined.joined().client;
    doc::Outbounds out = std::move(joined.joined().messages);

    std::optional<ConnId> previous;
    if (auto it = room.conns.find(client); it != room.conns.end() && it->second != hello.conn)
        previous = it->second;
    room.conns[client] = hello.conn;

    hub.store->log_changes(file, room.session);

    std::optional<WelcomeWait> wait;
    if (later) {
        // The welcome is the first message of a join; the rest wait for it, the batches accepted since the
        // state it holds first.
        later.reset();
        wait = finish_welcome(*prepared, std::move(*out.front().message.get_if<SM::Welcome>()));
        out.erase(out.begin());
        doc::Outbounds since;
        for (const auto& item : room.session.recent().items()) {
            if (item.batch->seq > prepared->seq)
                since.push_back({doc::Recipient::one(client), SM{SM::Batch{item.batch}}});
        }
        out.insert(out.begin(), std::make_move_iterator(since.begin()), std::make_move_iterator(since.end()));
    } else if (packed) {
        out = pack_document(std::move(out));
    }
    if (auto person = room.session.clients().find(client); person != room.session.clients().end()) {
        out.push_back({doc::Recipient::one(client),
                       SM{doc::Person{client, person->second.name, person->second.color}}});
    }
    // The others' presences: one this client id left behind on a connection it takes over is its own.
    for (const auto& [other, presence] : room.presence) {
        if (other != client) out.push_back({doc::Recipient::one(client), SM{SM::Presence{other, presence}}});
    }
    if (host_info) out.push_back({doc::Recipient::one(client), SM{*host_info}});

    // A reconnect over a new connection takes the client id over: the old connection is ended at once,
    // without a word; its later departure finds nothing.
    if (previous) {
        if (auto old = hub.clients.find(*previous); old != hub.clients.end()) {
            log_left(hub, old->first, old->second);
            net::shutdown_both(old->second.socket);
            hub.clients.erase(old);
        }
    }

    (void)hello.go_ahead.send(conn::GoAhead{});

    Client c{std::move(hello.writer),
             SessionKind{SessionKind::Member{}},
             client,
             std::move(granted->link),
             file,
             std::move(hello.socket),
             hello.address,
             std::move(hello.budget)};
    // The session lists the people who may do less than edit.
    const auto limited = room.session.access().find(client);
    c.access = limited != room.session.access().end() ? limited->second : doc::Access::Edit;
    if (wait) {
        c.waiting = std::move(wait);
        hub.answered.insert(hello.conn);
    }
    hub.clients.erase(hello.conn);
    log_admitted(hello.conn, hub.clients.emplace(hello.conn, std::move(c)).first->second);

    for (auto& o : out)
        queue_delivery(hub, file, std::move(o));
}

// A join past the address gate (its file's line is free): its link and address checked, then its file
// read when nobody is in it (the join goes on once it is), or its room joined.
void admit_join(State& hub, Event::Hello& hello) {
    const std::string file = hello.message.get_if<CM::Join>()->file;
    auto grant = hub.store->check_link(file, hello.message.get_if<CM::Join>()->token);
    if (!grant.ok()) return refuse(hello, grant.error());

    if (auto it = hub.removed.find(file); it != hub.removed.end() && it->second.contains(hello.address)) {
        log_refused(hello.address, "refused", "removed");
        return refuse(hello, text::kYouWereRemoved);
    }

    if (!hub.rooms.contains(file)) {
        // The store reads the file on its own thread and answers on the hub's channel (or opens it at
        // once).
        const uint64_t serial = ++hub.lines.serials;
        auto done = [tx = answers_to(hub), file, serial]() mutable {
            (void)tx.send(Event{Event::FileRead{file, serial}});
        };
        auto started = hub.store->start_open(file, std::move(done));
        if (!started.ok()) return refuse(hello, started.error());
        if (!*started) {
            hub.lines.files.insert_or_assign(file, FileLine{job::Read{serial, hello.conn}});
            ++hub.lines.reads;
            const ConnId conn = hello.conn;
            hub.lines.conns.insert_or_assign(conn,
                                             ConnJob{job::Joining{std::move(hello), std::move(*grant)}});
            return;
        }
        hub.rooms.emplace(file, Room{std::move(**started), {}, {}, {}, {}, 0});
    }
    join_room(hub, hello, std::move(*grant));
}

// The answer of a join code or the team list: one message and a normal close; never admitted.
void answer(Event::Hello& hello, std::string file, std::string token) {
    if (auto bytes = conn::encode(SM{SM::Invite{std::move(file), std::move(token)}}))
        (void)hello.writer.offer(
            conn::Outgoing{conn::Outgoing::Binary{std::move(bytes), std::nullopt, nullptr}});
    (void)hello.writer.offer_close(kCloseNormal, "");
}

// "conn=7 ip=127.0.0.1 kind=member file=F link=L access=edit client=2": what the debug lines say of a
// connection (never its token).
std::string who(ConnId conn, const Client& c) {
    std::string text = "conn=" + std::to_string(conn) + " ip=" + c.address.to_string() + " kind=";
    std::optional<doc::Access> access = c.access;
    if (c.kind.is<SessionKind::Member>()) {
        text += "member";
    } else if (auto* l = c.kind.get_if<SessionKind::Library>()) {
        text += "library";
        access = l->access;
    } else if (c.kind.is<SessionKind::Owner>()) {
        text += "owner";
    } else if (c.kind.is<SessionKind::Manage>()) {
        text += "manage";
    } else {
        text += "directory";
    }
    if (!c.file.empty()) text += " file=" + c.file;
    // An owner session keeps the file it manages (when it names one) where the others keep their link.
    if (c.link) text += (c.kind.is<SessionKind::Owner>() ? " file=" : " link=") + *c.link;
    if (access) text += " access=" + std::string(doc::access_name(*access));
    if (c.kind.is<SessionKind::Member>()) text += " client=" + std::to_string(c.client);
    return text;
}

}  // namespace

void log_admitted(ConnId conn, const Client& client) {
    CV_LOG_DEBUG(target::kHub, "event=admitted " + who(conn, client));
}

void log_left(const State& hub, ConnId conn, const Client& client) {
    if (auto j = hub.lines.conns.find(conn);
        j != hub.lines.conns.end() && std::holds_alternative<job::Welcome>(j->second))
        return;
    CV_LOG_DEBUG(target::kHub, "event=left " + who(conn, client));
}

void refuse_waiting_hellos(State& hub, const net::IpAddr& address, std::string_view reason) {
    take_held_if(hub, [&](HeldEvent& held) {
        auto* event = std::get_if<Event>(&held.what);
        auto* hello = event ? event->get_if<Event::Hello>() : nullptr;
        if (hello == nullptr || hello->address != address) return false;
        refuse(*hello, reason);
        return true;
    });
    // The joins whose file is being read.
    for (auto it = hub.lines.conns.begin(); it != hub.lines.conns.end();) {
        auto* joining = std::get_if<job::Joining>(&it->second);
        if (joining == nullptr || joining->hello.address != address) {
            ++it;
            continue;
        }
        refuse(joining->hello, reason);
        it = hub.lines.conns.erase(it);
        hub.lines.moved = true;
    }
}

void welcome_ready(State& hub, Event::WelcomeReady ready) {
    const ConnId conn = ready.conn;
    auto j = hub.lines.conns.find(conn);
    // A join that went (or whose room went) before its welcome was built is no longer waiting.
    if (j == hub.lines.conns.end()) return;
    auto* welcome = std::get_if<job::Welcome>(&j->second);
    if (welcome == nullptr || welcome->ready) return;
    welcome->ready = std::move(ready);
    resume_when_free(hub, conn);
}

void join_welcomed(State& hub, ConnId conn, job::Welcome welcome) {
    const std::string file = welcome.join.file;
    auto c = hub.clients.find(conn);
    if (c == hub.clients.end()) return drop_room_if_empty(hub, file);
    Client client = std::move(c->second);
    hub.clients.erase(c);
    Event::Hello hello{
        std::move(client.writer),  {}, conn, 0, std::move(client.socket), client.address, CM{welcome.join},
        std::move(client.messages)};
    Event::WelcomeReady ready = std::move(*welcome.ready);
    if (!ready.bytes) {
        // The full state couldn't be built: the join is refused with why, nothing of it made.
        log_refused(client.address, "refused", ready.error);
        refuse(hello, ready.error);
    } else if (auto r = hub.removed.find(file); r != hub.removed.end() && r->second.contains(hello.address)) {
        log_refused(hello.address, "refused", "removed");
        refuse(hello, text::kYouWereRemoved);
    } else if (!hub.rooms.contains(file)) {
        // The room went meanwhile: the join starts again.
        admit_join(hub, hello);
    } else {
        Prepared prepared{std::move(ready), welcome.session, welcome.seq};
        join_room(hub, hello, LinkGrant{client.link.value_or(""), welcome.access}, &prepared);
    }
    // A room that only this join kept goes when it didn't come in.
    drop_room_if_empty(hub, file);
}

void admit(State& hub, Event::Hello hello) {
    auto& message = hello.message;

    // Management with the right key passes without the address gate.
    bool key_passed = false;
    if (auto* m = message.get_if<CM::ManageHello>())
        key_passed = !hub.store->check_server_key(m->key).has_value();
    if (!key_passed) {
        // The expiry sweep, when due: the files it found are removed in their turn.
        for (std::string& file : hub.store->expiry_due())
            hub.expiring.push_back(std::move(file));
        if (auto reason = hub.store->admit_connection(hello.address)) {
            log_refused(hello.address, "refused", *reason);
            return refuse(hello, *reason);
        }
    }

    if (message.is<CM::Join>()) return admit_join(hub, hello);

    if (auto* m = message.get_if<CM::ManageHello>()) {
        if (!protocol_ok(hello, m->protocol)) return;
        if (auto refusal = hub.store->check_server_key(m->key)) {
            log_refused(hello.address, "refused", "server_key");
            return refuse(hello, *refusal);
        }
        CV_LOG_INFO(target::kHub,
                    "live session: connection " + std::to_string(hello.conn) + " manages files");
        const bool comments = doc::has_word(m->client, "comments");
        return admit_session(hub, hello.conn, hello, SessionKind{SessionKind::Manage{comments}}, std::nullopt,
                             {}, SM{SM::Manage{doc::ManageReply{doc::ManageReply::Ready{}}}});
    }

    if (auto* l = message.get_if<CM::LibraryHello>()) {
        if (!protocol_ok(hello, l->protocol)) return;
        auto grant = hub.store->check_link(l->file, l->token);
        if (!grant.ok()) return refuse(hello, grant.error());
        doc::Access access = grant->access;
        if (access == doc::Access::Comment && !doc::has_word(l->client, "comments"))
            access = doc::Access::View;
        return admit_session(hub, hello.conn, hello, SessionKind{SessionKind::Library{access}}, grant->link,
                             l->file, SM{SM::Library{doc::LibraryReply{doc::LibraryReply::Ready{access}}}});
    }

    if (auto* d = message.get_if<CM::DirectoryHello>()) {
        if (!protocol_ok(hello, d->protocol)) return;
        if (!d->key.empty()) {
            if (auto refusal = hub.store->check_server_key(d->key)) return refuse(hello, *refusal);
        }
        const bool publisher = !d->key.empty();
        return admit_session(hub, hello.conn, hello, SessionKind{SessionKind::Directory{publisher}},
                             std::nullopt, {},
                             SM{SM::Directory{doc::DirectoryReply{doc::DirectoryReply::Ready{publisher}}}});
    }

    if (auto* o = message.get_if<CM::OwnerHello>()) {
        if (!protocol_ok(hello, o->protocol)) return;
        auto info = hub.store->server_info(hello.address, o->file, o->owner);
        if (!info.ok()) {
            log_refused(hello.address, "refused", info.error());
            return refuse(hello, info.error());
        }
        const bool comments = doc::has_word(o->client, "comments");
        std::optional<std::string> managed;
        if (!o->owner.empty()) managed = o->file;
        return admit_session(hub, hello.conn, hello, SessionKind{SessionKind::Owner{comments}},
                             std::move(managed), {}, SM{std::move(info).value()});
    }

    if (auto* c = message.get_if<CM::CodeHello>()) {
        if (!protocol_ok(hello, c->protocol)) return;
        auto found = hub.store->join_by_code(hello.address, c->code);
        if (!found.ok()) {
            log_refused(hello.address, "code_refused", found.error());
            return refuse(hello, found.error());
        }
        return answer(hello, std::move(found->first), std::move(found->second));
    }

    if (auto* t = message.get_if<CM::TeamHello>()) {
        if (!protocol_ok(hello, t->protocol)) return;
        return admit_team(hub, std::move(hello));
    }

    refuse(hello, text::kSayHello);
}

void admit_team(State& hub, Event::Hello hello) {
    if (auto* t = hello.message.get_if<CM::TeamHello>()) {
        const ConnId conn = hello.conn;
        auto token = hub.store->team_request(hello.address, t->file);
        if (!token.ok()) {
            log_refused(hello.address, "team_refused", token.error());
            return refuse(hello, token.error());
        }
        if (auto pending = std::move(token->pending)) {
            // A new team link: invited once links.json holds it.
            pending->answer = store::TeamAnswer{t->file, std::move(token->value)};
            write_then_answer(hub, conn, std::move(pending));
            std::get<job::Write>(hub.lines.conns.at(conn)).team = std::move(hello);
            return;
        }
        return answer(hello, t->file, std::move(token->value));
    }
}

void answer_team(Event::Hello& hello, store::TeamAnswer answer_of) {
    if (answer_of.refused) {
        log_refused(hello.address, "team_refused", *answer_of.refused);
        return refuse(hello, *answer_of.refused);
    }
    answer(hello, std::move(answer_of.file), std::move(answer_of.token));
}

void finish_reading(State& hub, std::string_view file) {
    auto node = hub.lines.files.extract(hub.lines.files.find(file));
    const std::string name = std::move(node.key());
    const job::Read read = std::get<job::Read>(node.mapped().job);
    --hub.lines.reads;
    hub.lines.moved = true;
    auto taken = hub.store->take_opened(name);
    std::optional<job::Joining> joining;
    if (auto c = hub.lines.conns.find(read.conn);
        c != hub.lines.conns.end() && std::holds_alternative<job::Joining>(c->second)) {
        joining = std::move(std::get<job::Joining>(c->second));
        hub.lines.conns.erase(c);
    }
    if (!taken.ok()) {
        // The join that asked gets the refusal; the next one tries again.
        if (joining) refuse(joining->hello, taken.error());
    } else {
        if (*taken) hub.rooms.emplace(name, Room{std::move(**taken), {}, {}, {}, {}, 0});
        if (joining && hub.rooms.contains(name)) {
            join_room(hub, joining->hello, std::move(joining->grant));
        } else if (joining) {
            admit_join(hub, joining->hello);
        }
    }
    // Read for a join that was refused (its address blocked meanwhile), or that ended: nobody is in it.
    drop_room_if_empty(hub, name);
}

std::string clean_text(std::string_view text, size_t max_chars) {
    std::string out;
    size_t kept = 0;
    size_t pos = 0;
    while (pos < text.size() && kept < max_chars) {
        const size_t start = pos;
        auto cp = utf8::decode_next(text, pos);
        if (!cp) {
            // Not UTF-8 from here on (the wire accepts only valid text, so this is a stray byte).
            if (pos == start) ++pos;
            continue;
        }
        if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) continue;
        out.append(text.substr(start, pos - start));
        ++kept;
    }
    return out;
}

std::string pick_colour(const doc::Session& session) {
    for (std::string_view colour : kPalette) {
        bool taken = false;
        for (const auto& [id, person] : session.clients()) {
            if (person.color == colour) {
                taken = true;
                break;
            }
        }
        if (!taken) return std::string(colour);
    }
    return std::string(kPalette[session.clients().size() % 8]);
}

}  // namespace corvanta::live::hub
