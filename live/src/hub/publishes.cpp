#include "publishes.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "corvanta/base/background.hpp"
#include "corvanta/base/log.hpp"
#include "corvanta/base/log_targets.hpp"

namespace corvanta::live::hub {

conn::ConnEvent::PublishPrepared run_publish_job(PublishJob& job) {
    conn::ConnEvent::PublishPrepared ready{job.conn, std::nullopt};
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

PublishWorker::~PublishWorker() {
    std::deque<PublishJob> dropped;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(jobs_);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool PublishWorker::submit(PublishJob& job) {
    {
        const std::lock_guard lock(mutex_);
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] {
                    become_background_thread("live-publish");
                    work();
                });
            } catch (const std::system_error&) {
                return false;
            }
        }
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void PublishWorker::work() {
    for (;;) {
        PublishJob job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        auto ready = run_publish_job(job);
        // A hub that has stopped no longer listens; the answer is dropped with it.
        (void)job.answer.send(conn::ConnEvent{std::move(ready)});
    }
}

}  // namespace corvanta::live::hub
