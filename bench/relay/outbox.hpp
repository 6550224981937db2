// A client's unsent bytes: the driver never blocks on a server that reads slowly (it keeps reading its
// other clients' deliveries meanwhile); what the server hasn't taken yet waits here, and its send time
// already runs.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace relay {

// Writes what the socket takes of `out` now and keeps the rest; false when the connection failed.
inline bool flush_out(int fd, std::vector<uint8_t>& out) {
    size_t off = 0;
    while (off < out.size()) {
        const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(off));
    return true;
}

// Queues `bytes` behind what is already waiting and writes what it can.
inline bool send_queued(int fd, std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return flush_out(fd, out);
}

}  // namespace relay
