// The threads that write a round's corked messages to their connections.
//
// A round's deliveries are corked per connection under the hub's thread (cheap: a lock and a push);
// the system calls that put them on the sockets are the costly part of a relay, one per connection.
// The fan-out makes them from a few threads while the hub goes on with its next rounds. At most
// kMaxBatches rounds' batches are in hand: handing over one more waits for the oldest to be written,
// which bounds what stays corked to that many rounds' messages.
//
// The order on each connection holds whoever writes: a connection's corked messages are taken and
// written under its write gate's lock, and anything sent to it later first writes what is corked.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "corvanta/live/conn/writer.hpp"

namespace corvanta::live::conn {

// The number of helper threads suited to this process: about half the processors it may run on,
// from one to four.
std::size_t worker_threads();
// The number of fan-out threads suited to this process: one per processor it may run on, from one to
// four. They spend their time in the kernel's send path, mostly one short write after another.
std::size_t fanout_threads();

class Fanout {
  public:
    // `threads` writing threads (at least one).
    explicit Fanout(std::size_t threads);
    ~Fanout();
    Fanout(const Fanout&) = delete;
    Fanout& operator=(const Fanout&) = delete;

    // Batches of rounds handed over and not yet written, at most.
    static constexpr std::size_t kMaxBatches = 4;

    // Hands over a batch of connections to uncork; waits only while kMaxBatches are in hand. A small
    // batch is written at once on the caller's thread.
    void uncork(std::vector<Writer> writers);
    // Returns once every batch handed over is written.
    void wait_idle();

    std::size_t threads() const { return workers_.size(); }

  private:
    void work();
    void wait_idle_locked(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    struct Batch {
        std::vector<Writer> writers;
        std::size_t next = 0;  // the first writer not taken by a thread
        std::size_t left = 0;  // writers not yet written
    };
    // Oldest first; a batch goes once all of it is written and every older one has gone.
    std::deque<Batch> batches_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace corvanta::live::conn
