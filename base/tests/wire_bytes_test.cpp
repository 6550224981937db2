/*
 * Checks the binary codec in both directions: hex digits become bytes that a ByteReader reads, and
 * what a ByteWriter appends is read back or compared byte for byte. A reader only moves forward,
 * so values must be read in the order they were written, and at_end shows that nothing was left
 * over. A failed read carries a ByteErrorKind, and the tables fix which kind each malformed input
 * gives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvanta/base/bytes.hpp"

namespace corvanta {
namespace {

// Takes two digits at a time, so "ac02" gives the bytes AC and 02 and an empty text gives none. An
// odd last digit is dropped without notice, and a pair that doesn't start with a number makes
// std::stoul throw.
Bytes hex(std::string_view h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

struct VarintCase {
    const char* hex;
    bool is_u32;
    uint64_t value;                      // when ok
    std::optional<ByteErrorKind> error;  // else
};

TEST(WireBytes, VarintReading) {
    // Each byte gives seven bits, lowest group first: ac02 is 44 + (2 << 7) = 300. A fifth byte
    // has room for only four more bits of a u32, so 0f fits and 10 would set bit 32. Five bytes
    // that all ask for another are a Varint error, while four such bytes are merely EndOfInput.
    const VarintCase cases[] = {
        {"00", true, 0, {}},
        {"ac02", true, 300, {}},
        {"8000", true, 0, {}},  // overlong forms read as their value
        {"ffffffff0f", true, 4294967295u, {}},
        {"ffffffff10", true, 0, ByteErrorKind::Varint},
        {"8080808080", true, 0, ByteErrorKind::Varint},
        {"ffffffff", true, 0, ByteErrorKind::EndOfInput},
        {"", true, 0, ByteErrorKind::EndOfInput},
        {"ffffffffffffffffff01", false, std::numeric_limits<uint64_t>::max(), {}},
        {"ffffffffffffffffff02", false, 0, ByteErrorKind::Varint},
        {"80808080808080808080", false, 0, ByteErrorKind::Varint},
        {"8080808010", false, uint64_t{1} << 32, {}},
        {"ffff", false, 0, ByteErrorKind::EndOfInput},
    };
    for (const auto& c : cases) {
        Bytes b = hex(c.hex);
        ByteReader r(b);
        uint64_t got = 0;
        std::optional<ByteErrorKind> err;
        if (c.is_u32) {
            auto v = r.u32();
            if (v)
                got = *v;
            else
                err = v.error().kind;
        } else {
            auto v = r.u64();
            if (v)
                got = *v;
            else
                err = v.error().kind;
        }
        // Compares whole optionals: err stays empty after a good read, so this catches a wrong
        // kind, a missed error and an unexpected one alike.
        EXPECT_EQ(err, c.error) << c.hex;
        if (!c.error) {
            EXPECT_EQ(got, c.value) << c.hex;
            EXPECT_TRUE(r.at_end()) << c.hex;
        }
    }
}

TEST(WireBytes, VarintWritingIsMinimalAndRoundTrips) {
    // 127 and 128, and 16383 and 16384, lie on either side of the points where another seven-bit
    // group becomes necessary.
    const uint64_t values[] = {
        0, 1, 127, 128, 300, 16383, 16384, uint64_t{1} << 32, std::numeric_limits<uint64_t>::max()};
    for (uint64_t v : values) {
        Bytes b;
        ByteWriter w(b);
        w.varint(v);
        ByteReader r(b);
        auto got = r.u64();
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, v);
        EXPECT_TRUE(r.at_end());
        // A last byte of 0 would add a group that carries nothing. Only the value 0 itself may end
        // that way, as its single byte.
        EXPECT_TRUE(b.back() != 0 || b.size() == 1) << "trailing zero group for " << v;
    }
    Bytes b;
    ByteWriter(b).varint(300);
    EXPECT_EQ(b, hex("ac02"));
}

TEST(WireBytes, FixedAndTaggedValues) {
    Bytes b;
    ByteWriter w(b);
    w.f64(-1.5);
    w.f64(std::numeric_limits<double>::infinity());
    w.boolean(true);
    w.option_tag(false);
    w.text("abc");
    w.bytes(hex("00ff"));
    ByteReader r(b);
    EXPECT_EQ(*r.f64(), -1.5);
    EXPECT_TRUE(std::isinf(*r.f64()));
    EXPECT_TRUE(*r.boolean());
    EXPECT_FALSE(*r.option_tag());
    EXPECT_EQ(*r.text(), "abc");
    EXPECT_EQ(*r.bytes(), hex("00ff"));
    EXPECT_TRUE(r.at_end());
    // Little-endian: 1.0 is 00 00 00 00 00 00 f0 3f.
    Bytes one;
    ByteWriter(one).f64(1.0);
    EXPECT_EQ(one, hex("000000000000f03f"));
}

TEST(WireBytes, BadTagsAndShortInput) {
    struct Case {
        const char* hex;
        int what;  // 0 bool, 1 option, 2 text, 3 bytes, 4 f64
        ByteErrorKind error;
    };
    // In "0361" the length says 3 and one byte follows, so the input ends early. In "02c328" both
    // promised bytes are there, so the fault found is in the text itself. The f64 case has seven
    // bytes of the eight needed.
    const Case cases[] = {
        {"02", 0, ByteErrorKind::Bool},
        {"02", 1, ByteErrorKind::Option},
        {"", 0, ByteErrorKind::EndOfInput},
        {"0361", 2, ByteErrorKind::EndOfInput},
        {"02c328", 2, ByteErrorKind::Utf8},
        {"05aabb", 3, ByteErrorKind::EndOfInput},
        {"00000000000000", 4, ByteErrorKind::EndOfInput},
        // A length of 2^63 is refused without allocating.
        {"ffffffffffffffff7f", 3, ByteErrorKind::EndOfInput},
    };
    for (const auto& c : cases) {
        Bytes b = hex(c.hex);
        ByteReader r(b);
        std::optional<ByteErrorKind> err;
        // Generic because each read returns a result of another value type. It keeps just the
        // error kind, so input that is wrongly accepted leaves err empty and the comparison fails.
        auto grab = [&](auto res) {
            if (!res) err = res.error().kind;
        };
        switch (c.what) {
            case 0:
                grab(r.boolean());
                break;
            case 1:
                grab(r.option_tag());
                break;
            case 2:
                grab(r.text());
                break;
            case 3:
                grab(r.bytes());
                break;
            default:
                grab(r.f64());
                break;
        }
        EXPECT_EQ(err, c.error) << c.hex << " " << c.what;
    }
}

// Texts are strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
TEST(WireBytes, TextsMustBeValidUtf8) {
    struct Case {
        const char* hex;
        bool ok;
    };
    const Case cases[] = {
        {"", true},
        {"616263", true},
        {"c3a9", true},                 // é
        {"e282ac", true},               // €
        {"f09f9880", true},             // an emoji
        {"f48fbfbf", true},             // U+10FFFF
        {"efbfbf", true},               // U+FFFF
        {"c328", false},                // bad continuation
        {"c080", false},                // overlong NUL
        {"c1bf", false},                // overlong
        {"e08080", false},              // overlong three bytes
        {"f0808080", false},            // overlong four bytes
        {"eda080", false},              // surrogate
        {"f4908080", false},            // above U+10FFFF
        {"f5808080", false},            // never valid lead byte
        {"80", false},                  // lone continuation
        {"e282", false},                // truncated
        {"6161616161616161c3", false},  // truncated after an ASCII run
        {"61616161616161616161e282ac", true},
    };
    for (const auto& c : cases) {
        Bytes b = hex(c.hex);
        Bytes framed;
        // Puts the length in front, so e282 is read as 02 e2 82. The reader then has every byte it
        // was promised, and a cut-off character shows up as Utf8 rather than EndOfInput.
        ByteWriter(framed).bytes(b);
        ByteReader r(framed);
        auto text = r.text();
        EXPECT_EQ(text.ok(), c.ok) << c.hex;
        if (!c.ok) {
            EXPECT_EQ(text.error().kind, ByteErrorKind::Utf8) << c.hex;
        }
    }
}

TEST(WireBytes, ReserveHintNeverExceedsTheBudget) {
    EXPECT_EQ(reserve_hint(uint64_t{1} << 32, 8, 10), 0u);  // fewer bytes than elements
    // The last argument is compared with the number of elements, not with their size in memory:
    // 100 elements of 8 bytes pass with 100 bytes left.
    EXPECT_EQ(reserve_hint(100, 8, 100), 100u);
    // A million elements of 64 bytes would take 64 MB, so the hint stops at 1 MiB of memory, 16384
    // elements.
    EXPECT_EQ(reserve_hint(1'000'000, 64, 2'000'000), (size_t{1} << 20) / 64);
    // An element size of 0 must not end in a division by zero.
    EXPECT_EQ(reserve_hint(5, 0, 5), 5u);
}

}  // namespace
}  // namespace corvanta
