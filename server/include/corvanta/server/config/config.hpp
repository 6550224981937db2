// The server's settings: one record of 28 keys, read from a TOML file (every key optional), checked
// before use, with the warnings that serving logs at start.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/base/result.hpp"
#include "corvanta/server/config/address.hpp"

namespace corvanta::server {

inline constexpr std::uint16_t kDefaultPort = 47900;
inline constexpr std::string_view kVersion = "0.13.1";

struct Config {
    std::string listen = "127.0.0.1:47900";
    std::string data = "corvanta-data";
    std::optional<std::string> public_url;
    std::uint64_t max_files = 1000;
    std::optional<std::uint64_t> max_file_mb;  // none: 16 when open_publish, else 64
    std::uint64_t max_links = 100;
    std::uint64_t max_connections = 512;
    std::uint64_t max_people = 256;
    std::uint64_t compact_after = 1000;
    std::uint64_t compact_mb = 16;
    std::uint64_t max_log_mb = 64;
    std::uint64_t max_plugins = 500;
    std::uint64_t max_plugin_mb = 16;
    std::uint64_t max_plugins_mb = 1024;
    bool open_publish = false;
    std::string operator_contact;
    std::string terms_url;
    std::optional<std::string> trusted_proxy;
    double idle_days = 30.0;
    std::uint64_t max_total_mb = 10240;
    std::uint64_t max_files_per_ip = 20;
    std::uint64_t max_mb_per_ip = 256;
    std::uint64_t max_connections_per_ip = 32;
    std::uint32_t connects_per_minute = 30;
    std::uint32_t publishes_per_hour = 10;
    std::uint32_t messages_per_second = 200;
    std::string team_files;
    std::string web_url;

    bool operator==(const Config&) const = default;

    // The settings of a file that sets no key.
    static Config defaults() { return Config{}; }
    // Reads a TOML file; values are not checked here. Errors: "can't read {path}: {system}" and
    // "{path}: {report}".
    static Result<Config, std::string> load(const std::string& path);
    // Maps TOML text (already known to be UTF-8) onto the record; the error is the reader's report.
    static Result<Config, std::string> from_toml(std::string_view text);

    // The first failed check's sentence.
    Result<void, std::string> validate() const;
    // The public address, when one is set.
    Result<std::optional<ServerAddress>, std::string> check_public_url() const;
    // The trimmed web address (empty when blank).
    Result<std::string, std::string> check_web_url() const;
    // The start-up warnings, in their fixed order.
    std::vector<std::string> warnings() const;

    // The file size limit in MiB in effect: max_file_mb, or 16 (public) or 64.
    std::uint64_t effective_file_mb() const;
};

// The 28 keys in their fixed order.
extern const std::array<std::string_view, 28> kConfigKeys;

}  // namespace corvanta::server
