#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "corvanta/document/tree/to_json.hpp"

namespace corvanta::doc {
namespace {

TEST(DigestHex, TwoLowercaseDigitsPerByte) {
    const uint8_t bytes[] = {0x00, 0xff, 0x10};
    EXPECT_EQ(digest_hex(bytes), "00ff10");
    EXPECT_EQ(digest_hex({}), "");
}

TEST(ToJson, ListsAndAbsentValues) {
    std::vector<uint64_t> ballot{3, 1};
    EXPECT_EQ(json::to_text(*to_json(ballot)), "[3,1]");
    std::optional<std::vector<std::string>> none;
    EXPECT_TRUE(to_json(none)->is_null());
    EXPECT_EQ(json::to_text(*to_json(std::vector<std::string>{})), "[]");
}

}  // namespace
}  // namespace corvanta::doc
