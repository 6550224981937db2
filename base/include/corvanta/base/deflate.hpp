// CRC-32 (the checksum of zlib, gzip and PNG) and raw DEFLATE streams (no zlib or gzip wrapper).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/base/result.hpp"

namespace corvanta {

namespace crc32 {

// CRC-32 of `bytes`, continuing from `crc` (the value of the bytes before; 0 for none), so that
// crc32::update(crc32::update(0, a), b) == crc32::update(0, a + b).
std::uint32_t update(std::uint32_t crc, std::span<const std::uint8_t> bytes);
inline std::uint32_t of(std::span<const std::uint8_t> bytes) {
    return update(0, bytes);
}
std::uint32_t of(std::string_view bytes);

// The same as a small object for code that checksums in pieces.
class Crc32 {
  public:
    Crc32& update(std::span<const std::uint8_t> bytes) {
        value_ = crc32::update(value_, bytes);
        return *this;
    }
    std::uint32_t value() const { return value_; }

  private:
    std::uint32_t value_ = 0;
};

}  // namespace crc32

namespace deflate {

// One complete raw DEFLATE stream (RFC 1951) of `bytes` at `level` 0 (stored) to 9 (smallest); 1 is
// the fastest compression. The error is a sentence in lower case.
Result<std::vector<std::uint8_t>, std::string> compress(std::span<const std::uint8_t> bytes, int level);
// The same with the output buffer sized at first to `first_size` bytes (at least 64) rather than to the
// most the stream can take; it grows by half as the stream needs.
Result<std::vector<std::uint8_t>, std::string> compress(std::span<const std::uint8_t> bytes, int level,
                                                        std::optional<std::size_t> first_size);

// Inflates one complete raw DEFLATE stream. Output beyond `cap` bytes is refused before it is
// allocated; a stream that is cut short, damaged, or followed by further bytes is refused.
Result<std::vector<std::uint8_t>, std::string> inflate(std::span<const std::uint8_t> stream,
                                                       std::uint64_t cap);

}  // namespace deflate

}  // namespace corvanta
