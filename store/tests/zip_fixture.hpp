// A small ZIP writer for tests: stored or deflated entries, with the header fields a test may want to
// make lie (declared size, CRC, flags, method).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvanta/base/deflate.hpp"

namespace corvanta::store::testing {

// With just a name and data the entry is an honest one. The optional fields change what the
// headers claim and never the bytes that are written.
struct ZipEntry {
    std::string name;
    std::string data;
    // Any value but 8 writes the data uncompressed, yet the headers carry the number as given.
    int method = 8;                         // 0 stored, 8 deflated, anything else as given
    std::optional<std::uint32_t> declared;  // uncompressed size in the headers
    std::optional<std::uint32_t> crc;       // CRC-32 in the headers
    std::uint16_t flags = 0;                // general purpose flags (bit 0: encrypted)

    ZipEntry(std::string n, std::string d, int m = 8, std::optional<std::uint32_t> size = std::nullopt,
             std::optional<std::uint32_t> sum = std::nullopt, std::uint16_t f = 0)
        : name(std::move(n)), data(std::move(d)), method(m), declared(size), crc(sum), flags(f) {}
};

// Low byte first, as ZIP wants its numbers: 0x1234 becomes 34 12. Higher bits are dropped, so
// 70000 would be written as 4464.
inline void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Writes each entry's local header and body to `out` while collecting its central directory record
// in `central`, then appends the directory and the end record. An empty list gives just the
// 22-byte end record.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
    std::string out;
    std::string central;
    for (const ZipEntry& e : entries) {
        auto span = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(e.data.data()),
                                                  e.data.size());
        std::string body;
        if (e.method == 8) {
            auto c = deflate::compress(span, 6).value();
            body.assign(c.begin(), c.end());
        } else {
            body = e.data;
        }
        // Taken over the uncompressed data, whichever method is used.
        std::uint32_t crc = e.crc.value_or(crc32::of(span));
        std::uint32_t size = e.declared.value_or(static_cast<std::uint32_t>(e.data.size()));
        // Read before the local header is written, since the directory must point at that header's
        // first byte. After a stored entry named "a" with 5 bytes, the next offset is 30 + 1 + 5 =
        // 36.
        auto offset = static_cast<std::uint32_t>(out.size());
        // Both headers share most fields in the same order, so a false size or CRC appears in both
        // alike. The central one adds a version field near the front and the comment, disk,
        // attribute and offset fields before the name.
        auto header = [&](std::string& h, bool central_entry) {
            put32(h, central_entry ? 0x02014b50 : 0x04034b50);
            if (central_entry) put16(h, 20);
            put16(h, 20);
            put16(h, e.flags);
            put16(h, static_cast<std::uint32_t>(e.method));
            put16(h, 0);
            put16(h, 0x21);
            put32(h, crc);
            // The compressed size is always the body's real length, so readers can still find the
            // next entry when `declared` is false.
            put32(h, static_cast<std::uint32_t>(body.size()));
            put32(h, size);
            put16(h, static_cast<std::uint32_t>(e.name.size()));
            put16(h, 0);
            if (central_entry) {
                put16(h, 0);
                put16(h, 0);
                put16(h, 0);
                put32(h, 0);
                put32(h, offset);
            }
            h += e.name;
        };
        header(out, false);
        out += body;
        header(central, true);
    }
    // Taken before the directory is appended, or it would point past it.
    auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

}  // namespace corvanta::store::testing
