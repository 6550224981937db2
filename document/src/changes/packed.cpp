// The packed form of a list of changes: one raw deflate stream at level 1, the fastest.
#include <string>

#include "corvanta/base/deflate.hpp"
#include "corvanta/document/changes/changes.hpp"

namespace corvanta::doc {

DocResult<Bytes> pack_changes(const std::vector<Change>& changes) {
    Bytes plain = CV_TRY(encode_changes(changes));
    auto packed = deflate::compress(plain, 1);
    if (!packed) return Err{DocError::encode(std::move(packed).error())};
    return std::move(packed).value();
}

DocResult<std::vector<Change>> unpack_changes(ByteSpan packed, uint64_t limit) {
    auto plain = deflate::inflate(packed, limit);
    if (!plain) return Err{DocError::decode(std::move(plain).error())};
    return decode_changes(*plain);
}

}  // namespace corvanta::doc
