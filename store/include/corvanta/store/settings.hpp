// The settings the store runs under. The server program derives them from its configuration and hands
// them to `Store::open`; the store keeps its own copy for its whole life. The defaults are those of a
// server that is not open to the public, with every configuration key at its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvanta/document/messages/access.hpp"
#include "corvanta/document/session/session_records.hpp"

namespace corvanta::store {

inline constexpr std::uint64_t kMiB = 1048576;

struct Settings {
    std::string operator_contact;
    std::string terms_url;
    std::string web_url;
    std::uint32_t connects_per_minute = 30;
    std::uint32_t publishes_per_hour = 10;
    std::uint32_t messages_per_second = 200;
    bool open_publish = false;
    std::uint64_t idle_secs = 30 * 86400;
    std::uint64_t max_file_mb = 64;  // the effective file size limit, in MiB
    std::uint64_t max_total_bytes = 10240 * kMiB;
    std::uint64_t max_files_per_ip = 20;
    std::uint64_t max_bytes_per_ip = 256 * kMiB;
    std::optional<doc::Access> team_access;  // none: no team file list
    std::uint64_t max_files = 1000;
    std::uint64_t max_file_bytes = 64 * kMiB;  // the file size limit, in bytes
    std::uint64_t max_links = 100;
    std::uint64_t compact_after = 1000;
    std::uint64_t compact_bytes = 16 * kMiB;
    doc::SessionLimits session{.max_message_bytes = 65 * kMiB,
                               .max_batch_changes = 500000,
                               .max_layers = 5000000,
                               .max_people = 256,
                               .max_name_chars = 64,
                               .max_recent_batches = 10000,
                               .max_recent_changes = 1000000,
                               .max_recent_bytes = 64 * kMiB};
    std::uint64_t max_plugins = 500;
    std::uint64_t max_plugin_bytes = 16 * kMiB;
    std::uint64_t max_plugins_bytes = 1024 * kMiB;
    std::uint64_t min_free_bytes = 1073741824;  // below this much free disk no change or file is taken
};

}  // namespace corvanta::store
