// The thread that prepares publishes of files ahead of the store (reading the document, counting its
// layers and encoding its first snapshot take seconds for a large file) and writes the files the store
// decided on for a request (a new file's folder, a removed file's deletion, a plugin's bundle and the
// directory's index, a library's version: a disk takes milliseconds to sync each): the hub goes on with
// every room meanwhile.
// Each answer comes back to the hub as an event on its own channel.
#pragma once

#include <cstdint>
#include <memory>

#include "corvanta/base/worker_pool.hpp"
#include "corvanta/document/messages/manage_messages.hpp"
#include "corvanta/live/hub/event.hpp"
#include "corvanta/store/publish_ahead.hpp"
#include "corvanta/store/requests.hpp"

namespace corvanta::live::hub {

// One publish to prepare: the request (shared with the hub, which keeps it for the store), the store's
// preparation, and the sender its answer goes back through. Or, with `write`, the files the store
// decided to write for it, to write.
struct PublishJob {
    uint64_t conn = 0;
    std::shared_ptr<const doc::ManageRequest> request;
    store::PublishPreparer prepare;
    hub::EventSender answer;
    std::shared_ptr<store::PendingWrite> write = nullptr;
};

// Prepares the answer of one job: the event that carries it back. The job lets go of its request first.
Event::PublishPrepared run_publish_job(PublishJob& job);

class PublishWorker {
  public:
    // One thread, jobs in the order they came: one document is being prepared at a time, however many
    // people publish together. The thread starts with the first job; jobs not started when the worker
    // goes are dropped.
    PublishWorker();

    // False, and the job not taken, when the thread couldn't start.
    bool submit(PublishJob& job);

  private:
    WorkerPool pool_;
};

}  // namespace corvanta::live::hub
