// The wire codec: every message is one binary WebSocket message made of the version byte and the
// message's body in the compact binary encoding. The codec is stateless and interprets nothing beyond a
// message's shape.
#pragma once

#include <cstdint>
#include <string>

#include "corvanta/base/bytes.hpp"
#include "corvanta/document/changes/changes.hpp"
#include "corvanta/document/messages/messages.hpp"
#include "corvanta/document/session/session.hpp"

namespace corvanta::net::wire {

// The byte that starts every message.
inline constexpr uint8_t WIRE_VERSION = 1;

// Appends the version byte and the message's body to `buffer` (callers give an empty one) and returns
// it. Fails only with DocError Encode.
doc::DocResult<Bytes> encode_client(const doc::ClientMessage& message, Bytes buffer = {});
doc::DocResult<Bytes> encode_server(const doc::ServerMessage& message, Bytes buffer = {});
// A rejection (ServerMessage::Rejected) whose corrections are already in their binary form, exactly as
// encode_server writes it with them.
doc::DocResult<Bytes> encode_rejected(uint64_t batch, const std::string& reason,
                                      const doc::EncodedChanges& corrections);

// A welcome encoded in three parts, so that its document can be encoded on another thread before the
// rest of it is known: the head (the version byte, the message's tag and the fields before the
// document), then the document, then the tail (the fields after it). Each appends to `buffer`; the
// three in turn give the bytes encode_server gives for the whole welcome.
Bytes encode_welcome_head(const doc::ServerMessage::Welcome& welcome, Bytes buffer = {});
doc::DocResult<Bytes> encode_welcome_document(const doc::DocContent& document, Bytes buffer = {});
Bytes encode_welcome_tail(const doc::ServerMessage::Welcome& welcome, Bytes buffer);

// Checks and decodes one received payload, in this order: its size against `limit` (before any byte is
// looked at), emptiness, the version byte, the body, bytes left over. Every failure is DocError Decode.
doc::DocResult<doc::ClientMessage> decode_client(ByteSpan data, uint64_t limit);
doc::DocResult<doc::ServerMessage> decode_server(ByteSpan data, uint64_t limit);

// The text form of a reply, for a client's own error messages ("the server answered {}"): the variant's
// name and its fields. Tokens are shown as <hidden> and byte strings by their length only, so the text
// can go into an error or a log without leaking a secret or a file's contents.
std::string reply_text(const doc::ManageReply& reply);
std::string reply_text(const doc::DirectoryReply& reply);

}  // namespace corvanta::net::wire
