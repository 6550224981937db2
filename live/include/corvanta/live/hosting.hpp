// Hosting live sessions: the hub thread and the event loops, which accept on a bound listener, and
// their ordered stop (hub first, so every file is saved and everyone told to reconnect; then the loops
// let go of the listener, which is closed; then a short wait for the connections, which the loops
// close).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "corvanta/base/result.hpp"
#include "corvanta/live/conn/connection.hpp"
#include "corvanta/live/hub/hub.hpp"
#include "corvanta/live/limits.hpp"
#include "corvanta/net/address/ip.hpp"
#include "corvanta/net/stream/socket.hpp"

namespace corvanta::live {

class Hosting {
  public:
    Hosting() = default;
    Hosting(Hosting&&) noexcept = default;
    Hosting& operator=(Hosting&&) = delete;
    Hosting(const Hosting&) = delete;
    Hosting& operator=(const Hosting&) = delete;
    // Stops first (nothing happens when it already was).
    ~Hosting();

    // Stops hosting: the hub saves every open file and closes every client with 1012, the loops stop
    // accepting and the listener is closed, and the connections get at most 2 seconds to end. Only the
    // first call acts.
    void stop();

    // The listener's local address, as "address:port" ("[v6]:port").
    const std::string& listen_text() const { return listen_text_; }
    uint16_t port() const { return port_; }
    // Connections accepted and not yet closed.
    uint64_t live() const { return shared_ ? shared_->live.load() : 0; }

  private:
    friend Result<Hosting, std::string> start_hosting(net::Socket, std::unique_ptr<hub::HubStore>,
                                                      HostingLimits, std::optional<hub::HostedFile>,
                                                      conn::Timings);
    hub::EventSender hub_;
    sockaddr_storage listen_{};
    std::string listen_text_;
    uint16_t port_ = 0;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::unique_ptr<conn::Shared> shared_;
    std::optional<std::thread> hub_thread_;
    net::Socket listener_;
};

Result<Hosting, std::string> start_hosting(net::Socket listener, std::unique_ptr<hub::HubStore> store,
                                           HostingLimits limits, std::optional<hub::HostedFile> hosted,
                                           conn::Timings timings);

namespace hosting {

// Starts the hub thread "hub" and the event loops "loop-N", which accept on a bound, listening
// socket.
// The store belongs to the hub thread until the hub stops.
inline Result<Hosting, std::string> start(net::Socket listener, std::unique_ptr<hub::HubStore> store,
                                          HostingLimits limits,
                                          std::optional<hub::HostedFile> hosted = std::nullopt,
                                          conn::Timings timings = {}) {
    return start_hosting(std::move(listener), std::move(store), std::move(limits), std::move(hosted),
                         timings);
}

// The address this machine uses toward other hosts on its network (no packet is sent); nothing when it
// has only loopback.
std::optional<net::IpAddr> lan_address();

// The address to connect to for waking a listener on `listen`: unspecified becomes loopback.
sockaddr_storage wake_address(const sockaddr_storage& listen);
// "a.b.c.d:port" or "[v6]:port".
std::string address_text(const sockaddr_storage& address);

}  // namespace hosting

}  // namespace corvanta::live
