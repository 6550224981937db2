#include <cstring>

#include "corvanta/base/random.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/net/websocket/websocket.hpp"

namespace corvanta::net::ws {

namespace {

constexpr std::size_t kBufferBytes = 16384;
// The first room of a reader whose buffer was given back while it waited.
constexpr std::size_t kFirstBytes = 2048;
// The most of a frame's payload read into the message at once, beyond what has arrived.
constexpr std::size_t kStreamChunk = 65536;
// The size of each piece of a message kept in pieces.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

Err<ReadError> protocol(std::string text) {
    return Err{ReadError{ReadError::Kind::Protocol, std::move(text), std::nullopt, std::nullopt, {}}};
}

bool valid_close_code(uint16_t code) {
    if (code >= 3000 && code <= 4999) return true;
    switch (code) {
        case 1000:
        case 1001:
        case 1002:
        case 1003:
        case 1007:
        case 1008:
        case 1009:
        case 1010:
        case 1011:
        case 1012:
        case 1013:
        case 1014:
            return true;
        default:
            return false;
    }
}

}  // namespace

void apply_mask(uint8_t* data, std::size_t len, const uint8_t key[4], std::size_t offset) {
    std::size_t i = 0;
    // Byte by byte until the key lines up with its start, then eight bytes at a time.
    while (i < len && (offset + i) % 4 != 0) {
        data[i] ^= key[(offset + i) % 4];
        ++i;
    }
    uint64_t wide;
    uint8_t k8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
    std::memcpy(&wide, k8, 8);
    for (; i + 8 <= len; i += 8) {
        uint64_t v;
        std::memcpy(&v, data + i, 8);
        v ^= wide;
        std::memcpy(data + i, &v, 8);
    }
    for (; i < len; ++i)
        data[i] ^= key[(offset + i) % 4];
}

Bytes encode_frame(Role role, Opcode op, bool fin, ByteSpan payload) {
    const std::size_t n = payload.size();
    Bytes out;
    out.reserve(n + 14);
    out.push_back(static_cast<uint8_t>((fin ? 0x80 : 0) | static_cast<uint8_t>(op)));
    const uint8_t mask_bit = role == Role::Client ? 0x80 : 0;
    if (n < 126) {
        out.push_back(static_cast<uint8_t>(mask_bit | n));
    } else if (n <= 0xFFFF) {
        out.push_back(mask_bit | 126);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(mask_bit | 127);
        for (int s = 56; s >= 0; s -= 8)
            out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(n) >> s));
    }
    if (role == Role::Client) {
        uint8_t key[4] = {0, 0, 0, 0};
        // A failing random source leaves a zero key: masking still follows the framing rules.
        (void)random::fill(std::span<uint8_t>(key, 4));
        out.insert(out.end(), key, key + 4);
        const std::size_t start = out.size();
        out.insert(out.end(), payload.begin(), payload.end());
        apply_mask(out.data() + start, n, key);
    } else {
        out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
}

