// Small helpers shared by the store's sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvanta/base/bytes.hpp"
#include "corvanta/base/result.hpp"
#include "corvanta/store/disk.hpp"

namespace corvanta::store::internal {

inline std::string_view as_text(const Bytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline std::uint64_t u64_at(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// The first `limit` bytes of a regular file whose size is within `cap` (errors as disk::read_capped).
Result<Bytes, std::string> read_regular(const std::filesystem::path& file, std::uint64_t cap,
                                        std::uint64_t limit);

// Replaces `file` with `bytes` (disk::write_atomic, created 0666 less the umask) through `ops`; the error
// as its text.
Result<void, std::string> write_file(disk::FileOps& ops, const std::filesystem::path& file, ByteSpan bytes);
Result<void, std::string> write_file(disk::FileOps& ops, const std::filesystem::path& file,
                                     std::string_view bytes);

}  // namespace corvanta::store::internal
