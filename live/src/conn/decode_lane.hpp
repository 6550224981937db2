// Where large messages are decoded: one thread beside the event loops, under a server-wide budget.
//
// Decoding a message builds its values, which can take many times the message's bytes and, for the
// largest messages, seconds: on an event loop that would hold every other connection of the loop. A
// message of kLaneFromBytes or more is handed here instead; its connection reads nothing more until
// the answer is back, so its messages keep their order. The lane decodes one message at a time, and
// only while the messages it decoded earlier and that are still alive (up to the hub, which drops them
// once handled) come from at most `budget` bytes (one message always may): the decoded form of large
// messages held at once by the whole server is bounded, however many of them arrive together.
#pragma once

#include <cstdint>
#include <functional>

#include "corvanta/base/bytes.hpp"
#include "corvanta/base/worker_pool.hpp"
#include "corvanta/live/conn/connection.hpp"

namespace corvanta::live::conn {

// Messages of at least this many bytes are decoded on the lane.
inline constexpr uint64_t kLaneFromBytes = uint64_t{1} << 20;
// Bytes of large messages whose decoded form may be alive at once.
inline constexpr uint64_t kDecodeBudgetBytes = uint64_t{64} << 20;

class DecodeLane {
  public:
    // Called on the lane's thread with the outcome (a ReadMessage carries its hold).
    using Done = std::function<void(ReadResult)>;

    // The lane's thread is "decode", started with the first message it is given.
    explicit DecodeLane(uint64_t budget = kDecodeBudgetBytes);
    // Waits for the message being decoded; those still waiting are dropped unanswered.
    ~DecodeLane() = default;
    DecodeLane(const DecodeLane&) = delete;
    DecodeLane& operator=(const DecodeLane&) = delete;

    // A message in pieces is joined on the lane, not where it was read.
    // `values_unread`: as decode_message.
    void submit(RawMessage message, uint64_t limit, Done done, bool values_unread = false);
    void submit(Bytes data, uint64_t limit, Done done) {
        submit(RawMessage{std::move(data), {}}, limit, std::move(done));
    }

    // Bytes of decoded messages still held (for tests).
    uint64_t held() const { return pool_.held(); }

  private:
    WorkerPool pool_;
};

}  // namespace corvanta::live::conn