std::size_t server_frame_header(Opcode op, uint64_t n, std::span<uint8_t, 10> out) {
    out[0] = static_cast<uint8_t>(0x80 | static_cast<uint8_t>(op));
    if (n < 126) {
        out[1] = static_cast<uint8_t>(n);
        return 2;
    }
    if (n <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<uint8_t>(n >> 8);
        out[3] = static_cast<uint8_t>(n);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i)
        out[2 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
    return 10;
}

Bytes close_payload(uint16_t code, std::string_view reason) {
    Bytes p;
    p.reserve(2 + reason.size());
    p.push_back(static_cast<uint8_t>(code >> 8));
    p.push_back(static_cast<uint8_t>(code));
    p.insert(p.end(), reason.begin(), reason.end());
    return p;
}

IoResult<void> write_message(ByteStream& stream, Role role, Opcode op, ByteSpan payload) {
    const Bytes frame = encode_frame(role, op, true, payload);
    return stream.write(frame);
}

IoResult<void> write_close(ByteStream& stream, Role role, uint16_t code, std::string_view reason) {
    const Bytes p = close_payload(code, reason);
    return write_message(stream, role, Opcode::Close, p);
}

Reader::Reader(ByteStream& stream, Role role, uint64_t limit, Bytes prefix)
    : stream_(stream), role_(role), limit_(limit), buf_(std::move(prefix)) {
    end_ = buf_.size();
    if (buf_.size() < kBufferBytes) buf_.resize(kBufferBytes);
}

Result<void, ReadError> Reader::fill(std::size_t need) {
    if (end_ - pos_ >= need) return {};
    if (pos_ != 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    while (end_ < need) {
        // The buffer grows with what has arrived (doubling), never to an announced length at once.
        if (end_ == buf_.size())
            buf_.resize(buf_.empty() ? std::min(kBufferBytes, std::max(need, kFirstBytes))
                                     : std::min(need, 2 * buf_.size()));
        auto r = stream_.read(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
        if (!r.ok()) return Err{ReadError{ReadError::Kind::Io, r.error().fmt(), r.error(), std::nullopt, {}}};
        if (*r == 0)
            return Err{ReadError{ReadError::Kind::Eof, "the stream ended", std::nullopt, std::nullopt, {}}};
        end_ += *r;
    }
    return {};
}

Result<void, ReadError> Reader::read_payload(uint8_t* out, uint64_t len) {
    const std::size_t buffered = std::min<uint64_t>(len, end_ - pos_);
    std::memcpy(out, buf_.data() + pos_, buffered);
    pos_ += buffered;
    uint64_t done = buffered;
    while (done < len) {
        const uint64_t left = len - done;
        if (left < buf_.size() / 2) {
            CV_CHECK(fill(static_cast<std::size_t>(left)));
            std::memcpy(out + done, buf_.data() + pos_, left);
            pos_ += left;
            return {};
        }
        auto r = stream_.read(std::span<uint8_t>(out + done, static_cast<std::size_t>(left)));
        if (!r.ok()) return Err{ReadError{ReadError::Kind::Io, r.error().fmt(), r.error(), std::nullopt, {}}};
        if (*r == 0)
            return Err{ReadError{ReadError::Kind::Eof, "the stream ended", std::nullopt, std::nullopt, {}}};
        done += *r;
    }
    return {};
}

Result<void, ReadError> Reader::go_on_with_frame() {
    Frame& f = *frame_;
    while (f.done < f.len) {
        const uint64_t left = f.len - f.done;
        std::span<uint8_t> room;
        std::size_t got = 0;
        if (pos_ < end_) {
            // What the buffer already holds of it.
            room = message_room(static_cast<std::size_t>(std::min<uint64_t>(left, end_ - pos_)), left);
            got = room.size();
            std::memcpy(room.data(), buf_.data() + pos_, got);
            pos_ += got;
        } else {
            // The rest is read into the message itself, a chunk at a time: the message never grows
            // ahead of what has arrived by more than one chunk.
            room = message_room(static_cast<std::size_t>(std::min<uint64_t>(left, kStreamChunk)), left);
            auto r = stream_.read(room);
            if (!r.ok()) {
                give_back(room.size());
                return Err{ReadError{ReadError::Kind::Io, r.error().fmt(), r.error(), std::nullopt, {}}};
            }
            if (*r == 0) {
                give_back(room.size());
                frame_.reset();
                in_message_ = false;
                return Err{
                    ReadError{ReadError::Kind::Eof, "the stream ended", std::nullopt, std::nullopt, {}}};
            }
            got = *r;
            give_back(room.size() - got);
        }
        if (f.masked) apply_mask(room.data(), got, f.key, static_cast<std::size_t>(f.done));
        f.done += got;
    }
    frame_.reset();
    return {};
}

void Reader::grow_message(std::size_t need, std::size_t whole) {
    // Doubling, but never past what the frame announced: a frame read whole leaves no spare room.
    if (need <= message_.capacity()) return;
    message_.reserve(std::max(need, std::min(whole, 2 * message_.capacity())));
}

std::span<uint8_t> Reader::message_room(std::size_t want, uint64_t frame_left) {
    // Room is made for what the frame still announces. A frame that isn't the message's last may be
    // followed by many small ones: its room may be as large as what the message already holds, so that
    // a message in small fragments grows by doubling, as a large frame does, not by each fragment.
    const bool more = frame_ && !frame_->fin;
    if (pieces_from_ == 0 || (pieces_.empty() && message_.size() + want <= pieces_from_)) {
        const std::size_t at = message_.size();
        uint64_t ahead = frame_left;
        if (more)
            ahead =
                std::max<uint64_t>(ahead, std::min<uint64_t>(at, limit_ - std::min<uint64_t>(limit_, at)));
        std::size_t whole = static_cast<std::size_t>(ahead) + at;
        if (pieces_from_ != 0) whole = std::min(whole, pieces_from_);  // the rest will be pieces
        grow_message(at + want, whole);
        message_.resize(at + want);
        return {message_.data() + at, want};
    }
    // In pieces: each takes room for at most a piece of what the frame announced, and is filled
    // before the next is made; nothing already received is copied again.
    if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity()) {
        uint64_t ahead = frame_left;
        if (more)
            ahead = std::max<uint64_t>(ahead, pieces_.empty() ? message_.size() : pieces_.back().capacity());
        Bytes piece;
        piece.reserve(static_cast<std::size_t>(std::min<uint64_t>(kPieceBytes, ahead)));
        pieces_.push_back(std::move(piece));
    }
    Bytes& piece = pieces_.back();
    const std::size_t at = piece.size();
    const std::size_t n = std::min(want, piece.capacity() - at);
    piece.resize(at + n);
    return {piece.data() + at, n};
}

void Reader::give_back(std::size_t unused) {
    Bytes& tail = pieces_.empty() ? message_ : pieces_.back();
    tail.resize(tail.size() - unused);
}

uint64_t Reader::message_size() const {
    uint64_t n = message_.size();
    for (const Bytes& piece : pieces_)
        n += piece.size();
    return n;
}

Message Reader::take_message() {
    in_message_ = false;
    if (!pieces_.empty()) {
        // The pieces are the whole message; the data stays empty.
        if (!message_.empty()) pieces_.insert(pieces_.begin(), std::move(message_));
        message_ = Bytes();
    }
    return Message{message_kind_, std::move(message_)};
}

void Reader::release_buffer() {
    if (pos_ != end_) return;
    pos_ = end_ = 0;
    Bytes().swap(buf_);
}

Result<Message, ReadError> Reader::next() {
    if (resumable_ && pos_ == end_ && buf_.size() > kBufferBytes) {
        // A big frame's room is given back once it has been read.
        pos_ = end_ = 0;
        buf_.resize(kBufferBytes);
        buf_.shrink_to_fit();
    }
    if (frame_) {
        // A data frame whose payload was still arriving.
        const bool fin = frame_->fin;
        CV_CHECK(go_on_with_frame());
        if (fin) return take_message();
    }
    for (;;) {
        CV_CHECK(fill(2));
        const uint8_t b0 = buf_[pos_];
        const uint8_t b1 = buf_[pos_ + 1];
        const bool fin = (b0 & 0x80) != 0;
        const uint8_t op = b0 & 0x0F;
        const bool masked = (b1 & 0x80) != 0;
        const uint8_t len7 = b1 & 0x7F;
        if ((b0 & 0x70) != 0) return protocol("reserved bits are set");
        if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10)
            return protocol("an unknown opcode");
        if (role_ == Role::Server && !masked) return protocol("a client frame isn't masked");
        if (role_ == Role::Client && masked) return protocol("a server frame is masked");
        const std::size_t len_bytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        const std::size_t head = 2 + len_bytes + (masked ? 4 : 0);
        CV_CHECK(fill(head));
        uint64_t len = len7;
        if (len_bytes != 0) {
            len = 0;
            for (std::size_t i = 0; i < len_bytes; ++i)
                len = (len << 8) | buf_[pos_ + 2 + i];
            if (len_bytes == 8 && (len >> 63) != 0) return protocol("a frame length has its top bit set");
        }
        uint8_t key[4] = {0, 0, 0, 0};
        if (masked) std::memcpy(key, buf_.data() + pos_ + 2 + len_bytes, 4);

        const bool control = op >= 8;
        if (control) {
            if (!fin) return protocol("a control frame is fragmented");
            if (len > 125) return protocol("a control frame is over 125 bytes");
        } else {
            if (op == 0 && !in_message_) return protocol("a continuation frame without a message");
            if (op != 0 && in_message_) return protocol("a new message inside a fragmented one");
            const uint64_t have = in_message_ ? message_size() : 0;
            if (len > limit_ || have > limit_ - len)
                return Err{ReadError{
                    ReadError::Kind::TooLarge, "a message over the limit", std::nullopt, std::nullopt, {}}};
        }
        if (resumable_ && control && end_ - pos_ < head + len) {
            // Nothing of a control frame is consumed until all of it is here.
            CV_CHECK(fill(head + static_cast<std::size_t>(len)));
        }
        pos_ += head;

        if (control) {
            uint8_t payload[125];
            CV_CHECK(read_payload(payload, len));
            if (masked) apply_mask(payload, static_cast<std::size_t>(len), key);
            const ByteSpan body(payload, static_cast<std::size_t>(len));
            if (op == 9 && ping_answer_) {
                ping_answer_(body);
                return Message{MessageKind::Ping, Bytes(body.begin(), body.end())};
            }
            if (op == 9) {
                auto w = write_message(stream_, role_, Opcode::Pong, body);
                if (!w.ok())
                    return Err{ReadError{ReadError::Kind::Io, w.error().fmt(), w.error(), std::nullopt, {}}};
                return Message{MessageKind::Ping, Bytes(body.begin(), body.end())};
            }
            if (op == 10) return Message{MessageKind::Pong, Bytes(body.begin(), body.end())};
            // A close frame.
            if (len == 1) return protocol("a close frame of one byte");
            ReadError closed{
                ReadError::Kind::Closed, "the peer closed the connection", std::nullopt, std::nullopt, {}};
            if (len >= 2) {
                const uint16_t code = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
                if (!valid_close_code(code)) return protocol("an invalid close code");
                const std::string_view reason(reinterpret_cast<const char*>(payload + 2),
                                              static_cast<std::size_t>(len - 2));
                if (!utf8::is_valid(reason)) return protocol("a close reason isn't UTF-8");
                closed.close_code = code;
                closed.close_reason = std::string(reason);
            }
            return Err{std::move(closed)};
        }

        if (!in_message_) {
            message_.clear();
            pieces_.clear();
            message_kind_ = op == 1 ? MessageKind::Text : MessageKind::Binary;
        }
        in_message_ = true;
        if (resumable_) {
            // The payload goes straight into the message as it arrives; a read that would block keeps
            // the frame where it stopped, and the next call goes on with it.
            frame_ = Frame{len, 0, {key[0], key[1], key[2], key[3]}, masked, fin};
            CV_CHECK(go_on_with_frame());
            if (fin) return take_message();
            continue;
        }
        // Grow the message as bytes arrive, never ahead of them by more than one chunk.
        uint64_t left = len;
        while (left > 0) {
            const std::size_t chunk = static_cast<std::size_t>(std::min<uint64_t>(left, 1u << 20));
            const std::size_t at = message_.size();
            message_.resize(at + chunk);
            auto r = read_payload(message_.data() + at, chunk);
            if (!r.ok()) {
                in_message_ = false;
                return Err{std::move(r).error()};
            }
            if (masked) apply_mask(message_.data() + at, chunk, key, static_cast<std::size_t>(len - left));
            left -= chunk;
        }
        if (fin) return take_message();
    }
}

}  // namespace corvanta::net::ws
