#include "publishes.hpp"

#include <exception>
#include <string>
#include <utility>

#include "corvanta/base/log.hpp"
#include "corvanta/base/log_targets.hpp"

namespace corvanta::live::hub {

namespace {

Event::PublishPrepared prepare(PublishJob& job) {
    Event::PublishPrepared ready{job.conn, std::nullopt};
    std::shared_ptr<const doc::ManageRequest> request = std::move(job.request);
    if (const auto* p = request ? request->get_if<doc::ManageRequest::Publish>() : nullptr) {
        try {
            ready.prepared = job.prepare(p->name, p->changes);
        } catch (const std::exception& e) {
            // Nothing prepared: the store makes the publish itself, as it would had nothing been prepared.
            CV_LOG_WARN(target::kHub, "live session: connection " + std::to_string(job.conn) +
                                          ": a publish couldn't be prepared ahead: " + e.what());
        }
    }
    // The hub holds the request's name alone. A document of many thousand changes is freed here, where
    // it costs the hub nothing, unless the store may still need it.
    if (!ready.prepared || !ready.prepared->snapshot) ready.request = std::move(request);
    return ready;
}

}  // namespace

void run_publish_job(PublishJob& job) {
    if (job.write) {
        job.write->run();
        (void)job.answer.send(Event{Event::PublishWritten{job.conn}});
        return;
    }
    auto ready = prepare(job);
    // A hub that has stopped no longer listens; the answer is dropped with it.
    (void)job.answer.send(Event{std::move(ready)});
}

}  // namespace corvanta::live::hub
