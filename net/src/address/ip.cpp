/*
 * Holds an IPv4 or IPv6 address as raw network-order bytes plus a family flag, and converts it
 * from and to text and socket structures. Parsing and from_sockaddr end in the two byte factories,
 * which set the family, and give nullopt for input they can't use.
 */
#include "corvanta/net/address/ip.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace corvanta::net {

IpAddr IpAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return v4_bytes({a, b, c, d});
}

IpAddr IpAddr::v4_bytes(const std::array<uint8_t, 4>& bytes) {
    IpAddr ip;
    std::memcpy(ip.bytes_.data(), bytes.data(), 4);
    return ip;
}

IpAddr IpAddr::v6_bytes(const std::array<uint8_t, 16>& bytes) {
    IpAddr ip;
    ip.v6_ = true;
    ip.bytes_ = bytes;
    return ip;
}

// An embedded NUL is refused because inet_pton would stop there and accept just the text before
// it. IPv4 is tried first, then IPv6.
std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    // inet_pton needs a terminated string; an address is at most 45 characters.
    if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
    char buf[46];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    std::array<uint8_t, 16> b{};
    if (inet_pton(AF_INET, buf, b.data()) == 1) return v4_bytes({b[0], b[1], b[2], b[3]});
    if (inet_pton(AF_INET6, buf, b.data()) == 1) return v6_bytes(b);
    return std::nullopt;
}

// At most five digits keep the value under 100000, so it can't overflow before the range check.
// Port 0 and leading zeros pass.
static bool parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v <= 65535;
}

std::optional<IpAddr> IpAddr::parse_socket_address(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        if (!parse_port(text.substr(close + 2))) return std::nullopt;
        auto ip = parse(text.substr(1, close - 1));
        if (!ip || !ip->is_v6()) return std::nullopt;
        return ip;
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || !parse_port(text.substr(colon + 1))) return std::nullopt;
    auto ip = parse(text.substr(0, colon));
    if (!ip || !ip->is_v4()) return std::nullopt;
    return ip;
}

std::optional<IpAddr> IpAddr::from_sockaddr(const sockaddr* addr) {
    if (addr == nullptr) return std::nullopt;
    if (addr->sa_family == AF_INET) {
        // Copying avoids reading through a misaligned or wrongly typed pointer. The caller's
        // storage must be as large as the structure its family names.
        sockaddr_in in{};
        std::memcpy(&in, addr, sizeof in);
        std::array<uint8_t, 4> b{};
        std::memcpy(b.data(), &in.sin_addr, 4);
        return v4_bytes(b);
    }
    if (addr->sa_family == AF_INET6) {
        sockaddr_in6 in{};
        std::memcpy(&in, addr, sizeof in);
        std::array<uint8_t, 16> b{};
        std::memcpy(b.data(), &in.sin6_addr, 16);
        return v6_bytes(b);
    }
    return std::nullopt;
}

std::string IpAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), buf, sizeof buf) == nullptr) return {};
    return buf;
}

}  // namespace corvanta::net

std::size_t std::hash<corvanta::net::IpAddr>::operator()(const corvanta::net::IpAddr& a) const noexcept {
    // FNV-1a over the family and the bytes.
    uint64_t h = 1469598103934665603ULL ^ (a.is_v6() ? 6 : 4);
    for (std::size_t i = 0; i < a.size(); ++i) {
        h ^= a.bytes()[i];
        // Multiplying after the XOR is what makes this FNV-1a rather than FNV-1.
        h *= 1099511628211ULL;
    }
    return static_cast<std::size_t>(h);
}
