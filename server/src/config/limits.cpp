/*
 * Turns the configuration into the byte, count and time limits that the store and the connection
 * layer run with. Sizes given in MiB pass through saturating helpers, so a huge setting ends at
 * the largest 64-bit value instead of wrapping round to a small limit. Both settings() and
 * hosting_limits() take the message size from message_limit(), which keeps the two layers in
 * agreement. The open_publish switch selects tighter limits in both.
 */
#include "corvanta/server/config/limits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "corvanta/base/utf8.hpp"
#include "corvanta/server/config/text.hpp"

namespace corvanta::server {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMiB = 1048576;
}  // namespace

// Compares with kMax - b before adding, because the sum itself could already have wrapped.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > kMax - b ? kMax : a + b;
}

// The test for zero protects the division; a product past the range gives kMax.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > kMax / a) return kMax;
    return a * b;
}

// The largest x that fits is 2^44 - 1: 2^44 MiB would be 2^64 bytes, one past the range.
std::uint64_t mib_bytes(std::uint64_t x) {
    return x > (std::uint64_t{1} << 44) - 1 ? kMax : x * kMiB;
}

// Allows 1 MiB more than the larger of the file and plugin limits. With 10 and 5 MiB that is 11
// MiB under open_publish, and otherwise the floor of 64 MiB.
std::uint64_t message_limit(const Config& c) {
    const std::uint64_t t = mib_bytes(saturating_add(std::max(c.effective_file_mb(), c.max_plugin_mb), 1));
    return c.open_publish ? t : std::max(t, 64 * kMiB);
}

store::Settings settings(const Config& c) {
    store::Settings s;
    s.operator_contact = std::string(utf8::trim_white_space(c.operator_contact));
    s.terms_url = std::string(utf8::trim_white_space(c.terms_url));
    auto web = c.check_web_url();
    s.web_url = web ? std::move(web).value() : std::string();
    s.connects_per_minute = c.connects_per_minute;
    s.publishes_per_hour = c.publishes_per_hour;
    s.messages_per_second = c.messages_per_second;
    s.open_publish = c.open_publish;
    const double secs = std::round(c.idle_days * 86400.0);  // halves away from zero
    // Written as a negation so that NaN lands here too, along with zero and negative values.
    if (!(secs > 0)) {
        s.idle_secs = 0;
    } else if (secs >= 18446744073709551616.0) {
        // Converting a double of 2^64 or more to a 64-bit integer is undefined, so the value is
        // pinned first.
        s.idle_secs = kMax;
    } else {
        s.idle_secs = static_cast<std::uint64_t>(secs);
    }
    const std::uint64_t eff = c.effective_file_mb();
    s.max_file_mb = eff;
    s.max_total_bytes = mib_bytes(c.max_total_mb);
    s.max_files_per_ip = c.max_files_per_ip;
    s.max_bytes_per_ip = mib_bytes(c.max_mb_per_ip);
    const std::string_view team = utf8::trim_white_space(c.team_files);
    s.team_access = team.empty() ? std::nullopt : parse_access_word(team);
    s.max_files = c.max_files;
    s.max_file_bytes = mib_bytes(eff);
    s.max_links = c.max_links;
    s.compact_after = c.compact_after;
    s.compact_bytes = mib_bytes(c.compact_mb);
    s.session.max_message_bytes = message_limit(c);
    s.session.max_batch_changes = 500000;
    s.session.max_layers = 5000000;
    s.session.max_people = std::min<std::uint64_t>(c.max_people, 4096);
    s.session.max_name_chars = 64;
    s.session.max_recent_batches = 10000;
    s.session.max_recent_changes = 1000000;
    s.session.max_recent_bytes = mib_bytes(c.max_log_mb);
    // Under open_publish the recent log may take a quarter of the file limit, but at least 256
    // KiB: a 10 MiB file limit gives 2.5 MiB. A smaller max_log_mb still wins.
    if (c.open_publish) {
        s.session.max_recent_bytes =
            std::min(s.session.max_recent_bytes, std::max(mib_bytes(eff) >> 2, std::uint64_t{262144}));
    }
    s.max_plugins = c.max_plugins;
    s.max_plugin_bytes = mib_bytes(c.max_plugin_mb);
    s.max_plugins_bytes = mib_bytes(c.max_plugins_mb);
    s.min_free_bytes = std::max(saturating_mul(2, mib_bytes(eff)), std::uint64_t{1073741824});
    return s;
}

live::HostingLimits hosting_limits(const Config& c) {
    using std::chrono::seconds;
    live::HostingLimits l;
    l.read_timeout = seconds(10);
    l.live_timeout = seconds(45);
    l.manage_timeout = seconds(300);
    l.aux_timeout = seconds(15);
    l.write_timeout = seconds(10);
    l.max_connections = c.max_connections;
    l.hello_bytes = 65536;
    l.message_rate = 100.0;
    l.message_burst = 400.0;
    l.queue_len = 1024;
    l.keyless_directory_bytes = 65536;
    if (c.trusted_proxy) {
        const std::string_view p = utf8::trim_white_space(*c.trusted_proxy);
        if (!p.empty()) l.trusted_proxy = net::IpAddr::parse(p);
    }
    const std::uint64_t t = message_limit(c);
    const std::uint64_t u = saturating_add(t, kMiB);
    l.max_message_bytes = t;
    l.unnamed_owner_bytes = std::min(t, live::publish_message_bytes(mib_bytes(c.effective_file_mb())));
    l.owner_publish_needs_key = !c.open_publish;
    // For a message limit of 11 MiB, u is 12 MiB and eight_u 96 MiB, so the floors apply: 256 MiB
    // queued in total and 32 MiB per address, 192 MiB being read and 12 MiB per address.
    if (c.open_publish) {
        const std::uint64_t eight_u = saturating_mul(8, u);
        const std::uint64_t s = std::max(eight_u, 256 * kMiB);
        const std::uint64_t r = std::max(eight_u, 192 * kMiB);
        l.queued_per_connection = u;
        l.queued_total = s;
        l.queued_per_address = s >> 3;
        l.reading_total = r;
        l.reading_per_address = std::min(r >> 3, u);
        l.in_flight_bytes = std::max(u, 128 * kMiB);
        l.connections_per_address = c.max_connections_per_ip;
        l.headroom = c.max_connections >> 3;
        l.request_timeout = seconds(20);
    } else {
        l.queued_per_connection = std::max(u, 160 * kMiB);
        l.queued_total = kMax;
        l.queued_per_address = kMax;
        l.reading_total = kMax;
        l.reading_per_address = kMax;
        l.in_flight_bytes = kMax;
        l.connections_per_address = 0;
        l.headroom = 0;
        l.request_timeout = seconds(45);
    }
    return l;
}

}  // namespace corvanta::server
