/*
 * Checks the text and key work behind join codes: writing a number as code text, cleaning what a
 * person typed, deriving a lookup id and a seal key from a code, and hiding a link token under
 * that key. The derivation is recomputed here with separate digest calls and compared in full, so
 * a change to the labels, the separator or the number of rounds fails. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "corvanta/base/encoding.hpp"
#include "corvanta/store/sharing/join_code.hpp"
#include "corvanta/store/sharing/links.hpp"

namespace corvanta::store::links {
namespace {

TEST(JoinCodeText, EncodesTheLowBitsMostSignificantFirst) {
    struct Case {
        CodeNumber n;
        std::size_t len;
        std::string text;
    } cases[] = {
        {0, 9, "000000000"},
        {(CodeNumber{1} << 45) - 1, 9, "ZZZZZZZZZ"},
        {CodeNumber{1} << 40, 9, "100000000"},
        {31, 9, "00000000Z"},
        {(CodeNumber{1} << 45) | 10, 9, "00000000A"},  // bits above the code are not written
        {CodeNumber{0x1234}, 4, "04HM"},
        {~CodeNumber{0}, 26, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
        {~CodeNumber{0}, 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encode_join_code(c.n, c.len), c.text);
}

TEST(JoinCodeText, CleaningTypedCodes) {
    const std::string letters = "a join code has only letters and digits (and no U): check it and try again";
    struct Case {
        std::string typed;
        std::string out;  // the cleaned code, or the error
        bool ok;
    } cases[] = {
        {"7K2-M9Q-4XR", "7K2M9Q4XR", true},
        {"7k2 m9q 4xr", "7K2M9Q4XR", true},
        {" 7k2.m9q_4xr\t\n", "7K2M9Q4XR", true},
        {"7K2\u2013M9Q\u20144XR\u00a0", "7K2M9Q4XR", true},
        {"OIL-oil", "011011", true},
        {"abc", "ABC", true},
        {"7K2U9Q4XR", letters, false},
        {"7K2+9Q4XR", letters, false},
        {"caf\u00e9", letters, false},
        {"", "type the join code you were given", false},
        {" - . _ ", "type the join code you were given", false},
        {std::string(128, ' '), "type the join code you were given", false},
        {std::string(119, ' ') + "123456789", "123456789", true},
        {std::string(129, '1'), "that is too long to be a join code", false},
    };
    for (const auto& c : cases) {
        auto r = parse_join_code(c.typed);
        ASSERT_EQ(r.ok(), c.ok) << c.typed;
        EXPECT_EQ(r.ok() ? r.value() : r.error(), c.out) << c.typed;
    }
}

// The stretch computed step by step with OpenSSL's one-shot digest.
std::vector<std::uint8_t> sha(const std::vector<std::uint8_t>& in) {
    // EVP_Digest isn't told the size of the buffer, so it must already hold the 32 bytes of a
    // SHA-256 digest.
    std::vector<std::uint8_t> out(32);
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
    return out;
}
std::vector<std::uint8_t> cat(std::string_view label, const std::vector<std::uint8_t>& tail) {
    std::vector<std::uint8_t> v(label.begin(), label.end());
    // The zero byte marks where the label ends, so the bytes of a label can't run into those of
    // the tail.
    v.push_back(0);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

TEST(JoinCodeKeysTest, DerivationMatchesAnIndependentStretch) {
    for (std::string code : {"000000000", "7K2M9Q4XR", "ZZZZZZZZZ"}) {
        // One digest of the labelled code is followed by 10000 more, 10001 in all. The count is
        // part of the result: another count gives the same code a different lookup id and seal
        // key.
        std::vector<std::uint8_t> d = sha(cat("harbor quill knots", {code.begin(), code.end()}));
        for (int i = 0; i < 10000; ++i)
            d = sha(d);
        JoinCodeKeys k = derive_code_keys(code);
        // Two labels turn the one stretched digest into separate values, so the lookup id kept
        // with a link is not the key that unseals its token.
        EXPECT_EQ(k.lookup_id, hex::lower(sha(cat("zulp", d)))) << code;
        std::vector<std::uint8_t> seal_key = sha(cat("krev", d));
        EXPECT_TRUE(std::equal(seal_key.begin(), seal_key.end(), k.seal_key.begin())) << code;
    }
    EXPECT_NE(derive_code_keys("000000000").lookup_id, derive_code_keys("000000001").lookup_id);
}

TEST(JoinCodeSeal, RoundTripsAndRefusals) {
    JoinCodeKeys k = derive_code_keys("7K2M9Q4XR");
    JoinCodeKeys other = derive_code_keys("7K2M9Q4XS");
    const std::string token = "AbCdEfGhIjKlMnOpQrStUv";  // 22 characters like every link token
    auto sealed = seal(k, token);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed.value().hash, k.lookup_id);
    // Two hex digits per byte: 22 characters become 44.
    EXPECT_EQ(sealed.value().token.size(), 44u);
    EXPECT_EQ(sealed.value().token.find(hex::lower(token)), std::string::npos);
    EXPECT_EQ(unseal(k, sealed.value()), token);
    // The other code derives a different lookup id, which doesn't match the sealed hash.
    EXPECT_EQ(unseal(other, sealed.value()), std::nullopt);

    // The token can be no longer than the 32-byte seal key that covers it.
    EXPECT_TRUE(seal(k, std::string(32, 'a')).ok());
    auto too_long = seal(k, std::string(33, 'a'));
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error(), "this link's token is too long for a join code");

    struct Tamper {
        std::string what;
        Sealed s;
        std::optional<std::string> out;
    } cases[] = {
        {"upper-case hex reads the same",
         {k.lookup_id,
          [&] {
              std::string t = sealed.value().token;
              for (char& c : t)
                  c = static_cast<char>(std::toupper(c));
              return t;
          }()},
         token},
        {"a shortened lookup id", {k.lookup_id.substr(0, 63), sealed.value().token}, std::nullopt},
        {"another lookup id", {other.lookup_id, sealed.value().token}, std::nullopt},
        {"not hex", {k.lookup_id, "zz" + sealed.value().token.substr(2)}, std::nullopt},
        {"an odd length", {k.lookup_id, sealed.value().token.substr(1)}, std::nullopt},
        {"over 64 digits", {k.lookup_id, std::string(66, '0')}, std::nullopt},
        {"unseals to bytes that aren't UTF-8",
         {k.lookup_id,
          [&] {
              // Unsealing XORs each byte with the key byte at its place, so this one comes out as
              // 0xFF, which never occurs in UTF-8.
              std::vector<std::uint8_t> b{static_cast<std::uint8_t>(0xFF ^ k.seal_key[0])};
              return hex::lower(b);
          }()},
         std::nullopt},
        {"empty", {k.lookup_id, ""}, std::string()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unseal(k, c.s), c.out) << c.what;
}

// Space around the word is trimmed, Unicode spaces included, and ASCII case is ignored. The rest
// must be the whole word: "comments" and "edit!" don't match, and an accented E is not taken for a
// plain one.
TEST(Access, ParsingWords) {
    struct Case {
        std::string text;
        std::optional<doc::Access> access;
    } cases[] = {
        {" Comment ", doc::Access::Comment},
        {"EDIT", doc::Access::Edit},
        {"view", doc::Access::View},
        {"\u2003view\u3000", doc::Access::View},
        {"", std::nullopt},
        {"read", std::nullopt},
        {"edit!", std::nullopt},
        {"comments", std::nullopt},
        {"\u00c9dit", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_access(c.text), c.access) << c.text;
}

}  // namespace
}  // namespace corvanta::store::links
