// The fuzz targets are one program (main.cpp) that runs the target named by the name it is called by:
// build-san/fuzz/fuzz_NAME links to it, and fuzz/fuzz_NAME.cpp, compiled with CORVANTA_FUZZ_NAME set to
// "fuzz_NAME", defines that target's entry with CORVANTA_FUZZ_TARGET:
//
//   CORVANTA_FUZZ_TARGET(data, size) { ...; return 0; }
//
// One program instead of one for each target: the server's code, sanitized and instrumented, is linked
// once rather than some thirty times.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvanta::fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

// Registers a target under its name; called before main by CORVANTA_FUZZ_TARGET.
bool add_target(const char* name, Entry entry);

}  // namespace corvanta::fuzz

#define CORVANTA_FUZZ_TARGET(data, size)                                        \
    static int corvanta_fuzz_entry(const std::uint8_t* data, std::size_t size); \
    [[maybe_unused]] static const bool corvanta_fuzz_added =                    \
        ::corvanta::fuzz::add_target(CORVANTA_FUZZ_NAME, corvanta_fuzz_entry);  \
    static int corvanta_fuzz_entry(const std::uint8_t* data, std::size_t size)
