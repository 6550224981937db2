/*
 * Encodes values into a byte vector and decodes them back: integers as base-128 varints, doubles
 * as eight little-endian bytes, text and byte strings as a varint length followed by their raw
 * bytes. The writer only appends to the vector it points to. The reader moves p_ towards end_ over
 * a borrowed buffer and returns an error kind when the data is short or malformed. Strings and
 * byte strings all pass through take_length_prefixed, which is where a length is checked against
 * the buffer.
 */
#include "corvanta/base/bytes.hpp"

#include "corvanta/base/utf8.hpp"

#include <bit>

namespace corvanta {

std::string_view ByteError::fmt() const {
    switch (kind) {
        case ByteErrorKind::EndOfInput:
            return "Hit the end of buffer, expected more data";
        case ByteErrorKind::Varint:
            return "Varint didn't terminate within the size of its type";
        case ByteErrorKind::Bool:
            return "Found a bool that wasn't 0 or 1";
        case ByteErrorKind::Utf8:
            return "Tried to parse invalid utf-8";
        case ByteErrorKind::Option:
            return "Found an Option discriminant that wasn't 0 or 1";
        case ByteErrorKind::Deserialize:
            return "Deserialization failed: the data doesn't have the expected shape";
        case ByteErrorKind::Serialize:
            return "Serialization failed: a value couldn't be written";
    }
    // Reached only when kind holds a value outside the cases above; those return directly.
    return "unknown binary encoding error";
}

// Writes seven bits per byte, lowest group first, with the top bit set on each byte but the last.
// 300 becomes AC 02: the low seven bits 2C with the flag added, then 300 >> 7 = 2. Ten bytes hold
// any 64-bit value, since nine carry only 63 bits.
void ByteWriter::varint(uint64_t v) {
    uint8_t buf[10];
    size_t n = 0;
    while (v >= 0x80) {
        buf[n++] = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    buf[n++] = static_cast<uint8_t>(v);
    out_->insert(out_->end(), buf, buf + n);
}

void ByteWriter::f64(double v) {
    // Working on the bit pattern keeps -0.0 and NaN payloads, and shifting it out byte by byte
    // gives the same output whatever the byte order of the host.
    uint64_t bits = std::bit_cast<uint64_t>(v);
    uint8_t buf[8];
    for (int i = 0; i < 8; ++i)
        buf[i] = static_cast<uint8_t>(bits >> (8 * i));
    out_->insert(out_->end(), buf, buf + 8);
}

void ByteWriter::text(std::string_view s) {
    varint(s.size());
    raw(s.data(), s.size());
}

void ByteWriter::bytes(ByteSpan b) {
    varint(b.size());
    out_->insert(out_->end(), b.begin(), b.end());
}

void ByteWriter::raw(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    out_->insert(out_->end(), p, p + n);
}

ByteResult<uint8_t> ByteReader::u8() {
    if (p_ == end_) return byte_error(ByteErrorKind::EndOfInput);
    return *p_++;
}

// Undoes varint for values of up to 32 bits. Longer spellings than needed are accepted, so 80 00
// reads as 0. On an error the bytes read so far stay consumed.
ByteResult<uint32_t> ByteReader::u32() {
    uint32_t v = 0;
    for (int i = 0; i < 5; ++i) {
        if (p_ == end_) return byte_error(ByteErrorKind::EndOfInput);
        uint8_t b = *p_++;
        if (i == 4) {
            // The fifth byte holds the top four bits and may not continue.
            if (b > 0x0F) return byte_error(ByteErrorKind::Varint);
            return v | (static_cast<uint32_t>(b) << 28);
        }
        v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return v;
    }
    return byte_error(ByteErrorKind::Varint);  // not reached
}

ByteResult<uint64_t> ByteReader::u64() {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        if (p_ == end_) return byte_error(ByteErrorKind::EndOfInput);
        uint8_t b = *p_++;
        if (i == 9) {
            // The tenth byte holds the top bit and may not continue.
            if (b > 0x01) return byte_error(ByteErrorKind::Varint);
            // Nine bytes have filled bits 0 to 62, so only bit 63 is left for this one.
            return v | (static_cast<uint64_t>(b) << 63);
        }
        v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return v;
    }
    return byte_error(ByteErrorKind::Varint);  // not reached
}

ByteResult<double> ByteReader::f64() {
    // Testing for all eight bytes at once means a short buffer leaves the position where it was.
    if (remaining() < 8) return byte_error(ByteErrorKind::EndOfInput);
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= static_cast<uint64_t>(p_[i]) << (8 * i);
    p_ += 8;
    return std::bit_cast<double>(bits);
}

ByteResult<bool> ByteReader::boolean() {
    if (p_ == end_) return byte_error(ByteErrorKind::EndOfInput);
    // Looks at the byte before moving on, so a bad value leaves p_ pointing at it.
    uint8_t b = *p_;
    if (b > 1) return byte_error(ByteErrorKind::Bool);
    ++p_;
    return b == 1;
}

ByteResult<bool> ByteReader::option_tag() {
    if (p_ == end_) return byte_error(ByteErrorKind::EndOfInput);
    uint8_t b = *p_;
    if (b > 1) return byte_error(ByteErrorKind::Option);
    ++p_;
    return b == 1;
}

ByteResult<ByteSpan> ByteReader::take_length_prefixed() {
    uint64_t n = CV_TRY(u64());
    // Checked against what is left before anything is allocated or borrowed.
    if (n > remaining()) return byte_error(ByteErrorKind::EndOfInput);
    // The cast can't lose bits, because n is no larger than what remains in memory. The span
    // borrows from the reader's buffer and must not outlive it.
    ByteSpan out(p_, static_cast<size_t>(n));
    p_ += n;
    return out;
}

// The view points into the reader's buffer; text() makes an owned copy. When the UTF-8 check
// fails, the length and the bytes have already been consumed.
ByteResult<std::string_view> ByteReader::text_view() {
    ByteSpan b = CV_TRY(take_length_prefixed());
    std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
    if (!utf8::is_valid(s)) return byte_error(ByteErrorKind::Utf8);
    return s;
}

ByteResult<std::string> ByteReader::text() {
    std::string_view s = CV_TRY(text_view());
    return std::string(s);
}

ByteResult<Bytes> ByteReader::bytes() {
    ByteSpan b = CV_TRY(take_length_prefixed());
    return Bytes(b.begin(), b.end());
}

}  // namespace corvanta
