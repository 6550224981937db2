/*
 * Wraps zlib for CRC-32 checksums and for raw deflate streams, which carry no header or checksum
 * of their own. Both directions hand the input to zlib in chunks and let it fill a vector that
 * grows on demand and is trimmed at the end. Inflating also enforces a cap on the output and
 * requires the stream to end exactly where the input does. Failures come back as text, and each
 * z_stream that was started is ended before its function returns.
 */
#include "corvanta/base/deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace corvanta {

namespace crc32 {

std::uint32_t update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    // An empty span may have a null pointer, for which zlib returns its initial value instead of
    // the running checksum. Returning early keeps crc.
    if (bytes.empty()) return crc;
    return static_cast<std::uint32_t>(::crc32_z(crc, bytes.data(), bytes.size()));
}

// Starts from 0, so data split in pieces gives the same value when update is called on each piece
// in order.
std::uint32_t of(std::string_view bytes) {
    return update(0, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace crc32

namespace deflate {

namespace {

// zlib counts in uInt; larger buffers go through in chunks of this size.
constexpr std::size_t kChunk = std::size_t{1} << 30;

std::string zlib_message(const z_stream& zs, int code) {
    // zlib's own message is more exact when there is one; the texts below cover codes that arrive
    // without it.
    if (zs.msg != nullptr) return zs.msg;
    switch (code) {
        case Z_MEM_ERROR:
            return "out of memory";
        case Z_DATA_ERROR:
            return "invalid data";
        case Z_STREAM_ERROR:
            return "invalid stream state";
        case Z_BUF_ERROR:
            return "no progress possible";
        default:
            return "error " + std::to_string(code);
    }
}

}  // namespace

Result<std::vector<std::uint8_t>, std::string> compress(std::span<const std::uint8_t> bytes, int level) {
    return compress(bytes, level, std::nullopt);
}

Result<std::vector<std::uint8_t>, std::string> compress(std::span<const std::uint8_t> bytes, int level,
                                                        std::optional<std::size_t> first_size) {
    // Also turns away -1, which zlib itself would take as its default level.
    if (level < 0 || level > 9) return Err{"deflate level " + std::to_string(level) + " isn't from 0 to 9"};
    z_stream zs{};
    // windowBits -15: a raw stream with a 32 KiB window, no header, no checksum.
    int rc = deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return Err{"can't start deflate: " + zlib_message(zs, rc)};

    std::vector<std::uint8_t> out;
    if (first_size) {
        // The caller's size is only a starting point: it is raised to at least 64, and the loop
        // below grows the buffer if it proves too small.
        out.resize(std::max<std::size_t>(*first_size, 64));
    } else {
        // The bound covers the worst case for one chunk, so input of up to 1 GiB normally fits
        // without growing.
        const uLong bound = deflateBound(&zs, static_cast<uLong>(std::min(bytes.size(), kChunk)));
        out.resize(static_cast<std::size_t>(bound) + 64);
    }
    std::size_t in_pos = 0;
    std::size_t out_pos = 0;
    for (;;) {
        const std::size_t in_now = std::min(bytes.size() - in_pos, kChunk);
        // Empty input makes this true on the first pass, so Z_FINISH still runs and writes a valid
        // empty stream.
        const bool last = in_pos + in_now == bytes.size();
        // zlib's pointer type lacks const by default, but deflate only reads the input.
        zs.next_in = const_cast<Bytef*>(bytes.data() + in_pos);
        zs.avail_in = static_cast<uInt>(in_now);
        // Space left in the output means zlib has taken the whole chunk. On the last chunk the
        // loop also waits for Z_STREAM_END, since the end of the stream may need further calls.
        do {
            // Growing may move the vector, so next_out is taken afresh from out.data() before each
            // call.
            if (out_pos == out.size()) out.resize(out.size() + std::max<std::size_t>(out.size() / 2, 4096));
            const std::size_t room = std::min(out.size() - out_pos, kChunk);
            zs.next_out = out.data() + out_pos;
            zs.avail_out = static_cast<uInt>(room);
            rc = ::deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
            out_pos += room - zs.avail_out;
            // Z_BUF_ERROR is not a failure here: it only says that this call had nothing to do, as
            // when the previous one filled the buffer exactly.
            if (rc == Z_STREAM_ERROR) {
                deflateEnd(&zs);
                return Err{"deflate failed: " + zlib_message(zs, rc)};
            }
        } while (zs.avail_out == 0 || (last && rc != Z_STREAM_END));
        in_pos += in_now;
        if (last) break;
    }
    deflateEnd(&zs);
    out.resize(out_pos);
    return out;
}

// Succeeds only when the stream reaches its end marker, yields at most cap bytes and leaves no
// input over.
Result<std::vector<std::uint8_t>, std::string> inflate(std::span<const std::uint8_t> stream,
                                                       std::uint64_t cap) {
    z_stream zs{};
    int rc = inflateInit2(&zs, -15);
    if (rc != Z_OK) return Err{"can't start inflate: " + zlib_message(zs, rc)};

    // Half the range of size_t keeps the doubling below from overflowing.
    const std::uint64_t max_out = std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max() / 2);
    std::vector<std::uint8_t> out;
    // Start near the usual ratio and grow by doubling, never past the cap, so a small stream that
    // claims a huge output costs only what it really produces.
    std::size_t size = static_cast<std::size_t>(
        std::min<std::uint64_t>(max_out, std::max<std::uint64_t>(4096, std::uint64_t{stream.size()} * 4)));
    // A 10000-byte stream starts with 40000 bytes and a 1000-byte one with 4096, unless the cap is
    // lower. A cap of 0 gives an empty buffer and goes straight to the probe.
    out.resize(size);
    std::size_t in_pos = 0;
    std::size_t out_pos = 0;
    bool ended = false;
    std::string error;
    for (;;) {
        // Hands over the next chunk only once zlib has used up the last, since next_in would
        // otherwise skip unread bytes.
        if (zs.avail_in == 0 && in_pos < stream.size()) {
            const std::size_t now = std::min(stream.size() - in_pos, kChunk);
            zs.next_in = const_cast<Bytef*>(stream.data() + in_pos);
            zs.avail_in = static_cast<uInt>(now);
            in_pos += now;
        }
        if (out_pos == out.size()) {
            if (out.size() >= max_out) {
                // Full at the cap: the stream may still end here without producing more. Probe with a
                // one-byte buffer, which is not kept.
                std::uint8_t probe;
                zs.next_out = &probe;
                zs.avail_out = 1;
                rc = ::inflate(&zs, Z_NO_FLUSH);
                // The stream ended without touching the probe, so the output is exactly as long as
                // the cap allows.
                if (rc == Z_STREAM_END && zs.avail_out == 1) {
                    ended = true;
                    break;
                }
                // A byte landed in the probe, so the data is longer than the cap, even if the
                // stream ended with that byte.
                if (zs.avail_out == 0) {
                    error = "the inflated data is over the " + std::to_string(cap) + "-byte cap";
                    break;
                }
                // Input was read but nothing came out, so the end may still follow. If the input
                // has run out, the next call makes no progress and is reported as cut short.
                if (rc == Z_OK) continue;
            } else {
                out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_out, out.size() * 2)));
                continue;
            }
        } else {
            const std::size_t room = std::min(out.size() - out_pos, kChunk);
            zs.next_out = out.data() + out_pos;
            zs.avail_out = static_cast<uInt>(room);
            rc = ::inflate(&zs, Z_NO_FLUSH);
            out_pos += room - zs.avail_out;
        }
        if (rc == Z_STREAM_END) {
            ended = true;
            break;
        }
        if (rc == Z_BUF_ERROR) {
            // No progress: either the input is used up (cut short) or the output is full (grow).
            if (zs.avail_in == 0 && in_pos == stream.size()) {
                error = "the deflate stream is cut short";
                break;
            }
            continue;
        }
        if (rc != Z_OK) {
            error = "the deflate stream is damaged: " + zlib_message(zs, rc);
            break;
        }
        if (zs.avail_in == 0 && in_pos == stream.size() && out_pos < out.size()) {
            // Everything was read and there is room left, yet the stream has not ended.
            error = "the deflate stream is cut short";
            break;
        }
    }
    // Counts both what zlib was given but didn't use and what was never handed to it.
    const std::size_t unread = zs.avail_in + (stream.size() - in_pos);
    inflateEnd(&zs);
    if (!ended) return Err{std::move(error)};
    if (unread != 0)
        return Err{"the deflate stream is followed by " + std::to_string(unread) + " more bytes"};
    out.resize(out_pos);
    return out;
}

}  // namespace deflate

}  // namespace corvanta
