#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "corvanta/store/plugins/module_check.hpp"

namespace corvanta::store::plugins {

// Shared by the owner and the thread, which may outlive the owner by the check it is making.
struct ModuleCheckWorker::Shared {
    struct Job {
        std::shared_ptr<const std::vector<std::uint8_t>> bundle;
        Done done;
    };
    Validator validator;
    std::mutex mutex;
    std::condition_variable queued;
    std::deque<Job> jobs;
    bool started = false;
    bool failed = false;
    bool ended = false;
};

void ModuleCheckWorker::work(const std::shared_ptr<Shared>& shared) {
    for (;;) {
        Shared::Job job;
        {
            std::unique_lock lock(shared->mutex);
            shared->queued.wait(lock, [&] { return shared->ended || !shared->jobs.empty(); });
            if (shared->ended) return;
            job = std::move(shared->jobs.front());
            shared->jobs.pop_front();
        }
        std::optional<BundleCheck> found;
        try {
            found = check_bundle_ahead(*job.bundle, shared->validator);
        } catch (...) {
            // Nothing reached ahead: the check that needs it makes it itself.
            found.reset();
        }
        job.bundle.reset();
        try {
            job.done(std::move(found));
        } catch (...) {
        }
    }
}

ModuleCheckWorker::ModuleCheckWorker(Validator validator) : shared_(std::make_shared<Shared>()) {
    shared_->validator = validator;
}

ModuleCheckWorker::~ModuleCheckWorker() {
    std::deque<Shared::Job> dropped;
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->ended = true;
        dropped.swap(shared_->jobs);
    }
    shared_->queued.notify_all();
    // `dropped` (and what its answers hold) goes here, outside the lock.
}

bool ModuleCheckWorker::submit(std::shared_ptr<const std::vector<std::uint8_t>> bundle, Done done) {
    {
        const std::lock_guard lock(shared_->mutex);
        if (shared_->failed) return false;
        if (!shared_->started) {
            // The thread starts with the first check and holds the shared part, never the owner.
            try {
                std::thread([shared = shared_] { work(shared); }).detach();
            } catch (const std::exception&) {
                shared_->failed = true;
                return false;
            }
            shared_->started = true;
        }
        shared_->jobs.push_back(Shared::Job{std::move(bundle), std::move(done)});
    }
    shared_->queued.notify_one();
    return true;
}

}  // namespace corvanta::store::plugins
