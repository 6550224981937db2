// The management client against servers not written here: python3-websockets, plain and over TLS with
// certificates made by the test (a trusted authority, an unknown one, an expired certificate, one for
// another name).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/net/wire/wire.hpp"
#include "corvanta/server/manage/client.hpp"

namespace corvanta::server::manage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two lowercase digits per byte, high half first: 0x2f gives "2f". The bytes are unsigned, so the
// shift always yields an index from 0 to 15.
std::string hex(const Bytes& b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += kHex[c >> 4];
        s += kHex[c & 15];
    }
    return s;
}

// Messages reach the peer as command-line arguments, which end at the first zero byte, so the
// encoded bytes have to travel as hex.
std::string server_hex(const doc::ServerMessage& m) {
    auto b = net::wire::encode_server(m);
    EXPECT_TRUE(b.ok());
    return hex(*b);
}

// Without the variable the path is relative, so the tests then have to run from the source root.
std::string peer_script() {
    const char* src = std::getenv("CORVANTA_SOURCE_DIR");
    return std::string(src ? src : ".") + "/server/tests/manage_peer.py";
}

// A python3-websockets peer; ended (and waited for) when dropped.
class Peer {
  public:
    // Starts the script with `args` and blocks until it prints its port on one line. The arguments
    // script the peer's side of the talk: hex messages, several joined by commas, or
    // `close:code:reason`. If the start fails, the port stays 0, which tests can check before
    // connecting.
    explicit Peer(std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // The child talks through its standard input and output: the parent holds the first
            // open for as long as the peer is wanted and reads the port from the second.
            dup2(in[0], 0);
            dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            // `execv` wants writable pointers and a null at the end. They point into `py`,
            // `script` and `args`, which must stay alive and unchanged until the call.
            std::vector<char*> argv;
            std::string py = "/usr/bin/python3", script = peer_script();
            argv.push_back(py.data());
            argv.push_back(script.data());
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(py.c_str(), argv.data());
            // Reached only when `execv` fails. `_exit` skips the exit handlers and buffered output
            // that the child copied from the test process.
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // Kept open until the destructor. The parent has just closed its copy of the output's
        // write end; otherwise the read that follows would never see the end of the stream if the
        // child died early.
        stdin_ = in[1];
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        port_ = line.empty() ? 0 : std::stoi(line);
    }
    // Closes the peer's input, then polls for its exit for about 200 × 10 ms = 2 seconds before
    // killing it. The last `waitpid` collects the killed child so that no zombie is left. Members
    // still at -1 after a failed start are skipped.
    ~Peer() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0) {
            for (int i = 0; i < 200; ++i) {
                // Returns 0 while the child still runs. Once the child is collected its number may
                // be reused, so it must not be signalled after this.
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
                std::this_thread::sleep_for(10ms);
            }
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    // The host text carries the port, as the client's error messages repeat it. The path keeps its
    // default unless a test changes it.
    ServerAddress address(Scheme scheme = Scheme::Ws) const {
        ServerAddress a;
        a.host = "127.0.0.1:" + std::to_string(port_);
        a.scheme = scheme;
        return a;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

// Much shorter than the client's own limits, such as 300 seconds for a reply, so a stuck peer
// fails the test soon. The size limit keeps its default.
ClientSettings test_settings(std::chrono::milliseconds connect_timeout) {
    ClientSettings s;
    s.connect_timeout = connect_timeout;
    s.read_timeout = 5s;
    s.write_timeout = 5s;
    s.reply_timeout = 5s;
    return s;
}

// The answer to the hello that opens a management session; a different first message ends in an
// error, as the failure cases show.
const doc::ServerMessage kReady = doc::ServerMessage::Manage{doc::ManageReply::Ready{}};
const doc::ServerMessage kDone = doc::ServerMessage::Manage{doc::ManageReply::Done{}};

TEST(ManageClient, RunsRequestsAgainstAnOutsideServer) {
    // One argument per turn: the hello, the first request, the second request. The Pong ahead of
    // the last answer must be passed over, leaving two replies for two requests.
    Peer peer({server_hex(kReady), server_hex(kDone),
               server_hex(doc::ServerMessage::Pong{}) + "," + server_hex(kDone)});
    ASSERT_NE(peer.port(), 0);
    auto r =
        run_requests(peer.address(), "key",
                     {doc::ManageRequest::ListFiles{}, doc::ManageRequest::ListBlocked{}}, test_settings(5s));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_TRUE((*r)[0].is<doc::ManageReply::Done>());
}

// The session is still opened when there is nothing to ask, which is why the connection tests can
// use an empty list and still get their errors.
TEST(ManageClient, EmptyRequestListGivesNoReplies) {
    Peer peer({server_hex(kReady)});
    auto r = run_requests(peer.address(), "key", {}, test_settings(5s));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->empty());
}

TEST(ManageClient, SessionFailuresHaveTheirTexts) {
    struct Case {
        // Arguments for the peer, one per turn; a case that starts with `kReady` fails at the
        // request, the others at the hello.
        std::vector<std::string> replies;
        std::string want;
    };
    // A close with a reason adds it to the text, and one with an empty reason leaves out the colon
    // as well. In `02ff` the first byte is taken as the wire version, hence "wire version 2,
    // expected 1".
    const std::vector<Case> cases = {
        {{server_hex(
             doc::ServerMessage::Refused{"this server no longer accepts connections from your address"})},
         "the server refused: this server no longer accepts connections from your address"},
        {{server_hex(doc::ServerMessage::Manage{doc::ManageReply::Failed{"nope"}})},
         "the server answered " + net::wire::reply_text(doc::ManageReply::Failed{"nope"}) +
             " instead of letting this connection manage files"},
        {{server_hex(kReady), "close:1012:The server is restarting"},
         "the server closed the connection: The server is restarting"},
        {{server_hex(kReady), "close:1000:"}, "the server closed the connection"},
        {{"02ff"},
         "the server sent a message this version can't read (can't decode: wire version 2, expected 1)"},
        {{server_hex(doc::ServerMessage::Left{3})}, "the server sent something other than an answer"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh peer, since a script covers one session.
        Peer peer(c.replies);
        auto r = run_requests(peer.address(), "key", {doc::ManageRequest::ListFiles{}}, test_settings(5s));
        ASSERT_FALSE(r.ok()) << c.want;
        EXPECT_EQ(r.error(), c.want);
    }
}

// The refusal here is worded differently from the one in the next test, and both must lead to the
// same advice to update.
TEST(ManageClient, DirectorySessionWithoutDirectoryIsNamed) {
    Peer peer({server_hex(doc::ServerMessage::Refused{"your message couldn't be read: x"})});
    auto r = open_directory(peer.address(), "", doc::DirectoryRequest::ListPlugins{}, test_settings(5s));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), peer.address().host + " has no plugin directory (update the server)");
}

