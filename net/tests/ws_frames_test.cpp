/*
 * Feeds hand-built WebSocket frames through in-memory streams into a Reader and checks the
 * messages, errors and buffer sizes that come out. Small helpers build frames, legal or not, and
 * join them into one input. The earlier tests use MemoryStream, which hands out bytes until its
 * input ends; the later ones use TrickleStream, whose WouldBlock errors make the caller return to
 * next() until the messages are complete. With delivery in pieces switched on, a large message is
 * fetched by take_pieces() right after the next() that completed it. The writing functions are
 * checked by the bytes a stream collected.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanta/net/websocket/websocket.hpp"
#include "ws_test_stream.hpp"

using namespace corvanta;
using namespace corvanta::net;
using namespace corvanta::net::ws;
using corvanta::net::testing::MemoryStream;

namespace {

// A client frame (masked) with explicit header bits.
Bytes frame(uint8_t first_byte, ByteSpan payload, bool masked = true) {
    // The role decides the masking: a client frame carries the mask bit and a 4-byte key, a server
    // frame neither. encode_frame works out the length and mask for a legal binary frame, and only
    // then is the first byte replaced, so the rest of the frame stays consistent whatever flags or
    // opcode the caller asks for.
    Bytes f = encode_frame(masked ? Role::Client : Role::Server, Opcode::Binary, true, payload);
    f[0] = first_byte;
    return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The default value is the one ServerReaderRules looks for in each binary payload byte, so the two
// must change together.
Bytes filled(std::size_t n, uint8_t v = 0x5A) {
    return Bytes(n, v);
}

const char* kind_name(ReadError::Kind k) {
    switch (k) {
        case ReadError::Kind::TooLarge:
            return "TooLarge";
        case ReadError::Kind::Closed:
            return "Closed";
        case ReadError::Kind::Protocol:
            return "Protocol";
        case ReadError::Kind::Eof:
            return "Eof";
        case ReadError::Kind::Io:
            return "Io";
    }
    // Reached only for a value outside the enumerators; a new kind needs its own case above, or it
    // shows up as "?" in the comparisons.
    return "?";
}

}  // namespace

TEST(WsFrames, ServerReaderRules) {
    struct Case {
        const char* name;
        Bytes input;
        // Bounds the payload of a whole message, summed over its fragments: 100 bytes pass a limit
        // of 100, 50 + 51 don't.
        uint64_t limit;
        // Expected: the kinds of messages returned before the error (B binary, T text, P ping, O pong),
        // then the error kind.
        std::string messages;
        const char* error;
    };
    const Bytes ten = filled(10);
    const Bytes empty;
    // In the first byte the top bit marks the final frame, the next three are the reserved bits
    // and the low four the opcode. So 0x02 opens a fragmented binary message, 0x00 continues it
    // and 0x80 ends it, while 0xC2 is a binary frame with the first reserved bit set. Payloads of
    // 126 and 65536 bytes are the smallest that need the 16-bit and 64-bit length forms; a ping
    // may not need either. The truncated row announces 5 masked bytes and stops halfway through
    // the key.
    const Case cases[] = {
        {"binary", frame(0x82, ten), 100, "B", "Eof"},
        {"empty binary", frame(0x82, empty), 100, "B", "Eof"},
        {"text", frame(0x81, ten), 100, "T", "Eof"},
        {"unmasked", frame(0x82, ten, false), 100, "", "Protocol"},
        {"rsv1", frame(0xC2, ten), 100, "", "Protocol"},
        {"rsv3", frame(0x92, ten), 100, "", "Protocol"},
        {"opcode 3", frame(0x83, ten), 100, "", "Protocol"},
        {"opcode 11", frame(0x8B, ten), 100, "", "Protocol"},
        {"continuation first", frame(0x80, ten), 100, "", "Protocol"},
        {"fragmented", cat({frame(0x02, ten), frame(0x00, ten), frame(0x80, ten)}), 100, "B", "Eof"},
        {"ping between fragments", cat({frame(0x02, ten), frame(0x89, ten), frame(0x80, ten)}), 100, "PB",
         "Eof"},
        {"new message inside one", cat({frame(0x02, ten), frame(0x82, ten)}), 100, "", "Protocol"},
        {"fragmented ping", frame(0x09, ten), 100, "", "Protocol"},
        {"long ping", frame(0x89, filled(126)), 1000, "", "Protocol"},
        {"pong", frame(0x8A, ten), 100, "O", "Eof"},
        {"close 1000", frame(0x88, close_payload(1000, "bye")), 100, "", "Closed"},
        {"close empty", frame(0x88, empty), 100, "", "Closed"},
        {"close one byte", frame(0x88, filled(1, 3)), 100, "", "Protocol"},
        {"close code 1005", frame(0x88, close_payload(1005, "")), 100, "", "Protocol"},
        {"close bad utf8", frame(0x88, close_payload(1000, "\xff")), 100, "", "Protocol"},
        {"at limit", frame(0x82, filled(100)), 100, "B", "Eof"},
        {"over limit", frame(0x82, filled(101)), 100, "", "TooLarge"},
        {"fragments at limit", cat({frame(0x02, filled(50)), frame(0x80, filled(50))}), 100, "B", "Eof"},
        {"fragments over limit", cat({frame(0x02, filled(50)), frame(0x80, filled(51))}), 100, "",
         "TooLarge"},
        {"16-bit length", frame(0x82, filled(126)), 70000, "B", "Eof"},
        {"64-bit length", frame(0x82, filled(65536)), 70000, "B", "Eof"},
        {"truncated", Bytes{0x82, 0x85, 1, 2}, 100, "", "Eof"},
    };
    for (const auto& c : cases) {
        // One byte per read splits every header field across reads, 7 cuts at odd places, and 1
        // MiB hands over as much as the reader asks for, so several frames can arrive together.
        // The outcome must not depend on it.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
            MemoryStream s(c.input, chunk);
            Reader r(s, Role::Server, c.limit);
            std::string got;
            // No row holds more than one message before its error, so ten calls are plenty, and a
            // reader that kept returning messages couldn't hang the test.
            for (int i = 0; i < 10; ++i) {
                auto m = r.next();
                if (!m.ok()) {
                    EXPECT_STREQ(kind_name(m.error().kind), c.error) << c.name;
                    break;
                }
                // The enumerator's value is the index, so this string relies on the order Binary,
                // Text, Ping, Pong, starting at 0.
                got += "BTPO"[static_cast<int>(m->kind)];
                if (m->kind == MessageKind::Binary && std::string(c.name) != "empty binary") {
                    // The bytes went out masked, so finding the fill value again shows that the
                    // key was applied properly, also across fragments and short reads.
                    for (uint8_t b : m->data)
                        ASSERT_EQ(b, 0x5A) << c.name;
                }
            }
            EXPECT_EQ(got, c.messages) << c.name << " chunk " << chunk;
        }
    }
}

TEST(WsFrames, HugeLengthIsRefusedAtTheHeader) {
    // A header claiming 2^63 - 1 bytes, then nothing: refused before any payload is awaited.
    Bytes f{0x82, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4};
    MemoryStream s(f);
    // The claimed length is far above this 1 GiB limit. A reader that first waited for payload
    // would meet the end of the input and report Eof, so TooLarge shows that the header alone
    // decided.
    Reader r(s, Role::Server, 1u << 30);
    auto m = r.next();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind, ReadError::Kind::TooLarge);
    // The top bit of a 64-bit length is a protocol error.
    f[2] = 0x80;
    MemoryStream s2(f);
    // With the largest possible limit no length can be too large, so the error can only come from
    // the top bit.
    Reader r2(s2, Role::Server, UINT64_MAX);
    EXPECT_EQ(r2.next().error().kind, ReadError::Kind::Protocol);
}

TEST(WsFrames, PingsAreAnsweredWithOneWrite) {
    MemoryStream s(cat({frame(0x89, filled(5, 'p')), frame(0x82, filled(3))}));
    Reader r(s, Role::Server, 100);
    auto ping = r.next();
    ASSERT_TRUE(ping.ok());
    EXPECT_EQ(ping->kind, MessageKind::Ping);
    // The pong is already written when next() returns the ping; the caller has nothing to send.
    EXPECT_EQ(s.writes(), 1u);
    // 0x8A is a final pong frame and 5 its length without the mask bit, as a server sends it,
    // followed by the ping's own payload.
    EXPECT_EQ(s.written(), (Bytes{0x8A, 5, 'p', 'p', 'p', 'p', 'p'}));
    EXPECT_EQ(r.next()->kind, MessageKind::Binary);
}

TEST(WsFrames, ClientSideReadsUnmaskedAndWritesMasked) {
    // Server frames must not be masked; client frames always are, and unmask to the payload.
    const Bytes payload = filled(300, 9);
    const Bytes client_frame = encode_frame(Role::Client, Opcode::Binary, true, payload);
    // 300 bytes don't fit the 7-bit length, so the field holds the marker 126 next to the mask bit
    // and the real length follows in two bytes.
    EXPECT_EQ(client_frame[1], 0x80 | 126);
    MemoryStream server_side(client_frame);
    Reader sr(server_side, Role::Server, 1000);
    EXPECT_EQ(sr.next()->data, payload);

    MemoryStream client_side(encode_frame(Role::Server, Opcode::Binary, true, payload));
    Reader cr(client_side, Role::Client, 1000);
    EXPECT_EQ(cr.next()->data, payload);
    MemoryStream masked(client_frame);
    Reader cr2(masked, Role::Client, 1000);
    EXPECT_EQ(cr2.next().error().kind, ReadError::Kind::Protocol);

    // The limit can change between messages.
    MemoryStream two(cat({client_frame, client_frame}));
    Reader lr(two, Role::Server, 300);
    EXPECT_TRUE(lr.next().ok());
    // The second message is as long as the first, 300 bytes, so only the lowered limit can refuse
    // it; it applies from the next call on.
    lr.set_limit(299);
    EXPECT_EQ(lr.next().error().kind, ReadError::Kind::TooLarge);
}

TEST(WsFrames, WriterFramesAndCloses) {
    struct Case {
        std::size_t n;
        std::size_t header;
    };
    // Sizes on both sides of each change of length form: up to 125 the header is 2 bytes, up to
    // 65535 it gains 2 more, and from 65536 it gains 8 instead. Server frames have no key, which
    // would add another 4.
    for (const auto& c : {Case{0, 2}, Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}}) {
        MemoryStream s(Bytes{});
        ASSERT_TRUE(write_message(s, Role::Server, Opcode::Binary, filled(c.n)).ok());
        // Header and payload go out together, even for the largest size.
        EXPECT_EQ(s.writes(), 1u);
        EXPECT_EQ(s.written().size(), c.header + c.n) << c.n;
        EXPECT_EQ(s.written()[0], 0x82);
    }
    MemoryStream s(Bytes{});
    ASSERT_TRUE(write_close(s, Role::Server, 1008, "too many messages").ok());
    const Bytes& w = s.written();
    // Two header bytes, two for the close code and 17 for the reason.
    ASSERT_EQ(w.size(), 2u + 2u + 17u);
    EXPECT_EQ(w[0], 0x88);
    // The code is sent high byte first: 1008 is 0x03F0, that is 3 * 256 + 240.
    EXPECT_EQ(w[2], 0x03);
    EXPECT_EQ(w[3], 0xF0);
    MemoryStream back(
        encode_frame(Role::Client, Opcode::Close, true, close_payload(1012, "The server is restarting")));
    // The close payload is 26 bytes, 2 for the code and 24 for the reason, yet the limit of 10
    // doesn't stop it: that limit is for messages, not for control frames.
    Reader r(back, Role::Server, 10);
    auto closed = r.next();
    // A close arrives as an error rather than a message, with the peer's code and reason in it.
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().close_code, 1012);
    EXPECT_EQ(closed.error().close_reason, "The server is restarting");
}

namespace {

// Gives its input a few bytes at a time and WouldBlock between the pieces, like a socket read
// without waiting.
class TrickleStream : public ByteStream {
  public:
    TrickleStream(Bytes input, std::size_t piece) : in_(std::move(input)), piece_(piece) {}
    IoResult<std::size_t> read(std::span<uint8_t> out) override {
        // Reads alternate between WouldBlock and a piece, beginning with WouldBlock, so the first
        // next() on a new stream finds nothing.
        if (dry_) {
            dry_ = false;
            return Err{IoError::from_errno(EAGAIN)};
        }
        dry_ = true;
        // Once the input is used up this is 0, which means the end of the stream, not WouldBlock.
        // Tests have to stop calling next() before they get that far.
        const std::size_t n = std::min({out.size(), piece_, in_.size() - pos_});
        std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
        pos_ += n;
        return n;
    }
    // A pong sent through the stream would fail here, so a test with pings has to install a ping
    // answer.
    IoResult<void> write(ByteSpan) override { return Err{IoError::other("the stream isn't written")}; }

  private:
    Bytes in_;
    std::size_t piece_;
    std::size_t pos_ = 0;
    bool dry_ = true;
};

}  // namespace

TEST(WsFrames, ResumableReadingGoesOnAfterWouldBlock) {
    // A fragmented message (two frames, the second big), a ping between them, then a small message;
    // read a byte, 7 bytes or 4 KiB at a time with WouldBlock between every piece.
    Bytes first = encode_frame(Role::Client, Opcode::Binary, false, filled(10, 'a'));
    Bytes ping = encode_frame(Role::Client, Opcode::Ping, true, filled(3, 'p'));
    Bytes second = encode_frame(Role::Client, Opcode::Continuation, true, filled(70000, 'b'));
    Bytes last = encode_frame(Role::Client, Opcode::Binary, true, filled(5, 'c'));
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE(piece);
        TrickleStream s(cat({first, ping, second, last}), piece);
        Reader r(s, Role::Server, 1u << 20);
        r.set_resumable(true);
        std::vector<Bytes> pongs;
        // Takes over the answering of pings. The body is copied because a span doesn't own its
        // bytes.
        r.set_ping_answer([&](ByteSpan body) { pongs.emplace_back(body.begin(), body.end()); });
        std::vector<Message> got;
        // At one byte per read the 70,050 input bytes cost about as many WouldBlock returns, well
        // inside the bound, which only keeps a stuck reader from looping forever.
        for (int i = 0; i < 1'000'000 && got.size() < 3; ++i) {
            auto m = r.next();
            if (m.ok()) {
                got.push_back(std::move(m).value());
                continue;
            }
            ASSERT_EQ(m.error().kind, ReadError::Kind::Io) << m.error().text;
            ASSERT_TRUE(m.error().io && m.error().io->kind == IoError::Kind::WouldBlock);
        }
        ASSERT_EQ(got.size(), 3u);
        // The ping comes out first although the fragmented message began before it, since that
        // message is complete only with its second frame.
        EXPECT_EQ(got[0].kind, MessageKind::Ping);
        EXPECT_EQ(pongs, std::vector<Bytes>{filled(3, 'p')});
        EXPECT_EQ(got[1].kind, MessageKind::Binary);
        EXPECT_EQ(got[1].data, cat({filled(10, 'a'), filled(70000, 'b')}));
        EXPECT_EQ(got[2].data, filled(5, 'c'));
    }
}

TEST(WsFrames, ResumableReadingMakesRoomOnlyForWhatHasArrived) {
    // A header announcing 512 MiB (under the limit), then 10 bytes: the reader waits for the rest
    // without making room for all of it.
    Bytes head{0x82, 0xFF, 0, 0, 0, 0, 0x20, 0, 0, 0, 1, 2, 3, 4};
    head.insert(head.end(), 10, uint8_t{9});
    TrickleStream s(head, 4096);
    // The announced 0x20000000 bytes are under this limit, so the header is accepted and the
    // reader has to wait.
    Reader r(s, Role::Server, 1u << 30);
    r.set_resumable(true);
    for (int i = 0; i < 2; ++i) {  // nothing yet; then the 24 bytes and nothing more
        auto m = r.next();
        ASSERT_FALSE(m.ok());
        ASSERT_EQ(m.error().kind, ReadError::Kind::Io);
    }
    EXPECT_LE(r.buffer_size(), 32768u);
}

TEST(WsFrames, ResumableReadingTakesABigFrameStraightIntoItsMessage) {
    // A 3 MiB frame arriving 64 KiB at a time: the message gets each piece as it comes, and the
    // reader's own buffer never holds the frame (it stays at its usual small size).
    Bytes payload(3u << 20);
    // The added i >> 12 makes neighbouring 4 KiB blocks differ: byte 0 is 0 and byte 4096 is 1. A
    // block lost or swapped with its neighbour then shows in the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    TrickleStream s(cat({encode_frame(Role::Client, Opcode::Binary, true, payload),
                         encode_frame(Role::Client, Opcode::Binary, true, filled(5, 'c'))}),
                    65536);
    Reader r(s, Role::Server, 4u << 20);
    r.set_resumable(true);
    std::vector<Message> got;
    std::size_t largest_buffer = 0;
    for (int i = 0; i < 100'000 && got.size() < 2; ++i) {
        auto m = r.next();
        // Sampled after each call, whether or not it produced a message, to catch growth in the
        // middle of the frame.
        largest_buffer = std::max(largest_buffer, r.buffer_size());
        if (m.ok()) {
            got.push_back(std::move(m).value());
            continue;
        }
        ASSERT_TRUE(m.error().io && m.error().io->kind == IoError::Kind::WouldBlock) << m.error().text;
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].data == payload);
    // Equal capacity and size mean the message's storage wasn't left larger than the frame needed.
    EXPECT_EQ(got[0].data.capacity(), payload.size());
    EXPECT_EQ(got[1].data, filled(5, 'c'));
    EXPECT_LE(largest_buffer, 32768u);
}

TEST(WsFrames, ALargeMessageIsKeptInPiecesThatAreNeverCopied) {
    // Past the bound a message goes into pieces of at most a MiB, each filled in place: nothing
    // received is copied into a larger block (the step that made a 60 MiB message stall its loop).
    // One 3 MiB frame, a message in two fragments (600 KiB and 1.5 MiB), and a small message after them.
    Bytes big(3u << 20);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    const Bytes first(big.begin(), big.begin() + (600 << 10));
    const Bytes second(big.begin() + (600 << 10), big.begin() + (2100 << 10));
    Bytes fragmented = first;
    fragmented.insert(fragmented.end(), second.begin(), second.end());
    TrickleStream s(cat({encode_frame(Role::Client, Opcode::Binary, true, big),
                         encode_frame(Role::Client, Opcode::Binary, false, first),
                         encode_frame(Role::Client, Opcode::Continuation, true, second),
                         encode_frame(Role::Client, Opcode::Binary, true, filled(5, 'c'))}),
                    65536);
    Reader r(s, Role::Server, 4u << 20);
    r.set_resumable(true);
    // The first fragment, 600 KiB, is below this bound and the whole message of 2100 KiB is above
    // it, so the second message passes the bound partway through.
    r.set_pieces_from(1u << 20);
    std::vector<Bytes> got;
    for (int i = 0; i < 100'000 && got.size() < 3; ++i) {
        auto m = r.next();
        if (!m.ok()) {
            ASSERT_TRUE(m.error().io && m.error().io->kind == IoError::Kind::WouldBlock) << m.error().text;
            continue;
        }
        // Asked for after every message, before the next call to next(); the small message must
        // give an empty list.
        std::vector<Bytes> pieces = r.take_pieces();
        if (got.size() < 2) {
            // Both large messages come in pieces, their data empty; no piece grew past a MiB.
            EXPECT_TRUE(m->data.empty());
            EXPECT_GE(pieces.size(), 2u);
            Bytes whole;
            for (const Bytes& p : pieces) {
                // Capacity, not size, since a block that had been grown by copying would show
                // there.
                EXPECT_LE(p.capacity(), std::size_t{1} << 20);
                whole.insert(whole.end(), p.begin(), p.end());
            }
            got.push_back(std::move(whole));
        } else {
            EXPECT_TRUE(pieces.empty());
            got.push_back(std::move(m->data));
        }
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0] == big);
    EXPECT_TRUE(got[1] == fragmented);
    EXPECT_EQ(got[2], filled(5, 'c'));
}

TEST(WsFrames, AMessageInPiecesIsHeldToTheLimitAcrossItsFrames) {
    // Two fragments of 1.5 MiB against a 2 MiB limit: the second frame's header finds the first's
    // pieces counted.
    const Bytes part = filled(1536u << 10, 'p');
    TrickleStream s(cat({encode_frame(Role::Client, Opcode::Binary, false, part),
                         encode_frame(Role::Client, Opcode::Continuation, true, part)}),
                    65536);
    Reader r(s, Role::Server, 2u << 20);
    r.set_resumable(true);
    r.set_pieces_from(1u << 20);
    std::optional<ReadError::Kind> failed;
    for (int i = 0; i < 100'000 && !failed; ++i) {
        auto m = r.next();
        // The first frame isn't final and the second must be refused, so no call may return a
        // message.
        ASSERT_FALSE(m.ok());
        if (!(m.error().io && m.error().io->kind == IoError::Kind::WouldBlock)) failed = m.error().kind;
    }
    // If nothing but WouldBlock came back, the optional is still empty and this comparison fails
    // too.
    EXPECT_EQ(failed, ReadError::Kind::TooLarge);
}
