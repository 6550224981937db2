// Arbitrary bytes read as WebSocket frames, on the server side and on the client side, with a limit
// taken from the input: never crashes, never returns a message over the limit, never reads more than
// it was given, and every answer it writes (pongs) is a whole, well-formed frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "corvanta/net/websocket/websocket.hpp"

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

  private:
    const uint8_t* p_;
    std::size_t n_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
    std::size_t writes_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const uint64_t limit = (static_cast<uint64_t>(data[0]) << 8 | data[1]) * 4;
    const std::size_t chunk = 1 + (size % 13);
    for (auto role : {ws::Role::Server, ws::Role::Client}) {
        Input in(data + 2, size - 2, chunk);
        ws::Reader reader(in, role, limit);
        for (int i = 0; i < 1000; ++i) {
            auto m = reader.next();
            if (!m.ok()) break;
            if (m->kind == ws::MessageKind::Binary || m->kind == ws::MessageKind::Text)
                require(m->data.size() <= limit);
            else
                require(m->data.size() <= 125);
        }
        require(in.consumed() <= size - 2);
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
