/*
 * Runs both sides of the WebSocket opening handshake against in-memory streams. The server tests
 * pass request text to server_handshake and check the result, the HTTP answer written back and the
 * request hook, then let a Reader continue with the bytes that followed the request. The client
 * test uses a stream that builds its answer from the key in the request it was sent, so the
 * request has to be written before the answer is read. The accept value is pinned separately by a
 * known example.
 */
#include <gtest/gtest.h>

#include <string>

#include "corvanta/net/websocket/websocket.hpp"
#include "ws_test_stream.hpp"

using namespace corvanta;
using namespace corvanta::net;
using namespace corvanta::net::ws;
using corvanta::net::testing::MemoryStream;

namespace {

// The extra headers must bring their own line endings; the final CRLF added here makes the blank
// line that ends the request.
std::string request(std::string extra_headers, std::string line = "GET /live HTTP/1.1") {
    return line + "\r\nHost: example\r\n" + extra_headers + "\r\n";
}

// The key is the one from the accept key test, which is why ServerAnswers can expect a fixed
// Sec-WebSocket-Accept value.
const std::string kGood =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n";

}  // namespace

TEST(WsHandshake, AcceptKeyOfTheStandardExample) {
    // The example pair from RFC 6455. The client test computes its answers with accept_key itself,
    // so a wrong result there would go unnoticed without this fixed value.
    EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsHandshake, ServerAnswers) {
    struct Case {
        const char* name;
        std::string input;
        bool ok;
        const char* answer_starts;  // "" for no answer
    };
    // A missing version is answered like a wrong one, with 426; a header block that is too large
    // gets 431 and the other malformed or unsuitable requests 400. Letter case is free in the
    // Upgrade value, and Connection may be a list, but the method must be exactly GET. The last
    // row ends before the blank line, so the request never becomes complete.
    const Case cases[] = {
        {"good", request(kGood), true, "HTTP/1.1 101 Switching Protocols\r\n"},
        {"token lists",
         request("Upgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"),
         true, "HTTP/1.1 101"},
        {"version 8",
         request("Upgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n"),
         false, "HTTP/1.1 426 Upgrade Required\r\n"},
        {"no version",
         request(
             "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
         false, "HTTP/1.1 426"},
        {"short key",
         request("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: YWJj\r\n"
                 "Sec-WebSocket-Version: 13\r\n"),
         false, "HTTP/1.1 400"},
        {"no upgrade",
         request("Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n"),
         false, "HTTP/1.1 400"},
        {"post", request(kGood, "POST /healthz HTTP/1.1"), false, "HTTP/1.1 400"},
        {"lower-case get", request(kGood, "get /live HTTP/1.1"), false, "HTTP/1.1 400"},
        {"http 1.0", request(kGood, "GET /live HTTP/1.0"), false, "HTTP/1.1 400"},
        {"bad header", request("no colon here\r\n" + kGood), false, "HTTP/1.1 400"},
        {"too large", request("X-Pad: " + std::string(17000, 'a') + "\r\n" + kGood), false, "HTTP/1.1 431"},
        {"cut short", "GET /live HTTP/1.1\r\nHost: x\r\n", false, ""},
    };
    for (const auto& c : cases) {
        // A good request is 150 bytes long, so at 100 bytes a read it takes more than one to
        // arrive.
        MemoryStream s(c.input, 100);
        int hooked = 0;
        auto r = server_handshake(s, [&](const Request&) { ++hooked; });
        EXPECT_EQ(r.ok(), c.ok) << c.name;
        // Only as many characters as the row gives are compared, so "HTTP/1.1 426" leaves the rest
        // of the status line open.
        EXPECT_EQ(s.written_text().substr(0, std::string_view(c.answer_starts).size()), c.answer_starts)
            << c.name;
        // The refusal has to name the version the server does speak, so that a client can try
        // again with it. The line breaks in the search make it match a whole header line.
        if (std::string_view(c.name) == "version 8") {
            EXPECT_NE(s.written_text().find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
        }
        if (c.ok) {
            EXPECT_NE(s.written_text().find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
                      std::string::npos);
            // An accepted request reaches the hook exactly once.
            EXPECT_EQ(hooked, 1);
        }
        // Error texts never repeat request values.
        if (!r.ok()) {
            EXPECT_EQ(r.error().text.find("live"), std::string::npos) << c.name;
        }
    }
}

TEST(WsHandshake, HookSeesHeadersAndLeftoverIsKept) {
    std::string input =
        request("X-Forwarded-For: 1.1.1.1\r\nx-forwarded-for: 203.0.113.7, 10.0.0.2\r\n" + kGood);
    const Bytes first_frame = encode_frame(Role::Client, Opcode::Binary, true, Bytes{1, 2, 3});
    input.append(first_frame.begin(), first_frame.end());
    // Chunks of 4096 bytes let the request and the frame behind it arrive in one read, so the
    // handshake can take in bytes that belong to the frame.
    MemoryStream s(input, 4096);
    std::string seen;
    auto r = server_handshake(
        s, [&](const Request& req) { seen = std::string(req.header("X-FORWARDED-FOR").value_or("")); });
    ASSERT_TRUE(r.ok());
    // The header appears twice with different letter case and is looked up in a third. The lookup
    // ignores case and gives the last value, not the first or a joined list.
    EXPECT_EQ(seen, "203.0.113.7, 10.0.0.2");
    EXPECT_EQ(r->request.target, "/live");
    // Bytes the handshake read past the blank line are gone from the stream; the reader gets them
    // only through this argument and must use them before it reads on.
    Reader reader(s, Role::Server, 10, std::move(r->leftover));
    EXPECT_EQ(reader.next()->data, (Bytes{1, 2, 3}));
}

TEST(WsHandshake, ClientChecksTheAnswer) {
    struct Case {
        const char* name;
        std::string answer;  // "{accept}" is replaced by the right value
        bool ok;
    };
    // Each failing row departs from the good answer, and the extension row fails even with the
    // right accept value.
    const Case cases[] = {
        {"good",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
         "Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
         true},
        {"wrong accept",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
         "Upgrade\r\nSec-WebSocket-Accept: AAAA\r\n\r\n",
         false},
        {"not 101", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
        {"no upgrade",
         "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
         false},
        {"extension",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
         "Upgrade\r\nSec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
         false},
    };
    for (const auto& c : cases) {
        // A stream that answers with the accept value of the key the client sent.
        class Answering : public ByteStream {
          public:
            explicit Answering(std::string a) : answer_(std::move(a)) {}
            // Returns 0 at the end of the answer, so a client that wants more sees the stream end
            // instead of waiting.
            IoResult<std::size_t> read(std::span<uint8_t> out) override {
                const std::size_t n = std::min(out.size(), answer_.size() - pos_);
                std::memcpy(out.data(), answer_.data() + pos_, n);
                pos_ += n;
                return n;
            }
            IoResult<void> write(ByteSpan b) override {
                const std::string req(b.begin(), b.end());
                // Skips the 19 characters of the header name, colon and space to reach the key.
                // The whole request must come in a single write, because the key is searched for
                // in this call's bytes alone.
                const auto at = req.find("Sec-WebSocket-Key: ") + 19;
                const std::string key = req.substr(at, req.find("\r\n", at) - at);
                const auto slot = answer_.find("{accept}");
                // Replaces the 8 characters of the placeholder; rows without it are sent as they
                // stand.
                if (slot != std::string::npos) answer_.replace(slot, 8, accept_key(key));
                request_ = req;
                return {};
            }
            std::string answer_;
            std::string request_;
            std::size_t pos_ = 0;
        };
        Answering s(c.answer);
        auto r = client_handshake(s, "127.0.0.1:9", "/manage");
        EXPECT_EQ(r.ok(), c.ok) << c.name;
        // Searching backwards from position 0 can match only there, so this checks that the
        // request starts with these lines. The address is used just for the Host header, as the
        // stream is already given.
        EXPECT_EQ(s.request_.rfind("GET /manage HTTP/1.1\r\nHost: 127.0.0.1:9\r\n", 0), 0u) << c.name;
    }
}
