/*
 * Reads and writes a socket, plain or through TLS, and bounds the bytes that connections have read
 * but not yet consumed. NetStream::read receives data and charges it to a ReadAccount, which adds
 * it to connection, address and server counters until consumed gives it back. When the server
 * total is over budget, ReadRegistry sheds the connection holding the most. Writes go through a
 * SharedSocket, whose mutex keeps each write whole.
 */
#include "corvanta/net/stream/stream.hpp"
#include "corvanta/base/log_targets.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corvanta/base/log.hpp"

namespace corvanta::net {

namespace {

IoResult<void> set_timeout(int fd, int option, std::chrono::microseconds timeout) {
    // The kernel takes a zero timeval as no time-out at all, so zero is refused rather than turned
    // into an endless wait.
    if (timeout.count() <= 0) return Err{IoError::other("a zero time-out")};
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return Err{IoError::from_errno(errno)};
    return {};
}

}  // namespace

IoError IoError::from_errno(int e) {
    // A socket time-out set with SO_RCVTIMEO or SO_SNDTIMEO also ends in EAGAIN, so it shows up as
    // WouldBlock, not TimedOut.
    if (e == EAGAIN || e == EWOULDBLOCK) return IoError{Kind::WouldBlock, e, {}};
    if (e == ETIMEDOUT) return IoError{Kind::TimedOut, e, {}};
    if (e == EINTR) return IoError{Kind::Interrupted, e, {}};
    return IoError{Kind::Other, e, {}};
}

std::string IoError::fmt() const {
    switch (kind) {
        case Kind::TimedOut:
            return "timed out";
        case Kind::Busy:
            return std::string(kBusyReading);
        default:
            break;
    }
    if (code != 0) return std::strerror(code);
    return detail.empty() ? "an input or output error" : detail;
}

IoResult<void> set_receive_timeout(int fd, std::chrono::microseconds timeout) {
    return set_timeout(fd, SO_RCVTIMEO, timeout);
}

IoResult<void> set_send_timeout(int fd, std::chrono::microseconds timeout) {
    return set_timeout(fd, SO_SNDTIMEO, timeout);
}

IoResult<void> SharedSocket::send_all(const uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that could end the process. A send may take only part of the data, hence the loop; after
        // an error, some bytes may already have gone out.
        const ssize_t n = ::send(socket_.fd(), data + done, size - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err{IoError::from_errno(errno)};
        }
        if (n == 0) return Err{IoError::other("failed to write whole buffer")};
        done += static_cast<std::size_t>(n);
    }
    return {};
}

IoResult<void> SharedSocket::write_all(ByteSpan bytes, TlsSession* tls) {
    const std::lock_guard lock(mutex_);
    if (tls != nullptr) {
        // The write mutex is taken before the TLS lock. Reads take only the TLS lock, so the two
        // can't deadlock.
        const std::lock_guard tls_lock(tls->lock);
        return tls->write(socket_.fd(), bytes);
    }
    return send_all(bytes.data(), bytes.size());
}

IoResult<std::size_t> NetStream::read(std::span<uint8_t> out) {
    for (;;) {
        if (deadline_) {
            const auto now = clock::monotonic_now();
            if (now >= *deadline_) return Err{IoError{IoError::Kind::TimedOut, ETIMEDOUT, {}}};
            auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(*deadline_ - now);
            // Less than a microsecond left rounds down to zero, which set_receive_timeout would
            // refuse.
            if (remaining.count() < 1) remaining = std::chrono::microseconds(1);
            CV_CHECK(set_receive_timeout(socket_.fd(), remaining));
        }
        ssize_t n;
        if (tls_) {
            const std::lock_guard lock(tls_->lock);
            auto r = tls_->read(socket_.fd(), out);
            if (!r.ok()) {
                // Going round again lets the deadline check at the top decide: it either reports
                // TimedOut or waits for the time still left.
                if (deadline_ && r.error().is_timeout()) continue;
                return Err{r.error()};
            }
            n = static_cast<ssize_t>(*r);
        } else {
            if (nonblocking_ && drained_) return Err{IoError{IoError::Kind::WouldBlock, EAGAIN, {}}};
            n = ::recv(socket_.fd(), out.data(), out.size(), nonblocking_ ? MSG_DONTWAIT : 0);
            // A short read means the socket had no more to give, so while drained_ stays set the
            // next read answers WouldBlock without a system call.
            if (nonblocking_ && !ended_ && n > 0 && static_cast<std::size_t>(n) < out.size()) drained_ = true;
            if (n < 0) {
                const int e = errno;
                if (deadline_ && (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)) continue;
                return Err{IoError::from_errno(e)};
            }
        }
        const auto k = static_cast<std::size_t>(n);
        // The end of the stream is charged too, as 0 bytes. A connection shed by another thread
        // therefore reports Busy here rather than a normal end.
        if (account_) CV_CHECK(account_->charge(k));
        return k;
    }
}

