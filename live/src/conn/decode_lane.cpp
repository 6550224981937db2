#include "conn/decode_lane.hpp"

#include <utility>

#include "corvanta/base/background.hpp"
#include "corvanta/base/memory.hpp"

namespace corvanta::live::conn {

DecodeLane::DecodeLane(uint64_t budget) : budget_(budget) {
    thread_ = std::thread([this] { run(); });
}

DecodeLane::~DecodeLane() {
    {
        const std::lock_guard lock(b_->mutex);
        b_->stopping = true;
        b_->jobs.clear();
    }
    b_->changed.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DecodeLane::submit(RawMessage message, uint64_t limit, Done done, bool values_unread) {
    {
        const std::lock_guard lock(b_->mutex);
        if (b_->stopping) return;
        b_->jobs.push_back(Job{std::move(message), limit, std::move(done), values_unread});
    }
    b_->changed.notify_all();
}

uint64_t DecodeLane::held() const {
    const std::lock_guard lock(b_->mutex);
    return b_->held;
}

void DecodeLane::run() {
    // Decoding is bulk work: when processors are scarce, the loops and the hub go first.
    become_background_thread("live-decode");
    for (;;) {
        Job job;
        uint64_t charge = 0;
        {
            std::unique_lock lock(b_->mutex);
            b_->changed.wait(lock, [&] {
                if (b_->stopping) return true;
                if (b_->jobs.empty()) return false;
                const uint64_t want = b_->jobs.front().message.size();
                return b_->held == 0 || (b_->held <= budget_ && want <= budget_ - b_->held);
            });
            if (b_->stopping) return;
            job = std::move(b_->jobs.front());
            b_->jobs.pop_front();
            charge = job.message.size();
            b_->held += charge;
        }
        // The charge is given back when the decoded message is dropped, wherever that is.
        std::weak_ptr<Budget> weak = b_;
        DecodeHold hold(nullptr, [weak, charge](const void*) {
            if (auto b = weak.lock()) {
                {
                    const std::lock_guard lock(b->mutex);
                    b->held -= charge;
                }
                b->changed.notify_all();
            }
        });
        ReadResult result;
        try {
            // Joined here when it came in pieces; the received bytes go at the end of this block,
            // before the answer travels on.
            Bytes data = std::move(job.message).whole();
            result = decode_message(data, job.limit, job.values_unread);
            release_pages_gently(data.data(), data.size());
        } catch (...) {
            // Out of memory building the values: the connection ends.
            result = Nothing{};
        }
        if (auto* m = std::get_if<ReadMessage>(&result)) {
            m->size = charge;
            m->hold = std::move(hold);
        } else {
            hold.reset();
        }
        try {
            job.done(std::move(result));
        } catch (...) {
        }
    }
}

}  // namespace corvanta::live::conn
