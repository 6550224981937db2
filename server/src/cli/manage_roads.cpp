// The management client (ws only: the server's own commands always talk to the local listener), and
// the management requests on a store this process opened.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "corvanta/base/fs.hpp"
#include "corvanta/net/websocket/websocket.hpp"
#include "corvanta/net/wire/wire.hpp"
#include "corvanta/server/config/config.hpp"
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

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConnectTimeout = std::chrono::seconds(5);

// A blocking socket as the WebSocket layer's byte stream, with an optional read deadline.
class SocketStream : public net::ByteStream {
  public:
    explicit SocketStream(fs::UniqueFd fd) : fd_(std::move(fd)) {}
    void set_deadline(Clock::time_point d) { deadline_ = d; }

    net::IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
        for (;;) {
            if (deadline_) {
                const auto left = *deadline_ - Clock::now();
                if (left <= Clock::duration::zero())
                    return Err{net::IoError{net::IoError::Kind::TimedOut, 0, {}}};
                pollfd p{fd_.get(), POLLIN, 0};
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
                const int r = ::poll(&p, 1, static_cast<int>(ms));
                if (r < 0 && errno == EINTR) continue;
                if (r == 0) continue;
            }
            const ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (deadline_) continue;
                return Err{net::IoError{net::IoError::Kind::WouldBlock, errno, {}}};
            }
            return Err{net::IoError::from_errno(errno)};
        }
    }

    net::IoResult<void> write(ByteSpan bytes) override {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return Err{net::IoError{net::IoError::Kind::WouldBlock, errno, {}}};
                }
                return Err{net::IoError::from_errno(errno)};
            }
            sent += static_cast<std::size_t>(n);
        }
        return {};
    }

    int fd() const { return fd_.get(); }

  private:
    fs::UniqueFd fd_;
    std::optional<Clock::time_point> deadline_;
};

