// The packed form of a list of changes: one raw deflate stream at level 1.
#include <zlib.h>

#include <climits>
#include <string>

#include "corvanta/doc/changes.hpp"

namespace corvanta::doc {

namespace {

// zs.msg may be null, in which case the code stands in for it: rc -5 gives "zlib error -5".
std::string zlib_text(const z_stream& zs, int rc) {
    if (zs.msg) return zs.msg;
    return "zlib error " + std::to_string(rc);
}

// zlib counts in uInt; feed and drain in pieces that fit.
constexpr size_t kChunk = size_t{1} << 30;

}  // namespace

// Compresses the encoded list in a loop that tracks its own input and output positions. The stream
// pointers are set again from those positions on each pass, because growing the buffer may move
// it.
DocResult<Bytes> pack_changes(const std::vector<Change>& changes) {
    Bytes plain = CV_TRY(encode_changes(changes));
    z_stream zs{};
    int rc = deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return Err{DocError::encode(zlib_text(zs, rc))};
    Bytes out;
    // A first guess of a quarter of the input: 4000 bytes give room for 1064. The extra 64 keeps
    // the size above zero, which the doubling below relies on.
    out.resize(plain.size() / 4 + 64);
    size_t in_pos = 0;
    size_t out_pos = 0;
    for (;;) {
        size_t in_left = plain.size() - in_pos;
        zs.next_in = plain.data() + in_pos;
        zs.avail_in = static_cast<uInt>(std::min(in_left, kChunk));
        if (out_pos == out.size()) out.resize(out.size() * 2);
        zs.next_out = out.data() + out_pos;
        zs.avail_out = static_cast<uInt>(std::min(out.size() - out_pos, kChunk));
        uInt in_before = zs.avail_in;
        uInt out_before = zs.avail_out;
        // Z_FINISH may be given only once the rest of the input fits in this call. From then on
        // in_left can't grow, so later passes keep finishing, as zlib requires.
        int flush = in_left <= kChunk ? Z_FINISH : Z_NO_FLUSH;
        rc = deflate(&zs, flush);
        in_pos += in_before - zs.avail_in;
        out_pos += out_before - zs.avail_out;
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR only means that no progress was possible; the next pass offers more room.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            std::string text = zlib_text(zs, rc);
            deflateEnd(&zs);
            return Err{DocError::encode(std::move(text))};
        }
    }
    deflateEnd(&zs);
    out.resize(out_pos);
    return out;
}

// Inflates into a buffer that doubles up to the limit. With 1000 packed bytes and a limit of 10000
// the sizes run 4000, 8000, 10000.
DocResult<std::vector<Change>> unpack_changes(ByteSpan packed, uint64_t limit) {
    z_stream zs{};
    int rc = inflateInit2(&zs, -15);
    if (rc != Z_OK) return Err{DocError::decode(zlib_text(zs, rc))};
    Bytes out;
    // Grow with the data actually inflated, never past the limit.
    out.resize(static_cast<size_t>(std::min<uint64_t>(limit, std::max<size_t>(packed.size() * 4, 256))));
    size_t in_pos = 0;
    size_t out_pos = 0;
    for (;;) {
        if (out_pos == out.size()) {
            if (out.size() >= limit) {
                // Only an error if the stream really has more to give.
                uint8_t probe;
                zs.next_out = &probe;
                zs.avail_out = 1;
                zs.next_in = const_cast<Bytef*>(packed.data() + in_pos);
                zs.avail_in = static_cast<uInt>(std::min(packed.size() - in_pos, kChunk));
                uInt in_before = zs.avail_in;
                rc = inflate(&zs, Z_NO_FLUSH);
                in_pos += in_before - zs.avail_in;
                // The stream ended without filling the probe byte, so the output is exactly the
                // limit and is accepted.
                if (rc == Z_STREAM_END && zs.avail_out == 1) break;
                inflateEnd(&zs);
                return Err{DocError::decode("the packed document inflates to more than " +
                                            std::to_string(limit) + " bytes")};
            }
            out.resize(static_cast<size_t>(std::min<uint64_t>(limit, out.size() * 2)));
        }
        zs.next_in = const_cast<Bytef*>(packed.data() + in_pos);
        zs.avail_in = static_cast<uInt>(std::min(packed.size() - in_pos, kChunk));
        zs.next_out = out.data() + out_pos;
        zs.avail_out = static_cast<uInt>(std::min(out.size() - out_pos, kChunk));
        uInt in_before = zs.avail_in;
        uInt out_before = zs.avail_out;
        rc = inflate(&zs, Z_NO_FLUSH);
        in_pos += in_before - zs.avail_in;
        out_pos += out_before - zs.avail_out;
        if (rc == Z_STREAM_END) break;
        // There was output room on this pass, so no progress at all means that the input ran out
        // before the end of the stream.
        if (rc == Z_BUF_ERROR && in_before == zs.avail_in && out_before == zs.avail_out) {
            inflateEnd(&zs);
            return Err{DocError::decode("the packed document ends early")};
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            std::string text =
                rc == Z_DATA_ERROR ? "the packed document isn't a valid deflate stream" : zlib_text(zs, rc);
            inflateEnd(&zs);
            return Err{DocError::decode(std::move(text))};
        }
    }
    inflateEnd(&zs);
    // Raw deflate marks its own end, so inflate can stop before the input does. Leftover bytes are
    // refused.
    if (in_pos != packed.size()) {
        return Err{
            DocError::decode(std::to_string(packed.size() - in_pos) + " bytes after the packed document")};
    }
    // Cuts off the unused tail, which decode_changes would otherwise take for bytes after the
    // list.
    out.resize(out_pos);
    return decode_changes(out);
}

}  // namespace corvanta::doc
