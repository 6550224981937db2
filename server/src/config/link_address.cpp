/*
 * Chooses the address that links carry. A configured public URL comes first, then the listening
 * address; if that is unspecified, the LAN address stands in, or loopback when there is none.
 */
#include "corvanta/server/config/link_address.hpp"

#include <algorithm>

#include "corvanta/live/hosting.hpp"

namespace corvanta::server {

std::optional<SockAddr> lan_address() {
    const auto ip = live::hosting::lan_address();
    if (!ip) return std::nullopt;
    SockAddr a;
    a.v6 = ip->is_v6();
    std::copy(ip->bytes().begin(), ip->bytes().begin() + static_cast<std::ptrdiff_t>(ip->size()),
              a.ip.begin());
    if (a.is_unspecified() || a.is_loopback()) return std::nullopt;
    return a;
}

Result<ServerAddress, std::string> link_address(const Config& config, const SockAddr& listen) {
    auto pub = config.check_public_url();
    // An invalid public URL ends here with its error; only an absent one goes on to the listening
    // address.
    if (!pub) return Err{std::move(pub).error()};
    if (*pub) return std::move(**pub);
    SockAddr chosen = listen;
    if (listen.is_unspecified()) {
        if (auto lan = lan_address()) {
            chosen = *lan;
        } else {
            chosen = listen.unspecified_to_loopback();
        }
        // The LAN address carries no port, so the listener's is filled in.
        chosen.port = listen.port;
        chosen.flowinfo = 0;
        chosen.scope_id = 0;
    }
    return ServerAddress::of(chosen);
}

}  // namespace corvanta::server