IoResult<void> NetStream::write(ByteSpan bytes) {
    return write_->write_all(bytes, tls_.get());
}

IoResult<DupStreams> dup_socket(Socket socket, std::shared_ptr<TlsSession> tls) {
    if (!socket.valid()) return Err{IoError::from_errno(EBADF)};
    Socket shared = socket.share();
    Socket reading = socket.share();
    Socket writing = socket.share();
    // Both streams get the same handle, so writes from either one queue on one mutex.
    auto handle = std::make_shared<SharedSocket>(std::move(shared));
    return DupStreams{NetStream(std::move(reading), handle, tls), NetStream(std::move(writing), handle, tls),
                      std::move(socket)};
}

ReadAccount open_stream(uint64_t id, int fd, std::shared_ptr<ReadRegistry> registry, SharedCounter address,
                        SharedCounter server, uint64_t address_budget, uint64_t server_budget) {
    return open_stream(id, Socket(dup_fd(fd)), std::move(registry), std::move(address), std::move(server),
                       address_budget, server_budget);
}

ReadAccount open_stream(uint64_t id, Socket dup, std::shared_ptr<ReadRegistry> registry,
                        SharedCounter address, SharedCounter server, uint64_t address_budget,
                        uint64_t server_budget) {
    SharedCounter connection;
    auto shed = std::make_shared<std::atomic<bool>>(false);
    // Without a valid descriptor there is nothing to shut down, so the connection is left out of
    // the registry. Its bytes still count, but no other connection can shed it.
    if (dup.valid()) {
        // Declared outside the lock so that a replaced entry, and the socket it holds, is
        // destroyed after the mutex is free.
        ReadRegistry::Entry replaced;
        {
            const std::lock_guard lock(registry->mutex_);
            auto& slot = registry->entries_[id];
            replaced = std::move(slot);
            slot = ReadRegistry::Entry{connection, address, shed, std::move(dup)};
        }
    }
    return ReadAccount(connection, shed, std::move(address), std::move(server), std::move(registry), id,
                       address_budget, server_budget);
}

ReadAccount::~ReadAccount() {
    if (!registry_) return;  // moved from
    consumed();
    ReadRegistry::Entry dropped;
    {
        const std::lock_guard lock(registry_->mutex_);
        auto it = registry_->entries_.find(id_);
        // The id may have been registered again since; the shared flag's pointer tells this
        // account's own entry from a newer one.
        if (it != registry_->entries_.end() && it->second.shed == shed_) {
            dropped = std::move(it->second);
            registry_->entries_.erase(it);
        }
    }
}

void ReadAccount::consumed() {
    // The swap lets one side alone claim the bytes: if shed_one has already taken them, this finds
    // 0 and subtracts nothing twice.
    const uint64_t old = connection_.swap(0);
    if (old != 0) {
        address_.sub(old);
        server_.sub(old);
    }
}

IoResult<void> ReadAccount::charge(uint64_t k) {
    const IoError busy{IoError::Kind::Busy, 0, {}};
    if (shed_->load()) return Err{busy};
    connection_.add(k);
    const uint64_t at_address = address_.add(k);
    uint64_t total = server_.add(k);
    if (at_address > address_budget_) return Err{busy};
    // With a budget of 100 and a total of 130, shedding a connection that holds 50 leaves 80 and
    // the read goes on. On a Busy return the added bytes stay counted until consumed runs, at the
    // latest in the destructor.
    while (total > server_budget_) {
        if (!registry_->shed_one(id_, server_)) return Err{busy};
        total = server_.load();
    }
    return {};
}

bool ReadRegistry::shed_one(uint64_t self, const SharedCounter& server) {
    const std::lock_guard lock(mutex_);
    Entry* biggest = nullptr;
    uint64_t biggest_id = 0;
    uint64_t most = 0;
    for (auto& [id, e] : entries_) {
        if (e.shed->load()) continue;
        const uint64_t n = e.connection.load();
        if (biggest == nullptr || n > most) {
            biggest = &e;
            biggest_id = id;
            most = n;
        }
    }
    // The caller takes part in the search, so when it holds the most it is refused itself instead
    // of a smaller connection being shed.
    if (biggest == nullptr || biggest_id == self || most == 0) return false;
    CV_LOG_INFO(target::kNet, "event=shed conn=" + std::to_string(biggest_id) + " reason=reading_bytes");
    // The flag is set before the shutdown, so a reader woken by it finds the flag in charge. The
    // entry stays until its account is destroyed, and later searches skip it.
    biggest->shed->store(true);
    const uint64_t old = biggest->connection.swap(0);
    biggest->address.sub(old);
    server.sub(old);
    shutdown_both(biggest->socket);
    return true;
}

std::size_t ReadRegistry::size() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace corvanta::net
