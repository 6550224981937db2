// The two roads of a management or plugin directory request: on an opened store, and through the
// running server's management connection.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "corvanta/base/result.hpp"
#include "corvanta/document/messages/library_messages.hpp"
#include "corvanta/document/messages/manage_messages.hpp"
#include "corvanta/server/config/address.hpp"

namespace corvanta::store {
class Store;
}

namespace corvanta::server {

// Runs one management request on a store this process opened (peer 127.0.0.1, no live sessions); the
// effects on live sessions are dropped.
Result<doc::ManageReply, std::string> manage_directly(store::Store& store, const doc::ManageRequest& request);

// Asked of a connection's socket before the server key goes over it: the error that keeps the key back.
using PeerCheck = std::function<Result<void, std::string>(int fd)>;

// Sends requests over one management connection (ws, the server key) and gives the replies.
Result<std::vector<doc::ManageReply>, std::string> remote_manage(
    const ServerAddress& address, const std::string& key, const std::vector<doc::ManageRequest>& requests,
    PeerCheck check_peer);
// One plugin directory request over a directory connection with the server key.
Result<doc::DirectoryReply, std::string> remote_directory(const ServerAddress& address,
                                                          const std::string& key,
                                                          const doc::DirectoryRequest& request,
                                                          PeerCheck check_peer);

// Connects to `address` as a management connection would (TCP, TLS for wss, the WebSocket handshake)
// and closes again at once, sending nothing: the connection's error text, or success. `check_peer`, when
// given, is asked of the connection as the management connection asks it.
Result<void, std::string> reach_server(const ServerAddress& address, PeerCheck check_peer = {});

// "can't read the server key: {}" or the trimmed key of data/server.key (at most 4096 bytes).
Result<std::string, std::string> read_server_key_file(const std::string& data);

}  // namespace corvanta::server
