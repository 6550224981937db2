// Opening a management connection: resolving, connecting with a time-out, TLS for wss addresses and
// the WebSocket client handshake.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "corvanta/server/manage/client.hpp"

namespace corvanta::server::manage {

namespace {

// Names a PEM file whose authorities are trusted in addition to the system's store.
constexpr std::string_view kCaFileVariable = "CORVANTA_CA_FILE";

// The system's description of an error, as every other system text of the program; a connection that
// timed out says so in the program's own words.
std::string system_text(int e) {
    if (e == ETIMEDOUT) return "connection timed out";
    return std::strerror(e);
}

// Empties this thread's OpenSSL error queue and returns its newest entry. Emptying it matters
// because SSL_get_error also looks at the queue, and a leftover entry would distort the next
// result.
std::string openssl_text() {
    unsigned long e = ERR_get_error();
    std::string last;
    while (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        const char* reason = ERR_reason_error_string(e);
        last = reason ? reason : buf;
        e = ERR_get_error();
    }
    return last.empty() ? "an unknown TLS error" : last;
}

// Splits "host:port" / "[v6]:port" into the name to resolve and the port.
std::pair<std::string, std::string> split_host(std::string_view host) {
    // Searching from the right finds the port's colon: "[::1]:443" gives "::1" and "443". An IPv6
    // address therefore needs both brackets and a port, or its own last colon would be taken as
    // the separator.
    const size_t colon = host.rfind(':');
    std::string_view name = colon == std::string_view::npos ? host : host.substr(0, colon);
    std::string_view port = colon == std::string_view::npos ? std::string_view{} : host.substr(colon + 1);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    return {std::string(name), std::string(port)};
}

std::string sockaddr_text(const sockaddr* sa) {
    char ip[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
        return "[" + std::string(ip) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a->sin_port));
}

// Connects a new socket to `sa` within `timeout`; gives the descriptor or an errno.
Result<int, int> connect_within(const addrinfo* ai, std::chrono::milliseconds timeout) {
    // Non-blocking from the start, so that connect returns at once and the poll below can bound
    // the wait.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) return Err{errno};
    // Closes the descriptor on every early return; the errno has been copied into the result by
    // then.
    net::Socket guard(fd);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return Err{errno};
        pollfd p{fd, POLLOUT, 0};
        // Fixed once, so that polls interrupted by signals share one time budget instead of
        // starting it again.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Err{ETIMEDOUT};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return Err{errno};
            if (r == 0) return Err{ETIMEDOUT};
            break;
        }
        // The socket also becomes writable when the connection attempt fails, so SO_ERROR has to
        // tell success from failure.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Err{errno};
        if (err != 0) return Err{err};
    }
    // Back to blocking mode: the receive and send time-outs set later only have an effect on
    // blocking calls.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Err{errno};
    return guard.release();
}

// Sets the receive and (when given) send time-outs of a socket; a zero duration is refused, as the
// system would read it as no time-out at all.
Result<void, Text> set_timeouts(int fd, std::chrono::milliseconds receive,
                                std::optional<std::chrono::milliseconds> send) {
    constexpr std::string_view kZero = "cannot set a 0 duration timeout";
    // Both durations are checked before either is applied, so a refusal leaves the socket as it
    // was.
    if (receive.count() <= 0 || (send && send->count() <= 0)) return Err{std::string(kZero)};
    if (auto r = net::set_receive_timeout(fd, receive); !r.ok()) return Err{r.error().fmt()};
    // Without a send value the earlier send time-out stays in force; connect() relies on this when
    // it changes only the receive side.
    if (send) {
        if (auto r = net::set_send_timeout(fd, *send); !r.ok()) return Err{r.error().fmt()};
    }
    return {};
}

// The TLS client configuration, built once per process and kept with its error.
struct TlsConfig {
    // Null when building failed, and then error says why. No destructor frees it, so the struct
    // can be returned by value.
    SSL_CTX* ctx = nullptr;
    std::string error;
};

