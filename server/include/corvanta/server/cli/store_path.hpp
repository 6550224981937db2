// How a command reaches the data directory: directly when its lock is free, through the running
// server otherwise.
#pragma once

#include <cstdint>

namespace corvanta::server {

// Wall-clock UNIX seconds, 0 before 1970.
std::uint64_t now_secs();

}  // namespace corvanta::server