// A server that can't decode the directory hello answers it as it answers any message it can't read: a
// refusal, then a close with the same reason. Only that answer to the hello names the missing directory;
// the same words elsewhere keep their own texts.
TEST(ManageClient, OnlyAnUnreadableHelloMeansNoDirectory) {
    const std::string unreadable = "that message couldn't be read";
    // Both parts are one argument, so the refusal and the close answer the same message.
    const std::string refused_unreadable =
        server_hex(doc::ServerMessage::Refused{unreadable}) + ",close:1008:" + unreadable;
    // Accepts the directory hello, so that the refusal after it belongs to the request and must
    // keep its own text.
    const std::string ready = server_hex(doc::ServerMessage::Directory{doc::DirectoryReply::Ready{}});
    struct Case {
        const char* what;
        std::vector<std::string> replies;
        std::string path;
        // The port is known only once the peer runs, so the address can't be written into the
        // table.
        std::string want;  // {} stands for the address as the message names it
    };
    const std::vector<Case> cases = {
        {"old server", {refused_unreadable}, "/", "{} has no plugin directory (update the server)"},
        {"old server behind a path",
         {refused_unreadable},
         "/app/",
         "{} has no plugin directory (update the server)"},
        {"closed with the words, no refusal",
         {"close:1008:" + unreadable},
         "/",
         "the server closed the connection: " + unreadable},
        {"another refusal of the hello",
         {server_hex(doc::ServerMessage::Refused{"the server is busy: try again in a moment"})},
         "/",
         "the server refused: the server is busy: try again in a moment"},
        {"the request refused after the hello",
         {ready, refused_unreadable},
         "/",
         "the server refused: " + unreadable},
    };
    for (const auto& c : cases) {
        Peer peer(c.replies);
        ASSERT_NE(peer.port(), 0) << c.what;
        ServerAddress a = peer.address();
        a.path = c.path;
        // The error names just the host and port for the root path, but the full address when
        // there is another path, where the host alone wouldn't tell which server was meant.
        const std::string named = c.path == "/" ? a.host : a.text();
        std::string want = c.want;
        // Replaces the two characters of the placeholder; texts without one stay as they are.
        if (const size_t at = want.find("{}"); at != std::string::npos) want.replace(at, 2, named);
        auto r = open_directory(a, "k", doc::DirectoryRequest::ListPlugins{}, test_settings(5s));
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), want) << c.what;
    }
}

