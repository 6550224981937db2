// The compact binary encoding shared by the wire messages, snapshots and change logs: unsigned base-128
// varints, little-endian f64, one-byte bools and option tags, length-prefixed texts and byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/base/result.hpp"

namespace corvanta {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// What went wrong while reading (or, for Serialize, writing) the binary form. The texts are the ones a
// peer sees inside "can't decode: {}" and "can't encode: {}".
enum class ByteErrorKind : uint8_t { EndOfInput, Varint, Bool, Utf8, Option, Deserialize, Serialize };

struct ByteError {
    ByteErrorKind kind;
    std::string_view fmt() const;
    bool operator==(const ByteError&) const = default;
};

template <class T>
using ByteResult = Result<T, ByteError>;

inline Err<ByteError> byte_error(ByteErrorKind kind) {
    return Err<ByteError>{ByteError{kind}};
}

// The most elements worth reserving ahead for a list whose count came from outside: never more than
// 1 MiB of memory, and nothing when fewer bytes remain than elements announced (each takes at least one).
inline constexpr size_t kReserveBudget = size_t{1} << 20;
inline size_t reserve_hint(uint64_t count, size_t element_size, size_t bytes_left) {
    if (count > bytes_left) return 0;
    size_t cap = kReserveBudget / (element_size == 0 ? 1 : element_size);
    return count < cap ? static_cast<size_t>(count) : cap;
}

// Appends values to a byte buffer it does not own.
class ByteWriter {
  public:
    explicit ByteWriter(Bytes& out) : out_(&out) {}

    void u8(uint8_t v) { out_->push_back(v); }
    void varint(uint64_t v);
    void f64(double v);
    void boolean(bool v) { out_->push_back(v ? 1 : 0); }
    void option_tag(bool present) { out_->push_back(present ? 1 : 0); }
    void text(std::string_view s);
    void bytes(ByteSpan b);
    void raw(const void* data, size_t n);

    Bytes& buffer() { return *out_; }
    size_t size() const { return out_->size(); }

  private:
    Bytes* out_;
};

// Reads values from a byte span it does not own; every read checks the bytes left first.
class ByteReader {
  public:
    explicit ByteReader(ByteSpan data) : p_(data.data()), end_(data.data() + data.size()) {}

    ByteResult<uint8_t> u8();
    // At most 5 bytes, the fifth at most 15.
    ByteResult<uint32_t> u32();
    // At most 10 bytes, the tenth at most 1. Lengths and counts are u64.
    ByteResult<uint64_t> u64();
    ByteResult<uint64_t> count() { return u64(); }
    ByteResult<double> f64();
    ByteResult<bool> boolean();
    // The option byte: false for absent (0), true for present (1).
    ByteResult<bool> option_tag();
    // A length-prefixed UTF-8 text, borrowed from the input.
    ByteResult<std::string_view> text_view();
    ByteResult<std::string> text();
    ByteResult<Bytes> bytes();

    size_t remaining() const { return static_cast<size_t>(end_ - p_); }
    bool at_end() const { return p_ == end_; }
    // Elements to reserve for a list of `count` elements of `element_size` bytes in memory.
    size_t reserve_hint(uint64_t count, size_t element_size) const {
        return corvanta::reserve_hint(count, element_size, remaining());
    }

  private:
    ByteResult<ByteSpan> take_length_prefixed();

    const uint8_t* p_;
    const uint8_t* end_;
};

}  // namespace corvanta
