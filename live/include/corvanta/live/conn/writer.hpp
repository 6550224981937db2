// The sending half of a connection: its bounded queue of outgoing items, the queued-byte charges the
// items carry, and the Writer handle through which the hub and the connection's loop queue them.
//
// Nobody waits on a connection: every call here offers without waiting. A full queue or a passed cap
// is an immediate outcome for the caller to act on. The event loop that owns the connection takes the
// items and writes them; a Writer rings the connection's doorbell after each item it queues, and once
// more when the last Writer of the connection is gone (the queue is then closed).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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

// Whether the last byte of a queued message has been written to its connection's socket: set by the
// connection's loop once it has, never when the message is dropped unwritten (the connection ended
// first). Any thread may read it.
class WrittenMark {
  public:
    bool written() const noexcept { return written_.load(std::memory_order_acquire); }
    void set_written() noexcept { written_.store(true, std::memory_order_release); }

  private:
    std::atomic<bool> written_{false};
};

struct OutgoingTypes {
    // One encoded message, sent as one binary WebSocket message. Refusals carry no charge. `written`,
    // when given, is set once the message's last byte is written.
    struct Binary {
        SharedBytes bytes;
        std::optional<QueuedCharge> charge;
        std::shared_ptr<WrittenMark> written = nullptr;
    };
    // A close frame; the reason is at most 123 bytes of UTF-8.
    struct Close {
        uint16_t code = 1000;
        std::string reason;
    };
};

struct Outgoing : OutgoingTypes {
    std::variant<Binary, Close> v;
    // The flush this item waits for (SendGate); 0 for none.
    uint64_t gate = 0;
    Outgoing(Binary b) : v(std::move(b)) {}  // NOLINT: implicit
    Outgoing(Close c) : v(std::move(c)) {}   // NOLINT: implicit
};

// Told that a connection's queue has something new: an item, or its last Writer gone. Ringing never
// waits and may happen on any thread.
class Doorbell {
  public:
    virtual ~Doorbell() = default;
    virtual void ring() noexcept = 0;
    // What the connection's queue holds for flush `flight` (SendGate) or a later one is to be dropped
    // unsent: that flush failed. Told before the flush is released. Marks only come down: told a later
    // flush after an earlier one, the earlier one holds.
    virtual void drop_from(uint64_t flight) noexcept { (void)flight; }
    // The hub is to be told (Event::Drained) once the connection's queued bytes are at most `mark`, by
    // the loop that writes them; a later mark replaces this one.
    virtual void watch_drain(uint64_t mark) noexcept { (void)mark; }
};

// Holds back what the hub queues until the change logs of the round that queued it are synced, so that
// the hub can go on with its next rounds while the disk syncs. The hub's Writers tag each item with the
// number of the flush that will make the round durable; a loop writes an item once that flush has ended,
// and everything queued after it on the same connection waits behind it, so each connection's order is
// kept. Items tagged 0 (the loops' own) wait for nothing but what is ahead of them.
class SendGate {
  public:
    // The hub thread's side: the tag of what is queued now, whether anything was queued with it, and
    // the flush that takes it (what is queued from then on carries the next tag).
    uint64_t tag() const noexcept { return tag_; }
    bool used() const noexcept { return used_; }
    // Whether a connection has at least `crowd_items` items waiting at the gate since the last flush
    // began (set_crowd: half the connections' queue bound).
    bool crowded() const noexcept { return crowded_; }
    void set_crowd(uint64_t crowd_items) noexcept { crowd_ = crowd_items; }
    // An item was queued with the current tag, its connection now having `waiting` items at the gate;
    // `bell`, the connection's, is rung once it may go (a connection's loop is woken once per flush,
    // not once per item).
    void note_used(const std::shared_ptr<Doorbell>& bell, uint64_t waiting) {
        used_ = true;
        if (waiting >= crowd_) crowded_ = true;
        if (!bell) {
            unbelled_open_ = true;
        } else if (open_rings_.empty() || open_rings_.back() != bell) {
            open_rings_.push_back(bell);
        }
    }
    uint64_t begin_flush() noexcept {
        used_ = false;
        crowded_ = false;
        std::vector<std::shared_ptr<Doorbell>> rings;
        bool loops = false;
        uint64_t tag = 0;
        {
            const std::lock_guard lock(flight_mutex_);
            flight_rings_.swap(open_rings_);
            std::swap(unbelled_flight_, unbelled_open_);
            tag = tag_++;
            // Its logs were kept before it was begun here: it goes now.
            if (kept_early_ == tag) take_flight(tag, rings, loops);
        }
        ring_flight(rings, loops);
        return tag;
    }
    // Flush `tag`, the one begun last, has ended with every log kept: what carries its tag or a lower
    // one may go. Any thread may tell it (the thread whose sync ended last tells it at once, before the
    // hub hears of the flush), and only the first telling acts; told before the hub has begun it here,
    // it acts when it is begun. Only the connections that wait for it are rung (their loops wake for
    // them alone); every loop only when a connection without a doorbell of its own had something held
    // (its loop looks at all it holds back).
    void release_flight(uint64_t tag) noexcept {
        std::vector<std::shared_ptr<Doorbell>> rings;
        bool loops = false;
        {
            const std::lock_guard lock(flight_mutex_);
            if (tag >= tag_) {
                kept_early_ = tag;
                return;
            }
            take_flight(tag, rings, loops);
        }
        ring_flight(rings, loops);
    }
    // The hub's side: flush `tag` has ended (its failed files let go first). With a tag past the last
    // flush begun, what is queued since goes too.
    void release(uint64_t tag) noexcept {
        release_flight(std::min(tag, tag_ - 1));
        if (tag < tag_) return;
        {
            const std::lock_guard lock(flight_mutex_);
            if (tag > durable_.load(std::memory_order_relaxed))
                durable_.store(tag, std::memory_order_release);
        }
        for (const auto& bell : open_rings_)
            bell->ring();
        open_rings_.clear();
        if (!std::exchange(unbelled_open_, false)) return;
        for (const auto& bell : bells_)
            bell->ring();
    }
    // Everything queued from now on, and everything held, goes (the hub has stopped).
    void open() noexcept { release(UINT64_MAX); }

