// IP addresses without a port: IPv4 or IPv6, parsed from and written as their usual text forms.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace corvanta::net {

class IpAddr {
  public:
    // 0.0.0.0.
    IpAddr() = default;
    static IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
    static IpAddr v4_bytes(const std::array<uint8_t, 4>& bytes);
    static IpAddr v6_bytes(const std::array<uint8_t, 16>& bytes);

    // The whole text as a dotted-quad IPv4 address or an IPv6 address (no brackets, no zone).
    static std::optional<IpAddr> parse(std::string_view text);
    // The whole text as an address with a port: "a.b.c.d:port" or "[v6]:port". The port is dropped.
    static std::optional<IpAddr> parse_socket_address(std::string_view text);
    // The IP of a socket address (AF_INET or AF_INET6); nothing for other families.
    static std::optional<IpAddr> from_sockaddr(const sockaddr* addr);

    bool is_v4() const { return !v6_; }
    bool is_v6() const { return v6_; }
    // The 4 (IPv4) or 16 (IPv6) bytes in network order; only the first size() bytes are meaningful.
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }
    std::size_t size() const { return v6_ ? 16 : 4; }

    // "192.0.2.7", "2001:db8::" (the shortest IPv6 form).
    std::string to_string() const;

    bool operator==(const IpAddr&) const = default;
    auto operator<=>(const IpAddr&) const = default;

  private:
    bool v6_ = false;
    std::array<uint8_t, 16> bytes_{};
};

}  // namespace corvanta::net

template <>
struct std::hash<corvanta::net::IpAddr> {
    std::size_t operator()(const corvanta::net::IpAddr& a) const noexcept;
};
