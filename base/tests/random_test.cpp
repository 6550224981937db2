/*
 * Checks that the random helpers fill whole buffers, give tokens of the expected shape and do not
 * repeat values.
 */
#include "corvanta/base/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "corvanta/base/encoding.hpp"

namespace corvanta::random {
namespace {

TEST(Random, FillsLargeBuffersCompletely) {
    // Larger than one getrandom call returns at once (33554431 bytes), so the loop must continue.
    std::vector<std::uint8_t> buf(40u << 20, 0);
    ASSERT_TRUE(fill(buf).ok());
    std::size_t zeros = 0;
    for (std::size_t i = buf.size() - 4096; i < buf.size(); ++i)
        zeros += buf[i] == 0;
    // About 16 of 4096 random bytes are zero by chance, while an unwritten tail would give all
    // 4096, so 64 tells the two apart.
    EXPECT_LT(zeros, 64u);  // the tail was written too
    EXPECT_TRUE(fill({}).ok());
}

TEST(Random, TokensAreTwentyTwoUrlSafeCharactersOfSixteenBytes) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto t = token();
        ASSERT_TRUE(t.ok()) << t.error();
        // Sixteen bytes are 128 bits; at six bits a character that takes 22 characters without
        // padding.
        ASSERT_EQ(t->size(), 22u);
        auto bytes = base64::decode_url(*t);
        ASSERT_TRUE(bytes.ok()) << *t;
        EXPECT_EQ(bytes->size(), 16u);
        EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        seen.insert(*t);
    }
    // The set keeps one of each, so a repeated token would make this fall short.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Random, HexIdsAndNumbers) {
    auto id = hex_id();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(hex::is_lower_hex(*id, 16));
    std::set<std::uint64_t> values;
    for (int i = 0; i < 50; ++i)
        values.insert(*u64());
    EXPECT_EQ(values.size(), 50u);
}

}  // namespace
}  // namespace corvanta::random
