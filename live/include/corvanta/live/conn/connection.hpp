// The network edge of live sessions: the accept loop, and everything a connection's own threads do
// before and after the hub sees it: the health check, the WebSocket handshake, the client address
// (behind the trusted proxy, from X-Forwarded-For), connection slots, the hello, the read loop that
// paces an admitted connection's messages, the writer thread and the fixed order of ending.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "corvanta/base/clock.hpp"
#include "corvanta/live/conn/event.hpp"
#include "corvanta/live/conn/writer.hpp"
#include "corvanta/live/limits.hpp"
#include "corvanta/net/address/address.hpp"
#include "corvanta/net/stream/stream.hpp"
#include "corvanta/net/websocket/websocket.hpp"

namespace corvanta::live::conn {

// Fixed pauses and bounds of a connection's life; tests shorten them.
struct Timings {
    std::chrono::milliseconds drain{2000};         // reading and discarding while a connection closes
    std::chrono::milliseconds drain_poll{250};     // the receive time-out of each draining read
    std::chrono::milliseconds close_linger{2000};  // the writer's discarding after its close frame
    std::chrono::milliseconds accept_pause{50};    // after a failed accept
    std::chrono::milliseconds sniff_poll{10};      // between peeks while sniffing for a health check
};

class Reactor;

// The tables and counters every connection shares; hosting creates them.
struct Shared {
    HubSender hub;
    HostingLimits limits;
    net::SharedCounter live;  // connections that have a thread
    std::shared_ptr<net::AddressSlots> slots = net::AddressSlots::create();
    net::SharedCounter queued_total;  // queued bytes of the whole server
    net::SharedCounter in_flight;     // bytes of hellos and messages on their way to the hub
    std::shared_ptr<net::AddressCounters> counters = net::AddressCounters::create();
    net::SharedCounter read_total;  // bytes read and not yet taken, whole server
    std::shared_ptr<net::ReadRegistry> registry = net::ReadRegistry::create();
    Timings timings;
    // Reads admitted connections; when not set, each connection's own thread reads it.
    std::shared_ptr<Reactor> reactor;
};

// One count of the live-connection counter, given back when dropped.
class LiveGuard {
  public:
    explicit LiveGuard(net::SharedCounter live) : live_(std::move(live)), held_(true) {}
    LiveGuard(LiveGuard&& o) noexcept : live_(o.live_), held_(std::exchange(o.held_, false)) {}
    LiveGuard& operator=(LiveGuard&&) = delete;
    LiveGuard(const LiveGuard&) = delete;
    ~LiveGuard() {
        if (held_) live_.sub(1);
    }

  private:
    net::SharedCounter live_;
    bool held_;
};

// What a connection thread starts with.
struct StartRecord {
    Shared shared;
    LiveGuard live;
    uint64_t id = 0;
    net::Socket socket;
};

// Accepts on `listener` until `stop` is set (tested after every accept), giving each connection a
// detached thread "live-conn".
void accept_loop(int listener, std::shared_ptr<std::atomic<bool>> stop, Shared shared);

// The body of a "live-conn" thread; never fails: whatever goes wrong ends the connection.
void serve_connection(StartRecord start);

// The answer to a health check: these exact 111 bytes.
inline constexpr std::string_view kHealthAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nCache-Control: no-store\r\n"
    "Connection: close\r\n\r\nok\n";

enum class Sniffed { Health, NotHealth, NeedMore };
// Looks at the first bytes of a connection (as peeked, at most 2048): a health check is a request line
// "GET <target> ..." whose path (the target up to "?") is at least 8 bytes and ends with "/healthz".
Sniffed sniff_bytes(std::string_view peeked, std::size_t peek_size = 2048);

// Whether a peer is the trusted proxy: the whole address must match (an IPv4-mapped IPv6 address
// counts as its IPv4 address), so no other host of the proxy's network can speak for clients.
bool came_through_proxy(const net::IpAddr& peer, const std::optional<net::IpAddr>& trusted_proxy);

// The handshake's header callback: the client address from X-Forwarded-For when the connection came
// through the trusted proxy (the last such header line, the part after its last comma).
std::optional<net::IpAddr> forwarded_for(bool via_proxy, const net::ws::Request& request);

// The hello kinds (wire indices 0, 5, 7, 10, 12, 14, 15) and what applies to each after admission.
struct KindRules {
    std::chrono::milliseconds idle_timeout;
    uint64_t message_limit;
    bool headroom_check;
};
std::optional<KindRules> kind_rules(const doc::ClientMessage& hello, const HostingLimits& limits);

struct ReadMessage {
    doc::ClientMessage message;
    uint64_t size = 0;
};
struct Refusal {
    std::string text;
};
struct Nothing {};
// A stream that doesn't wait (NetStream::set_nonblocking_reads) has no whole message yet.
struct Pending {};
using ReadResult = std::variant<ReadMessage, Refusal, Nothing, Pending>;

// The refusal text for a message over `limit` bytes.
std::string too_large_text(uint64_t limit);

// Reads the next message of a connection (skipping pings and pongs) and maps every outcome to a
// message, a refusal text, or nothing.
ReadResult read_message(net::ws::Reader& reader, net::NetStream& stream, uint64_t limit,
                        std::optional<clock::Instant> deadline);

// Paces an admitted connection's messages and hands them to the hub.
class Pacer {
  public:
    Pacer(uint64_t id, HubSender& hub, const HostingLimits& limits, const net::SharedCounter& in_flight,
          Writer& writer);
    // Takes one outcome of read_message (not Pending); false when the connection should end, having
    // queued what the client is to be told.
    bool take(ReadResult result);
    // Runs on each message before it is handed to the hub (on the reading thread).
    void set_before_hub(std::function<void(const doc::ClientMessage&)> hook) {
        before_hub_ = std::move(hook);
    }

  private:
    std::function<void(const doc::ClientMessage&)> before_hub_;
    uint64_t id_;
    HubSender& hub_;
    const HostingLimits& limits_;
    const net::SharedCounter& in_flight_;
    Writer& writer_;
    net::TokenBucket messages_;
    net::TokenBucket signals_;
};

// Validates the module of a plugin being published (nothing for any other message), so that the
// hub's own check finds it validated already; the outcome is not used here.
void precheck_plugin(const doc::ClientMessage& message, uint64_t limit);

// Reads an admitted connection's messages on the calling thread, each through the pacer; returns when
// the connection should end, having queued what the client is to be told.
void read_loop(net::ws::Reader& reader, net::NetStream& stream, uint64_t limit, Pacer& pacer);

// The body of "live-write": sends the queue's items in order, then closes. With a gate, messages may
// also be written straight to the socket from outside while the thread is idle.
void write_loop(OutgoingReceiver queue, net::NetStream stream, net::Socket socket, Timings timings,
                std::shared_ptr<WriteGate> gate = {});
Result<std::thread, std::string> spawn_writer(OutgoingReceiver queue, net::NetStream stream,
                                              net::Socket socket, Timings timings,
                                              std::shared_ptr<WriteGate> gate = {});

// Reads and discards for a while, so the peer receives a queued refusal and close frame instead of a
// reset.
void drain(net::NetStream& stream, const Timings& timings);

}  // namespace corvanta::live::conn
