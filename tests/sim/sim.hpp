// A seeded, repeatable simulation of the server's hub and store under faults. The real hub, the real
// store (behind the server's own adapter), the real sessions and the real wire codec run on one thread;
// around them everything is the simulation's: connections whose loop it plays, a clock it moves, the
// hub's workers, whose jobs it runs in the order it picks, and a strict disk that keeps what a crash
// would leave apart from what was only written (sim_disk.hpp). The store's own background work runs at
// once where it is handed over.
//
// A history is a list of steps: people joining (edit, comment or view links; new, resuming with their
// place, or reconnecting), sending batches (accepted, conflicting, refused by their access, heavy),
// pings and floods, leaving; management requests; team members' hellos, library sessions publishing their
// file's library and plugin publishes to the directory; rounds of the hub, jobs of its workers, the clock,
// disk faults armed (a write, a sync, a folder's sync, an open, a rename or an ftruncate fails with ENOSPC or
// EIO), crashes (everything in memory dropped, what wasn't synced lost, files with bytes not synced perhaps
// torn) and clean stops, after which the store is opened again and the history goes on. After every step the
// promises are checked:
//  - every batch acknowledged or relayed to anyone, and every welcome's state, is in the file when it is
//    opened again (checked at every reopening and at the end), and its sequence is in the file read from
//    what a crash right after it went out would leave (a virtual crash);
//  - every client's view (its welcome, the relays, its acknowledgements and corrections) is the file's
//    state after each sequence number it saw: every view of a file agrees, in order, without a gap;
//  - a client's connection ends with a reason or after what it was owed (nothing after a close);
//  - each person's own copy of the file (its batches shown before their answers, put right by corrections
//    and full states, kept across reconnections, sim_clients.cpp) is, once nothing is left to do, the
//    file's state with only its unanswered batches on it; a reconnection is never welcomed with missed
//    batches while a refused change whose corrections never reached it is still in its copy;
//  - a presence reaches only the others in its file, as its sender sent it (cleaned as the server
//    relays it); a report answered as kept is in the store; an answered join code invites to its link;
//    an owner token manages only its own file;
//  - nothing removed comes back, nothing published and answered is missing, no request is kept
//    unanswered at a clean stop;
//  - a file published with the key never expires; one published without it expires only once idle for
//    the store's idle time, with no room and no reading, and is then gone for good: never welcomed or
//    served again, its joins and requests answered as those of a missing file;
//  - at quiet points (no new event comes and every job has run) and at the end, every request has its
//    answer and no event is held;
//  - a library version answered as published is the file's (or a later one is), its bundle as published,
//    and one refused is not the file's after a clean stop; a plugin version answered as published is in
//    the directory, one refused is not after a clean stop; a team link handed out still lets its holder in.
//
// Every step is drawn from one std::mt19937_64 seeded with the seed, and nothing the simulation draws
// from depends on an unordered container, so a seed always gives the same history (its hash is in the
// outcome). A failing history is cut down by shrink() to the shortest that still fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::sim {

struct Options {
    // Steps drawn by a seed's history.
    uint32_t steps = 400;
    // Files published before the history starts (with expiry, one more, published without the key).
    uint32_t files = 2;
    bool disk_faults = true;
    bool crashes = true;
    bool stops = true;
    // Requests of management sessions: publishes, removals, renames, links and join codes.
    bool manage = true;
    // Team members' hellos (which may write the file's team link), library sessions publishing their
    // file's library, and plugin publishes to the directory.
    bool libraries = true;

