/*
 * Parses and prints the socket addresses and ws/wss server addresses that the settings and links
 * use. A server address is split into scheme, host with port, path and query. Its host is tried as
 * a literal address first and as a DNS-style name second, and its query pieces go through the
 * percent decoder at the end. Printing a server address needs no separators of its own, because
 * parsing leaves the port in the host and a slash at both ends of the path.
 */
#include "corvanta/server/config/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "corvanta/base/utf8.hpp"

namespace corvanta::server {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// One or more ASCII digits with a value that fits 16 bits.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps v at 655359 or less before the test, so the 32-bit sum
        // can't wrap however long the text is. Leading zeros pass, and so does port 0; callers
        // that need a real port test for it.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

// The whole text is the address: one with a NUL in it is none (inet_pton would stop there).
bool parse_v4(std::string_view text, std::array<std::uint8_t, 16>& out) {
    // 15 characters is the longest dotted quad, 255.255.255.255.
    if (text.empty() || text.size() > 15 || text.find('\0') != std::string_view::npos) return false;
    const std::string s(text);
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
    // The bytes stay in network order, so out[0] is the first number of the address. The other
    // twelve bytes are left untouched.
    std::memcpy(out.data(), &a, 4);
    return true;
}

bool parse_v6(std::string_view text, std::array<std::uint8_t, 16>& out) {
    // 45 characters is the longest IPv6 text, one that ends in a dotted quad. Brackets and the
    // scope must be cut off before the call.
    if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return false;
    const std::string s(text);
    in6_addr a{};
    if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return false;
    std::memcpy(out.data(), &a, 16);
    return true;
}

}  // namespace

// Takes a bare address, without port or brackets. The parsed bytes are thrown away; only success
// matters.
bool is_ip_address(std::string_view text) {
    std::array<std::uint8_t, 16> ip{};
    return parse_v4(text, ip) || parse_v6(text, ip);
}

std::optional<SockAddr> SockAddr::parse(std::string_view text) {
    SockAddr a;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // The colon must follow the bracket directly. If nothing comes after the colon, parse_port
        // gets an empty text and refuses it.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        std::string_view inner = text.substr(1, close - 1);
        const auto pct = inner.find('%');
        if (pct != std::string_view::npos) {
            const auto scope = inner.substr(pct + 1);
            // Ten digits are enough for any 32-bit number and can't overflow the 64-bit sum, so
            // one range check after the loop will do.
            if (scope.empty() || scope.size() > 10) return std::nullopt;
            std::uint64_t v = 0;
            for (char c : scope) {
                if (!is_digit(c)) return std::nullopt;
                v = v * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (v > 0xFFFFFFFFu) return std::nullopt;
            a.scope_id = static_cast<std::uint32_t>(v);
            inner = inner.substr(0, pct);
        }
        if (!parse_v6(inner, a.ip)) return std::nullopt;
        const auto port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        a.v6 = true;
        a.port = *port;
        return a;
    }
    // An IPv6 address without brackets ends up here and fails, because what stands before its last
    // colon is no dotted quad.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!parse_v4(text.substr(0, colon), a.ip)) return std::nullopt;
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    a.port = *port;
    return a;
}

// The caller must pass a structure as large as its family calls for, since that many bytes are
// copied. Copying into a local one avoids reading through a cast pointer. Families other than IPv4
// and IPv6 give nothing.
std::optional<SockAddr> SockAddr::from_sockaddr(const sockaddr* addr) {
    if (addr == nullptr) return std::nullopt;
    SockAddr a;
    if (addr->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, addr, sizeof in);
        std::memcpy(a.ip.data(), &in.sin_addr, 4);
        a.port = ntohs(in.sin_port);
        return a;
    }
    if (addr->sa_family == AF_INET6) {
        sockaddr_in6 in{};
        std::memcpy(&in, addr, sizeof in);
        a.v6 = true;
        std::memcpy(a.ip.data(), &in.sin6_addr, 16);
        a.port = ntohs(in.sin6_port);
        a.flowinfo = ntohl(in.sin6_flowinfo);
        // The scope is in host order already, unlike the port and flow label, so it isn't swapped
        // here or in to_sockaddr.
        a.scope_id = in.sin6_scope_id;
        return a;
    }
    return std::nullopt;
}

