// Addresses the server deals in: socket addresses (an IP address and a port, as `listen` and
// `server.json` hold them) and server addresses (the ws:// or wss:// address that links and the
// `key` command name, and that the management client connects to).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/base/result.hpp"

struct sockaddr;
struct sockaddr_storage;

namespace corvanta::server {

// An IPv4 or IPv6 socket address.
struct SockAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> ip{};  // 4 bytes for IPv4, 16 for IPv6, network order
    std::uint16_t port = 0;
    std::uint32_t flowinfo = 0;
    std::uint32_t scope_id = 0;

    // "a.b.c.d:port" or "[v6]:port" (an IPv6 scope may follow the address as "%N"); the whole text.
    static std::optional<SockAddr> parse(std::string_view text);
    static std::optional<SockAddr> from_sockaddr(const sockaddr* addr);
    // Fills `out`; gives the length to pass to bind() and connect().
    unsigned to_sockaddr(sockaddr_storage& out) const;

    // "127.0.0.1:47900", "[::1]:47900".
    std::string to_string() const;
    // The address without its port: "127.0.0.1", "::1".
    std::string ip_string() const;

    bool is_loopback() const;     // 127.x.x.x or ::1
    bool is_unspecified() const;  // 0.0.0.0 or ::
    // An unspecified address becomes the loopback address of its family (port kept, IPv6 flow
    // information and scope cleared); any other address is unchanged.
    SockAddr unspecified_to_loopback() const;

    static SockAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);

    bool operator==(const SockAddr&) const = default;
};

// Whether the whole text is one IPv4 or IPv6 address (no port, no brackets).
bool is_ip_address(std::string_view text);

enum class Scheme : std::uint8_t { Ws = 0, Wss = 1 };

// A server's WebSocket address. `host` always carries a port; `path` starts and ends with "/".
struct ServerAddress {
    std::string host;
    std::string path = "/";
    Scheme scheme = Scheme::Ws;

    // "{scheme}://{host}{path}".
    std::string text() const;
    // The application's join link: the host form for a ws address with the path "/", else the
    // server form with the whole address.
    std::string join_link(std::string_view file, std::string_view token) const;
    // "{text}?file={file}&token={token}".
    std::string web_link(std::string_view file, std::string_view token) const;

    // ws, the socket address as the host, path "/".
    static ServerAddress of(const SockAddr& addr);

    bool operator==(const ServerAddress&) const = default;
};

inline constexpr std::string_view kAddressNotServer =
    "that's not a server address: expected ws://host:port/ or wss://host/";
inline constexpr std::string_view kAddressBadHost =
    "the address's host isn't a host name or IP address with a port (like 192.168.1.20:47900)";
inline constexpr std::string_view kAddressBadPath =
    "the address's path has characters a server path can't have";
inline constexpr std::string_view kBrokenEscape = "a broken %-escape";

struct ParsedServerAddress {
    ServerAddress address;
    std::vector<std::pair<std::string, std::string>> query;
};

// Reads a typed server address (white space, quotes and angle brackets around it are dropped).
Result<ParsedServerAddress, std::string> parse_server_address(std::string_view text);

}  // namespace corvanta::server

namespace corvanta::net {

// One piece of a query ("key=value"): the key as written, the value %-decoded.
Result<std::pair<std::string, std::string>, std::string> parse_query(std::string_view piece);
// "%XX" escapes and "+" for a blank; the result must be UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace corvanta::net
