// The welcomes of joins that need the full state, built on the welcome lane before the join is made: the
// full state from a copy of the document, packed when the client asked for it, and encoded for the wire
// as far as its document. The hub thread only takes the copy; the answer comes back to it as an event
// on its own channel, and only then is the join made (or refused with why the state couldn't be built,
// nothing of it having changed). The lane's threads, at most 2, bound what the jobs hold at once,
// however many people join together.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvanta/document/messages/messages.hpp"
#include "corvanta/document/session/session.hpp"
#include "corvanta/live/hub/event.hpp"

namespace corvanta::live::hub {

// One welcome to build: the fields of its head (the session, the client id it is expected to get, the
// number of the last batch the state holds), the document state it is built from, and the sender its
// answer goes back through.
struct WelcomeJob {
    uint64_t conn = 0;
    doc::ServerMessage::Welcome welcome;
    doc::DocState state;
    bool packed = false;
    hub::EventSender answer;
};

// How a list of changes is packed (doc::pack_changes; tests give one that fails).
using PackChanges = doc::DocResult<Bytes> (*)(std::vector<doc::Change>&&);

// Builds one welcome's head and document (Event::WelcomeReady): the full state fails the
// welcome; a list that can't be packed goes as it is.
Event::WelcomeReady build_welcome(WelcomeJob& job, PackChanges pack = &doc::pack_changes);

// The bytes left free after a welcome's document for its tail (its people, its numbers).
inline constexpr size_t kWelcomeTailRoom = 64 << 10;

// The job: builds the welcome and posts it through `answer`.
void run_welcome_job(WelcomeJob& job);

}  // namespace corvanta::live::hub
