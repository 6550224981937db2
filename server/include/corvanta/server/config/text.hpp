// Small text rules of the settings.
#pragma once

#include <optional>
#include <string_view>

#include "corvanta/document/messages/access.hpp"

namespace corvanta::server {

// An access word: trimmed, ASCII letters lower-cased, then exactly "edit", "view" or "comment".
std::optional<doc::Access> parse_access_word(std::string_view text);

}  // namespace corvanta::server
