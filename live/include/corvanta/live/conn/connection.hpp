// The network edge of live sessions: the accept loop, and the rules a connection follows before and
// after the hub sees it: the health check, the client address (behind the trusted proxy, from
// X-Forwarded-For), the hello kinds, reading one message and pacing an admitted connection's messages.
// The event loops (loops.hpp) run every connection by these rules.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvanta/base/clock.hpp"
#include "corvanta/base/worker_pool.hpp"
#include "corvanta/live/conn/writer.hpp"
#include "corvanta/live/hub/event.hpp"
#include "corvanta/live/limits.hpp"
#include "corvanta/net/address/address.hpp"
#include "corvanta/net/stream/stream.hpp"
#include "corvanta/net/websocket/websocket.hpp"

namespace corvanta::live::conn {

// Fixed pauses and bounds of a connection's life; tests shorten them.
struct Timings {
    std::chrono::milliseconds drain{2000};         // reading and discarding while a connection closes
    std::chrono::milliseconds close_linger{2000};  // the writer's discarding after its close frame
    std::chrono::milliseconds accept_pause{50};    // after a failed accept
};

class Loops;

// The tables and counters every connection shares; hosting creates them.
struct Shared {
    hub::EventSender hub;
    HostingLimits limits;
    net::SharedCounter live;  // connections accepted and not yet closed
    // Set each time the last live connection closes (the stop waits on it).
    std::shared_ptr<Completion> none_live = std::make_shared<Completion>();
    std::shared_ptr<net::AddressSlots> slots = net::AddressSlots::create();
    net::SharedCounter queued_total;  // queued bytes of the whole server
    net::SharedCounter in_flight;     // bytes of hellos and messages on their way to the hub
    std::shared_ptr<net::AddressCounters> counters = net::AddressCounters::create();
    net::SharedCounter read_total;  // bytes read and not yet taken, whole server
    std::shared_ptr<net::ReadRegistry> registry = net::ReadRegistry::create();
    Timings timings;
    // The event loops that run the connections.
    std::shared_ptr<Loops> loops;
};

// What a connection refused for lack of room is told before it closes.
inline constexpr std::string_view kBusy = "the server is busy: try again in a moment";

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
    // The values of the changes in its messages are checked, not kept (doc::ValuesUnread).
    bool values_unread = false;
};
std::optional<KindRules> kind_rules(const doc::ClientMessage& hello, const HostingLimits& limits);

struct ReadMessage {
    doc::ClientMessage message;
    uint64_t size = 0;
    DecodeHold hold = {};  // set when it was decoded on the decoding lane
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

// The same in two steps: the next binary message's bytes as received (or the other outcomes), then
// their decoding, which may run elsewhere.
struct RawMessage {
    Bytes data;
    // A message the reader kept in pieces (net::ws::Reader::set_pieces_from): these, `data` empty.
    std::vector<Bytes> pieces;

    uint64_t size() const;
    // The message in one block (the pieces joined, each given back once copied).
    Bytes whole() &&;
};
using RawResult = std::variant<RawMessage, Refusal, Nothing, Pending>;
RawResult read_raw(net::ws::Reader& reader, net::NetStream& stream, uint64_t limit,
                   std::optional<clock::Instant> deadline);
// A ReadMessage, or the refusal of a message that doesn't decode.
ReadResult decode_message(ByteSpan data, uint64_t limit, bool values_unread = false);

// Paces an admitted connection's messages and hands them to the hub.
class Pacer {
  public:
    // The message bucket is the one given (shared with the hub), or a new one.
    Pacer(uint64_t id, hub::EventSender& hub, const HostingLimits& limits,
          const net::SharedCounter& in_flight, Writer& writer, std::shared_ptr<MessageBudget> messages = {});
    // Takes one outcome of read_message (not Pending); false when the connection should end, having
    // queued what the client is to be told.
    bool take(ReadResult result);

  private:
    uint64_t id_;
    hub::EventSender& hub_;
    const HostingLimits& limits_;
    const net::SharedCounter& in_flight_;
    Writer& writer_;
    std::shared_ptr<MessageBudget> messages_;
    net::TokenBucket signals_;
};

}  // namespace corvanta::live::conn
