// The lines of the hub's work. Every job the hub hands away belongs to a key: a connection, a file (its
// room and its entry in the store), or the store's one write of shared files (links, the directories,
// the plugin index: `shared`). A key has at most one job in flight. An event that needs a key whose job
// is in flight, or a key that an event come earlier still waits for, waits in `held`, in the order it
// came; it goes once every key it needs is free and nothing held ahead of it needs one of them. The job's
// answer resumes its key where it stopped: a join goes on from where it waited, it does not start over.
// What each event needs stands in one table, needs_of (lines.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "batches.hpp"
#include "corvanta/base/clock.hpp"
#include "corvanta/document/messages/messages.hpp"
#include "corvanta/live/hub/event.hpp"
#include "corvanta/live/hub/store_api.hpp"
#include "corvanta/net/address/ip.hpp"

namespace corvanta::live::hub {

struct State;
using ConnId = uint64_t;
// The connection the expiry sweep's removals stand for: no connection has this id.
inline constexpr ConnId kSweepConn = UINT64_MAX;

// The keys an event needs free before it is handled.
struct Needs {
    ConnId conn = 0;  // 0: none
    std::optional<std::string> file = std::nullopt;
    bool shared = false;
    // Every file: none, those being read for their first join, or every file with a job in flight.
    enum class Files { None, Reading, Any };
    Files files = Files::None;
    // Not while the logs' flush is syncing (the store's requests take in the flush under way first).
    bool flush = false;
    // Not while the store does anything of `file` in the background (Store::settled); `opens`: it opens
    // the file when nobody is in it.
    bool quiet = false;
    bool opens = false;
    // It may start a job of its file (a member's batch: a heavy one, large corrections, or a wait for the
    // file's compaction): behind an event held for every file's job, it waits.
    bool starts = false;
};

// When a held presence of a room's member is due: the hub's timers, earliest first. An entry may outlive
// what it was made for (the presence was replaced by one that went at once, the member left, the room
// went); the release checks the throttle itself.
struct PresenceDue {
    clock::Instant at;
    std::string file;
    doc::ClientId client = 0;
    bool operator>(const PresenceDue& o) const { return at > o.at; }
};

namespace job {

// A join whose file is being read: the hello and what the link granted. The file's line has the reading.
struct Joining {
    Event::Hello hello;
    LinkGrant grant;
};

// A join whose welcome needs the full state, being built on the welcome lane from the session as it was
// (`session`, at batch `seq`): the connection is among the clients meanwhile, as a member of the file
// without a client id, to which nothing of the room goes. `ready`: the worker's answer, once it is in.
struct Welcome {
    doc::ClientMessage::Join join;
    doc::Access access = doc::Access::View;
    uint64_t session = 0;
    uint64_t seq = 0;
    std::optional<Event::WelcomeReady> ready = std::nullopt;
};

// A plugin's publish whose module is checked on the check lane; `found`, once the check is in.
struct Check {
    std::shared_ptr<Bytes> bundle;
    net::IpAddr address;
    bool publisher = false;
    std::optional<store::BundleChecked> found = std::nullopt;
};

// A library's publish by a library session, its bundle read ahead on the check lane (`opened`, once it is
// in); made as the session's file and access from `address`, even once the session has closed meanwhile.
struct Library {
    std::shared_ptr<const doc::ClientMessage> request;
    net::IpAddr address;
    std::string file;
    doc::Access access = doc::Access::View;
    std::optional<store::LibraryOpened> opened = std::nullopt;
};

// A request's answer being built on the answer lane; `done` tells the store it has ended.
struct Answer {
    std::function<void()> done;
};

// A publish of a file by an owner session or by a session with the server's key (`keyed`), prepared on
// the publish lane: the request, the file an owner session manages, and the request message's share of
// the decoding budget, held until the publish is made. `prepared`, once the preparation is in.
struct Prepare {
    net::IpAddr address;
    bool keyed = false;
    std::shared_ptr<const doc::ManageRequest> request;
    std::optional<std::string> managed;
    conn::DecodeHold hold;
    std::optional<std::optional<store::PreparedPublish>> prepared = std::nullopt;
};

// The files a request decided to write, being written on the publish lane; the connection holds the
// shared write meanwhile. `team`: a team member's hello, answered once its file's new team link is
// written.
struct Write {
    std::shared_ptr<store::PendingWrite> pending;
    std::optional<Event::Hello> team = std::nullopt;
};

// A file being read for its first join, by the join of connection `conn`.
struct Read {
    uint64_t serial = 0;
    ConnId conn = 0;
};

// A heavy batch applied, or large corrections built, on the batch lane; for a batch the room's session
// is away with it.
struct Apply {
    std::shared_ptr<BatchJob> batch;
};

// A batch waiting for its file's compaction before its size is checked.
struct Parked {
    doc::ClientId client = 0;
    doc::ClientMessage message;
    uint64_t size = 0;
};

}  // namespace job

using ConnJob =
    std::variant<job::Joining, job::Welcome, job::Check, job::Library, job::Answer, job::Prepare, job::Write>;
using FileJob = std::variant<job::Read, job::Apply, job::Parked>;

struct FileLine {
    FileJob job;
    // The room's held presences that came due meanwhile, released once the job has ended.
    std::vector<PresenceDue> presences = {};
};

// A connection whose job's answer is in and waits for the other keys it needs to go on.
struct Resume {
    ConnId conn = 0;
};

struct HeldEvent {
    std::variant<Event, Resume> what;
    Needs needs;
};

struct Lines {
    std::map<ConnId, ConnJob> conns;
    std::map<std::string, FileLine, std::less<>> files;
    // The connection whose request's files are being written.
    std::optional<ConnId> shared;
    std::deque<HeldEvent> held;
    // Members whose end waits among what is held (put there once).
    std::set<ConnId> leaving;
    // Rooms that emptied while the store did something of their file in the background: closed once it
    // has ended (the room stays meanwhile, and a join goes into it).
    std::set<std::string, std::less<>> closing;
    // How many files are being read, and what the held events need, counted.
    size_t reads = 0;
    std::map<ConnId, size_t> held_conns;
    std::map<std::string, size_t, std::less<>> held_files;
    size_t held_shared = 0;
    size_t held_every = 0;  // needing every file (being read, or any)
    size_t held_any = 0;    // needing every file with a job in flight
    size_t held_store = 0;  // needing the flush landed or a file's background work ended
    // A job ended or a key was let go since held events were last looked at.
    bool moved = false;
    uint64_t serials = 0;
};

// The table: the keys an event needs.
Needs needs_of(const State& hub, Event& event);
// What a connection's answered job needs to go on.
Needs resume_needs(const ConnJob& job);

// Handles an event in its turn: now, or held until its keys are free.
void offer(State& hub, Event event);
// Holds the answered job of `conn` until the keys it needs are free (goes on now when they are).
void resume_when_free(State& hub, ConnId conn);
// Handles what is held whose keys are free, in order, until nothing more can go.
void run_held(State& hub);
// Holds an event behind what is held (used for the end of a member of a room whose job is in flight).
void hold_behind(State& hub, Event event);
// Drops what is held for a connection (its hello refused, its join let go).
void drop_held(State& hub, ConnId conn);
// Takes out of what is held every event for which `take` says so.
void take_held_if(State& hub, const std::function<bool(HeldEvent&)>& take);

// What the lines say of a key.
ConnJob* conn_job(State& hub, ConnId conn);
FileLine* file_line(State& hub, std::string_view file);
// Whether the file's room has a job in flight (its session away, or a batch parked): not a reading.
bool room_busy(const State& hub, std::string_view file);
// Whether anything of a connection waits: a job of its own, or an event held.
bool waits(const State& hub, ConnId conn);
// The connection whose request's files are being written.
std::optional<ConnId> writing(const State& hub);
// Whether an event held waits for the flush under way or for the store's background work: the hub is
// then woken when they end.
bool waits_for_store(const State& hub);
// Whether an event held waits for what the store still does of its file (HubStore::settled).
bool waits_for_background(const State& hub);
// Whether nothing is held and no connection has a job in flight.
bool lines_idle(const State& hub);
// How many held events need the file.
size_t held_for(const State& hub, std::string_view file);

// The dispatch of an event whose turn has come (hub.cpp), and of a job that goes on.
void dispatch(State& hub, Event event);
void go_on(State& hub, ConnId conn);

}  // namespace corvanta::live::hub