    // The loops' side.
    uint64_t durable() const noexcept { return durable_.load(std::memory_order_acquire); }
    // The loops' own bells, rung when the hub has caught up (wait_for_hub) and after a release that let
    // through items of a connection without a doorbell; added before the hub runs.
    void add_bell(std::shared_ptr<Doorbell> bell) { bells_.push_back(std::move(bell)); }
    // A loop that stopped reading its connections while the hub was behind: every loop is rung once what
    // is on its way to the hub (`in_flight`, which the loop reads after this) is at most `mark` bytes.
    void wait_for_hub(uint64_t mark) noexcept {
        catch_up_mark_.store(mark, std::memory_order_relaxed);
        catch_up_.store(true, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    // The hub's side, after taking events in: rings the loops that wait for it to catch up once it has.
    void taken_in(const net::SharedCounter& in_flight) noexcept {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!catch_up_.load(std::memory_order_relaxed)) return;
        if (in_flight.load() > catch_up_mark_.load(std::memory_order_relaxed)) return;
        if (!catch_up_.exchange(false, std::memory_order_acq_rel)) return;
        for (const auto& bell : bells_)
            bell->ring();
    }

  private:
    uint64_t tag_ = 1;
    bool used_ = false;
    bool crowded_ = false;
    uint64_t crowd_ = UINT64_MAX;
    std::vector<std::shared_ptr<Doorbell>> open_rings_;  // of the items with the current tag
    // Called with flight_mutex_ held.
    void take_flight(uint64_t tag, std::vector<std::shared_ptr<Doorbell>>& rings, bool& loops) noexcept {
        if (tag <= durable_.load(std::memory_order_relaxed)) return;
        durable_.store(tag, std::memory_order_release);
        rings.swap(flight_rings_);
        loops = std::exchange(unbelled_flight_, false);
    }
    void ring_flight(const std::vector<std::shared_ptr<Doorbell>>& rings, bool loops) noexcept {
        for (const auto& bell : rings)
            bell->ring();
        if (!loops) return;
        for (const auto& bell : bells_)
            bell->ring();
    }

    // Guards what a flush's release takes (its rings, its tag) against the hub beginning the next.
    std::mutex flight_mutex_;
    std::vector<std::shared_ptr<Doorbell>> flight_rings_;  // of those of the flush still syncing
    // Whether such items were queued through a Writer without a doorbell.
    bool unbelled_open_ = false;
    bool unbelled_flight_ = false;
    uint64_t kept_early_ = 0;
    std::atomic<uint64_t> durable_{0};
    std::vector<std::shared_ptr<Doorbell>> bells_;
    std::atomic<bool> catch_up_{false};
    std::atomic<uint64_t> catch_up_mark_{0};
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

enum class SendOutcome {
    Queued,
    OverCap,        // the connection's or the address's cap would be passed, or the queue is full
    OverServerCap,  // the server's cap would be passed
    Closed,         // the connection has ended: its queue is closed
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
            gate_ = std::move(o.gate_);
            at_gate_ = o.at_gate_;
        }
        return *this;
    }
    ~Writer() { queue_ = OutgoingSender(); }

