/*
 * Turns client and server messages into bytes and back, with one version byte ahead of each
 * message. Encoding appends to a buffer that the caller hands over and gets back, so several
 * pieces can be gathered in one allocation. Decoding checks size, emptiness and version before it
 * parses, and then insists that the message used up the input. A Welcome can also be written in
 * three steps, head, document and tail, in that order, and a Rejected can be built around
 * corrections that are already encoded.
 */
#include "corvanta/net/wire/wire.hpp"

#include <string>

#include "wire/codec.hpp"

namespace corvanta::net::wire {

namespace {

// Appends the value's encoding; on failure the buffer is cut back to `start`.
template <class T>
doc::DocResult<Bytes> append(const T& value, Bytes buffer, size_t start) {
    detail::Encoder enc(buffer);
    enc.put(value);
    if (!enc.ok()) {
        buffer.resize(start);
        return Err{doc::DocError(ByteError{ByteErrorKind::Serialize})};
    }
    return buffer;
}

template <class M>
doc::DocResult<Bytes> encode(const M& message, Bytes buffer) {
    // Taken before the version byte is added, so a failed encoding counts that byte among those to
    // remove.
    size_t start = buffer.size();
    buffer.push_back(WIRE_VERSION);
    return append(message, std::move(buffer), start);
}

template <class M>
doc::DocResult<M> decode(ByteSpan data, uint64_t limit) {
    using doc::DocError;
    // The size is checked before any byte of the message is looked at.
    if (data.size() > limit) {
        return Err{DocError::decode("message of " + std::to_string(data.size()) + " bytes is over the " +
                                    std::to_string(limit) + "-byte limit")};
    }
    if (data.empty()) return Err{DocError::decode("empty message")};
    if (data[0] != WIRE_VERSION) {
        return Err{DocError::decode("wire version " + std::to_string(data[0]) + ", expected " +
                                    std::to_string(WIRE_VERSION))};
    }
    detail::Decoder dec(data.subspan(1));
    M message;
    if (!dec.get(message)) return Err{DocError(dec.error())};
    // Leftover bytes make the whole message invalid, even though its fields were read without
    // error.
    if (dec.remaining() != 0) {
        return Err{DocError::decode(std::to_string(dec.remaining()) + " bytes after the message")};
    }
    return message;
}

}  // namespace

doc::DocResult<Bytes> encode_client(const doc::ClientMessage& message, Bytes buffer) {
    return encode(message, std::move(buffer));
}

doc::DocResult<Bytes> encode_server(const doc::ServerMessage& message, Bytes buffer) {
    return encode(message, std::move(buffer));
}

Bytes encode_welcome_head(const doc::ServerMessage::Welcome& welcome, Bytes buffer) {
    // The tag is the variant's index, taken from a sample Welcome so that it follows any
    // reordering of the alternatives. It is worked out once, on the first call.
    static const uint64_t tag = doc::ServerMessage{doc::ServerMessage::Welcome{}}.v.index();
    buffer.push_back(WIRE_VERSION);
    detail::Encoder enc(buffer);
    enc.put(tag);
    enc.put(welcome.session);
    enc.put(welcome.client);
    enc.put(welcome.seq);
    return buffer;
}

// Writes no version byte or tag: the head has already written both, so this output has meaning
// only after it.
doc::DocResult<Bytes> encode_welcome_document(const doc::DocContent& document, Bytes buffer) {
    const size_t start = buffer.size();
    return append(document, std::move(buffer), start);
}

Bytes encode_welcome_tail(const doc::ServerMessage::Welcome& welcome, Bytes buffer) {
    detail::Encoder enc(buffer);
    enc.put(welcome.batch);
    enc.put(welcome.rejected);
    enc.put(welcome.people);
    enc.put(welcome.access);
    enc.put(welcome.secret);
    return buffer;
}

doc::DocResult<Bytes> encode_rejected(uint64_t batch, const std::string& reason,
                                      const doc::EncodedChanges& corrections) {
    // The corrections are the rejection's last field: its wire form with none ends in their count, 0.
    Bytes out = CV_TRY(encode_server(doc::ServerMessage{doc::ServerMessage::Rejected{batch, reason, {}}}));
    // Drops the one-byte count 0, so that the real count can take its place: with 3 corrections,
    // the final 0 becomes 3 and their bytes follow.
    out.pop_back();
    out.reserve(out.size() + 10 + corrections.bytes.size());
    ByteWriter w(out);
    w.varint(corrections.count);
    // The bytes go in as they are, with no length before them, so `corrections.count` must agree
    // with the number of changes they hold.
    w.raw(corrections.bytes.data(), corrections.bytes.size());
    return out;
}

doc::DocResult<doc::ClientMessage> decode_client(ByteSpan data, uint64_t limit) {
    return decode<doc::ClientMessage>(data, limit);
}

doc::DocResult<doc::ServerMessage> decode_server(ByteSpan data, uint64_t limit) {
    return decode<doc::ServerMessage>(data, limit);
}

}  // namespace corvanta::net::wire
