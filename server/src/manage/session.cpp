// Management and plugin directory sessions over a management connection: hello, the ready answer, one
// reply per request, and the closing handshake.
#include "corvanta/net/wire/wire.hpp"
#include "corvanta/server/manage/client.hpp"

namespace corvanta::server::manage {

namespace {

using Clock = std::chrono::steady_clock;

// What the reading step found: a server message (a refusal included), or the error that ends the
// session.
Result<doc::ServerMessage, Text> read_server_message(Connection& c, uint64_t max_message) {
    c.reader->set_limit(max_message);
    for (;;) {
        auto m = c.reader->next();
        if (!m.ok()) {
            const net::ws::ReadError& e = m.error();
            if (e.kind == net::ws::ReadError::Kind::Closed) {
                if (!e.close_reason.empty())
                    return Err{"the server closed the connection: " + e.close_reason};
                return Err{std::string("the server closed the connection")};
            }
            const std::string why = e.io ? e.io->fmt() : e.text;
            return Err{"no answer from the server (" + why + ")"};
        }
        switch (m->kind) {
            case net::ws::MessageKind::Ping:
            case net::ws::MessageKind::Pong:
                continue;
            case net::ws::MessageKind::Text:
                return Err{std::string("the server sent a text message")};
            case net::ws::MessageKind::Binary:
                break;
        }
        auto decoded = net::wire::decode_server(m->data, max_message);
        if (!decoded.ok())
            return Err{"the server sent a message this version can't read (" + decoded.error().fmt() + ")"};
        if (decoded->is<doc::ServerMessage::Pong>()) continue;
        return std::move(decoded).value();
    }
}

// The reply in a server message of kind `Kind` (management or directory); a refusal or any other
// message ends the session.
template <class Kind>
Result<decltype(Kind::reply), Text> reply_in(Result<doc::ServerMessage, Text> m) {
    if (!m.ok()) return Err{m.error()};
    if (const auto* refused = m->get_if<doc::ServerMessage::Refused>())
        return Err{"the server refused: " + refused->reason};
    if (auto* kind = m->get_if<Kind>()) return std::move(kind->reply);
    return Err{std::string("the server sent something other than an answer")};
}

// A server without the plugin directory can't decode a directory hello: it answers it with a refusal
// that says the message couldn't be read (then closes the connection with the same reason).
bool refuses_as_unreadable(const Result<doc::ServerMessage, Text>& m) {
    if (!m.ok()) return false;
    const auto* refused = m->get_if<doc::ServerMessage::Refused>();
    return refused && refused->reason.find("couldn't be read") != std::string::npos;
}

}  // namespace

Result<void, Text> send(Connection& c, const doc::ClientMessage& message) {
    auto bytes = net::wire::encode_client(message);
    if (!bytes.ok()) return Err{bytes.error().fmt()};
    auto r = net::ws::write_message(c.stream, net::ws::Role::Client, net::ws::Opcode::Binary, *bytes);
    if (!r.ok()) return Err{"the connection to the server dropped (" + r.error().fmt() + ")"};
    return {};
}

Result<doc::ManageReply, Text> read_reply(Connection& c, uint64_t max_message) {
    return reply_in<doc::ServerMessage::Manage>(read_server_message(c, max_message));
}

Result<doc::DirectoryReply, Text> read_directory_reply(Connection& c, uint64_t max_message) {
    return reply_in<doc::ServerMessage::Directory>(read_server_message(c, max_message));
}

void close(std::unique_ptr<Connection> c) {
    if (!c) return;
    // A close frame without a status code; a failure to send it doesn't matter.
    const Bytes frame =
        net::ws::encode_frame(net::ws::Role::Client, net::ws::Opcode::Close, true, ByteSpan{});
    (void)c->stream.write(frame);
    // Read what is left until the server finishes the close, the connection ends or 2 seconds pass.
    c->stream.set_deadline(clock::monotonic_now() + std::chrono::seconds(2));
    for (int i = 0; i < 100000; ++i) {
        auto m = c->reader->next();
        if (!m.ok()) break;
    }
}

Result<std::vector<doc::ManageReply>, Text> run_requests(const ServerAddress& address, const std::string& key,
                                                         std::vector<doc::ManageRequest> requests,
                                                         const ClientSettings& settings) {
    doc::ClientMessage::ManageHello hello{doc::PROTOCOL, key,
                                          std::string(kVersion) + " " + std::string(kClientFeatures)};
    auto c = connect(address, settings);
    if (!c.ok()) return Err{c.error()};
    Connection& conn = **c;
    if (auto r = send(conn, hello); !r.ok()) return Err{r.error()};
    auto ready = read_reply(conn, settings.max_message);
    if (!ready.ok()) return Err{ready.error()};
    if (!ready->is<doc::ManageReply::Ready>())
        return Err{"the server answered " + net::wire::reply_text(*ready) +
                   " instead of letting this connection manage files"};
    std::vector<doc::ManageReply> replies;
    replies.reserve(requests.size());
    for (auto& request : requests) {
        if (auto r = send(conn, doc::ClientMessage::Manage{std::move(request)}); !r.ok())
            return Err{r.error()};
        auto reply = read_reply(conn, settings.max_message);
        if (!reply.ok()) return Err{reply.error()};
        replies.push_back(std::move(reply).value());
    }
    close(std::move(*c));
    return replies;
}

Result<doc::DirectoryReply, Text> open_directory(const ServerAddress& address, const std::string& key,
                                                 doc::DirectoryRequest request,
                                                 const ClientSettings& settings) {
    doc::ClientMessage::DirectoryHello hello{doc::PROTOCOL, key, std::string(kVersion)};
    auto c = connect(address, settings);
    if (!c.ok()) return Err{c.error()};
    Connection& conn = **c;
    if (auto r = send(conn, hello); !r.ok()) return Err{r.error()};
    auto answer = read_server_message(conn, settings.max_message);
    if (refuses_as_unreadable(answer)) {
        const bool plain = address.scheme == Scheme::Ws && address.path == "/";
        return Err{(plain ? address.host : address.text()) + " has no plugin directory (update the server)"};
    }
    auto ready = reply_in<doc::ServerMessage::Directory>(std::move(answer));
    if (!ready.ok()) return Err{ready.error()};
    if (!ready->is<doc::DirectoryReply::Ready>())
        return Err{"the server answered " + net::wire::reply_text(*ready) +
                   " instead of opening its plugin directory"};
    if (auto r = send(conn, doc::ClientMessage::Directory{std::move(request)}); !r.ok())
        return Err{r.error()};
    auto reply = read_directory_reply(conn, settings.max_message);
    if (!reply.ok()) return Err{reply.error()};
    close(std::move(*c));
    return std::move(reply).value();
}

}  // namespace corvanta::server::manage
