// The packed form of a list of changes: one raw deflate stream at level 1, the fastest.
#include <string>

#include "corvanta/base/deflate.hpp"
#include "corvanta/document/changes/changes.hpp"

namespace corvanta::doc {

namespace {

DocResult<Bytes> pack_encoding(const Bytes& plain) {
    // The output starts at a quarter of the encoding, the usual ratio at this level, and grows as needed.
    auto packed = deflate::compress(plain, 1, plain.size() / 4);
    if (!packed) return Err{DocError::encode(std::move(packed).error())};
    return std::move(packed).value();
}

}  // namespace

DocResult<Bytes> pack_changes(const std::vector<Change>& changes) {
    return pack_encoding(CV_TRY(encode_changes(changes)));
}

DocResult<Bytes> pack_changes(std::vector<Change>&& changes) {
    Bytes plain = CV_TRY(encode_changes(changes));
    // The list is no longer needed once it is encoded: it goes before the compressed copy is made.
    std::vector<Change>().swap(changes);
    return pack_encoding(plain);
}

DocResult<std::vector<Change>> unpack_changes(ByteSpan packed, uint64_t limit) {
    auto plain = deflate::inflate(packed, limit);
    if (!plain) return Err{DocError::decode(std::move(plain).error())};
    return decode_changes(*plain);
}

}  // namespace corvanta::doc
