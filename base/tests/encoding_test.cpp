#include "corvanta/base/encoding.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_bytes.hpp"

namespace corvanta {
namespace {

using test_bytes::bytes_of;

TEST(Base64, EncodesTheReferenceVectors) {
    // Standard padded and URL-safe unpadded forms of the same inputs.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/", "-_-_"},
    };
    for (const auto& [plain, standard, url] : cases) {
        EXPECT_EQ(base64::encode(plain), standard);
        EXPECT_EQ(base64::encode_url(plain), url);
        EXPECT_EQ(base64::encoded_len(plain.size()), standard.size());
        auto d = base64::decode(standard);
        ASSERT_TRUE(d.ok()) << standard << ": " << d.error();
        EXPECT_EQ(*d, bytes_of(plain));
        auto u = base64::decode_url(url);
        ASSERT_TRUE(u.ok()) << url << ": " << u.error();
        EXPECT_EQ(*u, bytes_of(plain));
    }
}

TEST(Base64, RoundTripsRandomBytes) {
    std::mt19937 rng(7);
    for (std::size_t len = 0; len < 200; ++len) {
        std::vector<std::uint8_t> data(len);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(rng());
        EXPECT_EQ(*base64::decode(base64::encode(data)), data);
        EXPECT_EQ(*base64::decode_url(base64::encode_url(data)), data);
    }
}

TEST(Base64, StandardDecodeRefusesNonCanonicalText) {
    for (const char* text : {
             "Zg",            // padding missing
             "Zm8",           // padding missing
             "Zg=",           // padding short
             "Zg===",         // padding long
             "Z===",          // a single character before padding
             "Zh==",          // non-zero unused bits
             "Zm9=",          // non-zero unused bits
             "Zg==Zg==",      // padding in the middle
             "Z=g=",          // padding inside a group
             "====",          // padding only
             "Zm9v\n",        // line break
             "Zm 9v",         // blank
             " Zm9v",         // leading blank
             "Zm9v-_==",      // URL-safe characters
             "Zm9v\xC3\xA9",  // non-ASCII
         }) {
        EXPECT_FALSE(base64::decode(text).ok()) << text;
    }
}

TEST(Base64, UrlDecodeRefusesNonCanonicalText) {
    for (const char* text : {
             "Zg==",  // padding is not part of this form
             "Zm8=",
             "Z",      // one character can't end a text
             "Zm9vY",  // nor can a group of one
             "Zh",     // non-zero unused bits
             "Zm9",    // non-zero unused bits
             "Zm+v",   // standard alphabet
             "Zm/v",
             "Zm9v\r\n",
         }) {
        EXPECT_FALSE(base64::decode_url(text).ok()) << text;
    }
}

TEST(Base64, ErrorsNameTheOffendingCharacter) {
    auto r = base64::decode("Zm9v Zg==");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid base64 character byte 0x20 at offset 4");
    r = base64::decode("Zm9vZ*==");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid base64 character \"*\" at offset 5");
}

TEST(Hex, EncodesLowerCaseAndDecodesStrictly) {
    const std::vector<std::uint8_t> data = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
    EXPECT_EQ(hex::lower(data), "00017f80abff");
    EXPECT_EQ(hex::lower(std::string_view()), "");
    EXPECT_EQ(*hex::decode("00017f80abff"), data);
    EXPECT_TRUE(hex::decode("")->empty());
    for (const char* bad : {"0", "abc", "AB", "0g", " 00", "00 ", "0x00"}) {
        EXPECT_FALSE(hex::decode(bad).ok()) << bad;
    }
    EXPECT_TRUE(hex::is_lower_hex("0123456789abcdef", 16));
    EXPECT_FALSE(hex::is_lower_hex("0123456789abcdeF", 16));
    EXPECT_FALSE(hex::is_lower_hex("0123456789abcde", 16));
    EXPECT_FALSE(hex::is_lower_hex("../../etc/passwd", 16));
}

}  // namespace
}  // namespace corvanta
