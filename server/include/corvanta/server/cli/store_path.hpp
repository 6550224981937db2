// How a command reaches the data directory: directly when its lock is free, through the running
// server otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "corvanta/store/store.hpp"

namespace corvanta::server {

// Wall-clock UNIX seconds, 0 before 1970.
std::uint64_t now_secs();

// Why the server key was kept back from the address `where` of the server using `data`: the texts of
// the checks of the lock's holder (`why`), or, when that holder runs in a PID namespace this process
// doesn't share (`sight`), that the command must run where the server runs.
std::string key_kept_back(const std::string& data, const std::string& why, const std::string& where,
                          store::HolderSight sight);

}  // namespace corvanta::server
