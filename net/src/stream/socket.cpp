#include "corvanta/net/stream/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvanta::net {

void Socket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void shutdown_both(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

int dup_fd(int fd) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

}  // namespace corvanta::net
