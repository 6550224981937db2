// Bytes of a text, for the tests of the byte codecs.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvanta::test_bytes {

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

}  // namespace corvanta::test_bytes
