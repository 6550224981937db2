#include <gtest/gtest.h>

#include <functional>

#include "corvanta/server/config/limits.hpp"

namespace corvanta::server {
namespace {

constexpr std::uint64_t MiB = 1048576;
constexpr std::uint64_t Max = ~std::uint64_t{0};

struct Row {
    const char* what;
    std::function<void(Config&)> change;
    std::uint64_t max_message_bytes, queued_per_connection, queued_per_address, queued_total,
        reading_per_address, reading_total, in_flight_bytes, connections_per_address, headroom;
    int request_timeout_s;
};

TEST(DerivedLimits, HostingLimitsTable) {
    const Row rows[] = {
        {"closed defaults", [](Config&) {}, 65 * MiB, 160 * MiB, Max, Max, Max, Max, Max, 0, 0, 45},
        {"open defaults", [](Config& c) { c.open_publish = true; }, 17 * MiB, 18874368, 33554432, 268435456,
         18874368, 201326592, 134217728, 32, 64, 20},
        {"closed, plugin raises nothing below 64",
         [](Config& c) {
             c.max_file_mb = 8;
             c.max_plugin_mb = 32;
         },
         64 * MiB, 160 * MiB, Max, Max, Max, Max, Max, 0, 0, 45},
        {"open, plugin above the file",
         [](Config& c) {
             c.open_publish = true;
             c.max_file_mb = 8;
             c.max_plugin_mb = 32;
         },
         34603008, 35651584, 35651584, 285212672, 35651584, 285212672, 134217728, 32, 64, 20},
        {"open, largest valid",
         [](Config& c) {
             c.open_publish = true;
             c.max_file_mb = 4096;
             c.max_plugin_mb = 32;
             c.max_connections = 7;
             c.max_connections_per_ip = 3;
         },
         4097 * MiB, 4098 * MiB, 4098 * MiB, 32784 * MiB, 4098 * MiB, 32784 * MiB, 4098 * MiB, 3, 0, 20},
        {"closed, huge file", [](Config& c) { c.max_file_mb = 4096; }, 4097 * MiB, 4098 * MiB, Max, Max, Max,
         Max, Max, 0, 0, 45},
        {"open, saturating",
         [](Config& c) {
             c.open_publish = true;
             c.max_file_mb = Max;
         },
         Max, Max, Max >> 3, Max, Max >> 3, Max, Max, 32, 64, 20},
        {"open, just below saturation",
         [](Config& c) {
             c.open_publish = true;
             c.max_file_mb = (std::uint64_t{1} << 44) - 2;
         },
         ((std::uint64_t{1} << 44) - 1) * MiB, Max, Max >> 3, Max, Max >> 3, Max, Max, 32, 64, 20},
    };
    for (const auto& r : rows) {
        Config c;
        r.change(c);
        const live::HostingLimits l = hosting_limits(c);
        EXPECT_EQ(l.max_message_bytes, r.max_message_bytes) << r.what;
        EXPECT_EQ(l.queued_per_connection, r.queued_per_connection) << r.what;
        EXPECT_EQ(l.queued_per_address, r.queued_per_address) << r.what;
        EXPECT_EQ(l.queued_total, r.queued_total) << r.what;
        EXPECT_EQ(l.reading_per_address, r.reading_per_address) << r.what;
        EXPECT_EQ(l.reading_total, r.reading_total) << r.what;
        EXPECT_EQ(l.in_flight_bytes, r.in_flight_bytes) << r.what;
        EXPECT_EQ(l.connections_per_address, r.connections_per_address) << r.what;
        EXPECT_EQ(l.headroom, r.headroom) << r.what;
        EXPECT_EQ(l.request_timeout, std::chrono::seconds(r.request_timeout_s)) << r.what;
        EXPECT_EQ(l.read_timeout, std::chrono::seconds(10));
        EXPECT_EQ(l.live_timeout, std::chrono::seconds(45));
        EXPECT_EQ(l.manage_timeout, std::chrono::seconds(300));
        EXPECT_EQ(l.aux_timeout, std::chrono::seconds(15));
        EXPECT_EQ(l.write_timeout, std::chrono::seconds(10));
        EXPECT_EQ(l.hello_bytes, 65536u);
        EXPECT_EQ(l.client_max_message, 1073741824u);
        EXPECT_EQ(l.message_rate, 100.0);
        EXPECT_EQ(l.message_burst, 400.0);
        EXPECT_EQ(l.queue_len, 1024u);
        EXPECT_EQ(l.keyless_directory_bytes, 65536u);
        EXPECT_EQ(l.max_connections, c.max_connections);
    }
}

TEST(DerivedLimits, TrustedProxy) {
    Config c;
    EXPECT_FALSE(hosting_limits(c).trusted_proxy);
    c.trusted_proxy = "  ";
    EXPECT_FALSE(hosting_limits(c).trusted_proxy);
    c.trusted_proxy = " 127.0.0.1 ";
    EXPECT_EQ(hosting_limits(c).trusted_proxy, net::IpAddr::v4(127, 0, 0, 1));
    c.trusted_proxy = "::1";
    EXPECT_EQ(hosting_limits(c).trusted_proxy->to_string(), "::1");
    c.trusted_proxy = "not an address";
    EXPECT_FALSE(hosting_limits(c).trusted_proxy);
}

TEST(DerivedLimits, Saturation) {
    EXPECT_EQ(mib_bytes((std::uint64_t{1} << 44) - 1), ((std::uint64_t{1} << 44) - 1) * MiB);
    EXPECT_EQ(mib_bytes(std::uint64_t{1} << 44), Max);
    EXPECT_EQ(saturating_add(Max - 1, 2), Max);
    EXPECT_EQ(saturating_mul(8, Max / 4), Max);
    EXPECT_EQ(saturating_mul(0, Max), 0u);
}

}  // namespace
}  // namespace corvanta::server
