// Header probes of the six image formats a library may carry. Only the pixel size is read; nothing is
// decoded, and every read is checked against the bytes' length.
#include <cstdlib>

#include "corvanta/store/library/bundle.hpp"

namespace corvanta::store::library {

namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;

// Reads integers in either byte order from the text. The readers don't check bounds themselves:
// has() or starts() must have covered the bytes first.
struct Bytes {
    std::string_view b;
    // Compares by subtraction because at + n could wrap. With 10 bytes, has(8, 4) asks whether 4
    // <= 2 and fails; an `at` past the end fails before the subtraction.
    bool has(std::size_t at, std::size_t n) const { return at <= b.size() && n <= b.size() - at; }
    std::uint32_t u8(std::size_t at) const { return static_cast<unsigned char>(b[at]); }
    std::uint32_t be16(std::size_t at) const { return u8(at) << 8 | u8(at + 1); }
    std::uint32_t le16(std::size_t at) const { return u8(at) | u8(at + 1) << 8; }
    std::uint32_t be32(std::size_t at) const { return be16(at) << 16 | be16(at + 2); }
    std::uint32_t le32(std::size_t at) const { return le16(at) | le16(at + 2) << 16; }
    std::uint32_t le24(std::size_t at) const { return u8(at) | u8(at + 1) << 8 | u8(at + 2) << 16; }
    bool starts(std::size_t at, std::string_view s) const {
        return has(at, s.size()) && b.substr(at, s.size()) == s;
    }
};

// After the 8-byte signature comes the first chunk: its length at 8, its type at 12, then width at
// 16 and height at 20, both big-endian.
std::optional<Size> png(const Bytes& b) {
    if (!b.starts(0, "\x89PNG\r\n\x1a\n") || !b.starts(12, "IHDR") || !b.has(16, 8)) return std::nullopt;
    return Size{b.be32(16), b.be32(20)};
}

// Start-of-frame markers carry the picture's size. C4, C8 and CC lie in the same range but don't
// start a frame.
bool is_sof(std::uint32_t m) {
    return (m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Walks the segments from the one after the start marker until a frame header turns up, since
// metadata of any length may come before it.
std::optional<Size> jpeg(const Bytes& b) {
    if (!b.starts(0, "\xff\xd8")) return std::nullopt;
    std::size_t pos = 2;
    while (b.has(pos, 2)) {
        if (b.u8(pos) != 0xFF) return std::nullopt;
        // Fill bytes before a marker.
        while (b.has(pos + 1, 1) && b.u8(pos + 1) == 0xFF)
            ++pos;
        if (!b.has(pos + 1, 1)) return std::nullopt;
        std::uint32_t m = b.u8(pos + 1);
        pos += 2;
        // These markers stand alone with no length after them, so the next marker follows at once.
        if (m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) continue;
        // At the image's end or the start of its scan data the headers are over, and no frame
        // header was met.
        if (m == 0xD9 || m == 0xDA || !b.has(pos, 2)) return std::nullopt;
        std::uint32_t len = b.be16(pos);
        // The length includes its own two bytes; a 0 would leave `pos` on the same place.
        if (len < 2) return std::nullopt;
        if (is_sof(m)) {
            if (!b.has(pos, 7)) return std::nullopt;
            // From `pos`: two bytes of length, one of precision, then height at 3 and width at 5,
            // so the order is swapped for Size.
            return Size{b.be16(pos + 5), b.be16(pos + 3)};
        }
        pos += len;
    }
    return std::nullopt;
}

std::optional<Size> gif(const Bytes& b) {
    if (!(b.starts(0, "GIF87a") || b.starts(0, "GIF89a")) || !b.has(6, 4)) return std::nullopt;
    return Size{b.le16(6), b.le16(8)};
}

// The header's own size at 14 tells the layout: 12 means 16-bit sizes, 40 or more means signed
// 32-bit ones.
std::optional<Size> bmp(const Bytes& b) {
    if (!b.starts(0, "BM") || !b.has(14, 4)) return std::nullopt;
    std::uint32_t dib = b.le32(14);
    if (dib == 12) {
        if (!b.has(18, 4)) return std::nullopt;
        return Size{b.le16(18), b.le16(20)};
    }
    if (dib < 40 || !b.has(18, 8)) return std::nullopt;
    auto w = static_cast<std::int32_t>(b.le32(18));
    auto h = static_cast<std::int32_t>(b.le32(22));
    // A negative height marks rows stored top down, so -600 becomes 600. INT32_MIN has no positive
    // counterpart and its negation would overflow, so it is refused first.
    if (w < 0 || h == INT32_MIN) return std::nullopt;
    return Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h < 0 ? -h : h)};
}

// The first four bytes set the byte order for all later reads. The directory's offset stands at 4,
// and its entries are searched for width (tag 256) and height (tag 257); both are needed.
std::optional<Size> tiff(const Bytes& b) {
    bool le = b.starts(0, std::string_view("II*\0", 4));
    if (!le && !b.starts(0, std::string_view("MM\0*", 4))) return std::nullopt;
    auto u16 = [&](std::size_t at) { return le ? b.le16(at) : b.be16(at); };
    auto u32 = [&](std::size_t at) { return le ? b.le32(at) : b.be32(at); };
    if (!b.has(4, 4)) return std::nullopt;
    std::size_t ifd = u32(4);
    if (!b.has(ifd, 2)) return std::nullopt;
    std::uint32_t count = u16(ifd);
    std::optional<std::uint32_t> w, h;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Entries are 12 bytes each after the 2-byte count: with the directory at 8, entry 1
        // starts at 8 + 2 + 12 = 22.
        std::size_t e = ifd + 2 + std::size_t{12} * i;
        if (!b.has(e, 12)) return std::nullopt;
        std::uint32_t tag = u16(e);
        std::uint32_t type = u16(e + 2);
        if (tag != 256 && tag != 257) continue;
        std::optional<std::uint32_t> v;
        // A 16-bit value fills the first two bytes of the 4-byte field in either byte order, so it
        // is read at the same offset as a 32-bit one.
        if (type == 3) v = u16(e + 8);
        if (type == 4) v = u32(e + 8);
        if (!v) return std::nullopt;
        (tag == 256 ? w : h) = v;
    }
    if (!w || !h) return std::nullopt;
    return Size{*w, *h};
}

