/*
 * Stores events and each client's latest presence under the inbox's mutex, then calls the wake
 * hook, if one is set, after unlocking.
 */
#include "corvanta/live/hub/inbox.hpp"
#include "corvanta/base/log_targets.hpp"

#include <string>
#include <utility>

#include "corvanta/base/log.hpp"

namespace corvanta::live::hub {

namespace {}

namespace inbox {

void push(Inbox& inbox, InboxEvent event) {
    {
        const std::lock_guard lock(inbox.mutex);
        auto& st = inbox.state;
        // The leaver's presence goes with it, which also frees a place under the presence limit.
        if (auto* left = std::get_if<InboxEvent::Left>(&event.v)) st.presence.erase(left->client);
        // Both queues draw from this one counter, so the arrival order across them can be
        // recovered.
        const uint64_t seq = st.next_seq++;
        if (std::holds_alternative<InboxEvent::Changes>(event.v)) {
            // Changes don't count towards the event limit and are not dropped here.
            st.changes.emplace_back(seq, std::move(event));
        } else {
            if (st.events.size() >= kInboxMaxEvents) {
                CV_LOG_WARN(target::kInbox, "live session: " + std::to_string(kInboxMaxEvents) +
                                                " events not taken; dropping the oldest");
                // The dropped event's number is not reused, leaving a gap in the sequence.
                st.events.pop_front();
            }
            st.events.emplace_back(seq, std::move(event));
        }
    }
    if (inbox.wake) inbox.wake();
}

void set_presence(Inbox& inbox, doc::ClientId client, const doc::Presence& presence) {
    {
        const std::lock_guard lock(inbox.mutex);
        auto& st = inbox.state;
        // At the limit, a client already present still gets its update; only newcomers are left
        // out.
        if (st.presence.size() >= kInboxMaxPresences && !st.presence.contains(client)) {
            if (!st.presence_warned) {
                CV_LOG_WARN(target::kInbox, "live session: presence of more than " +
                                                std::to_string(kInboxMaxPresences) +
                                                " people; leaving the rest out");
                st.presence_warned = true;
            }
        } else {
            st.presence[client] = presence;
        }
    }
    if (inbox.wake) inbox.wake();
}

}  // namespace inbox

}  // namespace corvanta::live::hub
