// Team library versions on disk: "library-{version}.bin" in the file's folder holds the bundle of that
// version byte for byte ("library.bin" is the older name of a file's single bundle).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "corvanta/base/result.hpp"
#include "corvanta/store/records/records.hpp"

namespace corvanta::store::library {

inline constexpr std::uint64_t kFirstVersionMax = 4294967296;  // 2^32

// The numbered file of the version when its status can be read, else "library.bin".
std::filesystem::path version_path(const std::filesystem::path& folder, std::uint64_t version);
// Deletes the file `version_path` gives for the record's version; the error is the system's text.
Result<void, std::string> remove_version(const std::filesystem::path& folder, LibraryMeta meta);

}  // namespace corvanta::store::library
