/*
 * Shares ownership of a descriptor, closing it when the last holder lets go; release hands it out
 * only to a sole holder.
 */
#include "corvanta/net/stream/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace corvanta::net {

Socket::Owner::~Owner() {
    if (fd >= 0) ::close(fd);
}

void Socket::close() {
    owner_.reset();
    fd_ = -1;
}

int Socket::release() {
    const int fd = std::exchange(fd_, -1);
    if (!owner_) return -1;
    if (owner_.use_count() != 1) {
        owner_.reset();
        return -1;
    }
    owner_->fd = -1;
    owner_.reset();
    return fd;
}

void shutdown_both(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

int dup_fd(int fd) {
    // Starting at 3 keeps the copy off the standard streams.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

}  // namespace corvanta::net
