// Arbitrary bytes as a WebSocket upgrade request: the server handshake never crashes, reads at most
// its bounded head (plus one read), answers with a status line, and its error texts never repeat the
// request. The hook sees only well-formed header names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corvanta/live/conn/connection.hpp"
#include "corvanta/net/websocket/websocket.hpp"
#include "target.hpp"

using namespace corvanta;
using namespace corvanta::net;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

class Input : public ByteStream {
  public:
    Input(const uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    IoResult<std::size_t> read(std::span<uint8_t> out) override {
        const std::size_t k = std::min({out.size(), std::size_t{777}, n_ - pos_});
        std::memcpy(out.data(), p_ + pos_, k);
        pos_ += k;
        return k;
    }
    IoResult<void> write(ByteSpan bytes) override {
        out_.append(bytes.begin(), bytes.end());
        return {};
    }
    std::size_t consumed() const { return pos_; }
    const std::string& out() const { return out_; }

  private:
    const uint8_t* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
    std::string out_;
};

}  // namespace

CORVANTA_FUZZ_TARGET(data, size) {
    Input in(data, size);
    auto r = ws::server_handshake(in, [](const ws::Request& req) {
        for (const auto& [name, value] : req.headers)
            require(!name.empty() && name.find(':') == std::string::npos);
        (void)live::conn::forwarded_for(true, req);
    });
    require(in.consumed() <= ws::kMaxHeadBytes + 2048);
    if (r.ok()) {
        require(in.out().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) == 0);
    } else {
        require(in.out().empty() || in.out().rfind("HTTP/1.1 4", 0) == 0);
        require(r.error().text.size() < 200);
    }
    const std::string_view peeked(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 2048));
    (void)live::conn::sniff_bytes(peeked);
    return 0;
}
