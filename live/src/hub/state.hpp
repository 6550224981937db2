// The hub's state and the functions over it, for the hub's own sources and its tests: the store, every
// open file's room with its session, and every admitted connection. Only the hub thread touches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "batches.hpp"
#include "corvanta/base/clock.hpp"
#include "corvanta/document/messages/messages.hpp"
#include "corvanta/live/conn/writer.hpp"
#include "corvanta/live/hub/event.hpp"
#include "corvanta/live/hub/hub.hpp"
#include "corvanta/live/hub/throttle.hpp"
#include "corvanta/live/hub/workers.hpp"
#include "corvanta/net/address/counter.hpp"
#include "corvanta/net/address/ip.hpp"
#include "lines.hpp"
#include "publishes.hpp"
#include "welcomes.hpp"

namespace corvanta::live::hub {

using ConnId = uint64_t;
using doc::ClientId;

inline constexpr size_t kMaxRoundEvents = 256;
inline constexpr size_t kMaxRemovedPerFile = 256;
inline constexpr size_t kMaxPresenceIds = 10000;
inline constexpr size_t kMaxNameChars = 64;
// A batch deleting more layers than this (counted over its deletes) is applied off the hub thread
// (unless the hub hosts a file): about a millisecond of the hub's time.
inline constexpr size_t kHeavyBatchNodes = 2048;

// The presence colours, in the order they are handed out.
inline constexpr std::string_view kPalette[8] = {"#0D99FF", "#9747FF", "#14AE5C", "#F24822",
                                                 "#D9730D", "#E83E8C", "#00A3A3", "#665CE0"};

// Close codes and the sentences that go with them.
namespace text {
inline constexpr std::string_view kRestarting = "The server is restarting";
inline constexpr std::string_view kSaveFailed = "The server couldn't save the latest changes; reconnecting";
inline constexpr std::string_view kRemovedClose = "You were removed from this session. Your copy stays open";
inline constexpr std::string_view kLinkStopped =
    "Sharing was stopped: the link you joined with no longer works. Your copy stays open";
inline constexpr std::string_view kLinkRevoked = "the link you joined with was revoked";
inline constexpr std::string_view kFileRemoved = "this file was removed from the server";
inline constexpr std::string_view kAddressBlocked =
    "this server no longer accepts connections from your address";
inline constexpr std::string_view kTooManyMessages =
    "too many messages from your address: wait a minute and try again";
inline constexpr std::string_view kYouWereRemoved = "you were removed from this session";
inline constexpr std::string_view kSayHello = "say hello first";
inline constexpr std::string_view kOnlyManage = "only requests to manage files are spoken on this connection";
inline constexpr std::string_view kOnlyLibrary = "only library requests are spoken on this connection";
inline constexpr std::string_view kOnlyDirectory =
    "only plugin directory requests are spoken on this connection";
inline constexpr std::string_view kOnlyOwner =
    "only publishing and managing your own files are spoken on this connection";
inline constexpr std::string_view kOwnFileOnly = "an owner token manages only its own file";
inline constexpr std::string_view kNobodyInFile = "nobody is in this file";
inline constexpr std::string_view kHostCantBeRemoved = "the person hosting can't be removed";
inline constexpr std::string_view kTooManyFromConnection = "too many messages";
}  // namespace text

inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kClosePolicy = 1008;
inline constexpr uint16_t kCloseRestart = 1012;

using conn::SessionKind;
using conn::SharedBytes;

// The participant of a hosted room that is the embedding application itself.
struct HostPart {
    ClientId client = 0;
    std::shared_ptr<Inbox> inbox;
};

struct Room {
    doc::Session session;
    std::map<ClientId, ConnId> conns;
    std::map<ClientId, Throttle> throttles;
    std::map<ClientId, doc::Presence> presence;
    std::optional<HostPart> host;
    uint32_t guests = 0;
};

// A member whose welcome is being built off the hub thread. What the room sends it meanwhile waits
// here in order: nothing of the room reaches it before its welcome. Once the welcome is queued, what
// was held follows a few messages at a time whenever the connection's queue is empty, and what the room
// sends meanwhile still joins the end of the line.
struct WelcomeWait {
    // What is held counts against the connection's queued-byte caps as if it were queued.
    struct HeldMessage {
        SharedBytes bytes;
        conn::QueuedCharge charge;
        std::shared_ptr<conn::WrittenMark> written;  // the delivery's, handed on when it is queued
    };
    std::deque<HeldMessage> held;
    uint64_t held_bytes = 0;
    // The encoded welcome, sent at the next flush, once the logs of everything the welcome holds are
    // synced.
    bool answered = false;
    bool welcomed = false;  // the welcome is queued
    SharedBytes welcome;
};

// A welcome built ahead of its join: the worker's answer and what it was built from.
struct Prepared {
    Event::WelcomeReady ready;
    uint64_t session = 0;
    uint64_t seq = 0;
};

// Held messages handed to a connection per flush, and the most a member may have held: more and it is
// let go as a connection that can't keep up.
inline constexpr size_t kHeldPerFlush = 64;
inline constexpr size_t kMaxHeld = 8192;

struct Client {
    conn::Writer writer;
    SessionKind kind;
    ClientId client = 0;
    std::optional<std::string> link;
    std::string file;
    net::Socket socket;  // the hub's duplicate: shut down to end the connection at once
    net::IpAddr address;
    // The connection's message bucket, shared with its event loop (none for connections made in tests).
    std::shared_ptr<conn::MessageBudget> messages;
    std::optional<WelcomeWait> waiting = std::nullopt;
    // Set once the connection has written the last byte of the corrections of its latest refused batch
    // (none while it was refused nothing with corrections, or left unset when they were not paid for):
    // see corrections_unwritten.
    std::shared_ptr<conn::WrittenMark> corrections = nullptr;
    // A member's access as the session took it (a library's is in its kind).
    std::optional<doc::Access> access = std::nullopt;
};

// Whether the member was refused a batch whose corrections its connection hasn't written to the last
// byte (queued, held, still to be built, or never sent): let go now, whether shed, closed, timed out or
// taken over by a resume on a new connection, its view may still show the refused change.
inline bool corrections_unwritten(const Client& c) {
    return c.corrections && !c.corrections->written();
}

// One person a delivery goes to, and the connection it had when the delivery was queued (0: none, as
// for the room's host).
struct Addressee {
    ClientId client = 0;
    ConnId conn = 0;
};

struct Delivery {
    std::string file;
    doc::Outbound out;
    // The people of the room it goes to and their connections, taken when it was queued: a person
    // admitted later in the round (whose welcome already holds what came before) receives nothing
    // queued before its welcome, nor does the new connection of a person who reconnects later in it.
    std::optional<std::vector<Addressee>> people;
    // The message's wire form when it was encoded elsewhere (it then need not hold all it says).
    SharedBytes encoded = nullptr;
    // Set once the recipient's connection has written its last byte (the corrections of a refusal).
    std::shared_ptr<conn::WrittenMark> written = nullptr;
};

// A member that left in a round whose messages are still to go out: what the round queued for it
// before it left reaches it at the flush, ahead of the end of its connection (which closes once the
// writer is let go at the end of the flush).
struct Departed {
    ConnId conn = 0;
    conn::Writer writer;
    std::string file;
};

// A member that left in a round whose logs are synced in the background: its writer was let go at the
// round's flush, but what the round queued for it waits at the send gate for the flush that took tag
// `tag`. Should that flush fail for its file, what waits is dropped unsent through the connection's
// doorbell, as it is for the file's people still there; its connection then simply ends.
struct DepartedInFlight {
    uint64_t tag = 0;
    std::string file;
    std::shared_ptr<conn::Doorbell> bell;
};

using PresenceTimers = std::priority_queue<PresenceDue, std::vector<PresenceDue>, std::greater<>>;

struct State {
    // `channel`: the hub's channel (see `channel` below); `workers`: where its work off its thread runs.
    State(std::unique_ptr<HubStore> store, net::SharedCounter in_flight, hub::EventReceiver channel,
          std::unique_ptr<Workers> workers, Clock clock = {});

