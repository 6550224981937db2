// Serving: the life of a serving process, from the logger to the orderly stop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/base/fs.hpp"
#include "corvanta/base/result.hpp"
#include "corvanta/live/limits.hpp"
#include "corvanta/server/cli/command.hpp"

namespace corvanta::store {
class Store;
}

namespace corvanta::server {

// Running live-session hosting, as serving holds it.
class Hosting {
  public:
    virtual ~Hosting() = default;
    // Saves every open file, closes every connection and stops listening; a second call returns at once.
    virtual void stop() = 0;
    // Gives back what hosting still holds (after stop()).
    virtual void release() = 0;
};

// Starts hosting on the bound listener; the store moves into it. The error is the system's text.
Result<std::unique_ptr<Hosting>, std::string> start_hosting(fs::UniqueFd listener, store::Store&& store,
                                                            const live::HostingLimits& limits);

// Everything before waiting for the stop signal: checks, the store, the listener, server.json,
// hosting and the start lines. The error is the text to log.
Result<std::unique_ptr<Hosting>, std::string> serve(const Command& command);

// A live connection holds one descriptor (shared by every part of the server that handles it) and, at
// worst, one more for its file's change log; serving keeps a few dozen besides.
inline constexpr std::uint64_t kFilesPerConnection = 2;
inline constexpr std::uint64_t kFilesBesideConnections = 64;

// Raises the soft limit on open descriptors to the hard limit; the soft limit in effect afterwards.
std::uint64_t raise_open_files_limit();

// The start-up warning when `open_files` descriptors can't hold `max_connections` connections.
std::optional<std::string> open_files_warning(std::uint64_t open_files, std::uint64_t max_connections);

// The hard limit on open descriptors: what raise_open_files_limit would bring the soft limit to.
std::uint64_t open_files_reachable();

// The settings' warnings that serving logs at start, in order: those of Config::warnings, then the one
// about open files when `open_files` descriptors can't hold max_connections. check prints the same.
std::vector<std::string> start_warnings(const Config& config, std::uint64_t open_files);

// Sets up the logger, serves, waits for SIGINT or SIGTERM and stops in order. Gives the exit status:
// 0 after an orderly stop, 1 when serving failed to start.
int serving_run(Command command);

}  // namespace corvanta::server