    // Queues an encoded message within the three queued-byte caps. Never waits. `written`, when given,
    // is set once the connection has written the message's last byte.
    SendOutcome send_within_budget(const SharedBytes& message, DeliveryBudget& budget, bool skip_server_cap,
                                   std::shared_ptr<WrittenMark> written = nullptr);
    // Charges `n` bytes kept for this connection before they are queued (held back for it, `held` bytes
    // so far) as one delivery of its own, within the address's and server's caps and, for the
    // connection's, counting only what is held (what is queued ahead of it goes first): the charge,
    // given back when it is dropped, or the cap passed.
    Result<QueuedCharge, SendOutcome> charge_within_budget(uint64_t n, uint64_t held);

    // Whether `n` more bytes would pass the connection's and its address's caps now (as
    // send_within_budget counts them: a connection with nothing queued takes any size).
    bool has_room(uint64_t n) const;

    // Offers an item without waiting; the item comes back when the queue is full or closed.
    Result<void, TrySendError<Outgoing>> offer(Outgoing item);
    // The same, not held back by the gate (it still goes after what is queued ahead of it).
    Result<void, TrySendError<Outgoing>> offer_now(Outgoing item);
    // Offers a close frame with the code and reason (cut to 123 bytes at a character boundary); true
    // when the queue took it. It carries no gate tag: it leaves after what was queued ahead of it, and is
    // not dropped with what waits for a flush that failed (the reason still reaches the peer).
    bool offer_close(uint16_t code, std::string_view reason);
    // The same, not held back by the gate, dropping unsent what was queued for flush `flight` or a later
    // one (the flush failed).
    bool offer_close_dropping(uint16_t code, std::string_view reason, uint64_t flight);
    // What is queued through this copy from now on waits for the gate (the hub's copies).
    void use_gate(std::shared_ptr<SendGate> gate) { gate_ = std::move(gate); }
    // The connection's doorbell (none for a writer made without one): what outlives the writer, through
    // which the hub may still drop what waits at the gate for a flush that failed (Doorbell::drop_from).
    std::shared_ptr<Doorbell> doorbell() const { return link_ ? link_->bell : nullptr; }
    // What this copy queued that the gate still holds back (nothing without a gate): the charged bytes
    // (what the connection's counter holds beyond them is on its way to the peer), the items, and the
    // tag of the last flush they wait for.
    struct AtGate {
        uint64_t tag = 0;
        uint64_t bytes = 0;
        uint64_t items = 0;
    };
    AtGate held_at_gate() const;

    // Whether the connection's queued bytes are at most `mark`; if not, the connection's loop tells the
    // hub once they are (Doorbell::watch_drain).
    bool drained_to(uint64_t mark) const {
        if (connection_.load() <= mark) return true;
        if (link_) link_->bell->watch_drain(mark);
        // Read again after the mark is set: a loop that wrote meanwhile may not have seen it.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return connection_.load() <= mark;
    }

    const net::SharedCounter& connection_counter() const { return connection_; }
    const net::SharedCounter& address_counter() const { return address_; }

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
    const std::shared_ptr<Doorbell>* bell() const { return link_ ? &link_->bell : nullptr; }
    Result<void, TrySendError<Outgoing>> push(Outgoing item, bool gated);
    // The charges of `n` bytes in `budget` within the caps, the connection's counting `queued` bytes
    // ahead of them (the connection's own added last).
    Result<QueuedCharge, SendOutcome> charge(uint64_t n, DeliveryBudget& budget, bool skip_server_cap,
                                             uint64_t queued);

    std::shared_ptr<Link> link_;
    OutgoingSender queue_;
    net::SharedCounter connection_;
    net::SharedCounter address_;
    net::SharedCounter server_;
    uint64_t connection_cap_ = 0;
    uint64_t address_cap_ = 0;
    uint64_t server_cap_ = 0;
    std::shared_ptr<SendGate> gate_;
    // What this copy queued with the last two tags it used (no more than the flush under way and the
    // next can hold anything back).
    std::array<AtGate, 2> at_gate_{};
};

// `text` cut to at most `max` bytes without splitting a UTF-8 character.
std::string_view cut_reason(std::string_view text, std::size_t max = kMaxCloseReason);

// Encodes a server message; on failure logs a warning and gives nothing.
SharedBytes encode(const doc::ServerMessage& message);

// Refuses: queues ServerMessage::Refused with the whole text (uncharged) and then a close frame 1008
// whose reason is the text cut to 123 bytes. True when the close item was queued.
bool close_with(Writer& writer, std::string_view text);
// The same, neither held back by the gate, dropping unsent what was queued for flush `flight` or a later
// one (what its logs were to hold is no longer kept).
bool close_with_dropping(Writer& writer, std::string_view text, uint64_t flight);

}  // namespace corvanta::live::conn
