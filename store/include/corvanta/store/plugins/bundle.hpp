// A plugin bundle: one file holding the manifest, the WebAssembly module and up to 32 named assets.
//
// Layout (every length and count an unsigned 32-bit little-endian number, nothing after the last
// asset): the 8 bytes "CVPLUGB1"; the manifest's length and bytes; the module's length and bytes; the
// asset count; then per asset its name's length and bytes and its data's length and bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/base/result.hpp"
#include "corvanta/store/plugins/manifest.hpp"
#include "corvanta/store/plugins/module_check.hpp"

namespace corvanta::store::plugins {

inline constexpr std::string_view kBundleMagic = "CVPLUGB1";
inline constexpr std::size_t kMaxAssets = 32;
inline constexpr std::size_t kMaxAssetName = 64;

struct BundleAsset {
    std::string name;
    std::vector<std::uint8_t> bytes;
    bool operator==(const BundleAsset&) const = default;
};

struct Bundle {
    std::string manifest;
    std::vector<std::uint8_t> code;
    std::vector<BundleAsset> assets;

    // Reads the layout of a whole bundle of at most `limit` bytes. Only reads: the manifest and module
    // are not checked. Every length is compared with the bytes present before anything is copied.
    static Result<Bundle, std::string> read(std::span<const std::uint8_t> bytes, std::uint64_t limit);

    // The plugin directory's acceptance check: the manifest rules, a directory version, the module
    // check and the asset names. Gives the normalised manifest. Given `note`, the module's validation
    // keeps its verdict there when the check gets that far.
    Result<Manifest, std::string> check(const Validator& validator = Validator(),
                                        ValidationNote* note = nullptr) const;

    // The module check under the given limits.
    static Result<void, PluginError> check_code(std::span<const std::uint8_t> module,
                                                const PluginLimits& limits,
                                                const Validator& validator = Validator());

    // The byte layout of this bundle (the reverse of `read`; used by tools and tests).
    std::vector<std::uint8_t> write() const;
};

// The asset name rule: a plain file name of 1 to 64 bytes that no system treats as a device.
Result<void, std::string> check_asset_name(std::string_view name);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace corvanta::store::plugins
