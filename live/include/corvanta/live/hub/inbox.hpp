// The inbox of a room hosted for an embedding application: what the room says to the application's own
// person, queued for the application to take from its own thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "corvanta/document/messages/messages.hpp"

namespace corvanta::live::hub {

inline constexpr size_t kInboxMaxEvents = 10000;
inline constexpr size_t kInboxMaxPresences = 4096;

struct InboxEvent {
    struct Joined {
        std::string name;
        std::string color;
        doc::ClientId client = 0;
        bool operator==(const Joined&) const = default;
    };
    struct Left {
        doc::ClientId client = 0;
        bool operator==(const Left&) const = default;
    };
    struct Signal {
        doc::ClientId client = 0;
        std::string kind;
        std::string text;
        bool operator==(const Signal&) const = default;
    };
    // A relayed batch or a rejection.
    struct Changes {
        std::variant<doc::ServerMessage::Batch, doc::ServerMessage::Rejected> change;
        bool operator==(const Changes&) const = default;
    };
    using Variant = std::variant<Joined, Left, Signal, Changes>;
    Variant v;
    bool operator==(const InboxEvent&) const = default;
};

struct InboxState {
    std::deque<std::pair<uint64_t, InboxEvent>> changes;  // no limit: a batch is never dropped
    std::deque<std::pair<uint64_t, InboxEvent>> events;   // at most kInboxMaxEvents
    uint64_t next_seq = 0;
    std::map<doc::ClientId, doc::Presence> presence;  // at most kInboxMaxPresences people
    bool presence_warned = false;
};

// Shared between the hub (which writes) and the embedding application (which reads). `wake` is
// called after every change, outside the lock.
struct Inbox {
    std::mutex mutex;
    InboxState state;
    std::function<void()> wake;
};

namespace inbox {

void push(Inbox& inbox, InboxEvent event);
void set_presence(Inbox& inbox, doc::ClientId client, const doc::Presence& presence);

}  // namespace inbox

}  // namespace corvanta::live::hub
