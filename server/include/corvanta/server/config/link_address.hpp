// The address that share links and the publishing address name.
#pragma once

#include <optional>
#include <string>

#include "corvanta/base/result.hpp"
#include "corvanta/server/config/address.hpp"
#include "corvanta/server/config/config.hpp"

namespace corvanta::server {

// An address of this machine that other machines can reach (hosting's probe); nothing when there is
// none.
std::optional<SockAddr> lan_address();

// `public_url` when set; otherwise ws:// and the listen address, an unspecified address replaced by the
// LAN address (or loopback when there is none).
Result<ServerAddress, std::string> link_address(const Config& config, const SockAddr& listen);

}  // namespace corvanta::server
