// What the hub's answer to a hello gives a connection: the go-ahead (or its refusal), the kind of session
// admitted, and the message bucket the connection shares with the hub.
//
// Each hello carries the sending end of a one-shot go-ahead channel; the hub sends GoAhead to admit the
// connection or drops the end unsent to refuse it (after queueing its own refusal through the Writer).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

namespace corvanta::live::conn {

struct GoAhead {};

// An admitted connection's message bucket, shared by the event loop that reads its messages (one token
// each) and the hub, which charges it for what a message makes the hub build beyond the message itself.
// Whatever it is charged, it owes at most two full buckets (800 messages, 8 s of refill, with the
// default bucket): a charge beyond that is let off, so that a connection's reading never waits longer.
class MessageBudget {
  public:
    // The most a bucket owes, in full buckets.
    static constexpr double kMostOwedBuckets = 2.0;

    MessageBudget(double rate, double burst) : bucket_(rate, burst) {}
    // Takes `cost` when it fits; a cost above the capacity passes only a full bucket and leaves a debt.
    // From a charge until the bucket is full again, every message passes (the reading waits instead, see
    // owing): a connection paying back what it was charged is slowed, not refused.
    bool take(clock::Instant now, double cost);
    // Takes `cost` whatever the bucket holds: what it lacks is owed, up to kMostOwedBuckets full buckets.
    void charge(clock::Instant now, double cost);
    // What is owed now (the bucket's shortfall below empty), in messages.
    double owed(clock::Instant now);
    // How long the connection's reading is to wait, after a charge, until the bucket holds a message
    // again; zero when it may read.
    std::chrono::nanoseconds owing(clock::Instant now);
    double capacity() const { return bucket_.capacity(); }

  private:
    // Refills the bucket; a charge is behind it once the bucket is full again.
    void settle(clock::Instant now);
    // Lets off what is owed beyond kMostOwedBuckets full buckets.
    void bound_debt(clock::Instant now);

    std::mutex mutex_;
    net::TokenBucket bucket_;
    bool charged_ = false;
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

}  // namespace corvanta::live::conn
