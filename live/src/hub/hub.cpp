// The hub's round, its event dispatch, the message path of admitted connections and the stop.
#include "state.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "corvanta/base/log.hpp"
#include "corvanta/base/log_targets.hpp"
#include "corvanta/base/no_wait.hpp"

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
void answer_written(State& hub, ConnId conn, job::Write& write) {
    store::PendingAnswer answer = hub.store->land_write(*write.pending);
    // An expired file's removal answers nobody.
    if (conn == kSweepConn) return;
    if (auto* team = std::get_if<store::TeamAnswer>(&answer)) {
        answer_team(*write.team, std::move(*team));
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
        if (auto elsewhere = std::move(outcome.elsewhere)) {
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
    if (auto pending = std::move(answer.pending)) {
        pending->holds = std::move(holds);
        write_then_answer(hub, conn, std::move(pending));
        return;
    }
    if (auto elsewhere = std::move(answer.elsewhere))
        return start_answer_elsewhere(hub, conn, std::move(*elsewhere));
    reply(hub, conn, SM{SM::Directory{std::move(answer.reply)}});
}

// A library session's request (`held`), made as the session of `file` from `address` with `access`:
// answered now, or once a library's version is written. `opened`: its bundle as read ahead, when it is a
// publish.
void answer_library(State& hub, ConnId conn, const net::IpAddr& address, const std::string& file,
                    doc::Access access, std::shared_ptr<const CM> held, store::LibraryOpened opened) {
    auto answer = hub.store->library_request(address, file, access, held->get_if<CM::Library>()->request,
                                             std::move(opened));
    if (auto pending = std::move(answer.pending)) {
        pending->holds = std::move(held);
        write_then_answer(hub, conn, std::move(pending));
        return;
    }
    if (auto elsewhere = std::move(answer.elsewhere))
        return start_answer_elsewhere(hub, conn, std::move(*elsewhere));
    reply(hub, conn, SM{SM::Library{std::move(answer.reply)}});
}

}  // namespace

void write_then_answer(State& hub, ConnId conn, std::shared_ptr<store::PendingWrite> pending) {
    run_on_publish_lane(hub, PublishJob{conn, nullptr, {}, answers_to(hub), pending});
    hub.lines.conns.insert_or_assign(conn, ConnJob{job::Write{std::move(pending)}});
    hub.lines.shared = conn;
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

void dispatch(State& hub, Event event) {
    if (auto* hello = event.get_if<Event::Hello>()) return admit(hub, std::move(*hello));
    if (auto* m = event.get_if<Event::Message>())
        return on_message(hub, m->conn, m->size, std::move(m->message), std::move(m->hold));
    if (auto* left = event.get_if<Event::Left>()) return leave(hub, left->conn);
    if (auto* expire = event.get_if<Event::Expire>()) return expire_file(hub, expire->file);
    if (auto* hr = event.get_if<Event::HostRemove>()) {
        if (hub.hosted) {
            const std::string file = *hub.hosted;
            if (auto err = remove_person(hub, file, hr->client)) {
                CV_LOG_INFO(target::kHub, "live session: couldn't remove client " +
                                              std::to_string(hr->client) + ": " + *err);
            }
        }
    }
}

// The store told of work of its own that ended (a flush's end, a file's reading, a piece of its background
// work taken in, or what a flush took in as it began): what waited for it goes on now, as the answer to
// that event. Batches parked for a compaction that ended are applied, rooms that waited to close close, and
// the events held for the store are looked at (run_held, next).
void store_ended(State& hub) {
    if (!hub.store) return;
    resume_compacted(hub);
    if (!hub.lines.closing.empty()) {
        const std::set<std::string, std::less<>> closing = std::move(hub.lines.closing);
        hub.lines.closing.clear();
        for (const std::string& file : closing)
            drop_room_if_empty(hub, file);
    }
    if (waits_for_store(hub)) hub.lines.moved = true;
}

bool handle(State& hub, Event event) {
    // The hub never waits while it serves (only its stop does).
    const no_wait::Forbid serving;
    if (auto* hello = event.get_if<Event::Hello>()) {
        hub.in_flight.sub(hello->size);
        hub.gate->taken_in(hub.in_flight);
        if (flushes_behind(hub)) hello->writer.use_gate(hub.gate);
        offer(hub, std::move(event));
    } else if (auto* m = event.get_if<Event::Message>()) {
        hub.in_flight.sub(m->size);
        hub.gate->taken_in(hub.in_flight);
        offer(hub, std::move(event));
    } else if (auto* left = event.get_if<Event::Left>()) {
        // A join waiting for its welcome is let go at once; anything else ends in its turn.
        const ConnJob* job = conn_job(hub, left->conn);
        if (job != nullptr && std::holds_alternative<job::Welcome>(*job)) {
            leave(hub, left->conn);
        } else {
            offer(hub, std::move(event));
        }
    } else if (auto* read = event.get_if<Event::FileRead>()) {
        // An answer whose reading was finished already is ignored.
        const FileLine* line = file_line(hub, read->file);
        const auto* reading = line ? std::get_if<job::Read>(&line->job) : nullptr;
        if (reading != nullptr && reading->serial == read->serial) finish_reading(hub, read->file);
        store_ended(hub);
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
    } else if (event.is<Event::HostRemove>() || event.is<Event::Expire>()) {
        offer(hub, std::move(event));
    } else if (auto* ready = event.get_if<Event::WelcomeReady>()) {
        welcome_ready(hub, std::move(*ready));
    } else if (auto* applied = event.get_if<Event::BatchApplied>()) {
        // An answer taken in already is ignored.
        const FileLine* line = file_line(hub, applied->file);
        const auto* apply = line ? std::get_if<job::Apply>(&line->job) : nullptr;
        if (apply != nullptr && apply->batch->serial == applied->serial) finish_applying(hub, applied->file);
    } else if (auto* flushed = event.get_if<Event::Flushed>()) {
        // An answer for a flush taken in already is ignored.
        if (flushed->flight == hub.flight) flush_landed(hub, flushed->flight);
        // The steps of compactions that landed while it synced are taken in now that it has.
        if (hub.store) hub.store->take_in_background();
        store_ended(hub);
    } else if (event.is<Event::Drained>()) {
        // The round's flush hands the connection what is held for it.
    } else if (event.is<Event::BackgroundEnded>()) {
        // What ended is taken in now, and what waited for it goes on.
        hub.background_watched = false;
        if (hub.store) hub.store->take_in_background();
        store_ended(hub);
    } else {
        // Stop: whatever else was taken this round is released unhandled.
        stop(hub);
        return false;
    }
    // What waited for a job that ended goes on.
    run_held(hub);
    return true;
}

void end_round(State& hub) {
    const no_wait::Forbid serving;
    release_throttled(hub, hub.now());
    // The files a hello's sweep found expired are removed in their turn, as a management removal is.
    for (std::string& file : std::exchange(hub.expiring, {}))
        offer(hub, Event{Event::Expire{std::move(file)}});
    run_held(hub);
    // A flush that finds something of the store's to take in and begins none has taken it in as it
    // looked: that is the store's news, answered here where it came (what it lets go queues for the next
    // flush, which comes at once).
    const bool due = hub.store && hub.store->flush_due();
    flush(hub);
    if (due && hub.flight == 0) {
        store_ended(hub);
        const size_t held = hub.lines.held.size();
        run_held(hub);
        if (hub.lines.held.size() != held || !hub.outbox.empty()) hub.held_due = true;
    }
    // A batch parked for the flush under way goes on once it has ended: that end wakes the hub.
    if (parks(hub) && hub.flight != 0) hub.flush_news->awaited.store(hub.flight, std::memory_order_relaxed);
    // Every event held for the store, and every room waiting to close, waits for something that will
    // come: the end of the flush still syncing, which wakes the hub; a piece of the store's background
    // work ending, which rings; or, when neither is under way, the store's next flush, which takes in
    // what was left for it (a room handed back after this round's flush goes on closing with the next
    // one): the hub comes round for it at once.
    const bool waiting = waits_for_store(hub) || !hub.lines.closing.empty();
    if (waiting && hub.flight != 0) hub.flush_news->awaited.store(hub.flight, std::memory_order_relaxed);
    if (!hub.background_watched && hub.store) {
        hub.background_watched = hub.store->wake_when_background_ends(
            [tx = answers_to(hub)]() mutable { (void)tx.send(Event{Event::BackgroundEnded{}}); });
    }
    if (waiting && hub.flight == 0 && !hub.background_watched && hub.store &&
        (!hub.lines.closing.empty() || waits_for_background(hub)) && hub.store->flush_due())
        (void)answers_to(hub).send(Event{Event::BackgroundEnded{}});
}

namespace {

// At the stop: the files a request decided to write (a publish's folder, a removed file's deletion, a
// plugin's bundle, a library's version, a team link), queued on the publish lane or being written there,
// are written, and the request is answered, before its connection is closed: nothing removed comes back
// after a restart, and no publish is kept whose publisher was never told of it. What waited for it is
// not made.
void finish_writing(State& hub) {
    if (!hub.lines.shared) return;
    const ConnId conn = *std::exchange(hub.lines.shared, std::nullopt);
    auto node = hub.lines.conns.extract(conn);
    if (node.empty() || !std::holds_alternative<job::Write>(node.mapped())) return;
    job::Write write = std::move(std::get<job::Write>(node.mapped()));
    // The job running on the lane ends first; the write, when its job was still queued, runs here.
    hub.workers->drop(Lane::Publish);
    if (!write.pending->written && !write.pending->ran()) write.pending->run();
    answer_written(hub, conn, write);
}

// At the stop: the job of every file (a reading, a heavy batch, a batch waiting for a compaction) is
// finished here, waiting for it, and what waited for it is handled, as it would have been had the jobs
// ended before the stop. Each turn ends one file's job, and what it lets go can start no more than one
// job for each event held, so this ends.
void finish_files(State& hub, StoreWaits& waits) {
    while (!hub.lines.files.empty()) {
        auto it = hub.lines.files.begin();
        const std::string file = it->first;
        if (std::holds_alternative<job::Read>(it->second.job)) {
            // The reading ends first: taking it in never waits.
            waits.settle(file);
            finish_reading(hub, file);
        } else {
            if (auto* apply = std::get_if<job::Apply>(&it->second.job)) wait_batch_job(*apply->batch);
            // A batch parked for its file's compaction: the compaction is finished here.
            if (std::holds_alternative<job::Parked>(it->second.job) && !hub.store->compaction_ended(file))
                waits.settle(file);
            finish_applying(hub, file);
        }
        run_held(hub);
    }
}

}  // namespace

void stop(State& hub) {
    // The stop finishes what still runs, waiting for it.
    const no_wait::Allow stopping;
    // Joins waiting for their file to be read are let in first, as they came before the stop, and heavy
    // batches still being applied are finished with what waited for them.
    if (hub.store) finish_files(hub, hub.store->waits(stopping));
    finish_writing(hub);
    hub.workers->drop(Lane::Batch);
    // Welcomes not yet built are dropped with their members, who are closed below.
    hub.workers->drop(Lane::Welcome);
    // Compactions still running in the background are finished first, and the flush still syncing.
    settle_flight(hub, stopping);
    if (hub.store) hub.store->waits(stopping).settle();
    flush(hub);
    settle_flight(hub, stopping);
    // From here on nothing waits for a flush.
    hub.gate->open();
    if (hub.store) {
        OpenFiles files;
        files.reserve(hub.rooms.size());
        for (auto& [file, room] : hub.rooms)
            files.emplace_back(file, &room.session);
        hub.store->waits(stopping).save(files);
    }
    // A publish still waiting for its module check or its preparation is not made: its connection closes
    // unanswered; nor is anything still held. A hello held is answered as every connection is.
    for (HeldEvent& held : hub.lines.held) {
        auto* event = std::get_if<Event>(&held.what);
        if (auto* hello = event ? event->get_if<Event::Hello>() : nullptr) {
            if (!hello->writer.offer_close(kCloseRestart, text::kRestarting))
                net::shutdown_both(hello->socket);
        }
    }
    hub.lines = Lines{};
    hub.workers->drop(Lane::Check);
    hub.workers->drop(Lane::Answer);
    hub.workers->drop(Lane::Publish);
    for (auto& [conn, client] : hub.clients) {
        if (!client.writer.offer_close(kCloseRestart, text::kRestarting)) net::shutdown_both(client.socket);
        log_left(hub, conn, client);
    }
    hub.clients.clear();
    hub.answered.clear();
    hub.rooms.clear();
    hub.outbox.clear();
    hub.removed.clear();
    hub.departed_in_flight.clear();
    // Releasing the store gives up its lock on the data directory.
    hub.store.reset();
}

void run(State& hub) {
    const no_wait::Forbid serving;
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

    if (!kind.is<SessionKind::Manage>() && !hub.store->check_limit(address, limit_kind(message), hub.now())) {
        CV_LOG_INFO(target::kHub, "event=refused ip=" + address.to_string() + " reason=messages_per_address");
        close_clients(hub, {conn}, text::kTooManyMessages);
        return;
    }

    if (kind.is<SessionKind::Member>()) {
        const Client& c = it->second;
        if (auto* report = message.get_if<CM::Report>()) {
            auto err = hub.store->report(c.file, c.link, c.address, report->reason);
            if (auto pending = std::move(err.pending)) {
                write_then_answer(hub, conn, std::move(pending));
                return;
            }
            reply(hub, conn, SM{SM::Reported{std::move(err.value)}});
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
    if (!request.is<doc::ManageRequest::Publish>()) prepared.reset();
    auto outcome =
        keyed ? hub.store->manage(address, request, live_view(hub), std::move(prepared))
              : hub.store->manage_as_owner(address, managed, request, live_view(hub), std::move(prepared));
    if (outcome.pending) return std::move(outcome.pending);
    reply_session(hub, conn, std::move(outcome));
    return nullptr;
}

// A plugin's publish whose module check is in: made.
void make_checked_publish(State& hub, ConnId conn, job::Check check) {
    // The worker has let go of the bundle before answering.
    Bytes bundle = check.bundle.use_count() == 1 ? std::move(*check.bundle) : *check.bundle;
    check.bundle.reset();
    answer_publish(hub, conn, check.address, check.publisher, std::move(bundle), std::move(*check.found));
}

// A library's publish whose bundle is read: made.
void make_library_publish(State& hub, ConnId conn, job::Library library) {
    answer_library(hub, conn, library.address, library.file, library.access, std::move(library.request),
                   std::move(*library.opened));
}

// Decides a prepared publish: the store's answer, or its files handed to the publish lane while the
// connection holds the shared write.
void decide_file_publish(State& hub, ConnId conn, job::Prepare prepare) {
    auto pending = answer_file_publish(hub, conn, prepare.address, prepare.keyed, prepare.managed,
                                       *prepare.request, std::move(*prepare.prepared));
    // The request, when the store needed its changes (a document of many thousand), is let go of by the
    // thread that writes the new file, after writing it: freeing it costs milliseconds.
    if (pending && !pending->holds) pending->holds = std::move(prepare.request);
    prepare.request.reset();
    prepare.hold.reset();
    if (pending) write_then_answer(hub, conn, std::move(pending));
}

// A connection's job whose answer is in, of the kind that goes on with the answer: the job taken out of
// its line.
template <class Job>
Job* answered_job(State& hub, ConnId conn) {
    ConnJob* job = conn_job(hub, conn);
    return job ? std::get_if<Job>(job) : nullptr;
}

}  // namespace

void go_on(State& hub, ConnId conn) {
    auto node = hub.lines.conns.extract(conn);
    if (node.empty()) return;
    hub.lines.moved = true;
    ConnJob answered = std::move(node.mapped());
    if (auto* welcome = std::get_if<job::Welcome>(&answered))
        return join_welcomed(hub, conn, std::move(*welcome));
    if (auto* check = std::get_if<job::Check>(&answered))
        return make_checked_publish(hub, conn, std::move(*check));
    if (auto* library = std::get_if<job::Library>(&answered))
        return make_library_publish(hub, conn, std::move(*library));
    if (auto* prepare = std::get_if<job::Prepare>(&answered))
        return decide_file_publish(hub, conn, std::move(*prepare));
}

void start_publish_check(State& hub, ConnId conn, doc::DirectoryRequest::PublishPlugin publish) {
    auto it = hub.clients.find(conn);
    if (it == hub.clients.end()) return;
    const net::IpAddr address = it->second.address;
    auto bundle = std::make_shared<Bytes>(std::move(publish.bundle));
    // The check answers through the hub's own channel; the hub goes on with everything else meanwhile.
    hub.lines.conns.insert_or_assign(conn, ConnJob{job::Check{bundle, address, true}});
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

void finish_publish(State& hub, Event::ModuleChecked checked) {
    auto* check = answered_job<job::Check>(hub, checked.conn);
    if (check == nullptr || check->found) return;
    check->found = std::move(checked.check);
    resume_when_free(hub, checked.conn);
}

void start_library_read(State& hub, ConnId conn, std::shared_ptr<const CM> request,
                        store::LibraryOpener open) {
    auto it = hub.clients.find(conn);
    if (it == hub.clients.end()) return;
    job::Library library;
    library.request = request;
    library.address = it->second.address;
    library.file = it->second.file;
    library.access = it->second.kind.get_if<SessionKind::Library>()->access;
    hub.lines.conns.insert_or_assign(conn, ConnJob{std::move(library)});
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

void finish_library_read(State& hub, Event::LibraryRead read) {
    auto* library = answered_job<job::Library>(hub, read.conn);
    if (library == nullptr || library->opened) return;
    library->opened = std::move(read.opened);
    resume_when_free(hub, read.conn);
}

void start_answer_elsewhere(State& hub, ConnId conn, store::AnswerElsewhere answer) {
    hub.lines.conns.insert_or_assign(conn, ConnJob{job::Answer{std::move(answer.done)}});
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
    if (answered_job<job::Answer>(hub, conn) == nullptr) return;
    auto node = hub.lines.conns.extract(conn);
    hub.lines.moved = true;
    job::Answer answer = std::move(std::get<job::Answer>(node.mapped()));
    if (answer.done) answer.done();
    if (answered.bytes) {
        reply_encoded(hub, conn, answered.bytes);
    } else {
        shutdown_sockets(hub, {conn});
    }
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
        job::Prepare preparing;
        preparing.address = address;
        preparing.keyed = keyed;
        // The hub keeps the name; the changes go to the worker, which hands them back only when the store
        // may still need them.
        if (const auto* p = shared->get_if<doc::ManageRequest::Publish>())
            preparing.request =
                std::make_shared<const doc::ManageRequest>(doc::ManageRequest::Publish{p->name, {}});
        else
            preparing.request = shared;
        preparing.managed = std::move(managed);
        preparing.hold = std::move(hold);
        hub.lines.conns.insert_or_assign(conn, ConnJob{std::move(preparing)});
        run_on_publish_lane(hub, PublishJob{conn, std::move(shared), std::move(prepare), answers_to(hub)});
        return;
    }
    // A store that prepares nothing ahead makes the whole publish here.
    if (auto pending = answer_file_publish(hub, conn, address, keyed, managed, *shared, std::nullopt))
        write_then_answer(hub, conn, std::move(pending));
}

void finish_file_publish(State& hub, Event::PublishPrepared prepared) {
    auto* prepare = answered_job<job::Prepare>(hub, prepared.conn);
    if (prepare == nullptr || prepare->prepared) return;
    if (prepared.request) prepare->request = std::move(prepared.request);
    prepare->prepared = std::move(prepared.prepared);
    resume_when_free(hub, prepared.conn);
}

void finish_write(State& hub, ConnId conn) {
    if (answered_job<job::Write>(hub, conn) == nullptr) return;
    auto node = hub.lines.conns.extract(conn);
    job::Write write = std::move(std::get<job::Write>(node.mapped()));
    hub.lines.shared.reset();
    hub.lines.moved = true;
    answer_written(hub, conn, write);
}

void expire_file(State& hub, const std::string& file) {
    // A room opened meanwhile keeps the file (the store looks again too).
    if (hub.rooms.contains(file)) return;
    std::shared_ptr<store::PendingWrite> pending = hub.store->expire_file(file);
    if (!pending) return;
    pending->answer = ManageOutcome{};
    write_then_answer(hub, kSweepConn, std::move(pending));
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
