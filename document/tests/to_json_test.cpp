/*
 * Checks how digests, lists, optional values and board records turn into JSON through to_json.
 * Results are compared as exact compact text, so key order and number format are pinned too. The
 * float test also reads a written comment back, to show that such output does not make a round
 * trip.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "corvanta/document/records/board/json/comment.hpp"
#include "corvanta/document/records/board/json/timer.hpp"
#include "corvanta/document/records/board/json/vote.hpp"
#include "corvanta/document/records/json/image_preset.hpp"
#include "corvanta/document/tree/to_json.hpp"

namespace corvanta::doc {
namespace {

TEST(DigestHex, TwoLowercaseDigitsPerByte) {
    const uint8_t bytes[] = {0x00, 0xff, 0x10};
    // The zero byte must give "00", since dropping leading zeros would make digests ambiguous.
    EXPECT_EQ(digest_hex(bytes), "00ff10");
    EXPECT_EQ(digest_hex({}), "");
}

TEST(ToJson, ListsAndAbsentValues) {
    std::vector<uint64_t> ballot{3, 1};
    // Votes keep the order in which they were given; nothing sorts them.
    EXPECT_EQ(json::to_text(*to_json(ballot)), "[3,1]");
    std::optional<std::vector<std::string>> none;
    EXPECT_TRUE(to_json(none)->is_null());
    EXPECT_EQ(json::to_text(*to_json(std::vector<std::string>{})), "[]");
    EXPECT_TRUE(to_json(std::optional<Vote>{})->is_null());
    EXPECT_TRUE(to_json(std::optional<BoardTimer>{})->is_null());
}

// Floats that are not finite come out as null; reading them back is refused.
TEST(ToJson, NonFiniteFloatsAsNull) {
    Comment c;
    c.x = std::numeric_limits<double>::infinity();
    c.y = std::numeric_limits<double>::quiet_NaN();
    c.opening.author = "ann";
    c.opening.text = "hi";
    std::vector<Comment> list{c};
    EXPECT_EQ(json::to_text(*to_json(list)),
              R"([{"anchor":null,"author":"ann","created":0,"id":0,"page":0,"replies":[],"resolved":false,)"
              R"("text":"hi","x":null,"y":null}])");
    auto back = json::from_text<Comment>(json::to_text(*to_json(c)));
    ASSERT_FALSE(back.ok());
    // Column 108 is the last letter of the null written for `x`, so reading stops there before it
    // gets to `y`.
    EXPECT_EQ(back.error().fmt(), "invalid type: null, expected f64 at line 1 column 108");

    ImagePreset p{"p", {}};
    p.filters.tint = -std::numeric_limits<float>::infinity();
    EXPECT_EQ(json::to_text(*to_json(std::vector<ImagePreset>{p})),
              R"([{"filters":{"contrast":0.0,"exposure":0.0,"highlights":0.0,"saturation":0.0,"shadows":0.0,)"
              R"("temperature":0.0,"tint":null},"name":"p"}])");
}

}  // namespace
}  // namespace corvanta::doc
