// The relay driver's mode for a y-websocket server: each client is a WebSocket to ws://HOST:PORT/room-N
// speaking the y-protocols sync messages, sending updates made beforehand by a Yjs script (see
// bench/load/make_updates.js) and timing the server's echo of each to the other members of its room.
#pragma once

#include <cstdint>
#include <string>

#include "series.hpp"

namespace relay::yws {

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string updates;  // the file of premade updates
    int threads = 4;
    RunShape shape;
};

// Runs the load and prints the report; the exit status.
int run(const Options& o);

}  // namespace relay::yws
