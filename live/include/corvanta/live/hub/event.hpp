// The hub's inbox: every event the hub takes, in the order it takes them. The event loops send what
// connections say (a hello, each later message, the end of a connection); the hub's own workers and the
// store send the answers of the work they did for it; the host sends its own person's doings and the stop.
//
// The channel is unbounded: the event loops never wait to send on it.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "corvanta/base/channel.hpp"
#include "corvanta/document/messages/messages.hpp"
#include "corvanta/live/conn/admission.hpp"
#include "corvanta/live/conn/writer.hpp"
#include "corvanta/net/address/ip.hpp"
#include "corvanta/net/stream/socket.hpp"
#include "corvanta/store/publish_ahead.hpp"
#include "corvanta/store/requests.hpp"

namespace corvanta::live::hub {

struct EventTypes {
    // A connection's first message, once per connection.
    struct Hello {
        conn::Writer writer;
        conn::GoAheadHandle go_ahead;
        uint64_t conn = 0;
        uint64_t size = 0;    // bytes of the hello as received; counted in bytes in flight
        net::Socket socket;   // the hub's own duplicate: shut it down to end the connection
        net::IpAddr address;  // canonical form
        doc::ClientMessage message;
        std::shared_ptr<conn::MessageBudget> budget;  // the message bucket once admitted (none in tests)
    };
    // Every later message of an admitted connection.
    struct Message {
        uint64_t conn = 0;
        uint64_t size = 0;  // counted in bytes in flight
        doc::ClientMessage message;
        conn::DecodeHold hold =
            {};  // a large message's share of the decoding budget, given back with the event
    };
    // An admitted connection has ended.
    struct Left {
        uint64_t conn = 0;
    };
    // Embedding mode: the host's own presence, message, or request to remove a person.
    struct HostPresence {
        doc::Presence presence;
    };
    struct HostMessage {
        doc::ClientMessage message;
    };
    struct HostRemove {
        doc::ClientId client = 0;
    };
    // The hub's own: the removal of a file the expiry sweep found expired (HubStore::expiry_due), made in
    // its turn, its folder deleted on the publish lane.
    struct Expire {
        std::string file;
    };
    // The hub's own worker: the welcome of a join, encoded as far as its document (the first `head`
    // bytes are its head), or why it couldn't be built.
    struct WelcomeReady {
        uint64_t conn = 0;
        std::shared_ptr<Bytes> bytes;  // empty on failure
        std::string error;
        size_t head = 0;
    };
    // The hub's check lane has made, with its store's checker, the check ahead of a plugin's publish by
    // this connection.
    struct ModuleChecked {
        uint64_t conn = 0;
        store::BundleChecked check;  // null when the check failed outright
    };
    // The hub's check lane has read ahead, with its store's reader, the bundle of a library's publish by
    // this connection.
    struct LibraryRead {
        uint64_t conn = 0;
        store::LibraryOpened opened;  // null when the reading failed outright
    };
    // The hub's answer lane has built and encoded the answer to a request of this connection that the
    // store left to build elsewhere.
    struct AnswerBuilt {
        uint64_t conn = 0;
        conn::SharedBytes bytes;  // null when it couldn't be encoded
    };
    // The store has read a file for its first room (the `serial`-th file the hub asked it to read); the
    // answer is taken from the store.
    struct FileRead {
        std::string file;
        uint64_t serial = 0;
    };
    // The hub's publish worker has prepared ahead an owner session's publish of a file (nothing when the
    // preparation failed outright).
    struct PublishPrepared {
        uint64_t conn = 0;
        std::optional<store::PreparedPublish> prepared;
        // The request, handed back when the store may still read its changes (nothing was prepared, or the
        // preparation stopped short of the snapshot); otherwise the worker has let go of it.
        std::shared_ptr<const doc::ManageRequest> request = nullptr;
    };
    // The hub's publish worker has written (or deleted) the files of a connection's request: a publish,
    // a removal, a plugin's or a library's publish (the outcome is in the pending write the hub keeps).
    struct PublishWritten {
        uint64_t conn = 0;
    };
    // The hub's batch worker has applied the `serial`-th heavy batch the hub gave it, of this file's
    // room; the answer is taken from the job the hub keeps.
    struct BatchApplied {
        std::string file;
        uint64_t serial = 0;
    };
    // The store's background flush that took the round tagged `flight` (SendGate) has ended.
    struct Flushed {
        uint64_t flight = 0;
    };
    // A connection's queue is down to the mark the hub set (conn::Doorbell::watch_drain).
    struct Drained {
        uint64_t conn = 0;
    };
    // Work of the store's in the background that a flush takes in has ended
    // (HubStore::wake_when_background_ends); or the hub's own call to come round for the store's next
    // flush, when what it waits for of the store is left to that flush and nothing else runs.
    struct BackgroundEnded {};
    struct Stop {};
};

struct Event : EventTypes {
    using Variant =
        std::variant<Hello, Message, Left, HostPresence, HostMessage, HostRemove, Expire, WelcomeReady,
                     ModuleChecked, LibraryRead, AnswerBuilt, FileRead, PublishPrepared, PublishWritten,
                     BatchApplied, Flushed, Drained, BackgroundEnded, Stop>;
    Variant v;
    Event() = default;
    template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Event> && std::is_constructible_v<Variant, T&&>)
        Event(T&& x)  // NOLINT: implicit from each variant
        : v(std::forward<T>(x)) {}
    size_t index() const { return v.index(); }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&v);
    }
};

using EventSender = Sender<Event>;
using EventReceiver = Receiver<Event>;

}  // namespace corvanta::live::hub
