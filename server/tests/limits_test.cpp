/*
 * Checks how a `Config` turns into numbers: `hosting_limits` for the network side, `settings` for
 * the store, and the saturating arithmetic beneath them. The table tests apply one change to a
 * fresh `Config` per row and compare the result with literal values, so a changed formula fails
 * with the row's label. Open publishing has tables of its own values because it alters defaults as
 * well as limits. The two unnamed namespace blocks are one namespace within this source file,
 * which is why the later tests can use `MiB` and `Max` from the first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "corvanta/server/config/limits.hpp"
#include "corvanta/server/manage/client.hpp"

namespace corvanta::server {
namespace {

// 2^20, so 2^44 of these reach 2^64, the first byte count that no longer fits 64 bits. The
// saturation cases sit on either side of that point.
constexpr std::uint64_t MiB = 1048576;
// All bits set, 2^64 - 1: the value a sum or product stops at when it would overflow.
constexpr std::uint64_t Max = ~std::uint64_t{0};

// Rows are filled by position, so the order of these fields has to match the numbers in the table;
// swapping two of the integers would still compile.
struct Row {
    const char* what;
    std::function<void(Config&)> change;
    // All byte counts up to `in_flight_bytes`, then two connection counts. Closed rows expect Max
    // for the shared byte budgets and 0 for both counts.
    std::uint64_t max_message_bytes, queued_per_connection, queued_per_address, queued_total,
        reading_per_address, reading_total, in_flight_bytes, connections_per_address, headroom;
    // The only timeout that differs between rows: 45 seconds when closed, 20 when open.
    int request_timeout_s;
};

// In the open rows a message may be 1 MiB larger than the file and a connection's queue 1 MiB
// larger again: 16, 17 and 18 MiB (18874368) by default. The closed rows keep a queue of at least
// 160 MiB.
TEST(DerivedLimits, HostingLimitsTable) {
    const Row rows[] = {
        {"closed defaults", [](Config&) {}, 65 * MiB, 160 * MiB, Max, Max, Max, Max, Max, 0, 0, 45},
        {"open defaults", [](Config& c) { c.open_publish = true; }, 17 * MiB, 18874368, 33554432, 268435456,
         18874368, 201326592, 134217728, 32, 64, 20},
        {"closed, plugin raises nothing below 64",
         [](Config& c) {
             // File and plugin are both well below 64 MiB, and the closed message limit stays at
             // 64 MiB. The same 8 and 32 in the open row that follows give 33 MiB, so the two
             // modes have different floors.
             c.max_file_mb = 8;
             c.max_plugin_mb = 32;
         },
         64 * MiB, 160 * MiB, Max, Max, Max, Max, Max, 0, 0, 45},
        {"open, plugin above the file",
         [](Config& c) {
             // The plugin is the larger here, so it sets the message limit: 32 + 1 = 33 MiB
             // (34603008). The queue follows at 34 MiB (35651584), and the totals are eight times
             // that, 272 MiB (285212672).
             c.open_publish = true;
             c.max_file_mb = 8;
             c.max_plugin_mb = 32;
         },
         34603008, 35651584, 35651584, 285212672, 35651584, 285212672, 134217728, 32, 64, 20},
        {"open, largest valid",
         [](Config& c) {
             // 4096 MiB gives a 4097 MiB message, a 4098 MiB queue and totals of 8 × 4098 = 32784
             // MiB; the in-flight budget grows from 128 MiB to 4098 MiB as well. With only 7
             // connections the headroom drops from 64 to 0.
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
             // This many MiB can't be expressed in bytes, so the limits must stop at Max; wrapping
             // would give a tiny limit instead. The per-address budgets are expected at an eighth
             // of the total, Max >> 3.
             c.open_publish = true;
             c.max_file_mb = Max;
         },
         Max, Max, Max >> 3, Max, Max >> 3, Max, Max, 32, 64, 20},
        {"open, just below saturation",
         [](Config& c) {
             // One MiB more makes (2^44 - 1) MiB, which is 2^64 - 2^20 and still fits, so the
             // message limit is exact. The next MiB for the queue reaches 2^64, so that one
             // saturates.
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
        // From here on the values are the same for every row: neither open publishing nor the
        // sizes may move them.
        EXPECT_EQ(l.read_timeout, std::chrono::seconds(10));
        EXPECT_EQ(l.live_timeout, std::chrono::seconds(45));
        EXPECT_EQ(l.manage_timeout, std::chrono::seconds(300));
        EXPECT_EQ(l.aux_timeout, std::chrono::seconds(15));
        EXPECT_EQ(l.write_timeout, std::chrono::seconds(10));
        EXPECT_EQ(l.hello_bytes, 65536u);
        EXPECT_EQ(l.message_rate, 100.0);
        EXPECT_EQ(l.message_burst, 400.0);
        EXPECT_EQ(l.queue_len, 1024u);
        EXPECT_EQ(l.keyless_directory_bytes, 65536u);
        EXPECT_EQ(l.max_connections, c.max_connections);
    }
}

// The expected size is the file limit plus 64 KiB, for example 16 MiB + 64 KiB with open defaults.
TEST(DerivedLimits, AnOwnerSessionNamingNothingTakesAPublishOfAFileAtTheLimit) {
    constexpr std::uint64_t MiB = 1048576, KiB = 1024;
    struct Row {
        const char* what;
        std::function<void(Config&)> change;
        std::uint64_t unnamed_owner_bytes;
    };
    const Row rows[] = {
        {"closed defaults", [](Config&) {}, 64 * MiB + 64 * KiB},
        {"open defaults", [](Config& c) { c.open_publish = true; }, 16 * MiB + 64 * KiB},
        // Large plugins raise the message limit, not what publishing a file needs.
        {"closed, small files and large plugins",
         [](Config& c) {
             // The message limit for these sizes is 64 MiB, yet only 8 MiB + 64 KiB is expected
             // here, so the two limits must not be derived from one another.
             c.max_file_mb = 8;
             c.max_plugin_mb = 32;
         },
         8 * MiB + 64 * KiB},
        {"open, saturating",
         [](Config& c) {
             c.open_publish = true;
             c.max_file_mb = std::numeric_limits<std::uint64_t>::max();
         },
         std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& r : rows) {
        Config c;
        r.change(c);
        const live::HostingLimits l = hosting_limits(c);
        EXPECT_EQ(l.unnamed_owner_bytes, r.unnamed_owner_bytes) << r.what;
        // An allowance above the message limit could never be used. Equality is possible: both are
        // Max in the saturating row.
        EXPECT_LE(l.unnamed_owner_bytes, l.max_message_bytes) << r.what;
    }
}

// The management client's own settings: no configuration key changes them.
TEST(DerivedLimits, ManagementClient) {
    const manage::ClientSettings s;
    EXPECT_EQ(s.connect_timeout, std::chrono::seconds(5));
    EXPECT_EQ(s.read_timeout, std::chrono::seconds(10));
    EXPECT_EQ(s.write_timeout, std::chrono::seconds(10));
    EXPECT_EQ(s.reply_timeout, std::chrono::seconds(300));
    EXPECT_EQ(s.max_message, 1073741824u);
}

// Unset, blank and unreadable texts all give no proxy rather than an error, and spaces around a
// good address are dropped.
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

// Plain 64-bit arithmetic would give 0 for 2^44 MiB and for (Max - 1) + 2, and 2^64 - 8 for 8 ×
// (Max / 4), a result that looks plausible. A zero factor must still give 0.
TEST(DerivedLimits, Saturation) {
    EXPECT_EQ(mib_bytes((std::uint64_t{1} << 44) - 1), ((std::uint64_t{1} << 44) - 1) * MiB);
    EXPECT_EQ(mib_bytes(std::uint64_t{1} << 44), Max);
    EXPECT_EQ(saturating_add(Max - 1, 2), Max);
    EXPECT_EQ(saturating_mul(8, Max / 4), Max);
    EXPECT_EQ(saturating_mul(0, Max), 0u);
}

}  // namespace
}  // namespace corvanta::server

namespace corvanta::server {
namespace {

// Free space is expected at twice the file size but at least 1 GiB: 4096 MiB asks for 8192 MiB,
// while 64 MiB stays at 1 GiB. Recent changes keep 64 MiB when closed and a quarter of the file
// size when open.
TEST(DerivedLimits, SettingsTable) {
    struct Row {
        const char* what;
        std::function<void(Config&)> change;
        std::uint64_t max_file_mb, max_file_bytes, session_bytes, recent_bytes, people, min_free, idle_secs;
    };
    constexpr std::uint64_t GiB = 1073741824;
    const Row rows[] = {
        {"closed defaults", [](Config&) {}, 64, 64 * MiB, 65 * MiB, 64 * MiB, 256, GiB, 30 * 86400},
        {"open defaults", [](Config& c) { c.open_publish = true; }, 16, 16 * MiB, 17 * MiB, 4 * MiB, 256, GiB,
         30 * 86400},
        {"open, set file size kept",
         [](Config& c) {
             // 64 is also what a closed server uses by default, so a size that was set must be
             // told apart from one left alone, which becomes 16 when open.
             c.open_publish = true;
             c.max_file_mb = 64;
         },
         64, 64 * MiB, 65 * MiB, 16 * MiB, 256, GiB, 30 * 86400},
        {"open, tiny file, small floor",
         [](Config& c) {
             c.open_publish = true;
             c.max_file_mb = 1;
             // Lowered along with the file, because a plugin larger than the file would raise the
             // session limit above 1 + 1 = 2 MiB.
             c.max_plugin_mb = 1;
         },
         1, MiB, 2 * MiB, 262144, 256, GiB, 30 * 86400},
        {"closed, big file",
         [](Config& c) {
             c.max_file_mb = 4096;
             // 5000 people are cut to 4096, and half a day becomes 43200 seconds.
             c.max_people = 5000;
             c.idle_days = 0.5;
         },
         4096, 4096 * MiB, 4097 * MiB, 64 * MiB, 4096, 8192 * MiB, 43200},
        {"closed, plugin raises the session",
         [](Config& c) {
             c.max_file_mb = 8;
             c.max_plugin_mb = 32;
             c.idle_days = 0;
         },
         8, 8 * MiB, 64 * MiB, 64 * MiB, 256, GiB, 0},
        {"saturating",
         [](Config& c) {
             c.max_file_mb = Max;
             // Far beyond what 64 bits hold as seconds, so the idle time has to be clamped before
             // it becomes an integer.
             c.idle_days = 1e300;
         },
         Max, Max, Max, 64 * MiB, 256, Max, Max},
        {"idle rounding", [](Config& c) { c.idle_days = 1.0 / 172800.0; },  // half a second rounds up
         64, 64 * MiB, 65 * MiB, 64 * MiB, 256, GiB, 1},
    };
    for (const auto& r : rows) {
        Config c;
        r.change(c);
        const store::Settings s = settings(c);
        EXPECT_EQ(s.max_file_mb, r.max_file_mb) << r.what;
        EXPECT_EQ(s.max_file_bytes, r.max_file_bytes) << r.what;
        EXPECT_EQ(s.session.max_message_bytes, r.session_bytes) << r.what;
        // The store's session and the connection must agree on the largest message, or one would
        // accept what the other turns away.
        EXPECT_EQ(s.session.max_message_bytes, hosting_limits(c).max_message_bytes) << r.what;
        EXPECT_EQ(s.session.max_recent_bytes, r.recent_bytes) << r.what;
        EXPECT_EQ(s.session.max_people, r.people) << r.what;
        EXPECT_EQ(s.min_free_bytes, r.min_free) << r.what;
        EXPECT_EQ(s.idle_secs, r.idle_secs) << r.what;
        EXPECT_EQ(s.session.max_batch_changes, 500000u);
        EXPECT_EQ(s.session.max_layers, 5000000u);
        EXPECT_EQ(s.session.max_name_chars, 64u);
        EXPECT_EQ(s.session.max_recent_batches, 10000u);
        EXPECT_EQ(s.session.max_recent_changes, 1000000u);
    }
}

// Each number is different, so a value copied into the wrong field shows up. Zero plugins must
// stay 0 and not fall back to a default.
TEST(DerivedLimits, SettingsCopiesAndTexts) {
    Config c;
    c.operator_contact = "  ops@example ";
    c.terms_url = " https://t/ ";
    c.web_url = " https://w/app/ ";
    // Padding and the capital letter are both accepted.
    c.team_files = " View ";
    c.max_total_mb = 3;
    c.max_mb_per_ip = 4;
    c.compact_mb = 5;
    c.max_plugin_mb = 6;
    c.max_plugins_mb = 7;
    c.max_plugins = 0;
    c.max_files = 8;
    c.max_links = 9;
    c.compact_after = 10;
    c.max_files_per_ip = 11;
    c.connects_per_minute = 12;
    c.publishes_per_hour = 13;
    c.messages_per_second = 14;
    store::Settings s = settings(c);
    EXPECT_EQ(s.operator_contact, "ops@example");
    EXPECT_EQ(s.terms_url, "https://t/");
    EXPECT_EQ(s.web_url, "https://w/app/");
    EXPECT_EQ(s.team_access, doc::Access::View);
    EXPECT_EQ(s.max_total_bytes, 3 * MiB);
    EXPECT_EQ(s.max_bytes_per_ip, 4 * MiB);
    EXPECT_EQ(s.compact_bytes, 5 * MiB);
    EXPECT_EQ(s.max_plugin_bytes, 6 * MiB);
    EXPECT_EQ(s.max_plugins_bytes, 7 * MiB);
    EXPECT_EQ(s.max_plugins, 0u);
    EXPECT_EQ(s.max_files, 8u);
    EXPECT_EQ(s.max_links, 9u);
    EXPECT_EQ(s.compact_after, 10u);
    EXPECT_EQ(s.max_files_per_ip, 11u);
    EXPECT_EQ(s.connects_per_minute, 12u);
    EXPECT_EQ(s.publishes_per_hour, 13u);
    EXPECT_EQ(s.messages_per_second, 14u);
    EXPECT_FALSE(s.open_publish);
    // A web address with a query is dropped to an empty text, and a blank or unknown team access
    // gives none; neither is reported as an error here.
    c.web_url = "https://w/app/?bad";
    c.team_files = "  ";
    s = settings(c);
    EXPECT_EQ(s.web_url, "");
    EXPECT_FALSE(s.team_access);
    c.team_files = "owner";
    EXPECT_FALSE(settings(c).team_access);
    // The defaults give the store's own defaults.
    const store::Settings d = settings(Config{});
    const store::Settings plain;
    EXPECT_EQ(d.max_file_bytes, plain.max_file_bytes);
    EXPECT_EQ(d.session, plain.session);
    EXPECT_EQ(d.min_free_bytes, plain.min_free_bytes);
    EXPECT_EQ(d.idle_secs, plain.idle_secs);
}

}  // namespace
}  // namespace corvanta::server