TEST(ManageClient, ConnectionFailuresHaveTheirTexts) {
    // A port with nothing listening: bind one, then close it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port was zeroed above, so the kernel picks a free one, and `getsockname` reads back
    // which.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    ::close(fd);
    ServerAddress addr;
    addr.host = "127.0.0.1:" + std::to_string(port);
    auto r = run_requests(addr, "k", {}, test_settings(2s));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no answer from 127.0.0.1:" + std::to_string(port) + ": Connection refused");

    // The same peer serves two attempts, with and without a path, so it has to survive the first
    // client's failure.
    Peer garbage({"--garbage"});
    auto g = run_requests(garbage.address(), "k", {}, test_settings(2s));
    ASSERT_FALSE(g.ok());
    // `rfind` with position 0 matches only at the very start, so this is a prefix test. The detail
    // after the prefix is left open.
    EXPECT_EQ(g.error().rfind(garbage.address().host + " doesn't answer as a Corvanta server: ", 0), 0u)
        << g.error();
    ServerAddress app = garbage.address();
    app.path = "/app/";
    auto h = run_requests(app, "k", {}, test_settings(2s));
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().rfind("ws://" + app.host + "/app/ doesn't answer as a Corvanta server: ", 0), 0u)
        << h.error();

    ServerAddress nowhere;
    // The `.invalid` ending is reserved and never resolves, so this reaches the name lookup
    // failure without depending on a real host.
    nowhere.host = "no-such-host.invalid:47900";
    auto n = run_requests(nowhere, "k", {}, test_settings(2s));
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().rfind("can't find no-such-host.invalid:47900", 0), 0u) << n.error();
}

// Certificates made for the TLS tests.
struct Pki {
    fs::path dir;
    // Owned here and freed in the destructor, since the constructor signs several certificates
    // with them.
    EVP_PKEY* ca_key = nullptr;
    X509* ca = nullptr;

    // A new key on each call; the caller frees it.
    static EVP_PKEY* key() { return EVP_EC_gen("P-256"); }

