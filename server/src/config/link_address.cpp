#include "corvanta/server/config/link_address.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "corvanta/base/fs.hpp"

namespace corvanta::server {

namespace {

std::optional<SockAddr> local_address_towards(const SockAddr& target) {
    fs::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    sockaddr_storage any{};
    const unsigned any_len = SockAddr::v4(0, 0, 0, 0, 0).to_sockaddr(any);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), any_len) != 0) return std::nullopt;
    sockaddr_storage to{};
    const unsigned to_len = target.to_sockaddr(to);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), to_len) != 0) return std::nullopt;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
    auto a = SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&local));
    if (!a || a->is_unspecified() || a->is_loopback()) return std::nullopt;
    return a;
}

}  // namespace

std::optional<SockAddr> lan_address() {
    if (auto a = local_address_towards(SockAddr::v4(192, 0, 2, 1, 9))) return a;
    return local_address_towards(SockAddr::v4(10, 255, 255, 255, 9));
}

Result<ServerAddress, std::string> link_address(const Config& config, const SockAddr& listen) {
    auto pub = config.check_public_url();
    if (!pub) return Err{std::move(pub).error()};
    if (*pub) return std::move(**pub);
    SockAddr chosen = listen;
    if (listen.is_unspecified()) {
        if (auto lan = lan_address()) {
            chosen = *lan;
        } else {
            chosen = listen.unspecified_to_loopback();
        }
        chosen.port = listen.port;
        chosen.flowinfo = 0;
        chosen.scope_id = 0;
    }
    return ServerAddress::of(chosen);
}

}  // namespace corvanta::server
