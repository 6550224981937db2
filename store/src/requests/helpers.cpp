/*
 * Small helpers for handling requests: cleaning typed text, making link secrets, reading
 * addresses, and working out quotas and expiry. They keep no state of their own; refusals and
 * unreadable input come back through the return value. Both text functions go through one UTF-8
 * walk, so they treat ill-formed bytes alike. A new link's plain token is handed out beside a Link
 * that holds its hash.
 */
#include <algorithm>

#include "corvanta/base/encoding.hpp"
#include "corvanta/base/hash.hpp"
#include "corvanta/base/random.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/net/address/address.hpp"
#include "corvanta/store/requests.hpp"

namespace corvanta::store {

namespace {

// Covers the C0 and C1 controls with DEL, and the Unicode marks that steer text direction, which
// could make a name look different from what it holds.
constexpr bool is_hidden_char(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Walks the characters of `text` (ill-formed bytes as U+FFFD) and hands each to `out`.
template <class F>
void each_char(std::string_view text, F&& out) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = pos;
        auto cp = utf8::decode_next(text, pos);
        if (!cp) {
            // If the decoder failed without moving `pos`, the loop would stay on the same byte for
            // ever.
            if (pos == start) ++pos;
            out(char32_t{0xFFFD});
            continue;
        }
        out(*cp);
    }
}

}  // namespace

// `n` counts kept characters, not bytes or dropped ones: with n = 3, "a\tbcd" gives "abc".
std::string clean_text(std::string_view text, size_t n) {
    std::string out;
    size_t kept = 0;
    each_char(text, [&](char32_t cp) {
        if (kept >= n || is_hidden_char(cp)) return;
        utf8::append(out, cp);
        ++kept;
    });
    return out;
}

std::string blank_text(std::string_view text) {
    std::string out;
    each_char(text, [&](char32_t cp) { utf8::append(out, is_hidden_char(cp) ? char32_t{' '} : cp); });
    return out;
}

// Gathers the differences of all bytes instead of stopping at the first, so the time taken doesn't
// tell where two texts of equal length part.
bool same_in_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |=
            static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return diff == 0;
}

namespace links {

std::string hash_token(std::string_view token) {
    return hex::lower(std::span<const uint8_t>(hash::sha256(token)));
}

Result<std::pair<Link, std::string>, std::string> new_link(Access access, std::string label, uint64_t created,
                                                           const random::Source& source) {
    std::string token = CV_TRY(random::token(source));
    std::string id = CV_TRY(random::hex_id(source));
    Link link;
    link.id = std::move(id);
    link.access = access;
    link.label = std::move(label);
    link.created = created;
    link.hash = hash_token(token);
    return std::pair<Link, std::string>(std::move(link), std::move(token));
}

}  // namespace links

namespace files {

std::string address_text(const net::IpAddr& ip) {
    return ip.to_string();
}

// An IPv4 address in its IPv6 form (ten zero bytes, two of 0xff, then the four) comes back as
// plain IPv4, so both spellings count as one client.
std::optional<net::IpAddr> parse_address(std::string_view text) {
    auto ip = net::IpAddr::parse(text);
    if (!ip) return std::nullopt;
    if (ip->is_v6()) {
        const auto& b = ip->bytes();
        bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                      b[10] == 0xff && b[11] == 0xff;
        if (mapped) return net::IpAddr::v4(b[12], b[13], b[14], b[15]);
    }
    return ip;
}

std::optional<net::IpAddr> blocked_form(std::string_view typed) {
    auto ip = parse_address(utf8::trim_white_space(typed));
    if (!ip) return std::nullopt;
    // Every client is known by its canonical address (an IPv6 client by its /64).
    return net::AddrKey::canonical_ip(*ip);
}

// With 100 MiB per address and a weight of 4, 390 MiB kept and 10 new just fit, and 11 are
// refused. The sums saturate, so a huge size can't wrap round to a small one and pass.
std::optional<std::string> address_quota(const std::vector<AddressTally>& tallies, uint64_t per_address_bytes,
                                         uint64_t server_total, uint64_t server_limit, uint64_t new_bytes) {
    for (const auto& t : tallies) {
        uint64_t limit = mul_sat(per_address_bytes, t.weight);
        uint64_t used = add_sat(t.byte_total, new_bytes);
        if (limit < used)
            return "your address's files would take more than the " + std::to_string(limit / 1048576) +
                   " MiB it may keep here: remove one first";
    }
    if (server_limit < add_sat(server_total, new_bytes))
        return std::string(
            "this server is full: it takes no more files for now (try again later, or another server)");
    return std::nullopt;
}

doc::LinkInfo link_info(const Link& link, std::string_view file) {
    return doc::LinkInfo{link.id, std::string(file), link.access, link.label, link.created};
}

// A file without an owner, such as one published with the key, doesn't expire. With created 100,
// updated 500, opened 300 and 60 idle seconds, the result is 560.
std::optional<uint64_t> expires_of(const Meta& meta, uint64_t idle_secs) {
    if (idle_secs == 0 || !meta.owner) return std::nullopt;
    uint64_t latest = std::max({meta.created, meta.updated, meta.opened});
    return add_sat(latest, idle_secs);
}

}  // namespace files

}  // namespace corvanta::store
