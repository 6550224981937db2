// The hub: the one thread ("hub") that owns the store, every open file's room with its session, and
// every admitted connection. The event loops reach it only through events on its channel; it reaches
// them only through the connections' queues (each a Writer) and their doorbells. A round handles up to
// 256 events, releases the presences that are due and queues what the round sends; then the store
// begins a flush: the change logs of every file the rounds touched are written and synced on the
// store's sync threads while the hub goes on with its next rounds, and what the rounds queued waits at
// the send gate until that flush has ended, so that nothing of a round leaves before its logs are
// synced. The sync thread that ends a flush with every log kept opens the gate for it itself; its end
// comes back as an event that wakes the hub only when a later round waits for it or a log failed. (A hub
// hosting a file syncs each round's logs before queuing its messages: its host takes them from its
// inbox at once.) Work
// too long for a round (a welcome, a publish's preparation, a heavy batch, a plugin check) goes to a
// lane of the hub's Workers (a file's reading, to the store), and its answer comes back as an event on
// the channel: the hub runs this one way in the server and in its tests, which hand it Workers that run
// the jobs when the test says. The threads and how work reaches them:
// live/include/corvanta/live/hosting.hpp.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corvanta/base/clock.hpp"
#include "corvanta/base/owner_thread.hpp"
#include "corvanta/document/session/session.hpp"
#include "corvanta/live/hub/event.hpp"
#include "corvanta/live/hub/inbox.hpp"
#include "corvanta/live/hub/store_api.hpp"
#include "corvanta/live/hub/workers.hpp"
#include "corvanta/net/address/counter.hpp"

namespace corvanta::live::hub {

using doc::ClientId;

// A file hosted for an embedding application.
struct HostedFile {
    std::string file;
    doc::Session session;
    ClientId host = 0;
    std::shared_ptr<Inbox> inbox;
};

using Clock = std::function<clock::Instant()>;

struct State;

class Hub {
  public:
    // `channel`: the hub's channel, the events it handles and its workers' answers; `workers`: where its
    // work off its thread runs (none: pool_workers()).
    Hub(std::unique_ptr<HubStore> store, net::SharedCounter in_flight, hub::EventReceiver channel,
        std::unique_ptr<Workers> workers = nullptr, Clock clock = {});
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Builds the room of a hosted file and records it as the hub's hosted file; called before the hub
    // runs, on the thread that made it. Everything else runs on the hub thread only.
    void host_file(HostedFile hosted);
    // Handles one event. False once it was Stop (the stop handling has run then).
    bool handle(hub::Event event);
    // Ends a round: releases the presences due now, then flushes.
    void end_round();
    // The stop handling: flush, save every open file, close every client with 1012, release everything.
    void stop();
    // The event loop on the hub's channel: rounds of at most 256 events until Stop or until every sender
    // is gone. (Benchmarks drive rounds with `handle` and `end_round` instead, taking the answers from
    // the channel themselves.)
    void run();
    // The send gate of the loops that write the hub's connections, in place of the hub's own: what a
    // round queued waits at it while the round's change logs are synced (`queue_len`: the connections'
    // queue bound). Called before the hub runs.
    void use_gate(std::shared_ptr<conn::SendGate> gate, uint64_t queue_len);

  private:
    std::unique_ptr<State> state_;
    OwnerThread owner_;
};

}  // namespace corvanta::live::hub
