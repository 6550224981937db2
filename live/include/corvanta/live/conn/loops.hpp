// The event loops that run every connection of live sessions, from accept to close.
//
// A few threads (about one per processor, never one per connection), each waiting on many sockets at
// once. Each connection is a small state object owned by one loop: the loop accepts it, sniffs for a
// health check, runs the WebSocket handshake, reads the hello and every later message, writes every
// frame the hub queued through the connection's Writer, and closes it. Nothing on a loop waits on a
// peer: sockets never block, and every time-out of a connection is a deadline the loop keeps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "corvanta/live/conn/writer.hpp"
#include "corvanta/net/stream/socket.hpp"

namespace corvanta::live::conn {

struct Shared;
struct Timings;

// The number of loops suited to this process: one per processor it may run on, from one to sixteen.
std::size_t loop_threads();

class Loops {
  public:
    // `threads` loops (at least one).
    explicit Loops(std::size_t threads);
    // Ends every connection still open and the loops' threads.
    ~Loops();
    Loops(const Loops&) = delete;
    Loops& operator=(const Loops&) = delete;

    std::size_t size() const;
    // Accepts on `listener` (made non-blocking) on every loop until stop_listening; the connections
    // accepted share `shared` (without its loops).
    void listen(int listener, const Shared& shared);
    // The loops stop accepting: once this returns, no loop watches the listener (a connection accepted
    // meanwhile was closed at once) and it may be closed. Nothing happens when not listening.
    void stop_listening();
    // The gate that holds back what the hub queues until its round is durable (SendGate).
    std::shared_ptr<SendGate> gate() const;

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// Writes the items of `queue` to `socket` on one of the loops, as a connection's writing half does
// (the items in order, then a close frame, the linger and the shutdown; a send that makes no progress
// for `send_timeout` fails). The socket is not read. Gives the doorbell the queue's Writers must ring.
std::shared_ptr<Doorbell> write_on_loop(Loops& loops, net::Socket socket, OutgoingReceiver queue,
                                        const Timings& timings, std::chrono::milliseconds send_timeout);

}  // namespace corvanta::live::conn
