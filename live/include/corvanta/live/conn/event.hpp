// What connections tell the hub, and what an admitted connection may do.
//
// The hub channel is unbounded: the event loops never wait to send on it. Each hello carries the
// sending end of a one-shot go-ahead channel; the hub sends GoAhead to admit the connection or drops
// the end unsent to refuse it (after queueing its own refusal through the Writer).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "corvanta/base/channel.hpp"
#include "corvanta/base/clock.hpp"
#include "corvanta/document/messages/access.hpp"
#include "corvanta/document/messages/messages.hpp"
#include "corvanta/live/conn/writer.hpp"
#include "corvanta/net/address/address.hpp"
#include "corvanta/net/address/ip.hpp"
#include "corvanta/net/stream/socket.hpp"
#include "corvanta/store/plugins/module_check.hpp"
#include "corvanta/store/publish_ahead.hpp"

namespace corvanta::live::conn {

struct GoAhead {};

// An admitted connection's message bucket, shared by the event loop that reads its messages (one token
// each) and the hub, which charges it for what a message makes the hub build beyond the message itself.
class MessageBudget {
  public:
    MessageBudget(double rate, double burst) : bucket_(rate, burst) {}
    // Takes `cost` when it fits; a cost above the capacity passes only a full bucket and leaves a debt.
    bool take(clock::Instant now, double cost) {
        const std::lock_guard lock(mutex_);
        return bucket_.take(now, cost);
    }
    // Takes `cost` only when that many tokens are there now: never a debt.
    bool take_at_most_held(clock::Instant now, double cost) {
        const std::lock_guard lock(mutex_);
        return cost <= bucket_.capacity() && bucket_.take(now, cost);
    }
    double capacity() const { return bucket_.capacity(); }

  private:
    std::mutex mutex_;
    net::TokenBucket bucket_;
};
using GoAheadSender = OneshotSender<GoAhead>;
using GoAheadReceiver = OneshotReceiver<GoAhead>;

// The hub's end of a connection's go-ahead. Sending it, or dropping it unsent, rings the connection's
// doorbell, so the loop that owns the connection learns of it at once.
class GoAheadHandle {
  public:
    GoAheadHandle() = default;
    GoAheadHandle(GoAheadSender tx, std::shared_ptr<Doorbell> bell = {})  // NOLINT: implicit
        : tx_(std::move(tx)), bell_(std::move(bell)) {}
    GoAheadHandle(GoAheadHandle&&) noexcept = default;
    GoAheadHandle& operator=(GoAheadHandle&& o) noexcept {
        if (this != &o) {
            release();
            tx_ = std::move(o.tx_);
            bell_ = std::move(o.bell_);
        }
        return *this;
    }
    ~GoAheadHandle() { release(); }

    Result<void, SendError<GoAhead>> send(GoAhead g) {
        auto sent = tx_.send(g);
        release();
        return sent;
    }

  private:
    void release() {
        tx_ = GoAheadSender();
        if (bell_) std::exchange(bell_, nullptr)->ring();
    }
    GoAheadSender tx_;
    std::shared_ptr<Doorbell> bell_;
};

struct SessionKindTypes {
    // An admitted Join: a person in a file's room.
    struct Member {
        static constexpr std::string_view kName = "Member";
        bool operator==(const Member&) const = default;
    };
    // An admitted ManageHello; `comments`: the client's words include "comments".
    struct Manage {
        static constexpr std::string_view kName = "Manage";
        bool comments = false;
        bool operator==(const Manage&) const = default;
    };
    // An admitted LibraryHello with the access of its link.
    struct Library {
        static constexpr std::string_view kName = "Library";
        doc::Access access = doc::Access::View;
        bool operator==(const Library&) const = default;
    };
    // An admitted DirectoryHello; `publisher`: the hello carried a valid server key.
    struct Directory {
        static constexpr std::string_view kName = "Directory";
        bool publisher = false;
        bool operator==(const Directory&) const = default;
    };
    // An admitted OwnerHello; `comments` as for Manage.
    struct Owner {
        static constexpr std::string_view kName = "Owner";
        bool comments = false;
        bool operator==(const Owner&) const = default;
    };
};

// Tags in variant order: Member 0, Manage 1, Library 2, Directory 3, Owner 4.
struct SessionKind : SessionKindTypes {
    CV_MESSAGE_VARIANT(SessionKind, Member, Manage, Library, Directory, Owner);
};

// A large decoded message's share of the server's decoding budget: given back when the last copy of
// the hold is dropped. Empty for a message decoded where it was read.
using DecodeHold = std::shared_ptr<const void>;

struct ConnEventTypes {
    // A connection's first message, once per connection.
    struct Hello {
        Writer writer;
        GoAheadHandle go_ahead;
        uint64_t conn = 0;
        uint64_t size = 0;    // bytes of the hello as received; counted in bytes in flight
        net::Socket socket;   // the hub's own duplicate: shut it down to end the connection
        net::IpAddr address;  // canonical form
        doc::ClientMessage message;
        std::shared_ptr<MessageBudget> budget;  // the message bucket once admitted (none in tests)
    };
    // Every later message of an admitted connection.
    struct Message {
        uint64_t conn = 0;
        uint64_t size = 0;  // counted in bytes in flight
        doc::ClientMessage message;
        DecodeHold hold = {};  // a large message's share of the decoding budget, given back with the event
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
    // The hub's own worker: the welcome of a join, encoded as far as its document (the first `head`
    // bytes are its head), or why it couldn't be built.
    struct WelcomeReady {
        uint64_t conn = 0;
        std::shared_ptr<Bytes> bytes;  // empty on failure
        std::string error;
        size_t head = 0;
    };
    // The hub's module check worker has made the check ahead of a publish of this connection.
    struct ModuleChecked {
        uint64_t conn = 0;
        std::optional<store::plugins::BundleCheck> check;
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
    struct Stop {};
};

struct ConnEvent : ConnEventTypes {
    using Variant = std::variant<Hello, Message, Left, HostPresence, HostMessage, HostRemove, WelcomeReady,
                                 ModuleChecked, FileRead, PublishPrepared, BatchApplied, Flushed, Stop>;
    Variant v;
    ConnEvent() = default;
    template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, ConnEvent> && std::is_constructible_v<Variant, T&&>)
        ConnEvent(T&& x)  // NOLINT: implicit from each variant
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

using HubSender = Sender<ConnEvent>;
using HubReceiver = Receiver<ConnEvent>;

}  // namespace corvanta::live::conn