// Returns the length of the structure for the family, which is the length to hand to socket calls
// along with out. The rest of out is zero.
unsigned SockAddr::to_sockaddr(sockaddr_storage& out) const {
    std::memset(&out, 0, sizeof out);
    if (!v6) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        std::memcpy(&in.sin_addr, ip.data(), 4);
        std::memcpy(&out, &in, sizeof in);
        return sizeof in;
    }
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(port);
    in.sin6_flowinfo = htonl(flowinfo);
    in.sin6_scope_id = scope_id;
    std::memcpy(&in.sin6_addr, ip.data(), 16);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
}

std::string SockAddr::ip_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
    return buf;
}

// Writes the form that parse reads. The brackets keep the colons of an IPv6 address apart from the
// one before the port, and a zero scope is left out. The flow label isn't written, so it is lost
// on the way through text.
std::string SockAddr::to_string() const {
    if (!v6) return ip_string() + ":" + std::to_string(port);
    std::string s = "[" + ip_string();
    if (scope_id != 0) s += "%" + std::to_string(scope_id);
    return s + "]:" + std::to_string(port);
}

bool SockAddr::is_loopback() const {
    if (!v6) return ip[0] == 127;
    for (std::size_t i = 0; i < 15; ++i)
        if (ip[i] != 0) return false;
    return ip[15] == 1;
}

bool SockAddr::is_unspecified() const {
    // An IPv4 address uses just the first 4 of the 16 bytes, so the others aren't looked at.
    for (std::size_t i = 0; i < (v6 ? 16u : 4u); ++i)
        if (ip[i] != 0) return false;
    return true;
}

SockAddr SockAddr::unspecified_to_loopback() const {
    if (!is_unspecified()) return *this;
    SockAddr a;
    a.v6 = v6;
    a.port = port;
    if (v6) {
        a.ip[15] = 1;
    } else {
        a.ip[0] = 127;
        a.ip[3] = 1;
    }
    return a;
}

SockAddr SockAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    SockAddr s;
    s.ip[0] = a;
    s.ip[1] = b;
    s.ip[2] = c;
    s.ip[3] = d;
    s.port = port;
    return s;
}

std::string ServerAddress::text() const {
    return std::string(scheme == Scheme::Wss ? "wss" : "ws") + "://" + host + path;
}

// A plain ws server at the root path needs just its host and port; anything else has to carry the
// full address, or the scheme and path would be lost. The file and token are appended as given,
// without escaping.
std::string ServerAddress::join_link(std::string_view file, std::string_view token) const {
    std::string s = "corvanta://join?";
    if (scheme == Scheme::Ws && path == "/") {
        s += "host=" + host;
    } else {
        s += "server=" + text();
    }
    s += "&file=";
    s += file;
    s += "&token=";
    s += token;
    return s;
}

// The result has the shape parse_server_address takes apart again, with file and token as its
// query pairs.
std::string ServerAddress::web_link(std::string_view file, std::string_view token) const {
    std::string s = text() + "?file=";
    s += file;
    s += "&token=";
    s += token;
    return s;
}

// The host text includes the port, and the root path with plain ws gives the short host= form in
// join_link.
ServerAddress ServerAddress::of(const SockAddr& addr) {
    return ServerAddress{addr.to_string(), "/", Scheme::Ws};
}

namespace {

// Folds just A to Z, so the result doesn't depend on the locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool is_alnum(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool host_ok(const std::string& host) {
    if (const auto sa = SockAddr::parse(host)) return sa->port != 0;
    const auto colon = host.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string_view name = std::string_view(host).substr(0, colon);
    const auto port = parse_port(std::string_view(host).substr(colon + 1));
    if (!port || *port == 0) return false;
    if (name.empty() || name.size() > 253) return false;
    if (name.front() == '-' || name.front() == '.') return false;
    for (char c : name)
        if (!is_alnum(c) && c != '-' && c != '.') return false;
    return true;
}

bool is_quote(char c) {
    return c == '"' || c == '\'' || c == '<' || c == '>';
}

}  // namespace

