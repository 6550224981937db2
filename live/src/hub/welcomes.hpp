// The threads that build the welcomes of joins: the full state from a copy of the document taken at the
// join, packed when the client asked for it, and encoded for the wire. The hub thread only takes the
// copy; the answer comes back to it as an event on its own channel, and the member gets nothing of the
// room before it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "corvanta/document/messages/messages.hpp"
#include "corvanta/document/session/session.hpp"
#include "corvanta/live/conn/event.hpp"

namespace corvanta::live::hub {

// One welcome to build: its message with an empty list of changes, the document state it is built from,
// and the sender its answer goes back through.
struct WelcomeJob {
    uint64_t conn = 0;
    doc::ServerMessage::Welcome welcome;
    doc::DocState state;
    bool packed = false;
    conn::HubSender answer;
};

// Builds and encodes one welcome: the event that carries it back.
conn::ConnEvent::WelcomeReady build_welcome(WelcomeJob& job);

class WelcomeWorkers {
  public:
    // Jobs run in the order they came, `threads` at a time: what the jobs hold at once stays bounded by
    // the number of threads, however many people join together.
    explicit WelcomeWorkers(size_t threads);
    // Jobs not started are dropped; the ones running are finished first.
    ~WelcomeWorkers();
    WelcomeWorkers(const WelcomeWorkers&) = delete;
    WelcomeWorkers& operator=(const WelcomeWorkers&) = delete;

    void submit(WelcomeJob job);

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<WelcomeJob> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace corvanta::live::hub
