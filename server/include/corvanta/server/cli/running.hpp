// server.json: where a serving process listens, written at every serving start and read by commands
// that find the data directory locked.
#pragma once

#include <cstdint>
#include <string>

#include "corvanta/base/result.hpp"
#include "corvanta/server/config/address.hpp"

namespace corvanta::server {

struct Running {
    SockAddr listen;
    std::uint32_t pid = 0;

    // The exact text: four lines, no line feed after the closing brace.
    static std::string text(const SockAddr& listen, std::uint32_t pid);
    // Writes data/server.json for this process. Error: "can't write server.json: {system}".
    static Result<void, std::string> write(const std::string& data, const SockAddr& listen);
    // Reads data/server.json; an unspecified address comes back as the loopback address of its family.
    static Result<Running, std::string> read(const std::string& data);
};

}  // namespace corvanta::server