std::optional<Size> webp(const Bytes& b) {
    if (!b.starts(0, "RIFF") || !b.starts(8, "WEBP")) return std::nullopt;
    if (b.starts(12, "VP8 ")) {
        // Frame tag (3 bytes, key frame when bit 0 is clear), start code, then 14-bit sizes.
        if (!b.has(20, 10) || (b.u8(20) & 1) != 0 || !b.starts(23, "\x9d\x01\x2a")) return std::nullopt;
        // The top two bits of each 16-bit field are a scaling hint, not part of the size.
        return Size{b.le16(26) & 0x3FFF, b.le16(28) & 0x3FFF};
    }
    if (b.starts(12, "VP8L")) {
        if (!b.has(20, 5) || b.u8(20) != 0x2F) return std::nullopt;
        // Both sizes are stored less one in 14 bits each: 799 | 599 << 14 gives 800 by 600.
        std::uint32_t bits = b.le32(21);
        return Size{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    if (b.starts(12, "VP8X")) {
        if (!b.has(24, 6)) return std::nullopt;
        // The canvas size, also stored less one, in 24 bits each.
        return Size{b.le24(24) + 1, b.le24(27) + 1};
    }
    return std::nullopt;
}

}  // namespace

// The signatures exclude each other, so the order of the probes doesn't affect the answer.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_size(std::string_view bytes) {
    Bytes b{bytes};
    for (auto probe : {png, jpeg, gif, bmp, tiff, webp})
        if (auto s = probe(b)) return s;
    return std::nullopt;
}

doc::StoredImage probe_image(std::string bytes) {
    // Measured before the bytes are moved away. An image whose size can't be told is still stored,
    // with width and height left at their defaults.
    auto size = image_size(bytes);
    doc::StoredImage img;
    img.bytes = std::make_shared<const std::string>(std::move(bytes));
    if (size) {
        img.width = size->first;
        img.height = size->second;
    }
    return img;
}

}  // namespace corvanta::store::library