TlsConfig build_tls_config() {
    TlsConfig c;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        c.error = openssl_text();
        return c;
    }
    // The public trust anchors of the system's certificate store.
    SSL_CTX_set_default_verify_paths(ctx);
    // A variable that is set but names an unreadable file is an error; it doesn't fall back to the
    // system's certificates alone.
    if (const char* path = std::getenv(std::string(kCaFileVariable).c_str())) {
        FILE* f = std::fopen(path, "r");
        if (!f) {
            c.error = "can't read the certificates in " + std::string(path) + " (" +
                      std::string(kCaFileVariable) + "): " + system_text(errno);
            SSL_CTX_free(ctx);
            return c;
        }
        // Borrowed from the context and freed with it.
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        int added = 0;
        for (;;) {
            char* name = nullptr;
            char* header = nullptr;
            unsigned char* data = nullptr;
            long len = 0;
            if (PEM_read(f, &name, &header, &data, &len) != 1) {
                // Peeked at, not taken, so that openssl_text() can still find the reason for the
                // message below. PEM_read reports the plain end of the file as a missing start
                // line, which makes that the normal way out of the loop.
                const unsigned long e = ERR_peek_last_error();
                if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                    ERR_clear_error();
                    break;
                }
                c.error = "can't read the certificates in " + std::string(path) + " (" +
                          std::string(kCaFileVariable) + "): " + openssl_text();
                std::fclose(f);
                SSL_CTX_free(ctx);
                return c;
            }
            // Other PEM blocks, such as a private key, are passed over without an error.
            if (std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0 ||
                std::strcmp(name, PEM_STRING_X509_OLD) == 0) {
                // d2i_X509 moves the pointer it is given, so a copy is passed and data stays valid
                // for OPENSSL_free.
                const unsigned char* p = data;
                X509* cert = d2i_X509(nullptr, &p, len);
                if (cert) {
                    // A certificate that can't serve as a trust anchor is skipped.
                    if (X509_check_ca(cert) > 0 && X509_STORE_add_cert(store, cert) == 1) ++added;
                    // The store holds its own reference to a certificate it accepted, so this one
                    // is released either way.
                    X509_free(cert);
                }
                // A block that failed to parse leaves errors in the queue, which must not be
                // mistaken for those of a later call.
                ERR_clear_error();
            }
            OPENSSL_free(name);
            OPENSSL_free(header);
            OPENSSL_free(data);
        }
        std::fclose(f);
        // A file that yields no usable authority is refused even though the system's anchors are
        // loaded.
        if (added == 0) {
            c.error = std::string(path) + " (" + std::string(kCaFileVariable) +
                      ") has no certificate this app can use";
            SSL_CTX_free(ctx);
            return c;
        }
    }
    // A client context doesn't verify by default; without this the handshake would go on with a
    // certificate that failed its checks.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    c.ctx = ctx;
    return c;
}

// The local static is built on first use, and C++ makes that safe across threads. A failure is
// kept as well, so a corrected certificate file takes effect only after a restart.
const TlsConfig& client_tls_config() {
    static const TlsConfig config = build_tls_config();
    return config;
}

// Gives the end of a sentence that tls_handshake() starts with "the certificate of" and the host,
// so each text must read on from there.
std::string certificate_ending(long verify) {
    switch (verify) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "has expired";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "isn't valid yet (is this computer's clock right?)";
        case X509_V_ERR_CERT_REVOKED:
            return "has been revoked";
        // In all of these the chain doesn't lead to a trusted authority, so they share the hint
        // about adding one.
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return "isn't signed by an authority this app trusts (for a private or self-signed certificate, "
                   "set " +
                   std::string(kCaFileVariable) + " to its authority's PEM file)";
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "is for another name";
        default:
            return "isn't valid (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    }
}

