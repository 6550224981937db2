// Random bytes from the kernel, and the tokens and identifiers made from them. There is no weaker
// fallback: when the kernel can't give random bytes, the operation fails.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "corvanta/base/result.hpp"

namespace corvanta::random {

// Fills `out` from the kernel's random source (getrandom, repeated until every byte is filled and
// when interrupted; /dev/urandom once the pool is ready where getrandom is missing or forbidden).
// Error: "no secure random numbers: {}" with the system's description.
Result<void, std::string> fill(std::span<std::uint8_t> out);

// 16 random bytes as 22 characters of URL-safe base64 without padding.
Result<std::string, std::string> token();

// 8 random bytes as 16 lower-case hex digits.
Result<std::string, std::string> hex_id();

// 8 random bytes read as a little-endian unsigned 64-bit number.
Result<std::uint64_t, std::string> u64();

// Where the bytes of the three above come from: `fill` when empty. Only tests give another (a
// simulation that must name things the same way each run).
using Source = std::function<Result<void, std::string>(std::span<std::uint8_t>)>;
Result<std::string, std::string> token(const Source& source);
Result<std::string, std::string> hex_id(const Source& source);
Result<std::uint64_t, std::string> u64(const Source& source);

}  // namespace corvanta::random