void set_timeout(int fd, int option, std::chrono::milliseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Connects to one resolved address within the time-out.
Result<fs::UniqueFd, std::string> connect_one(const addrinfo& ai) {
    fs::UniqueFd fd(::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Err{fs::sys_error(errno).text};
    if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return Err{fs::sys_error(errno).text};
        const auto deadline = Clock::now() + kConnectTimeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return Err{fs::sys_error(ETIMEDOUT).text};
            pollfd p{fd.get(), POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return Err{fs::sys_error(errno).text};
            if (r == 0) return Err{fs::sys_error(ETIMEDOUT).text};
            break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return Err{fs::sys_error(err).text};
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

struct Connection {
    std::unique_ptr<SocketStream> stream;
    std::unique_ptr<net::ws::Reader> reader;
};

Result<Connection, std::string> connect(const ServerAddress& address, const live::HostingLimits& limits) {
    if (address.scheme == Scheme::Wss) {
        return Err{"no secure connection to " + address.host + " (this client speaks ws only)"};
    }
    const auto colon = address.host.rfind(':');
    std::string node = address.host.substr(0, colon);
    const std::string service = address.host.substr(colon + 1);
    if (node.size() >= 2 && node.front() == '[' && node.back() == ']') node = node.substr(1, node.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(node.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) return Err{"can't find " + address.host + ": " + ::gai_strerror(rc)};
    std::string error = "can't find " + address.host;
    std::optional<fs::UniqueFd> fd;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        auto c = connect_one(*ai);
        if (c) {
            fd = std::move(c).value();
            break;
        }
        const auto shown = SockAddr::from_sockaddr(ai->ai_addr);
        error = "no answer from " + (shown ? shown->to_string() : address.host) + ": " + c.error();
    }
    ::freeaddrinfo(found);
    if (!fd) return Err{std::move(error)};
    const int one = 1;
    ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_timeout(fd->get(), SO_RCVTIMEO, limits.read_timeout);
    set_timeout(fd->get(), SO_SNDTIMEO, limits.write_timeout);
    Connection conn;
    conn.stream = std::make_unique<SocketStream>(std::move(*fd));
    auto shaken = net::ws::client_handshake(*conn.stream, address.host, address.path);
    if (!shaken) {
        const bool plain = address.scheme == Scheme::Ws && address.path == "/";
        return Err{(plain ? address.host : address.text()) +
                   " doesn't answer as a Corvanta server: " + shaken.error().to_string()};
    }
    set_timeout(conn.stream->fd(), SO_RCVTIMEO, limits.manage_timeout);
    conn.reader = std::make_unique<net::ws::Reader>(*conn.stream, net::ws::Role::Client,
                                                    limits.client_max_message, std::move(shaken->leftover));
    return conn;
}

Result<void, std::string> send(Connection& c, const doc::ClientMessage& message) {
    auto bytes = net::wire::encode_client(message);
    if (!bytes) return Err{bytes.error().fmt()};
    auto w = net::ws::write_message(*c.stream, net::ws::Role::Client, net::ws::Opcode::Binary, *bytes);
    if (!w) return Err{"the connection to the server dropped (" + w.error().text() + ")"};
    return {};
}

// Reads until an answer of the wanted kind (`Answer` is ServerMessage::Manage or ::Directory).
template <class Answer>
Result<Answer, std::string> read_answer(Connection& c, std::uint64_t limit) {
    for (;;) {
        auto m = c.reader->next();
        if (!m) {
            const auto& e = m.error();
            if (e.kind == net::ws::ReadError::Kind::Closed) {
                if (e.close_reason.empty()) return Err{std::string("the server closed the connection")};
                return Err{"the server closed the connection: " + e.close_reason};
            }
            return Err{"no answer from the server (" + (e.io ? e.io->text() : e.text) + ")"};
        }
        if (m->kind == net::ws::MessageKind::Text) return Err{std::string("the server sent a text message")};
        if (m->kind != net::ws::MessageKind::Binary) continue;
        auto decoded = net::wire::decode_server(m->data, limit);
        if (!decoded)
            return Err{"the server sent a message this version can't read (" + decoded.error().fmt() + ")"};
        if (decoded->is<doc::ServerMessage::Pong>()) continue;
        if (const auto* r = decoded->get_if<doc::ServerMessage::Refused>())
            return Err{"the server refused: " + r->reason};
        if (auto* a = decoded->get_if<Answer>()) return std::move(*a);
        return Err{std::string("the server sent something other than an answer")};
    }
}

void close(Connection& c) {
    (void)c.stream->write(net::ws::encode_frame(net::ws::Role::Client, net::ws::Opcode::Close, true, {}));
    c.stream->set_deadline(Clock::now() + std::chrono::seconds(2));
    for (int i = 0; i < 100000; ++i) {
        if (!c.reader->next()) break;
    }
}

std::string client_text() {
    return std::string(kVersion) + " signals hosting comments packed";
}

}  // namespace

Result<std::vector<doc::ManageReply>, std::string> remote_manage(
    const ServerAddress& address, const std::string& key, const std::vector<doc::ManageRequest>& requests,
    const live::HostingLimits& limits) {
    Connection c = CV_TRY(connect(address, limits));
    CV_CHECK(send(c, doc::ClientMessage::ManageHello{2, key, client_text()}));
    auto ready = CV_TRY(read_answer<doc::ServerMessage::Manage>(c, limits.client_max_message));
    if (!ready.reply.is<doc::ManageReply::Ready>()) {
        return Err{"the server answered " + net::wire::reply_text(ready.reply) +
                   " instead of letting this connection manage files"};
    }
    std::vector<doc::ManageReply> replies;
    for (const auto& r : requests) {
        CV_CHECK(send(c, doc::ClientMessage::Manage{r}));
        auto answer = CV_TRY(read_answer<doc::ServerMessage::Manage>(c, limits.client_max_message));
        replies.push_back(std::move(answer.reply));
    }
    close(c);
    return replies;
}

Result<doc::DirectoryReply, std::string> remote_directory(const ServerAddress& address,
                                                          const std::string& key,
                                                          const doc::DirectoryRequest& request,
                                                          const live::HostingLimits& limits) {
    Connection c = CV_TRY(connect(address, limits));
    CV_CHECK(send(c, doc::ClientMessage::DirectoryHello{2, key, std::string(kVersion)}));
    auto ready = read_answer<doc::ServerMessage::Directory>(c, limits.client_max_message);
    if (!ready) {
        if (ready.error().find("couldn't be read") != std::string::npos) {
            const bool plain = address.scheme == Scheme::Ws && address.path == "/";
            return Err{(plain ? address.host : address.text()) +
                       " has no plugin directory (update the server)"};
        }
        return Err{std::move(ready).error()};
    }
    if (!ready->reply.is<doc::DirectoryReply::Ready>()) {
        return Err{"the server answered " + net::wire::reply_text(ready->reply) +
                   " instead of opening its plugin directory"};
    }
    CV_CHECK(send(c, doc::ClientMessage::Directory{request}));
    auto answer = CV_TRY(read_answer<doc::ServerMessage::Directory>(c, limits.client_max_message));
    close(c);
    return std::move(answer.reply);
}

}  // namespace corvanta::server
