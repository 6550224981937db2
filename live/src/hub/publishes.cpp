#include "publishes.hpp"

#include <exception>
#include <string>
#include <utility>

#include "corvanta/base/log.hpp"
#include "corvanta/base/log_targets.hpp"

namespace corvanta::live::hub {

Event::PublishPrepared run_publish_job(PublishJob& job) {
    Event::PublishPrepared ready{job.conn, std::nullopt};
    const std::shared_ptr<const doc::ManageRequest> request = std::move(job.request);
    if (const auto* p = request ? request->get_if<doc::ManageRequest::Publish>() : nullptr) {
        try {
            ready.prepared = job.prepare(p->name, p->changes);
        } catch (const std::exception& e) {
            // Nothing prepared: the store makes the publish itself, as it would without a worker.
            CV_LOG_WARN(target::kHub, "live session: connection " + std::to_string(job.conn) +
                                          ": a publish couldn't be prepared ahead: " + e.what());
        }
    }
    return ready;
}

PublishWorker::PublishWorker() : pool_({.name = "publish"}) {}

bool PublishWorker::submit(PublishJob& job) {
    return pool_.submit_taking(job, [](PublishJob& taken) {
        if (taken.write) {
            taken.write->run();
            (void)taken.answer.send(Event{Event::PublishWritten{taken.conn}});
            return;
        }
        auto ready = run_publish_job(taken);
        // A hub that has stopped no longer listens; the answer is dropped with it.
        (void)taken.answer.send(Event{std::move(ready)});
    });
}

}  // namespace corvanta::live::hub