    // Kinds of history that each need the server to hold a promise in a hard place, each left out when
    // off (to tell, when a seed fails, which of them it takes; the defaults and the CI run have them all):
    // a member leaves in the round whose log flush fails (its acknowledgement must not reach it);
    bool leave_in_failed_flush = true;
    // the disk fails while a file whose room emptied is being closed (its log, its save);
    bool faults_while_closing = true;
    // the disk fails while a removal of a file is under way (its folder renamed aside, files/ synced);
    bool faults_while_removing = true;
    // a client let go after corrections resumes with its place once its file's session was read
    // again from disk (it is owed the full state);
    bool resume_after_shed = true;
    // people whose connections a crash or a clean stop ended reconnect with their place (their
    // session, client id, secret and sequence, and the batches they show unanswered) once the server
    // is back (off: they join again as new people);
    bool resume_after_restart = true;
    // members' presences and reports, and people asking for a file by its join code;
    bool presence_reports_codes = true;
    // owner sessions: files published without the server key, each with its owner token, renamed and
    // removed by it (and another file's rename refused);
    bool owners = true;
    // a clean stop while publishes or removals wait for their files to be written;
    bool stop_with_pending_writes = true;
    // a connection sends far more than it reads (floods of pings and batches);
    bool floods = true;
    // a sync fails after its write went through (what the page cache holds of the failed log may be read
    // again as the file, and welcomed, before it is on the disk).
    bool sync_faults = true;
    // an open, a rename or an ftruncate fails;
    bool file_op_faults = true;
    // a file's new name and a new folder last a crash only once their folder is synced (off: a file's
    // sync keeps its name, folders made are taken as done);
    bool strict_names = true;
    // a deletion lasts a crash only once its folder is synced (off: taken as done);
    bool strict_deletes = true;
    // once no new event comes and every job has run, every request has its answer and no event is held
    // (checked at the end and at drawn quiet points).
    bool liveness = true;
    // The store's own background work (a flush's log syncs, saves of files whose room emptied and
    // compactions, readings of files opened for a join) runs when the seed says, each job apart, so a
    // crash may land between any two of them (off: each runs at once where it is handed over).
    bool step_store = true;
    // a wait the hub's thread reaches while it serves is a broken promise (off: the wait goes on, the
    // simulation running what it waits for, as a release build's hub would block meanwhile).
    bool hub_waits = true;
    // Whenever a sequence of a file is acknowledged, relayed or welcomed for the first time, a crash is
    // played on a copy of what the disk keeps (untorn), and the file read from it must hold that
    // sequence: the window in which a crash loses it is found even when no drawn crash lands in it.
    bool virtual_crashes = true;
    // The send gate has a crowd mark a few items deep: a flood or a fan-out that leaves that many items
    // waiting at a connection's gate makes the next round's flush wait, on the hub's thread, for the one
    // still syncing, whose own news of its end then reaches a hub that took it in already (off: the gate
    // is never crowded).
    bool crowded_gate = true;
    // Files published without the key expire once idle (the store's idle time short, the clock passing it
    // in long steps now and then): by the sweep a hello makes when due, removed in their turn by the hub,
    // and by the sweep the store makes as it opens (off: files never expire).
    bool expiry = true;

    // Prints every step and what each client received (to stderr) when set.
    bool verbose = false;
};

// The options of the CI run: every kind of history and every check, as the defaults (a switch that
// finds a fault the server still has would be left off here, with why, until it is mended).
Options ci_options();

