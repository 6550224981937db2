// Join codes: nine characters a person can read out or type instead of opening an invite link.
//
// The server never keeps a code. A code is stretched into a lookup id (the key of the store's code
// index) and a seal key; the link keeps its token XOR-ed with the seal key. Stretching costs 10003
// SHA-256 computations, which bounds how fast codes can be tried against a copy of links.json.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvanta/base/result.hpp"

namespace corvanta::store::links {

// Digits, then the capital letters without I, L, O and U: 5 bits per character.
inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kCodeLength = 9;
// Typed texts longer than this are not cleaned.
inline constexpr std::size_t kMaxTypedCode = 128;
inline constexpr int kStretchRounds = 10000;

__extension__ typedef unsigned __int128 CodeNumber;

// The low 5 × length bits of the number, most significant group first.
std::string encode_join_code(CodeNumber number, std::size_t length);

// The cleaned code (upper case, separators dropped, I and L read as 1, O as 0), or the reason it
// can't be one. The length is not checked here.
Result<std::string, std::string> parse_join_code(std::string_view typed);

// What a code derives to.
struct JoinCodeKeys {
    std::string lookup_id;  // 64 lowercase hex digits
    std::array<std::uint8_t, 32> seal_key{};
};

JoinCodeKeys derive_code_keys(std::string_view code);

}  // namespace corvanta::store::links
