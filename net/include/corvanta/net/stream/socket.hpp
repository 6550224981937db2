// An owned socket descriptor: closed when the holder drops it, or, when it has been shared, when the
// last of its holders drops it. Holders of one socket see the same descriptor number, which stays valid
// (and can't be reused for another socket) while any of them holds it.
#pragma once

#include <memory>
#include <utility>

namespace corvanta::net {

class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd), owner_(fd >= 0 ? std::make_shared<Owner>(fd) : nullptr) {}
    Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), owner_(std::move(o.owner_)) {}
    Socket& operator=(Socket&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
            owner_ = std::move(o.owner_);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Another holder of the same descriptor (instead of a duplicate descriptor: a connection holds one
    // descriptor however many parts of the server hold it). Invalid when this one is.
    Socket share() const {
        Socket s;
        s.fd_ = fd_;
        s.owner_ = owner_;
        return s;
    }
    // Gives the descriptor up without closing it; -1 while other holders share it (this holder lets go
    // of it all the same).
    int release();
    // Lets go of the descriptor: closes it unless other holders share it.
    void close();

  private:
    struct Owner {
        explicit Owner(int f) : fd(f) {}
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
        ~Owner();
        int fd;
    };
    int fd_ = -1;
    std::shared_ptr<Owner> owner_;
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