struct Step {
    enum class Kind : uint8_t {
        Join,      // a: new client slot, b: file, c: 0 edit, 1 comment, 2 view; d: slot resumed from (0: new)
        Batch,     // a: slot, b: 0 new frame, 1 rename, 2 conflicting, 3 heavy delete, 4 stale base
        Ping,      // a: slot
        Flood,     // a: slot, b: messages
        Leave,     // a: slot
        Round,     // a: events taken at most
        Job,       // a: which queued job (modulo the number queued)
        Tick,      // a: milliseconds (with expiry, some of them minutes)
        Fault,     // a: 0 write, 1 sync (a file's or a folder's), 2 open, 3 rename, 4 ftruncate, 5 a folder's
                   // sync; b: 0 ENOSPC, 1 EIO; c: calls let through first
        Crash,     // a: 0 no torn write, else the torn share in thousandths
        Stop,      // a clean stop, then the store is opened again
        Manage,    // a: slot (new manage session), b: request kind (see sim.cpp), c: file, d: argument
        Settle,    // rounds and jobs until nothing is left to do (then, with liveness, nothing is owed), and
                   // every copy is checked
        Team,      // a: slot (a team member's hello), b: file
        Library,   // a: slot (new library session), b: file, c: 0 the next version, 1 the current, 2 one past
                   // the next (d: the version, once asked)
        Plugin,    // a: slot (new directory session with the key), b: 0 a new version, 1 the newest answered
        LaneJob,   // a: the lane of a worker job, b: its place among that lane's queued jobs (modulo their
                   // number): a job named by what it is, as drawn histories record them
        StoreJob,  // a: the store's pool (0 sync, 1 save, 2 open), b: the job's place among that pool's
                   // queued jobs (modulo their number)
        Say,    // a: slot (a member), b: 0 its presence, 1 a presence with numbers out of range, 2 a report
        Code,   // a: slot (new session), b: file: asks for the invitation of the file's join code
        Owner,  // a: slot (new owner session), b: 0 publish, 1 rename its file, 2 remove its file, 3 rename
                // another file; c: file
    };
    Kind kind = Kind::Round;
    uint32_t a = 0, b = 0, c = 0, d = 0;
    bool operator==(const Step&) const = default;
};
using History = std::vector<Step>;

std::string describe(const Step& step);
std::string describe(const History& history);
uint64_t history_hash(const History& history);

struct Figures {
    uint64_t steps = 0;
    uint64_t rounds = 0;
    uint64_t jobs = 0;
    uint64_t crashes = 0;
    uint64_t stops = 0;
    uint64_t faults_armed = 0;
    uint64_t faults_hit = 0;
    uint64_t joins = 0;
    uint64_t welcomes = 0;
    uint64_t batches_sent = 0;
    uint64_t batches_seen = 0;  // acknowledgements and relays received
    uint64_t rejections = 0;
    uint64_t closes = 0;
    uint64_t reopen_checks = 0;  // files opened again and checked
    uint64_t manage_answers = 0;
    uint64_t team_answers = 0;     // invites and refusals of team members' hellos
    uint64_t library_answers = 0;  // answers to library publishes
    uint64_t plugin_answers = 0;   // answers to plugin publishes
    uint64_t quiet_checks = 0;     // quiet points where every request was checked answered
    uint64_t virtual_crashes = 0;  // stores opened on what a crash would leave, after acknowledgements
    uint64_t crowded_settles = 0;  // flushes waited for on the hub's thread as the send gate was crowded
    uint64_t stale_flushes = 0;    // news of a flush's end reaching a serving hub that took it in already
    uint64_t expired_files = 0;    // files the expiry removed (the hub's sweeps and the openings')
    void add(const Figures& o);
    bool operator==(const Figures&) const = default;
};

struct Outcome {
    bool ok = true;
    std::string failure;   // the first broken promise
    size_t failed_at = 0;  // the step after which it was found
    History history;       // the steps run (drawn or given)
    uint64_t hash = 0;     // history_hash(history)
    uint64_t seed = 0;     // the seed its store's names were drawn from
    Figures figures;
};

// Draws the history of `seed` and runs it.
Outcome run_seed(uint64_t seed, const Options& options);
// Runs a given history (steps that no longer apply, such as a batch of a client that isn't there, do
// nothing). The store names its files, links and keys from `seed` (that of the seed the history was
// drawn by gives the same run again).
Outcome run_history(const History& history, const Options& options, uint64_t seed = 0);
// The shortest history found by removing steps from `failing` that still fails (at most `budget` runs),
// each run with the store's names drawn from `seed`.
History shrink(const History& failing, const Options& options, uint32_t budget = 400, uint64_t seed = 0);

}  // namespace corvanta::sim