    std::unique_ptr<HubStore> store;
    std::vector<Delivery> outbox;
    std::vector<Departed> departed;
    // Members that left in rounds whose flush has not landed yet, and what they were queued meanwhile.
    std::vector<DepartedInFlight> departed_in_flight;
    std::optional<std::string> hosted;
    net::SharedCounter in_flight;
    std::map<std::string, Room, std::less<>> rooms;
    std::map<ConnId, Client> clients;
    std::map<std::string, std::set<net::IpAddr>, std::less<>> removed;
    // The held presences of every room by when they are due: a round looks only at those due by then.
    PresenceTimers presence_due;
    Clock now;
    // The hub's channel: the events it handles, and where every job it hands to its workers (and the
    // store's work in the background) posts its answer, through a sender made from it (answers_to).
    hub::EventReceiver channel;
    // Members whose welcome is ready and still to go out, or whose held messages are.
    std::set<ConnId> answered;
    // Held messages may go now: the next round comes at once (otherwise a connection's loop says when
    // its queue has emptied, Event::Drained).
    bool held_due = false;
    // The hub's work handed away, by key, and the events that wait for it.
    Lines lines;
    // The store rings (Event::BackgroundEnded) when a piece of its background work ends.
    bool background_watched = false;
    // Files the expiry sweep of a hello found expired this round: each removal is offered to the lines
    // at the round's end (Event::Expire).
    std::vector<std::string> expiring;
    // The send gate of the loops that write the connections (the hub's own until Hub::use_gate hands it
    // theirs). Unless the hub hosts a file, a round's change logs are synced in the background while the
    // next rounds run: what a round queues carries the gate's tag and leaves once the flush that took
    // that tag has ended. `flight`: the tag of the flush still syncing, or 0. A hub hosting a file syncs
    // each round's logs before its messages are queued: its host takes them from the inbox at once.
    std::shared_ptr<conn::SendGate> gate = std::make_shared<conn::SendGate>();
    uint64_t flight = 0;
    // How the flush under way tells its end: the sync thread that ends it lets a kept flush's items go
    // itself and queues Flushed without waking the hub, unless the hub awaits that flush (a round since
    // left something for the next flush) or a log failed.
    struct FlushNews {
        std::atomic<uint64_t> awaited{0};
    };
    std::shared_ptr<FlushNews> flush_news = std::make_shared<FlushNews>();
    // Heavy batches are applied on the batch lane (unless the hub hosts a file), and how many layers make
    // a batch heavy.
    size_t heavy_batch_nodes = kHeavyBatchNodes;
    // Last, so that it goes first: the jobs running end while everything they answer to is there.
    std::unique_ptr<Workers> workers;
};

// A sender to the hub's channel, for a job's answer.
inline hub::EventSender answers_to(const State& hub) {
    return hub.channel.sender();
}

// Whether rounds are flushed in the background, behind the send gate: unless the hub hosts a file.
bool flushes_behind(const State& hub);
// A member's writer is let go (it left) while what it was queued may still wait at the send gate for a
// flush: kept in mind until that flush has landed (see DepartedInFlight).
void note_departed(State& hub, const std::string& file, const conn::Writer& writer);

// Builds the room of a hosted file and records it as the hub's hosted file.
void host_file(State& hub, HostedFile hosted);

// Handles one event. False once it was Stop (the stop handling has run then).
bool handle(State& hub, Event event);
// Ends a round: releases the presences due now, then flushes.
void end_round(State& hub);
// The stop handling: flush, save every open file, close every client with 1012, release everything.
void stop(State& hub);
// The event loop on the hub's channel: rounds of at most 256 events until Stop or until every sender is
// gone.
void run(State& hub);

// Admission of a hello.
void admit(State& hub, Event::Hello hello);
// A team member's hello past the address gate (the shared write is free): answered now, or once its
// file's new team link is written.
void admit_team(State& hub, Event::Hello hello);
// The answer of a file read for its first join: the room made and the join goes on (or is refused).
void finish_reading(State& hub, std::string_view file);
// The answer of a heavy batch: the session back in its room with what it answered. (At the stop, waits
// for the worker when the batch is still being applied.)
void finish_applying(State& hub, std::string_view file);
// Batches that waited for their file's compaction (or for the flush under way before it) go on once it
// has ended (at the end of a round in which the store told of an end); whether any still waits.
bool resume_compacted(State& hub);
// Whether a batch waits for its file's compaction.
bool parks(const State& hub);
// Refuses with `reason` the hellos from `address` that came through the gate and still wait (for a file's
// reading, a room's batch or a write), taking them out of what waits.
void refuse_waiting_hellos(State& hub, const net::IpAddr& address, std::string_view reason);
// The message path of an admitted connection (`hold`: the message's share of the decoding budget).
void on_message(State& hub, ConnId conn, uint64_t size, doc::ClientMessage message,
                conn::DecodeHold hold = nullptr);
// A welcome built on the welcome lane is in: the join goes on in its turn.
void welcome_ready(State& hub, Event::WelcomeReady ready);
// The join of `conn`, whose welcome is built, goes on (its file's line is free).
void join_welcomed(State& hub, ConnId conn, job::Welcome welcome);

// Plugin publishing: the module is checked ahead on the worker; the connection waits meanwhile.
void start_publish_check(State& hub, ConnId conn, doc::DirectoryRequest::PublishPlugin publish);
void finish_publish(State& hub, Event::ModuleChecked checked);
// A library session's publish: its bundle read ahead on the check lane (when the store reads it so), the
// publish made once it is in.
void start_library_read(State& hub, ConnId conn, std::shared_ptr<const doc::ClientMessage> request,
                        store::LibraryOpener open);
void finish_library_read(State& hub, Event::LibraryRead read);
// A request's answer that the store left to build elsewhere: built and encoded on the answer lane, sent
// once it is in (finish_answer_elsewhere); the connection waits meanwhile.
void start_answer_elsewhere(State& hub, ConnId conn, store::AnswerElsewhere answer);
void finish_answer_elsewhere(State& hub, Event::AnswerBuilt answered);
// A publish of a file by an owner session, or by a session with the server's key (`keyed`): prepared
// ahead on the worker; the connection waits meanwhile.
void start_file_publish(State& hub, ConnId conn, doc::ManageRequest request, conn::DecodeHold hold,
                        bool keyed);
void finish_file_publish(State& hub, Event::PublishPrepared prepared);
// A request that left files to write: written on the publish lane, the connection holding the shared
// write until it is answered.
void write_then_answer(State& hub, ConnId conn, std::shared_ptr<store::PendingWrite> pending);
// The files of a request are written: the request is answered.
void finish_write(State& hub, ConnId conn);
// The removal of a file the expiry sweep found expired, in its turn.
void expire_file(State& hub, const std::string& file);
// A team member's hello whose file's team link had to be written: invited, or refused.
void answer_team(Event::Hello& hello, store::TeamAnswer answer);

// Room messages and presence.
void apply_message(State& hub, std::string_view file, ClientId client, doc::ClientMessage message,
                   uint64_t size);
void apply_presence(State& hub, std::string_view file, ClientId client, doc::Presence presence);
doc::Presence clean_presence(doc::Presence presence);
std::optional<clock::Instant> next_deadline(const State& hub);
void release_throttled(State& hub, clock::Instant now);

// Debug lines of who comes and goes: the connection, its address, and its file, link and access.
// A join waiting for its welcome is not in yet: it comes in with its welcome, and goes unsaid.
void log_admitted(ConnId conn, const Client& client);
void log_left(const State& hub, ConnId conn, const Client& client);

// Leaving and removal.
void leave(State& hub, ConnId conn);
void drop_room_if_empty(State& hub, std::string_view file);
std::optional<std::string> remove_person(State& hub, std::string_view file, ClientId client);
void close_clients(State& hub, const std::vector<ConnId>& conns, std::string_view reason);
void shutdown_sockets(State& hub, const std::vector<ConnId>& conns);

// Replies, delivery and flush.
// Queues a message of a file's room for the flush, its recipients resolved now; `encoded`: its wire form
// when it was encoded elsewhere; `written`: set once a recipient's connection has written its last byte.
void queue_delivery(State& hub, std::string_view file, doc::Outbound out, SharedBytes encoded = nullptr,
                    std::shared_ptr<conn::WrittenMark> written = nullptr);
void flush(State& hub);
// The background flush tagged `flight` has ended: its failed files are let go and what waited for it
// is released.
void flush_landed(State& hub, uint64_t flight);
// Where waiting is allowed (the stop, a crowded send gate): the flush under way, if any, waited for and
// taken in as flush_landed takes it.
void settle_flight(State& hub, const no_wait::Allow& allowed);
bool deliver(std::map<ConnId, Client>& clients, ConnId conn, const SharedBytes& bytes,
             conn::DeliveryBudget& budget, std::vector<ConnId>& close_list,
             const std::shared_ptr<conn::WrittenMark>& written = nullptr);
// The same, for a client found already.
bool deliver(std::map<ConnId, Client>& clients, std::map<ConnId, Client>::iterator client,
             const SharedBytes& bytes, conn::DeliveryBudget& budget, std::vector<ConnId>& close_list,
             const std::shared_ptr<conn::WrittenMark>& written = nullptr);
void reply(State& hub, ConnId conn, const doc::ServerMessage& message);
// The same, with the message encoded already.
void reply_encoded(State& hub, ConnId conn, const SharedBytes& bytes);
void reply_session(State& hub, ConnId conn, ManageOutcome outcome);
// What a management request's outcome does to live sessions (its links revoked, its file removed, its
// address blocked), the reply aside.
void session_effects(State& hub, const ManageOutcome& outcome);
void admit_session(State& hub, ConnId conn, Event::Hello& hello, SessionKind kind,
                   std::optional<std::string> link, std::string file, const doc::ServerMessage& first_reply);
doc::Outbounds pack_document(doc::Outbounds outbounds);
// Sends the welcomes ready so far, and feeds each welcomed member what it was held back from; lets go
// the joins whose room has moved on further than a member may be held back while their welcome is built.
void send_welcomes(State& hub);
std::optional<std::pair<std::string, ClientId>> hosted_room(const State& hub);
std::optional<FilePresence> file_presence(const State& hub, std::string_view file);
void route_to_inbox(Inbox& inbox, ClientId host, const doc::ServerMessage& message);

// Names and colours.
std::string clean_text(std::string_view text, size_t max_chars);
std::string pick_colour(const doc::Session& session);

}  // namespace corvanta::live::hub
