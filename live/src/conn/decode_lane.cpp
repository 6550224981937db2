#include "conn/decode_lane.hpp"

#include <memory>
#include <utility>

#include "corvanta/base/memory.hpp"

namespace corvanta::live::conn {

// Decoding is bulk work: when processors are scarce, the loops and the hub go first.
DecodeLane::DecodeLane(uint64_t budget) : pool_({.name = "decode", .budget = budget}) {}

void DecodeLane::submit(RawMessage message, uint64_t limit, Done done, bool values_unread) {
    const uint64_t cost = message.size();
    // The charge is given back when the decoded message is dropped, wherever that is. With no thread to
    // be had, the message is decoded here, uncharged: its connection must have its answer either way.
    pool_.submit_or_run(
        [message = std::move(message), limit, done = std::move(done), values_unread](Charge charge) mutable {
            ReadResult result;
            try {
                // Joined here when it came in pieces; the received bytes go at the end of this block,
                // before the answer travels on.
                Bytes data = std::move(message).whole();
                result = decode_message(data, limit, values_unread);
                release_pages_gently(data.data(), data.size());
            } catch (...) {
                // Out of memory building the values: the connection ends.
                result = Nothing{};
            }
            if (auto* m = std::get_if<ReadMessage>(&result)) {
                m->size = charge.cost();
                m->hold = std::make_shared<const Charge>(std::move(charge));
            }
            try {
                done(std::move(result));
            } catch (...) {
                // The connection would wait for its message for ever.
                end_after_throw("the answer of a message decoded on the lane");
            }
        },
        cost);
}

}  // namespace corvanta::live::conn
