// The publish lane's jobs: publishes of files prepared ahead of the store (reading the document, counting
// its layers and encoding its first snapshot take seconds for a large file), and the files the store
// decided on for a request written (a new file's folder, a removed file's deletion, a plugin's bundle and
// the directory's index, a library's version: a disk takes milliseconds to sync each): the hub goes on
// with every room meanwhile. The lane runs one job at a time, in the order they came: one document is
// being prepared at a time, however many people publish together.
// Each answer comes back to the hub as an event on its own channel.
#pragma once

#include <cstdint>
#include <memory>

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

// The job: writes its files (answering PublishWritten), or prepares its publish, letting go of its
// request first (answering PublishPrepared).
void run_publish_job(PublishJob& job);

}  // namespace corvanta::live::hub
