// Text ids of document-level entries (styles, variables, variable collections and collection modes).
//
// Clients make these ids up; each carries a 64-bit number built like a node id: the creating client in
// the high 32 bits and a counter in the low 32 bits. The server only reads the number back, to find the
// highest client id in use and to check that a client creates entries in its own id space.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvanta::doc {

inline constexpr std::string_view kStyleIdPrefix = "S:";
inline constexpr std::string_view kVariableIdPrefix = "VariableID:";
inline constexpr std::string_view kCollectionIdPrefix = "VariableCollectionId:";
inline constexpr std::string_view kModeIdMarker = "/mode";

// The number of `id` when it is `prefix` (matched exactly, case included) followed by one or more ASCII
// digits whose value fits in 64 bits (leading zeros allowed); nothing otherwise.
std::optional<uint64_t> entry_id_number(std::string_view id, std::string_view prefix);

// The client part (high 32 bits) of that number; 0 when there is no number.
uint32_t entry_id_client(std::string_view id, std::string_view prefix);

// The number after the last "/mode" in a mode id, under the same digit rule; nothing when "/mode" does
// not occur or what follows its last occurrence is not a number.
std::optional<uint64_t> mode_id_number(std::string_view id);

}  // namespace corvanta::doc
