// The sending half of a connection: its bounded queue of outgoing items, the queued-byte charges the
// items carry, and the Writer handle through which the hub and the connection's loop queue them.
//
// Nobody waits on a connection: every call here offers without waiting. A full queue or a passed cap
// is an immediate outcome for the caller to act on. The event loop that owns the connection takes the
// items and writes them; a Writer rings the connection's doorbell after each item it queues, and once
// more when the last Writer of the connection is gone (the queue is then closed).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvanta/base/bytes.hpp"
#include "corvanta/base/channel.hpp"
#include "corvanta/document/messages/messages.hpp"
#include "corvanta/net/address/counter.hpp"

namespace corvanta::live::conn {

// An encoded message shared by every recipient of one delivery.
using SharedBytes = std::shared_ptr<const Bytes>;

inline constexpr std::size_t kMaxCloseReason = 123;

// An amount charged to a counter once, however many queued items hold the guard; the last holder's
// drop takes the amount off again.
class ByteGuard {
  public:
    // Adds `amount` to the counter.
    ByteGuard(net::SharedCounter counter, uint64_t amount) : counter_(std::move(counter)), amount_(amount) {
        counter_.add(amount_);
    }
    ~ByteGuard() { counter_.sub(amount_); }
    ByteGuard(const ByteGuard&) = delete;
    ByteGuard& operator=(const ByteGuard&) = delete;

    const net::SharedCounter& counter() const { return counter_; }
    uint64_t amount() const { return amount_; }

  private:
    net::SharedCounter counter_;
    uint64_t amount_;
};

// The charges of one queued binary item: `amount` on the connection's counter, and holds on the
// delivery's server and address guards. Released when the item is written or dropped unwritten.
class QueuedCharge {
  public:
    QueuedCharge(net::SharedCounter connection, uint64_t amount, std::shared_ptr<ByteGuard> server,
                 std::shared_ptr<ByteGuard> address)
        : connection_(std::move(connection)),
          amount_(amount),
          server_(std::move(server)),
          address_(std::move(address)) {}
    QueuedCharge(QueuedCharge&& o) noexcept
        : connection_(o.connection_),
          amount_(std::exchange(o.amount_, 0)),
          server_(std::move(o.server_)),
          address_(std::move(o.address_)) {}
    QueuedCharge& operator=(QueuedCharge&& o) noexcept {
        if (this != &o) {
            release();
            connection_ = o.connection_;
            amount_ = std::exchange(o.amount_, 0);
            server_ = std::move(o.server_);
            address_ = std::move(o.address_);
        }
        return *this;
    }
    QueuedCharge(const QueuedCharge&) = delete;
    QueuedCharge& operator=(const QueuedCharge&) = delete;
    ~QueuedCharge() { release(); }

    uint64_t amount() const { return amount_; }
    void release() {
        if (amount_ != 0) connection_.sub(std::exchange(amount_, 0));
        server_.reset();
        address_.reset();
    }

