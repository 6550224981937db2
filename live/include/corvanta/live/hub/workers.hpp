// Where the hub's work off its own thread runs. The hub hands every piece of work too long for a round
// (a welcome, a publish's preparation or its files, a heavy batch, a plugin check) to a lane of its
// Workers, always the same way: the job posts its answer as an event on the hub's channel itself, and
// the hub takes it there like any other event. The server's Workers are worker pools; a test's may run
// the jobs when the test says.
#pragma once

#include <memory>

#include "corvanta/base/worker_pool.hpp"

namespace corvanta::live::hub {

enum class Lane {
    Welcome,  // building welcomes of joins that need the full state
    Publish,  // preparing publishes of files, writing the files a request decided on
    Batch,    // applying heavy batches, building large corrections
    Check,    // checking plugin bundles ahead of their publish, reading library bundles ahead of theirs
    Answer,   // building the answers the store leaves to build elsewhere (lists, fetched bundles)
};

class Workers {
  public:
    virtual ~Workers() = default;
    // Queues `job` on its lane, or runs it on the calling thread when the lane has no thread and none
    // could be started.
    virtual void run(Lane lane, Job job) = 0;
    // Drops the lane's jobs not started and waits for the ones running (a check's is left to end on
    // its own); a later job finds the lane as new.
    virtual void drop(Lane lane) = 0;
};

// The server's: a lazy pool per lane, "welcome" (2 threads), "publish", "batch", "plugin-check" and
// "answer" (1 each).
std::unique_ptr<Workers> pool_workers();

}  // namespace corvanta::live::hub
