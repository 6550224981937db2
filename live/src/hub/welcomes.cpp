#include "welcomes.hpp"

#include <memory>
#include <string>
#include <utility>

#include "corvanta/base/log.hpp"
#include "corvanta/base/log_targets.hpp"
#include "corvanta/net/wire/wire.hpp"

namespace corvanta::live::hub {

namespace {

doc::DocResult<doc::DocContent> welcome_document(const doc::DocState& state, bool packed, PackChanges pack) {
    auto changes = state.document.full_state(state.position_keys);
    if (!changes.ok()) return Err{std::move(changes).error()};
    if (packed) {
        auto bytes = pack(std::move(changes).value());
        if (bytes.ok()) return doc::DocContent{doc::DocContent::Packed{std::move(bytes).value()}};
        // As the hub's packing of a welcome: the list goes as it is.
        CV_LOG_WARN(target::kHub, "event=pack_failed error=" + bytes.error().fmt());
        changes = state.document.full_state(state.position_keys);
        if (!changes.ok()) return Err{std::move(changes).error()};
    }
    return doc::DocContent{doc::DocContent::Changes{std::move(changes).value()}};
}

}  // namespace

Event::WelcomeReady build_welcome(WelcomeJob& job, PackChanges pack) {
    Event::WelcomeReady ready{job.conn, nullptr, {}};
    auto document = welcome_document(job.state, job.packed, pack);
    // The copy is dropped as soon as it is read: only nodes the room has changed since are freed here.
    job.state = doc::DocState{};
    if (!document.ok()) {
        ready.error = document.error().fmt();
        return ready;
    }
    Bytes head = net::wire::encode_welcome_head(job.welcome);
    ready.head = head.size();
    auto bytes = net::wire::encode_welcome_document(*document, std::move(head));
    *document = {};
    if (!bytes.ok()) {
        ready.error = bytes.error().fmt();
        return ready;
    }
    // Room for the tail, so that the hub appends it without moving the document.
    if (bytes->capacity() - bytes->size() < kWelcomeTailRoom)
        bytes->reserve(bytes->size() + kWelcomeTailRoom);
    ready.bytes = std::make_shared<Bytes>(std::move(bytes).value());
    return ready;
}

void run_welcome_job(WelcomeJob& job) {
    Event::WelcomeReady ready;
    try {
        ready = build_welcome(job);
    } catch (const std::exception& e) {
        ready = {job.conn, nullptr, std::string("can't build the welcome: ") + e.what()};
    }
    if (!ready.bytes)
        CV_LOG_ERROR(target::kHub,
                     "live session: connection " + std::to_string(job.conn) + ": " + ready.error);
    // A hub that has stopped no longer listens; the answer is dropped with it.
    (void)job.answer.send(Event{std::move(ready)});
}

}  // namespace corvanta::live::hub
