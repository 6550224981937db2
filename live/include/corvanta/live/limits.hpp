// The limits live-session hosting runs under: time-outs, message sizes, rates, connection caps and
// byte budgets. A plain record that the server program fills from its configuration; every connection
// copies it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "corvanta/net/address/ip.hpp"

namespace corvanta::live {

inline constexpr uint64_t kUnlimited = UINT64_MAX;

struct HostingLimits {
    using Duration = std::chrono::milliseconds;

    // Receive time-out until a connection's hello has been read (also the hello deadline).
    Duration read_timeout = std::chrono::seconds(10);
    // Receive time-out of an admitted live-editing (Join) connection.
    Duration live_timeout = std::chrono::seconds(45);
    // Receive time-out of management and owner connections.
    Duration manage_timeout = std::chrono::seconds(300);
    Duration aux_timeout = std::chrono::seconds(15);
    // Send time-out of a connection for its whole life.
    Duration write_timeout = std::chrono::seconds(10);
    // Receive time-out of library, plugin directory, join-code and team-list connections.
    Duration request_timeout = std::chrono::seconds(45);

    // Live connections at once.
    uint64_t max_connections = 1000;
    // Largest message (and frame) after the hello.
    uint64_t max_message_bytes = 65ull << 20;
    // Largest message of an owner session that names no file and no owner token: all such a session
    // can ask for is the publish of a new file, whose wire form is at most this (see
    // publish_message_bytes). Never above max_message_bytes.
    uint64_t unnamed_owner_bytes = 65ull << 20;
    // Whether owner sessions' publishes are refused for want of the server's key (the server is not
    // open to publishing): those sessions' changes are then never looked at, and their values are only
    // checked as they are read, not kept.
    bool owner_publish_needs_key = false;
    // Largest message before the hello.
    uint64_t hello_bytes = 65536;
    // A connection's message bucket.
    double message_rate = 100.0;
    double message_burst = 400.0;
    // Outgoing items queued per connection (at least 4 are used).
    uint64_t queue_len = 1024;
    // Connection slots per address key; 0 = no cap.
    uint64_t connections_per_address = 0;
    // Queued outgoing bytes per connection, per address and for the whole server.
    uint64_t queued_per_connection = 160ull << 20;
    uint64_t queued_per_address = kUnlimited;
    uint64_t queued_total = kUnlimited;
    // Bytes read and not yet taken as whole messages, per address and for the whole server.
    uint64_t reading_per_address = kUnlimited;
    uint64_t reading_total = kUnlimited;
    // Bytes of messages on their way to the hub.
    uint64_t in_flight_bytes = kUnlimited;
    // Largest message of a plugin directory connection without the server key.
    uint64_t keyless_directory_bytes = 65536;
    // Connections kept free for joining files and for management.
    uint64_t headroom = 0;
    // The reverse proxy whose X-Forwarded-For is believed.
    std::optional<net::IpAddr> trusted_proxy;
};

// The largest wire form of a publish of a file whose stored form is `max_file_bytes`: the document's
// changes are the file's stored changes (the stored form adds its header and the session's fields to
// them), plus the message's own fields and a file name of up to 64 KiB as typed.
inline constexpr uint64_t kPublishOverheadBytes = 64 * 1024;
constexpr uint64_t publish_message_bytes(uint64_t max_file_bytes) {
    return max_file_bytes > kUnlimited - kPublishOverheadBytes ? kUnlimited
                                                               : max_file_bytes + kPublishOverheadBytes;
}

}  // namespace corvanta::live
