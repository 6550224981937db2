// The management client: the side of the wire protocol that a command uses to talk to a running
// server. It opens a connection (TCP with a time-out, TLS for a wss address, the WebSocket client
// handshake) and runs one session on it: a management session, which presents the server key and sends
// management requests, or a plugin directory session, which sends one directory request. Every call
// runs on the calling thread and blocks within the time-outs of its `ClientSettings`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvanta/base/result.hpp"
#include "corvanta/document/messages/library_messages.hpp"
#include "corvanta/document/messages/manage_messages.hpp"
#include "corvanta/document/messages/messages.hpp"
#include "corvanta/net/stream/stream.hpp"
#include "corvanta/net/websocket/websocket.hpp"
#include "corvanta/server/config/address.hpp"
#include "corvanta/server/config/config.hpp"

namespace corvanta::server::manage {

using Text = std::string;

// What this client can do, named after its version in a management hello.
inline constexpr std::string_view kClientFeatures = "signals hosting comments packed";

// The time-outs and the reply size the client works with. Connecting to one resolved address takes
// at most `connect_timeout`; until the WebSocket handshake is done a receive waits `read_timeout`, and
// afterwards (the server's answers) `reply_timeout`; every send waits `write_timeout`. A message or frame
// from the server is at most `max_message` bytes.
struct ClientSettings {
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
    std::chrono::milliseconds read_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds reply_timeout = std::chrono::seconds(300);
    std::chrono::milliseconds write_timeout = std::chrono::seconds(10);
    uint64_t max_message = 1ull << 30;
    // Asked of the connected socket after the WebSocket handshake, before any message is sent; its error
    // ends the connection and is the connection's error.
    std::function<Result<void, Text>(int fd)> check_peer;
};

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

// Resolves the host, connects within `connect_timeout` (each resolved address in turn), sets the
// socket's time-outs and, for wss, runs the TLS handshake.
Result<net::NetStream, Text> connect_tcp(const ServerAddress& address, const ClientSettings& settings,
                                         net::Socket* keep, std::shared_ptr<net::TlsSession>* tls);

// The whole connection: TCP, TLS for wss, the WebSocket client handshake, `check_peer`; afterwards the
// receive time-out is `reply_timeout`.
Result<std::unique_ptr<Connection>, Text> connect(const ServerAddress& address,
                                                  const ClientSettings& settings);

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
                                                         const ClientSettings& settings = {});

// A plugin directory session with one request.
Result<doc::DirectoryReply, Text> open_directory(const ServerAddress& address, const std::string& key,
                                                 doc::DirectoryRequest request,
                                                 const ClientSettings& settings = {});

}  // namespace corvanta::server::manage