Result<ParsedServerAddress, std::string> parse_server_address(std::string_view text) {
    std::string_view t = utf8::trim_white_space(text);
    while (!t.empty() && is_quote(t.front()))
        t.remove_prefix(1);
    while (!t.empty() && is_quote(t.back()))
        t.remove_suffix(1);
    if (t.size() > 2048) return Err{std::string(kAddressNotServer)};
    const auto sep = t.find("://");
    if (sep == std::string_view::npos) return Err{std::string(kAddressNotServer)};
    const std::string_view scheme_text = t.substr(0, sep);
    Scheme scheme;
    if (ascii_iequal(scheme_text, "ws")) {
        scheme = Scheme::Ws;
    } else if (ascii_iequal(scheme_text, "wss")) {
        scheme = Scheme::Wss;
    } else {
        return Err{std::string(kAddressNotServer)};
    }
    std::string_view rest = t.substr(sep + 3);
    std::optional<std::string_view> query;
    // The query is cut off before the host and path are split, so a slash or colon inside it can't
    // be taken for theirs.
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    std::string host;
    std::string path;
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        host = std::string(rest.substr(0, slash));
        path = std::string(rest.substr(slash));
    } else {
        host = std::string(rest);
        path = "/";
    }
    const std::uint16_t default_port = scheme == Scheme::Wss ? 443 : 80;
    bool names_port = false;
    // The last colon names a port unless it lies inside an IPv6 bracket. In "[::1]" it follows
    // another colon, so the default is added and gives [::1]:80; in "[::1]:9000" it follows the
    // bracket and is kept.
    if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        const bool open_bracket =
            !host.empty() && host.front() == '[' && (colon == 0 || host[colon - 1] != ']');
        const bool bracket_after = host.find(']', colon) != std::string::npos;
        names_port = !open_bracket && !bracket_after;
    }
    if (!names_port) host += ":" + std::to_string(default_port);
    if (!host_ok(host)) return Err{std::string(kAddressBadHost)};
    if (path.size() > 256 || path.front() != '/') return Err{std::string(kAddressBadPath)};
    for (char c : path) {
        if (!is_alnum(c) && c != '-' && c != '.' && c != '/' && c != '_' && c != '~') {
            return Err{std::string(kAddressBadPath)};
        }
    }
    // The closing slash makes /team and /team/ the same path. It is added after the length check,
    // so a stored path can have 257 characters.
    if (path.back() != '/') path += '/';
    ParsedServerAddress out{ServerAddress{std::move(host), std::move(path), scheme}, {}};
    if (query) {
        std::string_view q = *query;
        while (true) {
            const auto amp = q.find('&');
            const std::string_view piece = q.substr(0, amp);
            // Empty pieces, as in "a=1&&b=2", are skipped. Pairs keep their order and repeated
            // keys are kept, while one bad escape fails the whole address.
            if (!piece.empty()) {
                auto pair = net::parse_query(piece);
                if (!pair) return Err{std::move(pair).error()};
                out.query.push_back(std::move(pair).value());
            }
            if (amp == std::string_view::npos) break;
            q = q.substr(amp + 1);
        }
    }
    return out;
}

}  // namespace corvanta::server

namespace corvanta::net {

std::optional<std::string> percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both hex digits must lie inside the text: "%4" at the end is refused, "%41" gives A.
            if (i + 2 >= text.size()) return std::nullopt;
            const int h = hex(text[i + 1]);
            const int l = hex(text[i + 2]);
            if (h < 0 || l < 0) return std::nullopt;
            out.push_back(static_cast<char>(h * 16 + l));
            i += 2;
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    // Checked after decoding, because escapes give bytes and not characters: "%C3%A9" is one
    // letter, "%C3" alone is invalid.
    if (!utf8::is_valid(out)) return std::nullopt;
    return out;
}

Result<std::pair<std::string, std::string>, std::string> parse_query(std::string_view piece) {
    // Splits at the first equals sign, so "token=a=b" has the value "a=b". Without one, the whole
    // piece is the key and the value is empty. The key is not percent-decoded.
    const auto eq = piece.find('=');
    std::string key(piece.substr(0, eq));
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto value = percent_decode(raw);
    if (!value) return Err{std::string(server::kBrokenEscape)};
    return std::pair{std::move(key), std::move(*value)};
}

}  // namespace corvanta::net
