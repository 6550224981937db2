// The management client: the side of the wire protocol that a command uses to talk to a running
// server. It opens a connection (TCP with a time-out, TLS for a wss address, the WebSocket client
// handshake) and runs one session on it: a management session, which presents the server key and sends
// management requests, or a plugin directory session, which sends one directory request. Every call
// runs on the calling thread and blocks within the time-outs of the `HostingLimits`.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corvanta/base/result.hpp"
#include "corvanta/document/messages/library_messages.hpp"
#include "corvanta/document/messages/manage_messages.hpp"
#include "corvanta/document/messages/messages.hpp"
#include "corvanta/live/limits.hpp"
#include "corvanta/net/stream/stream.hpp"
#include "corvanta/net/websocket/websocket.hpp"
#include "corvanta/server/config/address.hpp"
#include "corvanta/server/config/config.hpp"

namespace corvanta::server::manage {

using Text = std::string;

// What this client can do, named after its version in a management hello.
inline constexpr std::string_view kClientFeatures = "signals hosting comments packed";

// An open WebSocket client connection.
struct Connection {
    net::NetStream stream;
    net::Socket socket;                    // kept open for the stream's duplicates
    std::shared_ptr<net::TlsSession> tls;  // for a wss address
    std::unique_ptr<net::ws::Reader> reader;
    uint64_t limit = 0;

    Connection(net::NetStream s, net::Socket sock, std::shared_ptr<net::TlsSession> t)
        : stream(std::move(s)), socket(std::move(sock)), tls(std::move(t)) {}
};

// Resolves the host, connects within `timeout` (each resolved address in turn), sets the socket's
// time-outs and, for wss, runs the TLS handshake.
Result<net::NetStream, Text> connect_tcp(const ServerAddress& address, std::chrono::milliseconds timeout,
                                         const live::HostingLimits& limits, net::Socket* keep,
                                         std::shared_ptr<net::TlsSession>* tls);

// The whole connection: TCP, TLS for wss, the WebSocket client handshake; afterwards the receive
// time-out is `manage_timeout`.
Result<std::unique_ptr<Connection>, Text> connect(const ServerAddress& address,
                                                  const live::HostingLimits& limits,
                                                  std::chrono::milliseconds timeout);

// The TLS session for an already connected socket, checked against `host` (host text with its port).
Result<std::shared_ptr<net::TlsSession>, Text> tls_handshake(int fd, std::string_view host);

// Sends one message as one binary WebSocket message.
Result<void, Text> send(Connection& c, const doc::ClientMessage& message);
// Reads until a management reply (or a directory reply) or an error decides.
Result<doc::ManageReply, Text> read_reply(Connection& c, uint64_t max_message);
Result<doc::DirectoryReply, Text> read_directory_reply(Connection& c, uint64_t max_message);
// The closing handshake (at most 2 seconds); consumes the connection.
void close(std::unique_ptr<Connection> c);

// A management session: hello with the key, the ready answer, one reply per request, close.
Result<std::vector<doc::ManageReply>, Text> run_requests(const ServerAddress& address, const std::string& key,
                                                         std::vector<doc::ManageRequest> requests,
                                                         const live::HostingLimits& limits,
                                                         std::chrono::milliseconds timeout);

// A plugin directory session with one request.
Result<doc::DirectoryReply, Text> open_directory(const ServerAddress& address, const std::string& key,
                                                 doc::DirectoryRequest request,
                                                 const live::HostingLimits& limits,
                                                 std::chrono::milliseconds timeout);

}  // namespace corvanta::server::manage