    // Builds and signs one certificate, which the caller frees. Without an issuer it signs itself,
    // as the two authorities do. The times are seconds from now and may be negative.
    static X509* cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
                      const std::string& san, long from_secs, long to_secs) {
        X509* x = X509_new();
        // The field holds the version minus one, so 2 means version 3, which the extensions need.
        X509_set_version(x, 2);
        // Shared by all calls, so no two certificates from one issuer have the same serial number.
        static long serial = 1;
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
        X509_gmtime_adj(X509_getm_notBefore(x), from_secs);
        X509_gmtime_adj(X509_getm_notAfter(x), to_secs);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // Tells the extension code who the issuer and subject are; a self-signed certificate is
        // both.
        X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
        // The certificate takes a copy of the extension, so the original is freed here; -1 appends
        // it at the end.
        auto add = [&](int nid, const char* value) {
            X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(x, e, -1);
            X509_EXTENSION_free(e);
        };
        // Only an authority may sign others: without CA:TRUE and the signing usage, the chain from
        // "good" to "Test CA" would be rejected.
        add(NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE");
        if (is_ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
        if (!san.empty()) add(NID_subject_alt_name, san.c_str());
        // Must come last, because the signature covers everything set before it.
        X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
        return x;
    }

    void write(const fs::path& p, X509* x) {
        FILE* f = std::fopen(p.c_str(), "w");
        PEM_write_X509(f, x);
        std::fclose(f);
    }
    // Written without a cipher, so the peer can load the key without a password.
    void write_key(const fs::path& p, EVP_PKEY* k) {
        FILE* f = std::fopen(p.c_str(), "w");
        PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }
    // A server certificate and key in `name`.pem / `name`.key.
    void server(const std::string& name, X509* issuer, EVP_PKEY* issuer_key, const std::string& san,
                long from, long to) {
        // Needed only until the two files are written, as the peer reads them from disk.
        EVP_PKEY* k = key();
        X509* x = cert(name, k, issuer, issuer_key, false, san, from, to);
        write(dir / (name + ".pem"), x);
        write_key(dir / (name + ".key"), k);
        X509_free(x);
        EVP_PKEY_free(k);
    }

    Pki() {
        // The process number keeps test processes running side by side out of each other's files.
        dir = fs::temp_directory_path() / ("corvanta-pki-" + std::to_string(getpid()));
        fs::create_directories(dir);
        ca_key = key();
        ca = cert("Test CA", ca_key, nullptr, nullptr, true, "", -3600, 86400);
        write(dir / "ca.pem", ca);
        // This authority is never written to disk, so the client can't know it, and whatever it
        // signs has an unknown issuer.
        EVP_PKEY* other_key = key();
        X509* other = cert("Other CA", other_key, nullptr, nullptr, true, "", -3600, 86400);
        // The valid one; each of the next three differs from it in a single respect, so a case can
        // fail for its own reason only. "expired" was valid for one hour and ended an hour ago
        // (-7200 to -3600), and "othername" names a host the test doesn't connect to.
        server("good", ca, ca_key, "IP:127.0.0.1", -3600, 86400);
        server("expired", ca, ca_key, "IP:127.0.0.1", -7200, -3600);
        server("othername", ca, ca_key, "DNS:other.example", -3600, 86400);
        server("unknown", other, other_key, "IP:127.0.0.1", -3600, 86400);
        X509_free(other);
        EVP_PKEY_free(other_key);
    }
    ~Pki() {
        X509_free(ca);
        EVP_PKEY_free(ca_key);
        // With an error code the removal doesn't throw, which a destructor must not do.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

TEST(ManageClient, SecureConnectionsCheckTheCertificate) {
    // Declared first and so destroyed last, after the peers that use its files.
    Pki pki;
    // The trust settings are read once per process, at the first secure connection.
    setenv("CORVANTA_CA_FILE", (pki.dir / "ca.pem").c_str(), 1);
    // The TLS arguments come first, followed by the usual script. The pointer gives each process a
    // single owner, since a copied `Peer` would close and wait for it twice.
    auto peer_for = [&](const std::string& name, std::vector<std::string> replies) {
        std::vector<std::string> args = {"--tls", (pki.dir / (name + ".pem")).string(),
                                         (pki.dir / (name + ".key")).string()};
        args.insert(args.end(), replies.begin(), replies.end());
        return std::make_unique<Peer>(args);
    };
    {
        auto peer = peer_for("good", {server_hex(kReady), server_hex(kDone)});
        auto r = run_requests(peer->address(Scheme::Wss), "k", {doc::ManageRequest::ListFiles{}},
                              test_settings(5s));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE((*r)[0].is<doc::ManageReply::Done>());
    }
    struct Case {
        std::string cert;
        // The part after the host in the expected text; the start is the same for all cases.
        std::string ending;
    };
    const std::vector<Case> cases = {
        {"expired", "has expired"},
        {"othername", "is for another name"},
        {"unknown",
         "isn't signed by an authority this app trusts (for a private or self-signed certificate, set "
         "CORVANTA_CA_FILE to its authority's PEM file)"},
    };
    for (const auto& c : cases) {
        // The scripted answer is never reached: the client must give up during the TLS handshake,
        // before it sends its key.
        auto peer = peer_for(c.cert, {server_hex(kReady)});
        const ServerAddress a = peer->address(Scheme::Wss);
        auto r = run_requests(a, "k", {}, test_settings(5s));
        ASSERT_FALSE(r.ok()) << c.cert;
        EXPECT_EQ(r.error(), "the certificate of " + a.host + " " + c.ending) << c.cert;
    }
    // A plain WebSocket server where TLS was expected.
    Peer plain({server_hex(kReady)});
    // The text in the brackets isn't compared, only that the message names the host and says the
    // secure connection failed.
    auto r = run_requests(plain.address(Scheme::Wss), "k", {}, test_settings(5s));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("no secure connection to " + plain.address().host + " (", 0), 0u) << r.error();
}

}  // namespace
}  // namespace corvanta::server::manage