  private:
    net::SharedCounter connection_;
    uint64_t amount_;
    std::shared_ptr<ByteGuard> server_;
    std::shared_ptr<ByteGuard> address_;
};

struct OutgoingTypes {
    // One encoded message, sent as one binary WebSocket message. Refusals carry no charge.
    struct Binary {
        SharedBytes bytes;
        std::optional<QueuedCharge> charge;
    };
    // A close frame; the reason is at most 123 bytes of UTF-8.
    struct Close {
        uint16_t code = 1000;
        std::string reason;
    };
};

struct Outgoing : OutgoingTypes {
    std::variant<Binary, Close> v;
    Outgoing(Binary b) : v(std::move(b)) {}  // NOLINT: implicit
    Outgoing(Close c) : v(std::move(c)) {}   // NOLINT: implicit
};

using OutgoingSender = Sender<Outgoing>;
using OutgoingReceiver = Receiver<Outgoing>;

// One delivery of one encoded message to one or more connections: the address and server charges are
// made once for the whole delivery and given back when the delivery and all its items are over.
struct DeliveryBudget {
    // When set, no address is charged in this delivery.
    bool skip_addresses = false;
    // (identity of the address's queued counter, its guard), in charging order.
    std::vector<std::pair<const void*, std::shared_ptr<ByteGuard>>> charged;
    // Created on the first charge.
    std::shared_ptr<ByteGuard> server;
};

// Told that a connection's queue has something new: an item, or its last Writer gone. Ringing never
// waits and may happen on any thread.
class Doorbell {
  public:
    virtual ~Doorbell() = default;
    virtual void ring() noexcept = 0;
};

enum class SendOutcome {
    Queued,
    OverCap,        // the connection's or the address's cap would be passed, or the queue is full
    OverServerCap,  // the server's cap would be passed
    Closed,         // the writer thread is gone
};

// The handle on one connection's queue with its queued-byte counters and caps. Copies share the queue
// and the counters; the queue closes when the last Writer is gone.
class Writer {
  public:
    Writer() = default;
    Writer(OutgoingSender queue, net::SharedCounter connection, net::SharedCounter address,
           net::SharedCounter server, uint64_t connection_cap, uint64_t address_cap, uint64_t server_cap,
           std::shared_ptr<Doorbell> bell = {})
        : link_(bell ? std::make_shared<Link>(std::move(bell)) : nullptr),
          queue_(std::move(queue)),
          connection_(std::move(connection)),
          address_(std::move(address)),
          server_(std::move(server)),
          connection_cap_(connection_cap),
          address_cap_(address_cap),
          server_cap_(server_cap) {}
    Writer(const Writer&) = default;
    Writer(Writer&&) noexcept = default;
    // The queue's sending end goes before the doorbell's last ring, so that the ring finds it closed.
    Writer& operator=(const Writer& o) {
        if (this != &o) *this = Writer(o);
        return *this;
    }
    Writer& operator=(Writer&& o) noexcept {
        if (this != &o) {
            queue_ = std::move(o.queue_);
            link_ = std::move(o.link_);
            connection_ = std::move(o.connection_);
            address_ = std::move(o.address_);
            server_ = std::move(o.server_);
            connection_cap_ = o.connection_cap_;
            address_cap_ = o.address_cap_;
            server_cap_ = o.server_cap_;
        }
        return *this;
    }
    ~Writer() { queue_ = OutgoingSender(); }

    // Queues an encoded message within the three queued-byte caps. Never waits.
    SendOutcome send_within_budget(const SharedBytes& message, DeliveryBudget& budget, bool skip_server_cap);

    // Whether `n` more bytes would pass the connection's and its address's caps now (as
    // send_within_budget counts them: a connection with nothing queued takes any size).
    bool has_room(uint64_t n) const;

    // Offers an item without waiting; the item comes back when the queue is full or closed.
    Result<void, TrySendError<Outgoing>> offer(Outgoing item);
    // Offers a close frame with the code and reason (cut to 123 bytes at a character boundary); true
    // when the queue took it.
    bool offer_close(uint16_t code, std::string_view reason);

    const net::SharedCounter& connection_counter() const { return connection_; }
    const net::SharedCounter& address_counter() const { return address_; }
    const net::SharedCounter& server_counter() const { return server_; }
    bool is_closed() const { return queue_.is_disconnected(); }

  private:
    // Shared by every copy: rings once more when the last copy is gone.
    struct Link {
        explicit Link(std::shared_ptr<Doorbell> b) : bell(std::move(b)) {}
        Link(const Link&) = delete;
        Link& operator=(const Link&) = delete;
        ~Link() { bell->ring(); }
        std::shared_ptr<Doorbell> bell;
    };
    void ring() const {
        if (link_) link_->bell->ring();
    }

    std::shared_ptr<Link> link_;
    OutgoingSender queue_;
    net::SharedCounter connection_;
    net::SharedCounter address_;
    net::SharedCounter server_;
    uint64_t connection_cap_ = 0;
    uint64_t address_cap_ = 0;
    uint64_t server_cap_ = 0;
};

// `text` cut to at most `max` bytes without splitting a UTF-8 character.
std::string_view cut_reason(std::string_view text, std::size_t max = kMaxCloseReason);

// Encodes a server message; on failure logs a warning and gives nothing.
SharedBytes encode(const doc::ServerMessage& message);

// Refuses: queues ServerMessage::Refused with the whole text (uncharged) and then a close frame 1008
// whose reason is the text cut to 123 bytes. True when the close item was queued.
bool close_with(Writer& writer, std::string_view text);

}  // namespace corvanta::live::conn
