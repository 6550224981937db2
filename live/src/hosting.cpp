/*
 * Runs a live session on a socket that is already listening. start_hosting reads the socket's
 * address, starts the hub on a thread of its own and then lets the loops accept connections, whose
 * events reach the hub through a channel. Hosting::stop undoes this in a set order: the hub ends,
 * accepting stops, and the open connections get a short time to close. The helpers in the hosting
 * namespace write an address as text and find this machine's address on the local network.
 */
#include "corvanta/live/hosting.hpp"
#include "corvanta/base/log_targets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "corvanta/base/log.hpp"
#include "corvanta/live/conn/loops.hpp"

namespace corvanta::live {

namespace {

// Waits for the hub's thread to end.
void join_quietly(std::unique_ptr<WorkerPool>& t) {
    t.reset();
}

}  // namespace

namespace hosting {

// IPv6 addresses are put in brackets so that the colon before the port can't be taken for part of
// the address. Any other family is read as IPv4.
std::string address_text(const sockaddr_storage& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET6) {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(&a);
        ::inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf);
        return "[" + std::string(buf) + "]:" + std::to_string(ntohs(s->sin6_port));
    }
    const auto* s = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(s->sin_port));
}

// Lets the kernel's routing choose the address instead of listing the interfaces. Empty when no
// socket can be made or neither probe leads to a usable address.
std::optional<net::IpAddr> lan_address() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    std::optional<net::IpAddr> found;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
        // The second probe is tried when the first has no route or gives an unusable address.
        for (const char* probe : {"192.0.2.1", "10.255.255.255"}) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(9);
            ::inet_pton(AF_INET, probe, &to.sin_addr);
            // Connecting a UDP socket only picks a route; nothing is sent.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) continue;
            sockaddr_storage local{};
            socklen_t len = sizeof local;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
            auto ip = net::IpAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&local));
            if (!ip) continue;
            const auto& b = ip->bytes();
            // The all-zero and loopback addresses are turned down, since other machines can't
            // reach this one by them.
            const bool usable =
                ip->is_v4() ? !(b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) && b[0] != 127
                            : !(*ip == net::IpAddr{} || ip->to_string() == "::" || ip->to_string() == "::1");
            if (usable) {
                found = ip;
                break;
            }
        }
    }
    ::close(fd);
    return found;
}

}  // namespace hosting

Result<Hosting, std::string> start_hosting(net::Socket listener, std::unique_ptr<hub::HubStore> store,
                                           HostingLimits limits, std::optional<hub::HostedFile> hosted,
                                           conn::Timings timings) {
    Hosting h;
    // Asked of the socket itself, so a listener bound to port 0 reports the port the kernel
    // picked.
    socklen_t len = sizeof h.listen_;
    if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&h.listen_), &len) != 0)
        return Err{std::string("can't read the listening address: ") + std::strerror(errno)};
    h.listen_text_ = hosting::address_text(h.listen_);
    h.port_ = h.listen_.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&h.listen_)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&h.listen_)->sin_port);

    auto [tx, rx] = unbounded_channel<hub::Event>();
    h.shared_ = std::make_unique<conn::Shared>();
    h.shared_->limits = limits;
    h.shared_->timings = timings;
    // Made before the hub, which takes its gate from the loops below.
    h.shared_->loops = std::make_shared<conn::Loops>(conn::loop_threads());
    h.stop_ = std::make_shared<std::atomic<bool>>(false);

    // Everything the hub needs is set here, before it moves into the job; from then on it belongs
    // to the hub's thread.
    auto hub_state = std::make_unique<hub::Hub>(std::move(store), h.shared_->in_flight, std::move(rx));
    if (hosted) hub_state->host_file(std::move(*hosted));
    hub_state->use_gate(h.shared_->loops->gate(), limits.queue_len);

    try {
        // Serving people: not background work. Its one job runs until the hub stops.
        h.hub_thread_ = std::make_unique<WorkerPool>(
            PoolOptions{.name = "hub", .background = false, .idle_end = std::chrono::milliseconds(0)});
        const bool started = h.hub_thread_->submit(Job([hub_state = std::move(hub_state)]() mutable {
            try {
                hub_state->run();
            } catch (...) {
                // Nothing would serve the connections any more, nor answer the stop.
                end_after_throw("the hub");
            }
            // Frees the hub on its own thread before the job ends, so joining that thread also
            // means the hub is gone.
            hub_state.reset();
        }));
        if (!started) return Err{std::string("can't start the hub thread")};
    } catch (const std::exception& e) {
        return Err{std::string("can't start the hub thread: ") + e.what()};
    }

    // One sending end stays here for Stop; the other goes to the shared state for the loops to
    // use.
    h.hub_ = tx;
    h.shared_->hub = std::move(tx);
    try {
        h.shared_->loops->listen(listener.fd(), *h.shared_);
    } catch (const std::exception& e) {
        (void)h.hub_.send(hub::Event{hub::Event::Stop{}});
        // The hub is already running at this point, so it has to be stopped and joined before the
        // error is returned.
        join_quietly(h.hub_thread_);
        // Marks the session as stopped, so that the destructor of h doesn't go through stop again.
        h.stop_->store(true);
        return Err{std::string("can't start accepting: ") + e.what()};
    }
    // Moved only once accepting has begun; on the error paths above, the parameter still owns the
    // socket and closes it.
    h.listener_ = std::move(listener);
    // The hub keeps running as long as a sending end is held: the loops' and ours.
    h.shared_->hub = hub::EventSender{};

    CV_LOG_INFO(target::kHosting, "live session: listening on " + h.listen_text_);
    return h;
}

Hosting::~Hosting() {
    stop();
}

// Can be called more than once: the exchange lets only the first call through, and a null stop_
// means hosting never got far enough to need stopping. The destructor relies on this.
void Hosting::stop() {
    if (!stop_ || stop_->exchange(true)) return;
    (void)hub_.send(hub::Event{hub::Event::Stop{}});
    // Waits for the hub to finish before the listener and the connections are dealt with.
    join_quietly(hub_thread_);

    shared_->loops->stop_listening();
    listener_.close();

    // The connections get at most 2 seconds to end: the loops say when the last one has closed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        // Reset before the count is read: if the last connection closes between the check and the
        // wait, its signal is kept and the wait returns at once. The other way round, the reset
        // could wipe that signal and the wait would run the full 2 seconds.
        shared_->none_live->reset();
        if (shared_->live.load() == 0 || !shared_->none_live->wait_until(deadline)) break;
    }

    // Gives up this object's sending end once the wait is over, whether the connections closed or
    // the time ran out.
    hub_ = hub::EventSender{};
    CV_LOG_INFO(target::kHosting, "live session: stopped listening on " + listen_text_);
}

}  // namespace corvanta::live
