/*
 * Runs bundle checks on a worker pool ahead of the moment their result is needed. The job shares
 * ownership of the bytes, and its callback gets either the result or nullopt when the check threw.
 */
#include <exception>
#include <utility>

#include "corvanta/store/plugins/module_check.hpp"

namespace corvanta::store::plugins {

ModuleCheckWorker::ModuleCheckWorker(Validator validator)
    : validator_(validator), pool_({.name = "plugin-check", .leave_running = true}) {}

bool ModuleCheckWorker::submit(std::shared_ptr<const std::vector<std::uint8_t>> bundle, Done done) {
    return pool_.submit(
        Job([bundle = std::move(bundle), done = std::move(done), validator = validator_]() mutable {
            std::optional<BundleCheck> found;
            try {
                found = check_bundle_ahead(*bundle, validator);
            } catch (...) {
                // Nothing reached ahead: the check that needs it makes it itself.
                found.reset();
            }
            // The job's hold on the bytes ends before the callback runs.
            bundle.reset();
            try {
                done(std::move(found));
            } catch (...) {
            }
        }));
}

}  // namespace corvanta::store::plugins
