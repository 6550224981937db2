// An owned socket descriptor: closed when the holder drops it.
#pragma once

#include <utility>

namespace corvanta::net {

class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Socket& operator=(Socket&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    void close();

  private:
    int fd_ = -1;
};

// Shuts the socket down in both directions; errors are ignored. Ends a connection at once: every
// blocked read and write on any duplicate of it returns.
void shutdown_both(int fd);
inline void shutdown_both(const Socket& s) {
    shutdown_both(s.fd());
}

// A duplicate of `fd`, close-on-exec and numbered 3 or higher; -1 with errno set on failure.
int dup_fd(int fd);

}  // namespace corvanta::net
