// Serving: the life of a serving process, from the logger to the orderly stop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The exit statuses of the program. docs/operating.md lists them, and the service unit restarts the
// server after every status but kUsage and kNoPermission, which no start again mends.
namespace exit_status {
inline constexpr int kDone = 0;  // an orderly stop (SIGTERM, SIGINT, SIGHUP); a command that did its work
// A start that failed on what may pass (the port taken, the data directory in use, a failing disk); a
// command that failed.
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;  // a wrong command line or settings file
// EX_NOPERM: the server's user may not use the data directory, a file in it or the port: the directory
// or file belongs to another user or has a mode that shuts the user out, the file system is read-only
// (a --data outside the service's ReadWritePaths=), or the port is below 1024.
inline constexpr int kNoPermission = 77;
}  // namespace exit_status

// Why serving didn't start: the text to log and the exit status.
struct StartFailure {
    int status = exit_status::kFailed;
    std::string text;
};

// Starts hosting on the bound listener; the store moves into it. The error is the system's text.
Result<std::unique_ptr<Hosting>, std::string> start_hosting(fs::UniqueFd listener, store::Store&& store,
                                                            const live::HostingLimits& limits);

// Everything before waiting for the stop signal: checks, the store, the listener, server.json,
// hosting and the start lines.
Result<std::unique_ptr<Hosting>, StartFailure> serve(const Command& command);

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
// kDone after an orderly stop, else the StartFailure's.
int serving_run(Command command);

// A start of the server refused before serving began (a wrong command line or settings file): sets up
// the logger as serving does, logs `text` as an error whatever the log's filter, and gives kUsage.
int refuse_start(std::string_view text);

}  // namespace corvanta::server
