// Helpers of the record tests: the largest id, and a round trip through compact text on every road.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "corvanta/json/mapping.hpp"

namespace records_testing {

namespace json = corvanta::json;

inline constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Writes x as compact text and reads it back on the text, value and content roads.
template <class T>
void expect_compact_round_trip(const T& x) {
    std::string text = json::to_text(x);
    SCOPED_TRACE(text);
    auto from_text = json::from_text<T>(text);
    ASSERT_TRUE(from_text.ok()) << from_text.error().fmt();
    EXPECT_TRUE(*from_text == x);
    auto from_value = json::from_text_via_value<T>(text);
    ASSERT_TRUE(from_value.ok()) << from_value.error().fmt();
    EXPECT_TRUE(*from_value == x);
    auto from_content = json::from_text_via_content<T>(text);
    ASSERT_TRUE(from_content.ok()) << from_content.error().fmt();
    EXPECT_TRUE(*from_content == x);
    EXPECT_EQ(json::to_text(*from_text), text);
}

}  // namespace records_testing
