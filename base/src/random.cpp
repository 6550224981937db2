/*
 * Gets secure random bytes from the kernel and makes tokens, ids and integers of them. getrandom
 * comes first, with the device files as the way out when that call is missing or refused. The
 * makers take their bytes from a Source, and an empty Source means the kernel. Failures come back
 * as text in the Result.
 */
#include "corvanta/base/random.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "corvanta/base/encoding.hpp"

namespace corvanta::random {

namespace {

std::string failure(int err) {
    return "no secure random numbers: " + std::system_category().message(err);
}

// Waits until the kernel's pool is initialised (readable /dev/random), then reads /dev/urandom.
Result<void, std::string> fill_from_device(std::span<std::uint8_t> out) {
    // Opened only to be polled; no byte is read from it.
    const int rnd = ::open("/dev/random", O_RDONLY | O_CLOEXEC);
    if (rnd < 0) return Err{failure(errno)};
    pollfd p{rnd, POLLIN, 0};
    int rc;
    do {
        // No timeout: early after boot this can block until the pool is ready.
        rc = ::poll(&p, 1, -1);
    } while (rc < 0 && errno == EINTR);
    // Saved before close, which may change errno.
    const int poll_err = errno;
    ::close(rnd);
    if (rc < 0) return Err{failure(poll_err)};

    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err{failure(errno)};
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return Err{failure(err)};
        }
        // Zero bytes would leave done where it is and loop forever, so an ended device counts as a
        // failure.
        if (n == 0) {
            ::close(fd);
            return Err{std::string("no secure random numbers: the random device ended")};
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {};
}

}  // namespace

Result<void, std::string> fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // ENOSYS means a kernel without the call; EPERM can come from a sandbox's system call
            // filter.
            if (errno == ENOSYS || errno == EPERM) {
                // Only reached before any byte was written by getrandom in practice; refill it all.
                return fill_from_device(out);
            }
            return Err{failure(errno)};
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

namespace {

Result<void, std::string> fill_from(const Source& source, std::span<std::uint8_t> out) {
    return source ? source(out) : fill(out);
}

}  // namespace

// 16 bytes put 128 random bits in the token.
Result<std::string, std::string> token(const Source& source) {
    std::array<std::uint8_t, 16> bytes{};
    CV_CHECK(fill_from(source, bytes));
    return base64::encode_url(bytes);
}

Result<std::string, std::string> hex_id(const Source& source) {
    std::array<std::uint8_t, 8> bytes{};
    CV_CHECK(fill_from(source, bytes));
    return hex::lower(bytes);
}

Result<std::uint64_t, std::string> u64(const Source& source) {
    std::array<std::uint8_t, 8> bytes{};
    CV_CHECK(fill_from(source, bytes));
    std::uint64_t v = 0;
    // The first byte is the lowest: 01 followed by seven zero bytes gives 1. A Source with fixed
    // bytes thus gives the same number on machines of either byte order.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | bytes[static_cast<std::size_t>(i)];
    return v;
}

Result<std::string, std::string> token() {
    return token(Source{});
}

Result<std::string, std::string> hex_id() {
    return hex_id(Source{});
}

Result<std::uint64_t, std::string> u64() {
    return u64(Source{});
}

}  // namespace corvanta::random
