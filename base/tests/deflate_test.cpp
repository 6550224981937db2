/*
 * Checks CRC-32 and the raw DEFLATE compressor and inflater. Most tests compress generated data,
 * inflate it under a size cap and compare the bytes; zlib is also called directly to confirm the
 * stream format from outside. The inflater has to consume the whole input and end within the cap,
 * so truncated, trailing, oversized and malformed streams come back as errors.
 */
#include "corvanta/base/deflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "test_bytes.hpp"

namespace corvanta {
namespace {

using test_bytes::bytes_of;

// Alternates 64 random bytes with 64 times 'a', so the compressor meets both noise and long
// repeats. The fixed seed gives the same bytes on each run.
std::vector<std::uint8_t> mixed_data(std::size_t n) {
    std::mt19937 rng(42);
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = (i / 64) % 2 == 0 ? static_cast<std::uint8_t>(rng()) : 'a';
    return out;
}

TEST(Crc32, MatchesTheCheckValueAndContinuesAcrossChunks) {
    EXPECT_EQ(crc32::of("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc32::of(""), 0u);
    // The payload of a one-entry log record (01 00 03) has CRC-32 0x678AE29F.
    const std::vector<std::uint8_t> payload = {0x01, 0x00, 0x03};
    EXPECT_EQ(crc32::of(payload), 0x678AE29Fu);

    const auto data = bytes_of("123456789");
    crc32::Crc32 c;
    // update returns the running object, so 1234 and 56789 chain into the checksum of the whole
    // text.
    c.update(std::span(data).first(4)).update(std::span(data).subspan(4));
    EXPECT_EQ(c.value(), 0xCBF43926u);
}

TEST(Deflate, RoundTripsAtEveryLevel) {
    const auto data = mixed_data(100000);
    for (int level = 0; level <= 9; ++level) {
        auto packed = deflate::compress(data, level);
        ASSERT_TRUE(packed.ok()) << packed.error();
        auto back = deflate::inflate(*packed, data.size());
        ASSERT_TRUE(back.ok()) << "level " << level << ": " << back.error();
        EXPECT_EQ(*back, data);
    }
    // Levels outside 0 to 9 are refused, -1 included, although zlib itself takes -1 as its default
    // level.
    EXPECT_FALSE(deflate::compress(data, 10).ok());
    EXPECT_FALSE(deflate::compress(data, -1).ok());
}

TEST(Deflate, AStreamStartedInASmallBufferIsTheSameStream) {
    // Incompressible data outgrows a buffer of a quarter many times over; the stream doesn't change.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> noise(300000);
    for (auto& b : noise)
        b = static_cast<std::uint8_t>(rng());
    for (const auto& data : {mixed_data(200000), noise, std::vector<std::uint8_t>{}}) {
        const auto whole = deflate::compress(data, 1);
        ASSERT_TRUE(whole.ok());
        // The third argument sets the starting buffer; for 200000 bytes it is 0, 50000 and 400000.
        // Growing the output must not change a byte.
        for (std::size_t first : {std::size_t{0}, data.size() / 4, data.size() * 2}) {
            auto packed = deflate::compress(data, 1, first);
            ASSERT_TRUE(packed.ok()) << packed.error();
            EXPECT_EQ(*packed, *whole) << data.size() << " bytes from a buffer of " << first;
        }
    }
}

TEST(Deflate, WritesARawStreamWithoutHeaderOrChecksum) {
    // A single zero byte at level 1 is one fixed-Huffman final block: 63 00 00.
    const std::vector<std::uint8_t> one_zero = {0};
    auto packed = deflate::compress(one_zero, 1);
    ASSERT_TRUE(packed.ok());
    EXPECT_EQ(*packed, (std::vector<std::uint8_t>{0x63, 0x00, 0x00}));

    // zlib itself, told to read raw DEFLATE, gets the input back.
    const auto data = mixed_data(5000);
    packed = deflate::compress(data, 1);
    ASSERT_TRUE(packed.ok());
    z_stream zs{};
    // Negative window bits tell zlib to expect no header or checksum; 15 is the 32 KiB window.
    ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
    // The 16 spare bytes let a stream that yields too much show up in total_out.
    std::vector<std::uint8_t> out(data.size() + 16);
    zs.next_in = packed->data();
    zs.avail_in = static_cast<uInt>(packed->size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(::inflate(&zs, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(zs.total_out, data.size());
    EXPECT_EQ(zs.avail_in, 0u);
    inflateEnd(&zs);
    out.resize(data.size());
    EXPECT_EQ(out, data);

    auto empty = deflate::compress({}, 1);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(deflate::inflate(*empty, 0)->empty());
}

TEST(Deflate, InflateHoldsTheCapExactly) {
    const std::vector<std::uint8_t> zeros(1 << 20, 0);
    auto packed = deflate::compress(zeros, 9);
    ASSERT_TRUE(packed.ok());
    EXPECT_LT(packed->size(), 2000u);  // a small stream that inflates a thousand-fold

    auto exact = deflate::inflate(*packed, zeros.size());
    ASSERT_TRUE(exact.ok()) << exact.error();
    EXPECT_EQ(exact->size(), zeros.size());

    // One byte under the real size of 1048576 is refused; the result is not cut to the cap.
    auto over = deflate::inflate(*packed, zeros.size() - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "the inflated data is over the 1048575-byte cap");
    EXPECT_FALSE(deflate::inflate(*packed, 0).ok());
}

TEST(Deflate, InflateRefusesDamagedTruncatedAndTrailingInput) {
    const auto data = mixed_data(20000);
    auto packed = deflate::compress(data, 6);
    ASSERT_TRUE(packed.ok());

    std::vector<std::uint8_t> cut(packed->begin(), packed->end() - 1);
    auto r = deflate::inflate(cut, 1 << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the deflate stream is cut short");
    EXPECT_FALSE(deflate::inflate({}, 100).ok());

    std::vector<std::uint8_t> trailing = *packed;
    trailing.push_back(0);
    r = deflate::inflate(trailing, 1 << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the deflate stream is followed by 1 more bytes");

    // Block type 3 is reserved.
    const std::vector<std::uint8_t> bad = {0x07, 0x00};
    // 0x07 has its low three bits set: the first marks the final block, the next two give type 3.
    r = deflate::inflate(bad, 100);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("damaged"), std::string::npos) << r.error();

    // A zlib-wrapped stream is not raw DEFLATE.
    const std::vector<std::uint8_t> wrapped = {0x78, 0x9c, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01};
    // Read as raw DEFLATE, 0x78 starts a stored block of length 0x639c, whose complement field
    // holds 0x0000 and not 0x9c63.
    EXPECT_FALSE(deflate::inflate(wrapped, 100).ok());
}

}  // namespace
}  // namespace corvanta
