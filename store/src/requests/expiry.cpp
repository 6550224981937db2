// The expiry of idle files published without the server key.
#include "corvanta/base/log.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/store/store.hpp"
#include "store_internal.hpp"

namespace corvanta::store {

void Store::expire() {
    owner_.check("the store");
    const uint64_t at = now();
    next_sweep_ = add_sat(at, kSweepEvery);
    const clock::Instant mono = monotonic_();
    for (auto& [id, entry] : files_) {
        if (!entry.warm) continue;
        if (mono > entry.warm->warm_since && mono - entry.warm->warm_since > std::chrono::seconds(60))
            entry.warm.reset();
    }
    const uint64_t idle = settings_.idle_secs;
    if (idle == 0) return;
    std::vector<std::string> doomed;
    for (const auto& [id, entry] : files_) {
        if (entry.journal || entry.opening || !entry.meta.owner) continue;
        auto expires = files::expires_of(entry.meta, idle);
        if (expires && at >= *expires) doomed.push_back(id);
    }
    for (const auto& id : doomed) {
        auto r = remove_file(id);
        if (r.ok()) {
            CV_LOG_INFO(target::kFiles, "event=expired file=" + id);
        } else {
            CV_LOG_WARN(target::kFiles, "event=expire_failed file=" + id + " reason=" + r.error());
        }
    }
}

void Store::sweep_at_open() {
    expire();
}

}  // namespace corvanta::store
