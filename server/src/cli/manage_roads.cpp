// The two roads of a management or plugin directory request: through the running server's management
// connection, and on a store this process opened.
#include "corvanta/server/config/config.hpp"
#include "corvanta/server/manage/client.hpp"
#include "corvanta/server/manage_hooks.hpp"
#include "corvanta/store/store.hpp"

namespace corvanta::server {

Result<doc::ManageReply, std::string> manage_directly(store::Store& store,
                                                      const doc::ManageRequest& request) {
    // No live session exists here: every file shows its stored sequence number and nobody in it, and
    // the effects on live sessions are dropped.
    auto outcome =
        store.manage(net::IpAddr::v4(127, 0, 0, 1), request,
                     [](std::string_view) -> std::optional<store::FilePresence> { return std::nullopt; });
    return std::move(outcome.reply);
}

Result<std::vector<doc::ManageReply>, std::string> remote_manage(
    const ServerAddress& address, const std::string& key, const std::vector<doc::ManageRequest>& requests,
    PeerCheck check_peer) {
    manage::ClientSettings settings;
    settings.check_peer = std::move(check_peer);
    return manage::run_requests(address, key, requests, settings);
}

Result<doc::DirectoryReply, std::string> remote_directory(const ServerAddress& address,
                                                          const std::string& key,
                                                          const doc::DirectoryRequest& request,
                                                          PeerCheck check_peer) {
    manage::ClientSettings settings;
    settings.check_peer = std::move(check_peer);
    return manage::open_directory(address, key, request, settings);
}

Result<void, std::string> reach_server(const ServerAddress& address, PeerCheck check_peer) {
    manage::ClientSettings settings;
    settings.check_peer = std::move(check_peer);
    auto c = manage::connect(address, settings);
    if (!c.ok()) return Err{c.error()};
    return {};
}

}  // namespace corvanta::server
