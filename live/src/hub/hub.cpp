// The hub's round, its event dispatch, the message path of admitted connections and the stop.
#include "state.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "corvanta/base/log.hpp"
#include "corvanta/base/log_targets.hpp"

namespace corvanta::live::hub {

namespace {

using CM = doc::ClientMessage;
using SM = doc::ServerMessage;

// Presence, pings and signals count against the lighter of the two message limits.
LimitKind limit_kind(const CM& message) {
    const bool light = message.is<doc::Presence>() || message.is<CM::Ping>() || message.is<CM::Signal>();
    return light ? LimitKind::LightMessages : LimitKind::Messages;
}

FileView live_view(const State& hub) {
    return [&hub](std::string_view file) { return file_presence(hub, file); };
}

void remove_person_reply(State& hub, ConnId conn, std::string_view file, ClientId client) {
    auto err = remove_person(hub, file, client);
    doc::ManageReply answer =
        err ? doc::ManageReply{doc::ManageReply::Failed{*err}} : doc::ManageReply{doc::ManageReply::Done{}};
    reply(hub, conn, SM{SM::Manage{std::move(answer)}});
}

// Hands a publish's preparation or a request's files to the publish lane; its answer comes back as an
// event.
void run_on_publish_lane(State& hub, PublishJob job) {
    hub.workers->run(Lane::Publish, [job = std::move(job)]() mutable { run_publish_job(job); });
}

// The answer of a request whose files are written, as the kind of request it was.
void answer_written(State& hub, ConnId conn, Waiting& waiting) {
    store::PendingAnswer answer = hub.store->land_write(*waiting.write);
    if (auto* team = std::get_if<store::TeamAnswer>(&answer)) {
        answer_team(*waiting.team, std::move(*team));
    } else if (auto* outcome = std::get_if<ManageOutcome>(&answer)) {
        reply_session(hub, conn, std::move(*outcome));
    } else if (auto* dir = std::get_if<doc::DirectoryReply>(&answer)) {
        reply(hub, conn, SM{SM::Directory{std::move(*dir)}});
    } else if (auto* reported = std::get_if<SM::Reported>(&answer)) {
        reply(hub, conn, SM{std::move(*reported)});
    } else {
        reply(hub, conn, SM{SM::Library{std::move(std::get<doc::LibraryReply>(answer))}});
    }
}

// A management request's outcome: answered now, or its effects now and its answer once its files are
// written.
void settle_outcome(State& hub, ConnId conn, ManageOutcome outcome) {
    if (!outcome.pending) {
        if (auto elsewhere = hub.store->take_answer_elsewhere()) {
            session_effects(hub, outcome);
            return start_answer_elsewhere(hub, conn, std::move(*elsewhere));
        }
        return reply_session(hub, conn, std::move(outcome));
    }
    std::shared_ptr<store::PendingWrite> pending = std::move(outcome.pending);
    session_effects(hub, outcome);
    write_then_answer(hub, conn, std::move(pending));
}

// A plugin directory request: answered now, or once a plugin's files are written.
// (`holds`: what holds the request, kept until its files are written, which are read from it.)
void answer_directory(State& hub, ConnId conn, const net::IpAddr& address, bool publisher,
                      const doc::DirectoryRequest& request, std::shared_ptr<const void> holds,
                      store::BundleChecked checked = nullptr) {
    auto answer = hub.store->directory_request(address, publisher, request, std::move(checked));
    if (auto pending = hub.store->take_pending_write()) {
        pending->holds = std::move(holds);
        write_then_answer(hub, conn, std::move(pending));
        return;
    }
    if (auto elsewhere = hub.store->take_answer_elsewhere())
        return start_answer_elsewhere(hub, conn, std::move(*elsewhere));
    reply(hub, conn, SM{SM::Directory{std::move(answer)}});
}

// A library session's request (`held`), made as the session of `file` from `address` with `access`:
// answered now, or once a library's version is written. `opened`: its bundle as read ahead, when it is a
// publish.
void answer_library(State& hub, ConnId conn, const net::IpAddr& address, const std::string& file,
                    doc::Access access, std::shared_ptr<const CM> held, store::LibraryOpened opened) {
    auto answer = hub.store->library_request(address, file, access, held->get_if<CM::Library>()->request,
                                             std::move(opened));
    if (auto pending = hub.store->take_pending_write()) {
        pending->holds = std::move(held);
        write_then_answer(hub, conn, std::move(pending));
        return;
    }
    if (auto elsewhere = hub.store->take_answer_elsewhere())
        return start_answer_elsewhere(hub, conn, std::move(*elsewhere));
    reply(hub, conn, SM{SM::Library{std::move(answer)}});
}

}  // namespace

void write_then_answer(State& hub, ConnId conn, std::shared_ptr<store::PendingWrite> pending) {
    run_on_publish_lane(hub, PublishJob{conn, nullptr, {}, answers_to(hub), pending});
    hub.waiting[conn].write = std::move(pending);
    hub.writing = conn;
}

State::State(std::unique_ptr<HubStore> s, net::SharedCounter flight, hub::EventReceiver events,
             std::unique_ptr<Workers> w, Clock clock)
    : store(std::move(s)),
      in_flight(std::move(flight)),
      now(std::move(clock)),
      channel(std::move(events)),
      workers(std::move(w)) {
    if (!now) now = [] { return clock::monotonic_now(); };
}

void host_file(State& hub, HostedFile hosted) {
    Room room{std::move(hosted.session), {}, {}, {}, HostPart{hosted.host, std::move(hosted.inbox)}, 0};
    hub.rooms.insert_or_assign(hosted.file, std::move(room));
    hub.hosted = std::move(hosted.file);
}

namespace {

// Whether handling the event may touch a file being read for its first join (its folder, its links, its
// presence): anything but a join, a member's message or the end of a connection, and the hub's own answers.
bool may_touch_files(const State& hub, Event& event) {
    if (auto* hello = event.get_if<Event::Hello>()) return !hello->message.is<CM::Join>();
    if (auto* m = event.get_if<Event::Message>()) {
        if (hub.opening_conns.contains(m->conn) || hub.waiting.contains(m->conn)) return false;
        auto it = hub.clients.find(m->conn);
        return it != hub.clients.end() && !it->second.kind.is<SessionKind::Member>();
    }
    // A library's publish whose bundle was read ahead is made now.
    return event.is<Event::HostRemove>() || event.is<Event::LibraryRead>();
}

// The room whose session is away that an event of this connection waits for: the one its join waits
// for, or the one it is a member of.
Applying* applying_of(State& hub, ConnId conn) {
    if (hub.applying.empty()) return nullptr;
    std::map<std::string, Applying, std::less<>>::iterator a;
    if (auto j = hub.applying_conns.find(conn); j != hub.applying_conns.end()) {
        a = hub.applying.find(j->second);
    } else {
        auto c = hub.clients.find(conn);
        if (c == hub.clients.end() || !c->second.kind.is<SessionKind::Member>()) return nullptr;
        a = hub.applying.find(c->second.file);
    }
    return a == hub.applying.end() ? nullptr : &a->second;
}

}  // namespace

void connection_event(State& hub, Event event) {
    auto* m = event.get_if<Event::Message>();
    const ConnId conn = m ? m->conn : event.get_if<Event::Left>()->conn;
    if (auto w = hub.waiting.find(conn); w != hub.waiting.end()) {
        w->second.later.push_back(std::move(event));
    } else if (auto p = hub.preparing.find(conn); p != hub.preparing.end()) {
        // A join waiting for its welcome: a message waits with it; its end lets it go.
        if (m) {
            p->second.later.push_back(std::move(event));
        } else {
            leave(hub, conn);
        }
    } else if (auto o = hub.opening_conns.find(conn); o != hub.opening_conns.end()) {
        hub.opening.at(o->second).later.push_back(std::move(event));
    } else if (Applying* a = applying_of(hub, conn)) {
        a->later.push_back(std::move(event));
    } else if (m) {
        on_message(hub, conn, m->size, std::move(m->message), std::move(m->hold));
    } else {
        leave(hub, conn);
    }
}

bool handle(State& hub, Event event) {
    // Files still being read are finished first, as they would have been opened before this event.
    if (!hub.opening.empty() && may_touch_files(hub, event)) finish_openings(hub);
    if (auto* hello = event.get_if<Event::Hello>()) {
        hub.in_flight.sub(hello->size);
        hub.gate->taken_in(hub.in_flight);
        if (flushes_behind(hub)) hello->writer.use_gate(hub.gate);
        admit(hub, std::move(*hello));
    } else if (auto* m = event.get_if<Event::Message>()) {
        hub.in_flight.sub(m->size);
        hub.gate->taken_in(hub.in_flight);
        connection_event(hub, std::move(event));
    } else if (event.is<Event::Left>()) {
        connection_event(hub, std::move(event));
    } else if (auto* read = event.get_if<Event::FileRead>()) {
        // An answer whose opening was finished already is ignored.
        if (auto o = hub.opening.find(read->file); o != hub.opening.end() && o->second.serial == read->serial)
            finish_opening(hub, read->file);
    } else if (auto* checked = event.get_if<Event::ModuleChecked>()) {
        finish_publish(hub, std::move(*checked));
    } else if (auto* read = event.get_if<Event::LibraryRead>()) {
        finish_library_read(hub, std::move(*read));
    } else if (auto* answered = event.get_if<Event::AnswerBuilt>()) {
        finish_answer_elsewhere(hub, std::move(*answered));
    } else if (auto* prepared = event.get_if<Event::PublishPrepared>()) {
        finish_file_publish(hub, std::move(*prepared));
    } else if (auto* written = event.get_if<Event::PublishWritten>()) {
        finish_write(hub, written->conn);
    } else if (auto* hp = event.get_if<Event::HostPresence>()) {
        if (auto room = hosted_room(hub))
            apply_presence(hub, room->first, room->second, std::move(hp->presence));
    } else if (auto* hm = event.get_if<Event::HostMessage>()) {
        if (auto room = hosted_room(hub)) {
            if (auto* p = hm->message.get_if<doc::Presence>()) {
                apply_presence(hub, room->first, room->second, std::move(*p));
            } else {
                apply_message(hub, room->first, room->second, std::move(hm->message), 0);
            }
        }
    } else if (auto* hr = event.get_if<Event::HostRemove>()) {
        if (hub.hosted) {
            const std::string file = *hub.hosted;
            if (auto err = remove_person(hub, file, hr->client)) {
                CV_LOG_INFO(target::kHub, "live session: couldn't remove client " +
                                              std::to_string(hr->client) + ": " + *err);
            }
        }
    } else if (auto* ready = event.get_if<Event::WelcomeReady>()) {
        welcome_ready(hub, std::move(*ready));
    } else if (auto* applied = event.get_if<Event::BatchApplied>()) {
        // An answer taken in already is ignored.
        if (auto a = hub.applying.find(applied->file);
            a != hub.applying.end() && a->second.job && a->second.job->serial == applied->serial)
            finish_applying(hub, applied->file);
    } else if (auto* flushed = event.get_if<Event::Flushed>()) {
        // An answer for a flush taken in already is ignored.
        if (flushed->flight == hub.flight) flush_landed(hub, flushed->flight);
    } else if (event.is<Event::Drained>()) {
        // The round's flush hands the connection what is held for it.
    } else if (event.is<Event::BackgroundEnded>()) {
        // The round's flush takes in what ended.
        hub.background_watched = false;
    } else {
        // Stop: whatever else was taken this round is released unhandled.
        stop(hub);
        return false;
    }
    return true;
}

void end_round(State& hub) {
    release_throttled(hub, hub.now());
    resume_compacted(hub);
    flush(hub);
    // What the store still does in the background rings for the round that takes it in.
    if (!hub.background_watched && hub.store) {
        hub.background_watched = hub.store->wake_when_background_ends(
            [tx = answers_to(hub)]() mutable { (void)tx.send(Event{Event::BackgroundEnded{}}); });
    }
}

namespace {

// At the stop: the files a request decided to write (a publish's folder, a removed file's deletion, a
// plugin's bundle, a library's version, a team link), queued on the publish lane or being written there,
// are written, and the request is answered, before its connection is closed: nothing removed comes back
// after a restart, and no publish is kept whose publisher was never told of it. What waited for it is
// not made.
void finish_writing(State& hub) {
    if (!hub.writing) return;
    const ConnId conn = *std::exchange(hub.writing, std::nullopt);
    auto it = hub.waiting.find(conn);
    if (it == hub.waiting.end() || !it->second.write) return;
    Waiting waiting = std::move(it->second);
    hub.waiting.erase(it);
    // The job running on the lane ends first; the write, when its job was still queued, runs here.
    hub.workers->drop(Lane::Publish);
    if (!waiting.write->written) waiting.write->run();
    answer_written(hub, conn, waiting);
}

}  // namespace

void stop(State& hub) {
    // Joins waiting for their file to be read are let in first, as they came before the stop, and heavy
    // batches still being applied are finished with what waited for them.
    if (hub.store) finish_openings(hub);
    finish_applyings(hub);
    finish_writing(hub);
    hub.workers->drop(Lane::Batch);
    // Welcomes not yet built are dropped with their members, who are closed below.
    hub.workers->drop(Lane::Welcome);
    // Compactions still running in the background are finished first, and the flush still syncing.
    if (hub.flight != 0) flush_landed(hub, hub.flight);
    if (hub.store) hub.store->settle();
    flush(hub);
    if (hub.flight != 0) flush_landed(hub, hub.flight);
    // From here on nothing waits for a flush.
    hub.gate->open();
    if (hub.store) {
        OpenFiles files;
        files.reserve(hub.rooms.size());
        for (auto& [file, room] : hub.rooms)
            files.emplace_back(file, &room.session);
        hub.store->save(files);
    }
    // A publish still waiting for its module check or its preparation is not made: its connection closes
    // unanswered.
    hub.waiting.clear();
    hub.writing.reset();
    hub.after_write.clear();
    hub.workers->drop(Lane::Check);
    hub.workers->drop(Lane::Answer);
    hub.workers->drop(Lane::Publish);
    for (auto& [conn, client] : hub.clients) {
        if (!client.writer.offer_close(kCloseRestart, text::kRestarting)) net::shutdown_both(client.socket);
        log_left(hub, conn, client);
    }
    hub.clients.clear();
    hub.answered.clear();
    hub.preparing.clear();
    hub.rooms.clear();
    hub.outbox.clear();
    hub.removed.clear();
    hub.departed_in_flight.clear();
    // Releasing the store gives up its lock on the data directory.
    hub.store.reset();
}

void run(State& hub) {
    hub::EventReceiver& events = hub.channel;
    for (;;) {
        const auto deadline = next_deadline(hub);
        auto first = deadline ? events.recv_until(*deadline) : events.recv();
        if (first.ok()) {
            if (!handle(hub, std::move(first).value())) return;
            for (size_t handled = 1; handled < kMaxRoundEvents; ++handled) {
                auto next = events.try_recv();
                if (!next.ok()) break;
                if (!handle(hub, std::move(next).value())) return;
            }
        } else if (first.error() == RecvError::Disconnected) {
            // Every sending end is gone: the same as Stop.
            stop(hub);
            return;
        }
        end_round(hub);
    }
}

void on_message(State& hub, ConnId conn, uint64_t size, CM message, conn::DecodeHold hold) {
    auto it = hub.clients.find(conn);
    if (it == hub.clients.end()) return;
    const SessionKind kind = it->second.kind;
    const net::IpAddr address = it->second.address;

    // Managing files reads and changes rooms (who is in them, their files, their people): rooms whose
    // session is away are finished first, as they would have been had their batches been applied here. A
    // member's report among what waited for them may leave files to write: this request then waits for it.
    if (!hub.writing && (kind.is<SessionKind::Manage>() || kind.is<SessionKind::Owner>()) &&
        !message.is<CM::Ping>())
        finish_applyings(hub);

    // While a request's files are being written, the requests of sessions that read or change files (and
    // a member's report) wait for its answer, in order.
    if (hub.writing && (!kind.is<SessionKind::Member>() || message.is<CM::Report>())) {
        auto [w, fresh] = hub.waiting.try_emplace(conn);
        w->second.later.push_back(Event{Event::Message{conn, size, std::move(message), std::move(hold)}});
        if (fresh) hub.after_write.push_back(conn);
        return;
    }

    if (!kind.is<SessionKind::Manage>() && !hub.store->check_limit(address, limit_kind(message), hub.now())) {
        CV_LOG_INFO(target::kHub, "event=refused ip=" + address.to_string() + " reason=messages_per_address");
        close_clients(hub, {conn}, text::kTooManyMessages);
        return;
    }

    if (kind.is<SessionKind::Member>()) {
        const Client& c = it->second;
        if (auto* report = message.get_if<CM::Report>()) {
            auto err = hub.store->report(c.file, c.link, c.address, report->reason);
            if (auto pending = hub.store->take_pending_write()) {
                write_then_answer(hub, conn, std::move(pending));
                return;
            }
            reply(hub, conn, SM{SM::Reported{std::move(err)}});
            return;
        }
        const std::string file = c.file;
        apply_message(hub, file, c.client, std::move(message), size);
        return;
    }

    if (message.is<CM::Ping>()) {
        reply(hub, conn, SM{SM::Pong{}});
        return;
    }

    if (kind.is<SessionKind::Manage>()) {
        auto* m = message.get_if<CM::Manage>();
        if (!m) return close_clients(hub, {conn}, text::kOnlyManage);
        if (auto* rp = m->request.get_if<doc::ManageRequest::RemovePerson>()) {
            return remove_person_reply(hub, conn, rp->file, rp->client_id);
        }
        if (m->request.is<doc::ManageRequest::Publish>())
            return start_file_publish(hub, conn, std::move(m->request), std::move(hold), true);
        return settle_outcome(hub, conn,
                              hub.store->manage(address, m->request, live_view(hub), std::nullopt));
    }

    if (auto* lib = kind.get_if<SessionKind::Library>()) {
        if (!message.is<CM::Library>()) return close_clients(hub, {conn}, text::kOnlyLibrary);
        // Held for as long as a library's bundle is being read or written from it.
        auto held = std::make_shared<const CM>(std::move(message));
        if (lib->access == doc::Access::Edit &&
            held->get_if<CM::Library>()->request.is<doc::LibraryRequest::PublishLibrary>())
            if (store::LibraryOpener open = hub.store->library_opener())
                return start_library_read(hub, conn, std::move(held), std::move(open));
        return answer_library(hub, conn, address, it->second.file, lib->access, std::move(held), nullptr);
    }

    if (auto* dir = kind.get_if<SessionKind::Directory>()) {
        if (!message.is<CM::Directory>()) return close_clients(hub, {conn}, text::kOnlyDirectory);
        auto held = std::make_shared<CM>(std::move(message));
        auto* m = held->get_if<CM::Directory>();
        if (auto* publish = m->request.get_if<doc::DirectoryRequest::PublishPlugin>();
            publish && dir->publisher)
            return start_publish_check(hub, conn, std::move(*publish));
        return answer_directory(hub, conn, address, dir->publisher, m->request, held);
    }

    // Owner sessions.
    auto* m = message.get_if<CM::Manage>();
    if (!m) return close_clients(hub, {conn}, text::kOnlyOwner);
    const std::optional<std::string> managed = it->second.link;
    if (auto* rp = m->request.get_if<doc::ManageRequest::RemovePerson>()) {
        if (managed && *managed == rp->file) return remove_person_reply(hub, conn, rp->file, rp->client_id);
        return reply(
            hub, conn,
            SM{SM::Manage{doc::ManageReply{doc::ManageReply::Failed{std::string(text::kOwnFileOnly)}}}});
    }
    if (m->request.is<doc::ManageRequest::Publish>())
        return start_file_publish(hub, conn, std::move(m->request), std::move(hold), false);
    settle_outcome(hub, conn,
                   hub.store->manage_as_owner(address, managed, m->request, live_view(hub), std::nullopt));
}

namespace {

// Publishes a bundle; the check a worker made ahead of it, when there is one, is handed with it.
void answer_publish(State& hub, ConnId conn, const net::IpAddr& address, bool publisher, Bytes bundle,
                    store::BundleChecked check) {
    // Held for as long as the bundle is being written from it.
    auto request = std::make_shared<const doc::DirectoryRequest>(
        doc::DirectoryRequest::PublishPlugin{std::move(bundle)});
    answer_directory(hub, conn, address, publisher, *request, request, std::move(check));
}

// A publish of a file by an owner session, or by a session with the server's key (`keyed`); the
// preparation made ahead of it, when there is one, is taken. Answered, or the files the store decided to
// write before it may be answered.
std::shared_ptr<store::PendingWrite> answer_file_publish(State& hub, ConnId conn, const net::IpAddr& address,
                                                         bool keyed,
                                                         const std::optional<std::string>& managed,
                                                         const doc::ManageRequest& request,
                                                         std::optional<store::PreparedPublish> prepared) {
    finish_applyings(hub);
    if (!request.is<doc::ManageRequest::Publish>()) prepared.reset();
    auto outcome =
        keyed ? hub.store->manage(address, request, live_view(hub), std::move(prepared))
              : hub.store->manage_as_owner(address, managed, request, live_view(hub), std::move(prepared));
    if (outcome.pending) return std::move(outcome.pending);
    reply_session(hub, conn, std::move(outcome));
    return nullptr;
}

// What a connection sent while its publish waited, in order, until a later publish waits in its turn.
void resume_later(State& hub, ConnId conn, std::deque<Event> later) {
    while (!later.empty()) {
        if (auto again = hub.waiting.find(conn); again != hub.waiting.end()) {
            for (auto& e : later)
                again->second.later.push_back(std::move(e));
            return;
        }
        Event event = std::move(later.front());
        later.pop_front();
        if (auto* m = event.get_if<Event::Message>()) {
            // Such a session's requests may touch files: files still being read are finished first, as
            // they would have been had the message not waited.
            if (!hub.opening.empty()) finish_openings(hub);
            // A member's message waits in its turn for a room whose session is away or whose batch is
            // parked.
            if (Applying* a = applying_of(hub, conn)) {
                a->later.push_back(std::move(event));
                continue;
            }
            on_message(hub, conn, m->size, std::move(m->message), std::move(m->hold));
        } else if (auto* hello = event.get_if<Event::Hello>()) {
            admit_team(hub, std::move(*hello));
        } else {
            leave(hub, conn);
        }
    }
}

// A plugin's publish whose module check is in: made, then what the connection sent meanwhile.
void make_checked_publish(State& hub, ConnId conn, store::BundleChecked check) {
    auto it = hub.waiting.find(conn);
    Waiting waiting = std::move(it->second);
    hub.waiting.erase(it);
    // The worker has let go of the bundle before answering.
    Bytes bundle = waiting.bundle.use_count() == 1 ? std::move(*waiting.bundle) : *waiting.bundle;
    waiting.bundle.reset();
    answer_publish(hub, conn, waiting.address, waiting.publisher, std::move(bundle), std::move(check));
    resume_later(hub, conn, std::move(waiting.later));
}

}  // namespace

void start_publish_check(State& hub, ConnId conn, doc::DirectoryRequest::PublishPlugin publish) {
    auto it = hub.clients.find(conn);
    if (it == hub.clients.end()) return;
    const net::IpAddr address = it->second.address;
    auto bundle = std::make_shared<Bytes>(std::move(publish.bundle));
    // The check answers through the hub's own channel; the hub goes on with everything else meanwhile.
    hub.waiting.emplace(conn, Waiting{bundle, address, true, {}});
    // The store's check, made on the check lane.
    store::BundleChecker checker = hub.store->bundle_checker();
    hub.workers->run(Lane::Check, [bundle = std::shared_ptr<const Bytes>(std::move(bundle)),
                                   check = std::move(checker), tx = answers_to(hub), conn]() mutable {
        store::BundleChecked found;
        try {
            if (check) found = check(*bundle);
        } catch (...) {
            // Nothing reached ahead: the publish makes the check itself.
            found.reset();
        }
        // The bundle is let go before the answer: the hub then takes it without a copy.
        bundle.reset();
        (void)tx.send(Event{Event::ModuleChecked{conn, std::move(found)}});
    });
}

namespace {

// A worker's answer for a connection's publish, while another request's files are being written: kept
// in `slot` (with `in` set) for the connection's turn after that request is answered (resume_after_write).
// False, with nothing kept, when nothing is being written.
template <class T>
bool keep_while_writing(State& hub, ConnId conn, T& slot, bool& in, T& answer) {
    if (!hub.writing) return false;
    slot = std::move(answer);
    in = true;
    hub.after_write.push_back(conn);
    return true;
}

}  // namespace

void finish_publish(State& hub, Event::ModuleChecked checked) {
    const ConnId conn = checked.conn;
    auto it = hub.waiting.find(conn);
    if (it == hub.waiting.end() || !it->second.bundle || it->second.checked_in) return;
    // While another request's files are being written, this publish is made once that one is answered.
    if (keep_while_writing(hub, conn, it->second.check, it->second.checked_in, checked.check)) return;
    make_checked_publish(hub, conn, std::move(checked.check));
}

void start_library_read(State& hub, ConnId conn, std::shared_ptr<const CM> request,
                        store::LibraryOpener open) {
    auto it = hub.clients.find(conn);
    if (it == hub.clients.end()) return;
    Waiting waiting;
    waiting.library = request;
    waiting.address = it->second.address;
    waiting.library_file = it->second.file;
    waiting.access = it->second.kind.get_if<SessionKind::Library>()->access;
    hub.waiting.emplace(conn, std::move(waiting));
    // The reading answers through the hub's own channel; the hub goes on with everything else meanwhile.
    hub.workers->run(Lane::Check, [request = std::move(request), open = std::move(open), tx = answers_to(hub),
                                   conn]() mutable {
        store::LibraryOpened opened;
        try {
            opened = open(request->get_if<CM::Library>()
                              ->request.get_if<doc::LibraryRequest::PublishLibrary>()
                              ->bundle);
        } catch (...) {
            // Nothing read ahead: the publish reads the bundle itself.
            opened.reset();
        }
        request.reset();
        (void)tx.send(Event{Event::LibraryRead{conn, std::move(opened)}});
    });
}

namespace {

// A library's publish whose bundle is read: made, then what the connection sent meanwhile.
void make_library_publish(State& hub, ConnId conn, store::LibraryOpened opened) {
    auto it = hub.waiting.find(conn);
    Waiting waiting = std::move(it->second);
    hub.waiting.erase(it);
    answer_library(hub, conn, waiting.address, waiting.library_file, waiting.access,
                   std::move(waiting.library), std::move(opened));
    resume_later(hub, conn, std::move(waiting.later));
}

}  // namespace

void finish_library_read(State& hub, Event::LibraryRead read) {
    const ConnId conn = read.conn;
    auto it = hub.waiting.find(conn);
    if (it == hub.waiting.end() || !it->second.library || it->second.opened_in) return;
    // While another request's files are being written, this publish is made once that one is answered.
    if (keep_while_writing(hub, conn, it->second.opened, it->second.opened_in, read.opened)) return;
    make_library_publish(hub, conn, std::move(read.opened));
}

void start_answer_elsewhere(State& hub, ConnId conn, store::AnswerElsewhere answer) {
    Waiting waiting;
    waiting.answering = true;
    waiting.answered = std::move(answer.done);
    hub.waiting.emplace(conn, std::move(waiting));
    hub.workers->run(Lane::Answer, [build = std::move(answer.build), tx = answers_to(hub), conn]() mutable {
        conn::SharedBytes bytes;
        try {
            bytes = conn::encode(build());
        } catch (...) {
            bytes.reset();
        }
        // What it read is let go of here, before the store hears that it has ended.
        build = nullptr;
        (void)tx.send(Event{Event::AnswerBuilt{conn, std::move(bytes)}});
    });
}

void finish_answer_elsewhere(State& hub, Event::AnswerBuilt answered) {
    const ConnId conn = answered.conn;
    auto it = hub.waiting.find(conn);
    if (it == hub.waiting.end() || !it->second.answering) return;
    Waiting waiting = std::move(it->second);
    hub.waiting.erase(it);
    if (waiting.answered) waiting.answered();
    if (answered.bytes) {
        reply_encoded(hub, conn, answered.bytes);
    } else {
        shutdown_sockets(hub, {conn});
    }
    resume_later(hub, conn, std::move(waiting.later));
}

void start_file_publish(State& hub, ConnId conn, doc::ManageRequest request, conn::DecodeHold hold,
                        bool keyed) {
    auto it = hub.clients.find(conn);
    if (it == hub.clients.end()) return;
    const net::IpAddr address = it->second.address;
    std::optional<std::string> managed = keyed ? std::nullopt : it->second.link;
    auto shared = std::make_shared<const doc::ManageRequest>(std::move(request));
    // The preparation answers through the hub's own channel; the hub goes on with everything else
    // meanwhile.
    if (store::PublishPreparer prepare = hub.store->publish_preparer(keyed)) {
        Waiting waiting;
        waiting.address = address;
        waiting.keyed = keyed;
        // The hub keeps the name; the changes go to the worker, which hands them back only when the store
        // may still need them.
        if (const auto* p = shared->get_if<doc::ManageRequest::Publish>())
            waiting.file_publish =
                std::make_shared<const doc::ManageRequest>(doc::ManageRequest::Publish{p->name, {}});
        else
            waiting.file_publish = shared;
        waiting.managed = std::move(managed);
        waiting.hold = std::move(hold);
        hub.waiting.emplace(conn, std::move(waiting));
        run_on_publish_lane(hub, PublishJob{conn, std::move(shared), std::move(prepare), answers_to(hub)});
        return;
    }
    // A store that prepares nothing ahead makes the whole publish here.
    if (auto pending = answer_file_publish(hub, conn, address, keyed, managed, *shared, std::nullopt))
        write_then_answer(hub, conn, std::move(pending));
}

namespace {

// A turn of a session that manages files, taken after a write: rooms whose session is away are finished
// first, as they would have been had their batches been applied here. A member's report among what
// waited for them may leave files to write: true when one did, the turn then waiting for it at the head
// of the line.
bool report_goes_first(State& hub, ConnId conn) {
    auto c = hub.clients.find(conn);
    if (hub.applying.empty() || c == hub.clients.end() ||
        !(c->second.kind.is<SessionKind::Manage>() || c->second.kind.is<SessionKind::Owner>()))
        return false;
    finish_applyings(hub);
    if (!hub.writing) return false;
    hub.after_write.push_front(conn);
    return true;
}

// Decides a prepared publish: the store's answer, or its files handed to the worker while the connection
// goes on waiting (and other sessions' requests with it); then, once answered, what the connection sent
// meanwhile.
void decide_file_publish(State& hub, ConnId conn, std::optional<store::PreparedPublish> prepared) {
    // Rooms whose session is away are finished first: a member's report among what waited for them may
    // leave files to write, and this publish is then decided first once that one is answered.
    finish_applyings(hub);
    auto it = hub.waiting.find(conn);
    if (hub.writing) {
        it->second.prepared = std::move(prepared);
        it->second.prepared_in = true;
        hub.after_write.push_front(conn);
        return;
    }
    auto pending = answer_file_publish(hub, conn, it->second.address, it->second.keyed, it->second.managed,
                                       *it->second.file_publish, std::move(prepared));
    it = hub.waiting.find(conn);
    // The request, when the store needed its changes (a document of many thousand), is let go of by the
    // thread that writes the new file, after writing it: freeing it costs milliseconds.
    if (pending && !pending->holds)
        pending->holds = std::move(it->second.file_publish);
    else
        it->second.file_publish.reset();
    it->second.hold.reset();
    if (pending) return write_then_answer(hub, conn, std::move(pending));
    it = hub.waiting.find(conn);
    Waiting waiting = std::move(it->second);
    hub.waiting.erase(it);
    resume_later(hub, conn, std::move(waiting.later));
}

// Once no publish's files are being written: the connections that waited for it, in order.
void resume_after_write(State& hub) {
    while (!hub.writing && !hub.after_write.empty()) {
        const ConnId conn = hub.after_write.front();
        hub.after_write.pop_front();
        auto it = hub.waiting.find(conn);
        if (it == hub.waiting.end()) continue;
        if (report_goes_first(hub, conn)) return;
        if (it->second.prepared_in) {
            it->second.prepared_in = false;
            decide_file_publish(hub, conn, std::move(it->second.prepared));
            continue;
        }
        if (it->second.checked_in) {
            make_checked_publish(hub, conn, std::move(it->second.check));
            continue;
        }
        if (it->second.opened_in) {
            it->second.opened_in = false;
            make_library_publish(hub, conn, std::move(it->second.opened));
            continue;
        }
        // A connection waiting for a worker of its own is resumed by that worker's answer.
        if (it->second.bundle || it->second.library || it->second.file_publish || it->second.write ||
            it->second.answering)
            continue;
        Waiting waiting = std::move(it->second);
        hub.waiting.erase(it);
        resume_later(hub, conn, std::move(waiting.later));
    }
}

}  // namespace

void finish_file_publish(State& hub, Event::PublishPrepared prepared) {
    const ConnId conn = prepared.conn;
    auto it = hub.waiting.find(conn);
    if (it == hub.waiting.end() || !it->second.file_publish || it->second.prepared_in) return;
    if (prepared.request) it->second.file_publish = std::move(prepared.request);
    // While another connection's publish is being written, this one is decided once that one is answered.
    if (keep_while_writing(hub, conn, it->second.prepared, it->second.prepared_in, prepared.prepared)) return;
    decide_file_publish(hub, conn, std::move(prepared.prepared));
}

void finish_write(State& hub, ConnId conn) {
    auto it = hub.waiting.find(conn);
    if (it == hub.waiting.end() || !it->second.write) return;
    Waiting waiting = std::move(it->second);
    hub.waiting.erase(it);
    hub.writing.reset();
    answer_written(hub, conn, waiting);
    waiting.write.reset();
    // What the session sent meanwhile goes first (after a member's report it lets through).
    if (!waiting.later.empty() && report_goes_first(hub, conn)) {
        hub.waiting[conn].later = std::move(waiting.later);
        return;
    }
    resume_later(hub, conn, std::move(waiting.later));
    resume_after_write(hub);
}

std::optional<std::pair<std::string, ClientId>> hosted_room(const State& hub) {
    if (!hub.hosted) return std::nullopt;
    auto it = hub.rooms.find(*hub.hosted);
    if (it == hub.rooms.end() || !it->second.host) return std::nullopt;
    return std::make_pair(it->first, it->second.host->client);
}

std::optional<FilePresence> file_presence(const State& hub, std::string_view file) {
    auto it = hub.rooms.find(file);
    if (it == hub.rooms.end()) return std::nullopt;
    return FilePresence{it->second.session.seq(), static_cast<uint32_t>(it->second.session.clients().size())};
}

Hub::Hub(std::unique_ptr<HubStore> store, net::SharedCounter in_flight, hub::EventReceiver channel,
         std::unique_ptr<Workers> workers, Clock clock)
    : state_(std::make_unique<State>(std::move(store), std::move(in_flight), std::move(channel),
                                     workers ? std::move(workers) : pool_workers(), std::move(clock))) {}

Hub::~Hub() {
    // Whatever the hub queued goes out, however the hub ended.
    state_->gate->open();
}

void Hub::host_file(HostedFile hosted) {
    hub::host_file(*state_, std::move(hosted));
}

bool Hub::handle(Event event) {
    owner_.check("the hub");
    return hub::handle(*state_, std::move(event));
}

void Hub::end_round() {
    owner_.check("the hub");
    hub::end_round(*state_);
}

void Hub::stop() {
    owner_.check("the hub");
    hub::stop(*state_);
}

void Hub::run() {
    owner_.check("the hub");
    hub::run(*state_);
}

void Hub::use_gate(std::shared_ptr<conn::SendGate> gate, uint64_t queue_len) {
    // Called before the hub runs, on the thread that made it (as host_file).
    // A connection with half its queue waiting at the gate makes the hub wait for the flush under way.
    gate->set_crowd(std::max<uint64_t>(queue_len / 2, 1));
    state_->gate = std::move(gate);
}

}  // namespace corvanta::live::hub
