// The threads of a running server, as `ps -L` and /proc/PID/task/*/comm name them. Every thread but
// main, the signal watcher and the event loops is a thread of a WorkerPool (base/worker_pool.hpp): work
// reaches it as a job, and its answer goes back only as an event on the inbox of the thread that owns
// the state (the hub's channel, a loop's mailbox). "Lazy" threads start when work finds none idle and
// end after 10 s without work. Nothing wakes on a timer to look for work another thread could announce.
//
//   thread           count          owns, does                    work comes as       answer goes back as
//   corvanta-server  1 (main)       the settings; starts hosting  -                   -
//                                   and stops it
//   signals          1              SIGINT, SIGTERM               sigwait             a stop to main
//   hub              1 (one job     rooms, sessions, members,     events on its       items on connections'
//                    until stop)    the store                     channel             queues, held at the
//                                                                                     send gate until synced
//   loop-N           1 a processor  connections: accepting,       epoll; its mailbox  events on the hub's
//                    (1 to 16)      reading, writing, deadlines                       channel
//   decode           1, lazy        decoding messages of 1 MiB    a loop              a task on the loop's
//                                   or more (64 MiB held at most)                     mailbox
//   welcome          up to 2, lazy  building welcomes             the hub             WelcomeReady
//   publish          1, lazy        preparing publishes of files, the hub             PublishPrepared,
//                                   writing the files of requests                     PublishWritten
//                                   (publishes, unpublishes, links)
//   batch            1, lazy        applying heavy batches        the hub             BatchApplied
//   plugin-check     1, lazy        checking plugin bundles and   the hub             ModuleChecked,
//                                   reading library bundles ahead                     LibraryRead
//   answer           1, lazy        building and encoding the     the hub             AnswerBuilt
//                                   answers the store leaves to
//                                   build elsewhere (libraries'
//                                   lists, fetched bundles, the
//                                   blocked addresses, reports)
//   plugin-validate  1, lazy        validating one module at a    a check             a one-shot channel
//                                   time, within a time limit
//   store-sync       up to 8, lazy  writing and syncing the logs  the store's flush   the send gate opened
//                                   of a flush (and of the stop)  (hub)               for the flush's items,
//                                                                                     then Flushed (by the
//                                                                                     flush's last sync)
//   store-save       up to 2, lazy  compactions (a file's at its  the store (hub)     the record on the
//                                   size limit, the stop's);                          store's landed list,
//                                   saves of files whose room                         then BackgroundEnded
//                                   emptied; a library's                              (the hub takes it in
//                                   statistics (as background                         as it comes)
//                                   work: it yields to the hub)
//   store-open       up to 2, lazy  reading a file opened for     the store (hub)     FileRead; the meta
//                                   its first room (and starting                      write's record as
//                                   its new generation when it                        for store-save
//                                   needs one), then writing its
//                                   meta.json (as background
//                                   work: it yields to the hub)
//   background       1, lazy        letting go of large things    run_in_background   nothing
//
// (WelcomeReady, PublishPrepared, ... are events on the hub's channel.) On 8 processors with 10,000
// people joined and editing: main, signals, the hub, 8 loops, up to 8 store-sync and 2 store-save
// threads and the background thread: at most 22; while people join and files are published, the
// welcome, store-open, publish and decode threads come and go besides (24 threads in all were counted
// while 10,000 joined).
//
// How the hub hands work away without waiting for it: every job belongs to a key, a connection, a file
// (its room and its entry in the store) or the shared write (links, the directories, the plugin index),
// and a key has one job in flight at most (hub/lines.hpp). An event that needs a busy key is held, in
// the order it came, behind what was held before it; it runs once its keys are free. What each event
// needs stands in one table (needs_of, hub/lines.cpp): a join needs its file, a request to manage files
// the shared write and every file with a job in flight, a store request also waits for the logs' flush
// under way to land, and whatever names a file waits for what the store still does of it in the
// background. A job's answer comes back as an event and resumes its key where it stopped (a join goes
// on, it does not start over), then the events held behind the key run. So the hub thread never waits
// for a worker; only its stop does, for every job still in flight.
//
// Hosting live sessions: the hub thread and the event loops, which accept on a bound listener, and
// their ordered stop (hub first, so every file is saved and everyone told to reconnect; then the loops
// let go of the listener, which is closed; then a wait of at most 2 s for the connections, which the
// loops close, ended by the close of the last one).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "corvanta/base/result.hpp"
#include "corvanta/base/worker_pool.hpp"
#include "corvanta/live/conn/connection.hpp"
#include "corvanta/live/hub/hub.hpp"
#include "corvanta/live/limits.hpp"
#include "corvanta/net/address/ip.hpp"
#include "corvanta/net/stream/socket.hpp"

namespace corvanta::live {

class Hosting {
  public:
    Hosting() = default;
    Hosting(Hosting&&) noexcept = default;
    Hosting& operator=(Hosting&&) = delete;
    Hosting(const Hosting&) = delete;
    Hosting& operator=(const Hosting&) = delete;
    // Stops first (nothing happens when it already was).
    ~Hosting();

    // Stops hosting: the hub saves every open file and closes every client with 1012, the loops stop
    // accepting and the listener is closed, and the connections get at most 2 seconds to end. Only the
    // first call acts.
    void stop();

    // The listener's local address, as "address:port" ("[v6]:port").
    const std::string& listen_text() const { return listen_text_; }
    uint16_t port() const { return port_; }
    // Connections accepted and not yet closed.
    uint64_t live() const { return shared_ ? shared_->live.load() : 0; }

  private:
    friend Result<Hosting, std::string> start_hosting(net::Socket, std::unique_ptr<hub::HubStore>,
                                                      HostingLimits, std::optional<hub::HostedFile>,
                                                      conn::Timings);
    hub::EventSender hub_;
    sockaddr_storage listen_{};
    std::string listen_text_;
    uint16_t port_ = 0;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::unique_ptr<conn::Shared> shared_;
    std::unique_ptr<WorkerPool> hub_thread_;  // the hub's one thread, running while it serves
    net::Socket listener_;
};

Result<Hosting, std::string> start_hosting(net::Socket listener, std::unique_ptr<hub::HubStore> store,
                                           HostingLimits limits, std::optional<hub::HostedFile> hosted,
                                           conn::Timings timings);

namespace hosting {

// Starts the hub thread "hub" and the event loops "loop-N", which accept on a bound, listening
// socket.
// The store belongs to the hub thread until the hub stops.
inline Result<Hosting, std::string> start(net::Socket listener, std::unique_ptr<hub::HubStore> store,
                                          HostingLimits limits,
                                          std::optional<hub::HostedFile> hosted = std::nullopt,
                                          conn::Timings timings = {}) {
    return start_hosting(std::move(listener), std::move(store), std::move(limits), std::move(hosted),
                         timings);
}

// The address this machine uses toward other hosts on its network (no packet is sent); nothing when it
// has only loopback.
std::optional<net::IpAddr> lan_address();

// "a.b.c.d:port" or "[v6]:port".
std::string address_text(const sockaddr_storage& address);

}  // namespace hosting

}  // namespace corvanta::live
