/*
 * Performs the HTTP/1.1 upgrade that opens a WebSocket connection, for the accepting and the
 * connecting end. Both ends read the peer's head with read_head, cut off its first line, hand the
 * rest to parse_headers and look fields up by name. Bytes that arrived behind the head are passed
 * on in the result, since they already belong to the WebSocket stream. The server end sends an
 * HTTP error status before it rejects a request it has read, while the client end just returns the
 * error.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include "corvanta/base/encoding.hpp"
#include "corvanta/base/hash.hpp"
#include "corvanta/base/random.hpp"
#include "corvanta/net/websocket/websocket.hpp"

namespace corvanta::net::ws {

namespace {

// Maps ASCII letters only, whatever the locale: 'G' becomes 6 + 'a' = 'g', and bytes outside A to
// Z pass unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequal(std::string_view a, std::string_view b) {
    // Equal lengths are what make b[i] valid in the loop below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The result is a view into the caller's storage; a value of blanks alone becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Whether a comma-separated header value lists `token` (without regard to case).
bool has_token(std::string_view value, std::string_view token) {
    // For "keep-alive, Upgrade" the first comma is at 10, so "keep-alive" is compared, 11
    // characters are dropped, and " Upgrade" is trimmed and compared next.
    while (!value.empty()) {
        const auto comma = value.find(',');
        if (iequal(trim(value.substr(0, comma)), token)) return true;
        // Without this exit npos + 1 would wrap to 0, nothing would be removed and the loop would
        // never end.
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

bool is_token_char(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    // strchr also finds the terminating zero of its string, so a zero byte has to be excluded
    // separately.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// For failures of the protocol itself; the nullopt tells callers that no stream error lies behind
// them.
Err<HandshakeError> fail(std::string text) {
    return Err{HandshakeError{std::move(text), std::nullopt}};
}

struct Head {
    std::string text;  // the head without its final empty line
    // Bytes read past the head, which the next reader of the stream must consume first.
    Bytes leftover;
};

// Reads until CR LF CR LF, at most `max` bytes of head.
Result<Head, HandshakeError> read_head(ByteStream& stream, std::size_t max) {
    std::string buf;
    std::array<uint8_t, 2048> chunk;
    // Length of buf at the last search, so that older bytes aren't scanned again on each read.
    std::size_t searched = 0;
    for (;;) {
        auto r = stream.read(chunk);
        if (!r.ok()) return Err{HandshakeError{"the head couldn't be read: " + r.error().fmt(), r.error()}};
        if (*r == 0) return fail("the peer closed before the end of the head");
        buf.append(reinterpret_cast<const char*>(chunk.data()), *r);
        // Steps back three bytes because the terminator can be split between reads: if 100 bytes
        // ended in CR LF CR, the search resumes at 97 and matches there once the LF arrives.
        const auto end = buf.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
        if (end != std::string::npos) {
            // The four terminator bytes count towards the limit, but bytes behind them don't.
            if (end + 4 > max) return fail("the head is too large");
            Head h;
            // Must come before the resize below, which cuts these bytes off.
            h.leftover.assign(buf.begin() + static_cast<std::ptrdiff_t>(end + 4), buf.end());
            // For "GET / HTTP/1.1" and its empty line, end is 14 and 16 bytes stay. Callers rely
            // on this CR LF: their search for the first line's end always succeeds.
            buf.resize(end + 2);  // keep the CR LF of the last header line
            h.text = std::move(buf);
            return h;
        }
        // An unfinished terminator needs at least one more byte, so a head that fills the limit
        // here can no longer fit.
        if (buf.size() >= max) return fail("the head is too large");
        searched = buf.size();
    }
}

// Splits the head after its first line into header lines.
Result<std::vector<std::pair<std::string, std::string>>, HandshakeError> parse_headers(
    std::string_view rest) {
    std::vector<std::pair<std::string, std::string>> headers;
    while (!rest.empty()) {
        const auto eol = rest.find("\r\n");
        if (eol == std::string_view::npos) return fail("a header line doesn't end with CR LF");
        const std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol + 2);
        if (line.empty()) continue;
        // Tested before the line is added, so exactly kMaxHeaders lines are accepted.
        if (headers.size() >= kMaxHeaders) return fail("too many header lines");
        // Only the first colon separates, so "Host: a:80" gives the value "a:80".
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return fail("a header line without a name");
        const std::string_view name = line.substr(0, colon);
        // This also rejects a blank before the colon and lines that continue the previous one with
        // a leading blank.
        if (!std::all_of(name.begin(), name.end(), is_token_char)) return fail("a header name isn't a token");
        const std::string_view value = trim(line.substr(colon + 1));
        // The cast keeps bytes from 128 up from turning negative, and so passing for control
        // characters, where char is signed.
        for (char c : value)
            if ((static_cast<unsigned char>(c) < 32 && c != '\t') || c == 127)
                return fail("a header value holds a control character");
        headers.emplace_back(std::string(name), std::string(value));
    }
    return headers;
}

// Runs through the whole list, so the last of several equal names wins. The view points into the
// vector's strings and is valid only while they stay unchanged.
std::optional<std::string_view> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                            std::string_view name) {
    std::optional<std::string_view> found;
    for (const auto& [n, v] : headers)
        if (iequal(n, name)) found = v;
    return found;
}

// Sends a response without a body. Each line in `extra` must bring its own CR LF. The write result
// is dropped because callers already return an error of their own.
void answer(ByteStream& stream, std::string_view status, std::string_view extra = {}) {
    std::string r = "HTTP/1.1 ";
    r += status;
    r += "\r\nConnection: close\r\nContent-Length: 0\r\n";
    r += extra;
    r += "\r\n";
    (void)stream.write(ByteSpan(reinterpret_cast<const uint8_t*>(r.data()), r.size()));
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    return find_header(headers, name);
}

std::string HandshakeError::fmt() const {
    return text;
}

// Hashes the key's base64 text as sent, not its decoded bytes, followed by the fixed GUID. The
// 20-byte SHA-1 digest becomes 28 base64 characters. The server sends this value and the client
// computes it again to compare.
std::string accept_key(std::string_view key) {
    hash::Sha1 sha;
    sha.update(key).update(kAcceptGuid);
    const auto d = sha.finish();
    return base64::encode(std::span<const uint8_t>(d.data(), d.size()));
}

Result<Handshaken, HandshakeError> server_handshake(ByteStream& stream, const HeaderHook& hook,
                                                    std::size_t max_head) {
    auto head = read_head(stream, max_head);
    if (!head.ok()) {
        // Recognises the case by its text, so this string must stay the same as in read_head.
        // Other read failures return without an answer.
        if (head.error().text == "the head is too large")
            answer(stream, "431 Request Header Fields Too Large");
        return Err{std::move(head).error()};
    }
    std::string_view text = head->text;
    const auto eol = text.find("\r\n");
    const std::string_view line = text.substr(0, eol);
    Request req;
    {
        const auto sp1 = line.find(' ');
        // Passing npos on avoids a search from npos + 1, which is 0.
        const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        // Exactly two spaces are allowed. In "GET /doc HTTP/1.1" they are at 3 and 8, so the
        // target is the 4 characters from 4.
        if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
            answer(stream, "400 Bad Request");
            return fail("the request line is malformed");
        }
        req.method = std::string(line.substr(0, sp1));
        req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        const std::string_view version = line.substr(sp2 + 1);
        if (req.method != "GET" || req.target.empty() || version != "HTTP/1.1") {
            answer(stream, "400 Bad Request");
            return fail("the request isn't GET over HTTP/1.1");
        }
    }
    auto headers = parse_headers(text.substr(eol + 2));
    if (!headers.ok()) {
        answer(stream, "400 Bad Request");
        return Err{std::move(headers).error()};
    }
    req.headers = std::move(headers).value();
    // Runs before the upgrade checks, so the hook also sees requests that are then refused with
    // 400 or 426.
    if (hook) hook(req);

    const auto upgrade = req.header("Upgrade");
    const auto connection = req.header("Connection");
    if (!upgrade || !has_token(*upgrade, "websocket") || !connection || !has_token(*connection, "upgrade")) {
        answer(stream, "400 Bad Request");
        return fail("the request isn't a WebSocket upgrade");
    }
    const auto version = req.header("Sec-WebSocket-Version");
    if (!version || *version != "13") {
        answer(stream, "426 Upgrade Required", "Sec-WebSocket-Version: 13\r\n");
        return fail("the WebSocket version isn't 13");
    }
    const auto key = req.header("Sec-WebSocket-Key");
    // A missing key is turned into a failed decode, so one test below covers absent, malformed and
    // wrongly sized keys.
    auto decoded =
        key ? base64::decode(*key) : Result<std::vector<uint8_t>, std::string>(Err{std::string("missing")});
    if (!decoded.ok() || decoded->size() != 16) {
        answer(stream, "400 Bad Request");
        return fail("the WebSocket key isn't 16 bytes in base64");
    }
    std::string r =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Accept: ";
    // key is a view into req.headers, so it must be used before req is moved into the result.
    r += accept_key(*key);
    r += "\r\n\r\n";
    auto w = stream.write(ByteSpan(reinterpret_cast<const uint8_t*>(r.data()), r.size()));
    if (!w.ok()) return Err{HandshakeError{"the answer couldn't be sent: " + w.error().fmt(), w.error()}};
    return Handshaken{std::move(req), std::move(head->leftover)};
}

Result<Handshaken, HandshakeError> client_handshake(
    ByteStream& stream, std::string_view host, std::string_view path,
    const std::vector<std::pair<std::string, std::string>>& extra) {
    std::array<uint8_t, 16> nonce{};
    // Nothing has been sent yet if this fails, so the stream is untouched.
    if (auto r = random::fill(nonce); !r.ok()) return fail(r.error());
    const std::string key = base64::encode(std::span<const uint8_t>(nonce.data(), nonce.size()));
    std::string req = "GET ";
    req += path.empty() ? std::string_view("/") : path;
    req += " HTTP/1.1\r\nHost: ";
    req += host;
    req += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    req += key;
    req += "\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& [n, v] : extra)
        req += n + ": " + v + "\r\n";
    req += "\r\n";
    auto w = stream.write(ByteSpan(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    if (!w.ok()) return Err{HandshakeError{"the request couldn't be sent: " + w.error().fmt(), w.error()}};

    auto head = read_head(stream, kMaxHeadBytes);
    if (!head.ok()) return Err{std::move(head).error()};
    std::string_view text = head->text;
    const auto eol = text.find("\r\n");
    const std::string_view status = text.substr(0, eol);
    // The prefix is 13 characters including the space, so "HTTP/1.1 1010" doesn't pass; the second
    // test admits a status line without a reason phrase.
    if (status.substr(0, 13) != "HTTP/1.1 101 " && status != "HTTP/1.1 101")
        return fail("the answer isn't 101 Switching Protocols: " + std::string(status.substr(0, 64)));
    auto headers = parse_headers(text.substr(eol + 2));
    if (!headers.ok()) return Err{std::move(headers).error()};
    // Borrows Request for its header lookup; only the headers are filled in.
    Request answer_head;
    answer_head.headers = std::move(headers).value();
    const auto upgrade = answer_head.header("Upgrade");
    const auto connection = answer_head.header("Connection");
    if (!upgrade || !has_token(*upgrade, "websocket") || !connection || !has_token(*connection, "upgrade"))
        return fail("the answer isn't a WebSocket upgrade");
    const auto accept = answer_head.header("Sec-WebSocket-Accept");
    // An exact comparison, since base64 depends on case. A match shows that the answer was
    // computed from this request's key.
    if (!accept || *accept != accept_key(key)) return fail("the answer's accept value is wrong");
    // The mere presence of the header ends the handshake, even with an empty value.
    if (answer_head.header("Sec-WebSocket-Extensions")) return fail("the answer chose an extension");
    return Handshaken{std::move(answer_head), std::move(head->leftover)};
}

}  // namespace corvanta::net::ws
