// The runtime limits derived from the settings: bytes, seconds and the values that depend on whether
// the server is open to the public. Every conversion saturates at the largest 64-bit value.
#pragma once

#include <cstdint>

#include "corvanta/live/limits.hpp"
#include "corvanta/server/config/config.hpp"
#include "corvanta/store/settings.hpp"

namespace corvanta::server {

// x MiB in bytes; the largest value when that doesn't fit.
std::uint64_t mib_bytes(std::uint64_t x);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

// The largest message after the hello: the larger of the file and plugin limits plus 1 MiB, at least
// 64 MiB on a closed server.
std::uint64_t message_limit(const Config& c);

// The settings the file store runs under.
store::Settings settings(const Config& c);

// The limits live-session hosting and the management client run under.
live::HostingLimits hosting_limits(const Config& c);

}  // namespace corvanta::server
