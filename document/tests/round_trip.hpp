// Reads a value back from its written form on every road and checks that nothing changed.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "corvanta/json/mapping.hpp"

namespace corvanta::doc::testing {

template <class T>
void expect_round_trip(const T& x) {
    json::Value written = json::to_value(x);
    std::string text = json::to_text(written);
    SCOPED_TRACE(text);

    auto from_value = json::from_value<T>(written);
    ASSERT_TRUE(from_value.ok()) << from_value.error().fmt();
    EXPECT_TRUE(*from_value == x);

    auto from_content = json::from_content<T>(json::Content::from_value(written));
    ASSERT_TRUE(from_content.ok()) << from_content.error().fmt();
    EXPECT_TRUE(*from_content == x);

    auto from_text = json::from_text<T>(text);
    ASSERT_TRUE(from_text.ok()) << from_text.error().fmt();
    EXPECT_TRUE(*from_text == x);

    // Record files: the pretty text in declaration order reads back too.
    auto from_pretty = json::from_text<T>(json::to_pretty_text(x));
    ASSERT_TRUE(from_pretty.ok()) << from_pretty.error().fmt();
    EXPECT_TRUE(*from_pretty == x);

    // The written form is stable: writing what was read gives the same value.
    EXPECT_EQ(json::to_value(*from_text), written);
}

}  // namespace corvanta::doc::testing
