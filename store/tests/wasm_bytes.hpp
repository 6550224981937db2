// Building WebAssembly modules byte by byte, for the tests of the plugin module checks.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace wasm_bytes {

using Bytes = std::vector<std::uint8_t>;

// `v` as an unsigned LEB128 number.
inline void leb(Bytes& out, std::uint64_t v) {
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(v ? (b | 0x80) : b);
    } while (v);
}

// Section `id` holding `body`, with its size.
inline void section(Bytes& out, std::uint8_t id, const Bytes& body) {
    out.push_back(id);
    leb(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

// A name: its length, then its bytes.
inline Bytes name_bytes(std::string_view s) {
    Bytes b;
    leb(b, s.size());
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

}  // namespace wasm_bytes
