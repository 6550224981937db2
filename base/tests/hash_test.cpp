/*
 * Pins SHA-256 and SHA-1 to fixed hex and base64 texts, uses the one-shot functions as the
 * reference for the incremental hashers, and checks what the constant-time comparison returns, not
 * how long it takes.
 */
#include "corvanta/base/hash.hpp"

#include <gtest/gtest.h>

#include <string>

#include "corvanta/base/encoding.hpp"

namespace corvanta::hash {
namespace {

TEST(Hash, Sha256MatchesKnownDigests) {
    EXPECT_EQ(hex::lower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex::lower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A million bytes is exactly 15625 blocks of 64, so the padding has to go into a block of its
    // own.
    EXPECT_EQ(hex::lower(sha256(std::string(1000000, 'a'))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Hash, Sha1MatchesKnownDigestsAndTheWebSocketExample) {
    EXPECT_EQ(hex::lower(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The accept key of the WebSocket handshake example (RFC 6455 section 1.3).
    EXPECT_EQ(base64::encode(sha1("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11")),
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Hash, IncrementalEqualsOneShotAndRestartsAfterFinish) {
    const std::string text = "the quick brown fox jumps over the lazy dog";
    // The text has 43 bytes, so the cuts run 0, 7 and so on to 42: the first passes an empty
    // piece, the last leaves one byte for the second update.
    for (std::size_t cut = 0; cut <= text.size(); cut += 7) {
        Sha256 h;
        h.update(std::string_view(text).substr(0, cut)).update(std::string_view(text).substr(cut));
        EXPECT_EQ(h.finish(), sha256(text));
        Sha1 s;
        s.update(std::string_view(text).substr(0, cut)).update(std::string_view(text).substr(cut));
        EXPECT_EQ(s.finish(), sha1(text));
    }
    Sha256 h;
    h.update("first message");
    (void)h.finish();
    // Bytes left over from the first message would change this digest.
    h.update("abc");
    EXPECT_EQ(h.finish(), sha256("abc"));
    Sha256 moved = std::move(h);
    moved.update("abc");
    EXPECT_EQ(moved.finish(), sha256("abc"));
}

TEST(Hash, ConstantTimeComparison) {
    EXPECT_TRUE(equal_constant_time("", ""));
    EXPECT_TRUE(equal_constant_time("secret", "secret"));
    EXPECT_FALSE(equal_constant_time("secret", "secreT"));
    EXPECT_FALSE(equal_constant_time("Secret", "secret"));
    // One text is a prefix of the other, so comparing only the shorter length would wrongly call
    // them equal.
    EXPECT_FALSE(equal_constant_time("secret", "secret2"));
    EXPECT_FALSE(equal_constant_time("", "x"));
    const auto a = sha256("a");
    const auto b = sha256("b");
    EXPECT_TRUE(equal_constant_time(a, a));
    EXPECT_FALSE(equal_constant_time(a, b));
}

}  // namespace
}  // namespace corvanta::hash