// A name a certificate can be for: an IP address, or a DNS name of letters, digits, hyphens and dots.
bool is_dns_name(std::string_view s) {
    // DNS allows 253 characters for a name and, checked below, 63 for each label.
    if (s.empty() || s.size() > 253) return false;
    size_t label = 0;
    for (char ch : s) {
        const bool ok =
            (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
        if (ch == '.') {
            // An empty label is refused at its dot, so "a..b" and ".a" fail. The last label isn't
            // checked after the loop, so "a.b." passes.
            if (label == 0) return false;
            label = 0;
        } else if (ok) {
            if (++label > 63) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Lets a NetStream read and write through OpenSSL. It owns the SSL object but not the socket:
// SSL_set_fd binds the descriptor without handing over ownership, which is also why the descriptor
// arguments of read and write are ignored.
class OpenSslSession final : public net::TlsSession {
  public:
    explicit OpenSslSession(SSL* ssl) : ssl_(ssl) {}
    ~OpenSslSession() override { SSL_free(ssl_); }

    net::IoResult<std::size_t> read(int, std::span<uint8_t> out) override {
        for (;;) {
            // OpenSSL takes the length as an int, so a request is capped at 2^30 bytes; a larger
            // buffer just gets a short read.
            const int n = SSL_read(ssl_, out.data(), static_cast<int>(std::min<size_t>(out.size(), 1 << 30)));
            if (n > 0) return static_cast<std::size_t>(n);
            const int e = SSL_get_error(ssl_, n);
            // The peer's TLS closing message is reported as 0 bytes, like the end of a plain
            // socket.
            if (e == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
            if (e == SSL_ERROR_SYSCALL && errno == EINTR) continue;
            if (e == SSL_ERROR_SYSCALL && errno == 0) return std::size_t{0};
            // The socket is blocking, so these results mean that its time-out ran out; callers see
            // WouldBlock, as for a plain socket.
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ||
                (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
                return Err{net::IoError{net::IoError::Kind::WouldBlock, EAGAIN, {}}};
            if (e == SSL_ERROR_SYSCALL) return Err{net::IoError::from_errno(errno)};
            return Err{net::IoError::other(openssl_text())};
        }
    }
    // Returns success only when all the bytes have been handed over. An error doesn't say how many
    // went out before it, so the caller can't resume the message from a known place.
    net::IoResult<void> write(int, ByteSpan bytes) override {
        size_t done = 0;
        while (done < bytes.size()) {
            const int n = SSL_write(ssl_, bytes.data() + done,
                                    static_cast<int>(std::min<size_t>(bytes.size() - done, 1 << 30)));
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            const int e = SSL_get_error(ssl_, n);
            // The retry passes the same pointer and length, since done hasn't moved; OpenSSL
            // expects that of a repeated write.
            if (e == SSL_ERROR_SYSCALL && errno == EINTR) continue;
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ||
                (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
                return Err{net::IoError{net::IoError::Kind::WouldBlock, EAGAIN, {}}};
            // With errno at 0 the system gave no reason, so the failure is reported as a broken
            // pipe.
            if (e == SSL_ERROR_SYSCALL) return Err{net::IoError::from_errno(errno ? errno : EPIPE)};
            return Err{net::IoError::other(openssl_text())};
        }
        return {};
    }

  private:
    SSL* ssl_;
};

}  // namespace

// Runs the client handshake on a connected socket and checks the certificate against the host. The
// expected name has to be set before SSL_connect, because verification happens inside that call.
// The caller keeps ownership of the descriptor.
Result<std::shared_ptr<net::TlsSession>, Text> tls_handshake(int fd, std::string_view host) {
    // The server name: the host text without its port and without brackets.
    std::string name = split_host(host).first;
    const bool ip = is_ip_address(name);
    if (!ip && !is_dns_name(name)) return Err{name + " isn't a name a certificate can be for"};
    const TlsConfig& config = client_tls_config();
    if (!config.ctx) return Err{config.error};
    // SSL_get_error consults the error queue, so entries left by earlier calls on this thread have
    // to go first.
    ERR_clear_error();
    SSL* ssl = SSL_new(config.ctx);
    if (!ssl) return Err{openssl_text()};
    // From here the session owns ssl, so each early return frees it.
    auto session = std::make_shared<OpenSslSession>(ssl);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // An IP address is matched against the certificate's IP entries, and no server name is sent,
    // as that TLS extension carries DNS names only.
    if (ip) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return Err{openssl_text()};
    } else {
        // Refuses patterns with a star inside a label, such as "w*"; a star that is the whole
        // label still matches.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0) != 1) return Err{openssl_text()};
        // Tells a server that answers for several names which certificate to present.
        SSL_set_tlsext_host_name(ssl, name.c_str());
    }
    if (SSL_set_fd(ssl, fd) != 1) return Err{openssl_text()};
    const std::string full(host);
    for (;;) {
        // Reset so that a 0 after a failure means the system reported no error, which is read
        // below as the peer closing.
        errno = 0;
        const int r = SSL_connect(ssl);
        if (r == 1) break;
        const int e = SSL_get_error(ssl, r);
        // Saved at once, since the OpenSSL calls that follow may change errno.
        const int saved = errno;
        if (e == SSL_ERROR_SYSCALL && saved == EINTR) continue;
        const long verify = SSL_get_verify_result(ssl);
        // Looked at before the general TLS error, because OpenSSL's own text would say only that
        // verification failed, not why.
        if (e == SSL_ERROR_SSL && verify != X509_V_OK) {
            ERR_clear_error();
            return Err{"the certificate of " + full + " " + certificate_ending(verify)};
        }
        if (e == SSL_ERROR_SSL)
            return Err{"no secure connection to " + full + " (" + openssl_text() +
                       "); is a TLS server answering there?"};
        // A system error: a time-out, or the peer closing during the handshake.
        ERR_clear_error();
        std::string why;
        // A receive or send time-out during the handshake shows up as one of these, not as
        // ETIMEDOUT.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || saved == EAGAIN || saved == EWOULDBLOCK)
            why = "connection timed out";
        else if (saved != 0)
            why = system_text(saved);
        else
            why = "the connection was closed during the handshake";
        return Err{"no secure connection to " + full + " (" + why + ")"};
    }
    return std::shared_ptr<net::TlsSession>(session);
}

// Resolves the host, connects to the first address that answers and adds TLS for Wss. Both keep
// and tls_out may be null; when given, they are filled only on success.
Result<net::NetStream, Text> connect_tcp(const ServerAddress& address, const ClientSettings& settings,
                                         net::Socket* keep, std::shared_ptr<net::TlsSession>* tls_out) {
    const auto [name, port] = split_host(address.host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int gai = ::getaddrinfo(name.c_str(), port.c_str(), &hints, &list);
    if (gai != 0) return Err{"can't find " + address.host + ": " + std::string(gai_strerror(gai))};
    // Frees the resolver's list on every way out.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, freeaddrinfo);
    // Stands only if there is no address to try; after that, the error of the last failed attempt
    // replaces it.
    std::string error = "can't find " + address.host;
    net::Socket socket;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        // Each address gets the full time-out, so three silent ones at 5 seconds each take about
        // 15 seconds to fail.
        auto fd = connect_within(ai, settings.connect_timeout);
        if (!fd.ok()) {
            error = "no answer from " + sockaddr_text(ai->ai_addr) + ": " + system_text(fd.error());
            continue;
        }
        socket = net::Socket(*fd);
        break;
    }
    if (!socket.valid()) return Err{error};
    // Sends small messages without waiting to fill a packet. The result is ignored because a
    // failure costs only speed.
    const int one = 1;
    (void)::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before the TLS handshake, so that a server which accepts the connection but stays silent
    // can't hold it up for good.
    if (auto r = set_timeouts(socket.fd(), settings.read_timeout, settings.write_timeout); !r.ok())
        return Err{r.error()};
    std::shared_ptr<net::TlsSession> tls;
    if (address.scheme == Scheme::Wss) {
        auto t = tls_handshake(socket.fd(), address.host);
        if (!t.ok()) return Err{t.error()};
        tls = *t;
    }
    // Comes after the handshake, so that the stream and the kept socket are made with the finished
    // TLS session.
    auto streams = net::dup_socket(std::move(socket), tls);
    if (!streams.ok()) return Err{streams.error().fmt()};
    if (keep) *keep = std::move(streams->socket);
    if (tls_out) *tls_out = tls;
    return std::move(streams->reader);
}

// Opens the transport, performs the WebSocket handshake and prepares the reader. No Connection is
// handed out unless all of these succeed; on failure, what was opened is released with the local
// objects.
Result<std::unique_ptr<Connection>, Text> connect(const ServerAddress& address,
                                                  const ClientSettings& settings) {
    net::Socket keep;
    std::shared_ptr<net::TlsSession> tls;
    auto stream = connect_tcp(address, settings, &keep, &tls);
    if (!stream.ok()) return Err{stream.error()};
    // Built before the handshake because both the handshake and the reader work on the stream
    // inside it.
    auto c = std::make_unique<Connection>(std::move(*stream), std::move(keep), tls);
    auto shaken = net::ws::client_handshake(c->stream, address.host, address.path);
    if (!shaken.ok()) {
        // A Ws address with the path "/" is named by its host alone; any other is shown in full,
        // since its scheme or path may be what is wrong.
        const bool plain = address.scheme == Scheme::Ws && address.path == "/";
        return Err{(plain ? address.host : address.text()) +
                   " doesn't answer as a Corvanta server: " + shaken.error().fmt()};
    }
    // Asked only now: until the server has taken the connection from its listener (its answer to the
    // handshake says it has), the connection is nobody's.
    if (settings.check_peer) CV_CHECK(settings.check_peer(c->socket.fd()));
    c->limit = settings.max_message;
    // The handshake may have read past the end of the server's answer. Those bytes already belong
    // to WebSocket frames and go to the reader, or the first message would be damaged.
    c->reader = std::make_unique<net::ws::Reader>(c->stream, net::ws::Role::Client, settings.max_message,
                                                  std::move(shaken->leftover));
    // Up to here read_timeout bounded each wait; from now on replies get reply_timeout, while the
    // send time-out stays as connect_tcp() set it.
    if (auto r = set_timeouts(c->stream.fd(), settings.reply_timeout, std::nullopt); !r.ok())
        return Err{r.error()};
    return c;
}

}  // namespace corvanta::server::manage
