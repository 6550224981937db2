// The reading of admitted connections on a few threads.
//
// Once a connection is admitted, its messages are read by the reactor's threads, each waiting on many
// sockets at once, instead of by a thread of its own blocked on its socket: a busy server then wakes a
// few threads that each read many connections, rather than one thread per message. The connection's
// own thread waits meanwhile and ends the connection when the reading is over.
//
// Nothing here waits on a socket or a peer: reads never wait, a ping's answer goes through the
// connection's queue, and everything handed to the hub or the writer is offered without waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "corvanta/base/clock.hpp"
#include "corvanta/live/conn/connection.hpp"

namespace corvanta::live::conn {

// One admitted connection as the reactor reads it. Everything referred to outlives the reading.
struct ReadSession {
    net::ws::Reader& reader;
    net::NetStream& stream;
    uint64_t limit = 0;                 // the largest message
    std::chrono::milliseconds idle{0};  // no bytes for this long ends the connection
    Pacer& pacer;
    Writer& writer;  // takes the answers to pings
};

class Reactor {
  public:
    // `threads` reading threads (at least one).
    explicit Reactor(std::size_t threads);
    ~Reactor();
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    // Reads and paces the session's messages on the reactor's threads; returns once the connection is
    // to end (what the client is to be told is queued). False when the reactor couldn't take it: the
    // caller reads the connection itself.
    bool run(ReadSession& session);

    struct Entry;
    struct Loop;

  private:
    std::vector<std::unique_ptr<Loop>> loops_;
    std::mutex mutex_;
    std::size_t next_ = 0;
};

}  // namespace corvanta::live::conn
