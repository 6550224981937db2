// Serving: the life of a serving process, from the logger to the orderly stop.
#pragma once

#include "corvanta/server/cli/command.hpp"

namespace corvanta::server {

// Sets up the logger, starts serving, waits for SIGINT or SIGTERM and stops in order. Gives the exit
// status: 0 after an orderly stop, 1 when serving failed to start.
int serving_run(Command command);

}  // namespace corvanta::server
