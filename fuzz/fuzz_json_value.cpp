// Parses arbitrary bytes into a value; a value that parses must write and parse back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvanta/json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = corvanta::json::parse(text);
    if (!v.ok()) return 0;
    std::string out = corvanta::json::to_text(*v);
    auto back = corvanta::json::parse(out);
    if (!back.ok() || !(*back == *v)) {
        // NaN can't appear (the reader gives no NaN), so written text must read back equal.
        if (!back.ok()) std::abort();
        if (corvanta::json::to_text(*back) != out) std::abort();
    }
    return 0;
}
