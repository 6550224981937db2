#include "corvanta/live/hub/workers.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace corvanta::live::hub {

namespace {

// The threads that build welcomes: at most this many full states are in memory at once.
constexpr std::size_t kWelcomeThreads = 2;

class PoolWorkers final : public Workers {
  public:
    void run(Lane lane, Job job) override {
        auto& pool = pools_[static_cast<std::size_t>(lane)];
        if (!pool) pool = std::make_unique<WorkerPool>(options(lane));
        pool->submit_or_run(std::move(job));
    }
    void drop(Lane lane) override { pools_[static_cast<std::size_t>(lane)].reset(); }

  private:
    static PoolOptions options(Lane lane) {
        switch (lane) {
            case Lane::Welcome:
                return {.name = "welcome", .threads = kWelcomeThreads};
            case Lane::Publish:
                return {.name = "publish"};
            case Lane::Batch:
                return {.name = "batch"};
            case Lane::Answer:
                return {.name = "answer"};
            case Lane::Check:
                break;
        }
        // A validation that never ends doesn't hold up the stop.
        return {.name = "plugin-check", .leave_running = true};
    }

    std::array<std::unique_ptr<WorkerPool>, 5> pools_;
};

}  // namespace

std::unique_ptr<Workers> pool_workers() {
    return std::make_unique<PoolWorkers>();
}

}  // namespace corvanta::live::hub
