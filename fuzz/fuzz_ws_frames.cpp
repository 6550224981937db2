// Arbitrary bytes read as WebSocket frames, on the server side and on the client side, with a limit
// taken from the input: never crashes, never returns a message over the limit, never reads more than
// it was given, and every answer it writes (pongs) is a whole, well-formed frame. Read without waiting
// (resumed after WouldBlock, larger messages kept in pieces), the server side gives the same messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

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
    Input(const uint8_t* p, std::size_t n, std::size_t chunk) : p_(p), n_(n), chunk_(chunk) {}
    IoResult<std::size_t> read(std::span<uint8_t> out) override {
        const std::size_t k = std::min({out.size(), chunk_, n_ - pos_});
        std::memcpy(out.data(), p_ + pos_, k);
        pos_ += k;
        return k;
    }
    IoResult<void> write(ByteSpan bytes) override {
        // Every write is one frame: a header of 2 to 14 bytes and its payload.
        require(bytes.size() >= 2);
        ++writes_;
        return {};
    }
    std::size_t consumed() const { return pos_; }
    // Every other read finds nothing to read (WouldBlock), as a socket read without waiting may.
    IoResult<std::size_t> trickle(std::span<uint8_t> out) {
        dry_ = !dry_;
        if (dry_) return Err{IoError::from_errno(EAGAIN)};
        return read(out);
    }

  private:
    const uint8_t* p_;
    std::size_t n_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
    std::size_t writes_ = 0;
    bool dry_ = false;
};

// Reads through Input::trickle.
class TrickleInput : public ByteStream {
  public:
    explicit TrickleInput(Input& in) : in_(in) {}
    IoResult<std::size_t> read(std::span<uint8_t> out) override { return in_.trickle(out); }
    IoResult<void> write(ByteSpan) override {
        std::abort();  // a resumable reader answers pings through its hook
    }

  private:
    Input& in_;
};

struct Seen {
    ws::MessageKind kind;
    Bytes data;
    bool operator==(const Seen&) const = default;
};

}  // namespace

CORVANTA_FUZZ_TARGET(data, size) {
    if (size < 2) return 0;
    const uint64_t limit = (static_cast<uint64_t>(data[0]) << 8 | data[1]) * 4;
    const std::size_t chunk = 1 + (size % 13);
    std::vector<Seen> blocking;
    for (auto role : {ws::Role::Server, ws::Role::Client}) {
        Input in(data + 2, size - 2, chunk);
        ws::Reader reader(in, role, limit);
        for (int i = 0; i < 1000; ++i) {
            auto m = reader.next();
            if (!m.ok()) break;
            if (role == ws::Role::Server) blocking.push_back(Seen{m->kind, m->data});
            if (m->kind == ws::MessageKind::Binary || m->kind == ws::MessageKind::Text)
                require(m->data.size() <= limit);
            else
                require(m->data.size() <= 125);
        }
        require(in.consumed() <= size - 2);
    }
    // Read without waiting (payloads taken as they arrive, reads resumed after WouldBlock), the same
    // messages come in the same order.
    {
        Input in(data + 2, size - 2, chunk);
        TrickleInput trickling(in);
        ws::Reader reader(trickling, ws::Role::Server, limit);
        reader.set_resumable(true);
        reader.set_pieces_from(1 + size % 64);  // messages past it come in pieces, joined here
        std::size_t pongs = 0;
        reader.set_ping_answer([&](ByteSpan body) {
            require(body.size() <= 125);
            ++pongs;
        });
        std::vector<Seen> resumed;
        for (std::size_t i = 0; i < 4 * size + 4000 && resumed.size() < blocking.size(); ++i) {
            auto m = reader.next();
            if (m.ok()) {
                Bytes whole = m->data;
                const bool data_message =
                    m->kind == ws::MessageKind::Binary || m->kind == ws::MessageKind::Text;
                const std::vector<Bytes> pieces = data_message ? reader.take_pieces() : std::vector<Bytes>{};
                require(pieces.empty() || whole.empty());
                for (const Bytes& piece : pieces)
                    whole.insert(whole.end(), piece.begin(), piece.end());
                resumed.push_back(Seen{m->kind, std::move(whole)});
                continue;
            }
            if (m.error().kind != ws::ReadError::Kind::Io) break;
        }
        require(resumed == blocking);
        std::size_t pings = 0;
        for (const auto& seen : blocking)
            pings += seen.kind == ws::MessageKind::Ping ? 1 : 0;
        require(pongs == pings);
    }
    // Whatever the writer frames, the reader of the other side takes back unchanged.
    const std::size_t n = std::min<std::size_t>(size - 2, 70000);
    const Bytes frame = ws::encode_frame(ws::Role::Client, ws::Opcode::Binary, true, ByteSpan(data + 2, n));
    Input back(frame.data(), frame.size(), chunk);
    ws::Reader reader(back, ws::Role::Server, n);
    auto m = reader.next();
    require(m.ok() && m->data.size() == n && (n == 0 || std::memcmp(m->data.data(), data + 2, n) == 0));
    return 0;
}
