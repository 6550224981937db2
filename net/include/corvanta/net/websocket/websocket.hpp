// WebSocket (RFC 6455) over a blocking ByteStream: the server and client handshakes, a frame reader
// and a frame writer. No threads and no timers of its own; every error is a value, and the layer never
// answers an error with a close frame of its own (the caller decides what the peer is told).
//
// Every frame is handed to the stream as one buffer, so frames written from two threads through one
// locked stream never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/base/bytes.hpp"
#include "corvanta/base/result.hpp"
#include "corvanta/net/stream/stream.hpp"

namespace corvanta::net::ws {

enum class Role { Server, Client };

enum class Opcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// The largest request or response head the handshakes read.
inline constexpr std::size_t kMaxHeadBytes = 16384;
inline constexpr std::size_t kMaxHeaders = 100;
inline constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
    // The value of the last header line with this name (compared without regard to case).
    std::optional<std::string_view> header(std::string_view name) const;
};

// Sees the request head before the handshake is answered; it never rejects.
using HeaderHook = std::function<void(const Request&)>;

struct HandshakeError {
    // A fixed text that never contains request values (it may go to a log).
    std::string text;
    std::optional<IoError> io;
    std::string fmt() const;
};

struct Handshaken {
    Request request;  // the server side: the client's request
    Bytes leftover;   // bytes read past the head: the start of the first frames
};

// Reads the request head (at most `max_head` bytes), calls the hook, checks the upgrade and answers
// 101; a wrong version is answered 426 with "Sec-WebSocket-Version: 13", any other bad request 400.
Result<Handshaken, HandshakeError> server_handshake(ByteStream& stream, const HeaderHook& hook,
                                                    std::size_t max_head = kMaxHeadBytes);

// Sends the upgrade request for `path` on `host` and checks the 101 answer and its accept value.
Result<Handshaken, HandshakeError> client_handshake(
    ByteStream& stream, std::string_view host, std::string_view path,
    const std::vector<std::pair<std::string, std::string>>& extra = {});

// The accept value of a client key.
std::string accept_key(std::string_view key);

enum class MessageKind { Binary, Text, Ping, Pong };

struct Message {
    MessageKind kind = MessageKind::Binary;
    Bytes data;
};

struct ReadError {
    enum class Kind {
        TooLarge,  // a frame or message over the limit (found at the frame header)
        Closed,    // the peer sent a close frame (`close_code` when it carried one)
        Protocol,  // the peer broke the framing rules
        Eof,       // the stream ended
        Io,        // the stream failed (`io`)
    };
    Kind kind = Kind::Protocol;
    std::string text;
    std::optional<IoError> io;
    std::optional<uint16_t> close_code;
    std::string close_reason;
};

// Reads frames from one side of a connection. Pings are answered with a pong through the stream;
// pings and pongs are also returned so that the caller may check its deadlines between frames.
class Reader {
  public:
    // `role` is this side: a server requires masked frames, a client refuses them. `prefix`: bytes
    // already read (the handshake's leftover).
    Reader(ByteStream& stream, Role role, uint64_t limit, Bytes prefix = {});

    // The largest message and frame; checked at each frame header before its payload is read.
    void set_limit(uint64_t limit) { limit_ = limit; }
    uint64_t limit() const { return limit_; }

    Result<Message, ReadError> next();

    // Resumable reading, for a stream that gives WouldBlock when it has nothing: a frame's header (and
    // a control frame) is consumed only once all of it has arrived, a data frame's payload goes into
    // the message as it arrives, so next() can be called again after that error and goes on where it
    // stopped.
    void set_resumable(bool on) { resumable_ = on; }
    // When set, a ping is answered through this instead of a write to the stream.
    void set_ping_answer(std::function<void(ByteSpan)> answer) { ping_answer_ = std::move(answer); }
    // Resumable reading: a message that grows past `bytes` is kept in pieces of about a MiB instead of
    // one block, which would be copied whole each time it doubled. Such a message comes back from
    // next() with its data empty; take_pieces() then gives its bytes, in order. 0 (the default): one
    // block always. Take the pieces only after a data message: after a ping or pong that arrived between
    // a message's fragments, they are the message still in progress.
    void set_pieces_from(std::size_t bytes) { pieces_from_ = bytes; }
    std::vector<Bytes> take_pieces() { return std::move(pieces_); }
    // Gives the buffer's room back when nothing is buffered (a waiting connection then holds none);
    // the next read takes new room.
    void release_buffer();
    // The bytes the reader holds room for (it grows with what has arrived).
    std::size_t buffer_size() const { return buf_.size(); }
    // Resumable reading: the payload bytes of the data frame under way still to come (0 between frames).
    uint64_t frame_left() const { return frame_ ? frame_->len - frame_->done : 0; }

  private:
    Result<void, ReadError> fill(std::size_t need);
    Result<void, ReadError> read_payload(uint8_t* out, uint64_t len);
    // Resumable reading: takes what has arrived of the current data frame's payload into the message.
    Result<void, ReadError> go_on_with_frame();
    void grow_message(std::size_t need, std::size_t whole);
    // Room for up to `want` more bytes at the message's end (at least one byte, at most `want`); the
    // message counts them until give_back() returns what a read didn't fill. `frame_left`: what the
    // frame still announces.
    std::span<uint8_t> message_room(std::size_t want, uint64_t frame_left);
    void give_back(std::size_t unused);
    uint64_t message_size() const;
    Message take_message();

    ByteStream& stream_;
    Role role_;
    uint64_t limit_;
    Bytes buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    // A fragmented message in progress.
    bool in_message_ = false;
    MessageKind message_kind_ = MessageKind::Binary;
    Bytes message_;
    std::size_t pieces_from_ = 0;
    std::vector<Bytes> pieces_;  // the message's bytes after message_, when it is kept in pieces
    // A data frame whose payload is still arriving (resumable reading only).
    struct Frame {
        uint64_t len = 0;
        uint64_t done = 0;
        uint8_t key[4] = {0, 0, 0, 0};
        bool masked = false;
        bool fin = false;
    };
    std::optional<Frame> frame_;
    bool resumable_ = false;
    std::function<void(ByteSpan)> ping_answer_;
};

// The bytes of one frame: header and payload (masked with a random key on the client side).
Bytes encode_frame(Role role, Opcode op, bool fin, ByteSpan payload);
// The header of an unmasked (server side) final frame carrying `length` payload bytes, written into
// `out`; gives its length (2 to 10 bytes).
std::size_t server_frame_header(Opcode op, uint64_t length, std::span<uint8_t, 10> out);
// The payload of a close frame: the code and the reason (the caller keeps it within 123 bytes).
Bytes close_payload(uint16_t code, std::string_view reason);

// Writes one whole message as one frame (one buffer).
IoResult<void> write_message(ByteStream& stream, Role role, Opcode op, ByteSpan payload);
IoResult<void> write_close(ByteStream& stream, Role role, uint16_t code, std::string_view reason);

// XORs `data` with the 4-byte key starting at key offset `offset`.
void apply_mask(uint8_t* data, std::size_t len, const uint8_t key[4], std::size_t offset = 0);

}  // namespace corvanta::net::ws
