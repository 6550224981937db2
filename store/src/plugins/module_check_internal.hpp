// Shared by the module check's two validation roads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvanta::store::plugins {

// The description of the first error in the validator's report ("file:offset: error: message").
std::string first_error(std::string_view report);

// "4 MiB" for a whole number of MiB, "123 bytes" otherwise.
std::string describe_amount(std::uint64_t bytes);

// The memory a validation of a module of this size may take: `ValidatorLimits::kBytesPerModuleByte` per
// byte of module, and never more than `memory_limit`.
std::uint64_t validation_budget(std::size_t module_bytes, std::uint64_t memory_limit);

// What a reading of the module shows before its in-memory form is built: what a validation would keep of
// its function signatures (each function's signature is copied), whether an initializer expression
// leaves a block open (which the library's in-memory reading can't survive), and the reading's own
// first error, described as the validator describes it (empty when the reading went through).
struct ScanFindings {
    std::uint64_t signature_bytes = 0;
    bool open_initializer = false;
    std::string reading_error;
};
ScanFindings scan_module(std::span<const std::uint8_t> module);

}  // namespace corvanta::store::plugins
