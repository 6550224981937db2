// Team library versions on disk: "library-{version}.bin" in the file's folder holds the bundle of that
// version byte for byte ("library.bin" is the older name of a file's single bundle).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "corvanta/base/result.hpp"
#include "corvanta/store/records/records.hpp"

namespace corvanta::store::library {

inline constexpr std::uint64_t kFirstVersionMax = 4294967296;  // 2^32

// The numbered file of the version when its status can be read, else "library.bin".
std::filesystem::path version_path(const std::filesystem::path& folder, std::uint64_t version);
// Deletes the file `version_path` gives for the record's version; the error is the system's text.
Result<void, std::string> remove_version(const std::filesystem::path& folder, LibraryMeta meta);
// The library a folder holds when its meta.json names `named`: that version when its file is there, else
// the version before it when that one's file is (its name read from its bundle, up to `limit` bytes), else
// none. A publish names its version in the file's meta before the version's file is written, so that every
// write of meta.json decided meanwhile names it too: a crash before the file is written leaves meta.json
// naming a version that isn't there, and the previous one (deleted only once the new one is named on the
// disk) in its place.
std::optional<LibraryMeta> held_version(const std::filesystem::path& folder, const LibraryMeta& named,
                                        std::uint64_t limit);

}  // namespace corvanta::store::library
