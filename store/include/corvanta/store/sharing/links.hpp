// Share links, join codes and the team list: the bookkeeping every link operation shares.
//
// A link grants one access level to whoever presents its token; links.json keeps only the SHA-256 of
// the token (a team link also keeps its token, so that the same link can be handed to every member).
// A join code is kept sealed on its link, and the store's code index maps a code's lookup id to the
// files whose links carry it. Tokens are compared as hashes in constant time and are never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/base/result.hpp"
#include "corvanta/document/messages/access.hpp"
#include "corvanta/store/records/records.hpp"
#include "corvanta/store/sharing/join_code.hpp"

namespace corvanta::store {

class Store;

namespace links {

// Codes that stopped working are remembered up to this many (newest kept).
inline constexpr std::size_t kMaxDroppedCodes = 10000;

inline constexpr std::string_view kNoSuchLink = "that file has no such link";

// "edit", "view" or "comment" after trimming Unicode white space and lower-casing ASCII letters.
std::optional<doc::Access> parse_access(std::string_view text);

// A file is shared now when one of its links is not a team link and carries a join code.
bool shared_now(const std::vector<Link>& links);

// The bytes of a text of hex digit pairs (either letter case).
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// The token XOR-ed with the seal key, under the code's lookup id; tokens over 32 bytes can't be sealed.
Result<Sealed, std::string> seal(const JoinCodeKeys& keys, std::string_view token);
// The token a sealed code holds for these keys, or none.
std::optional<std::string> unseal(const JoinCodeKeys& keys, const Sealed& sealed);

// Where a code leads: the file, the link's position in its list, and the link token.
struct CodeTarget {
    std::string file;
    std::size_t position = 0;
    std::string token;
};

}  // namespace links

namespace team {
inline constexpr std::string_view kNoTeamList =
    "this server keeps no team list (its operator can turn one on with team_files)";
inline constexpr std::string_view kNotShared =
    "this file isn't shared now (its owner stopped sharing it, or removed it)";
inline constexpr std::size_t kMaxTeamFiles = 500;
}  // namespace team

}  // namespace corvanta::store
