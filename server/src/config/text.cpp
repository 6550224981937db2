/*
 * Reads an access word regardless of surrounding white space and ASCII case, so " Edit " gives
 * Edit; a word it doesn't know gives nullopt.
 */
#include "corvanta/server/config/text.hpp"

#include <string>

#include "corvanta/base/utf8.hpp"

namespace corvanta::server {

std::optional<doc::Access> parse_access_word(std::string_view text) {
    std::string t(utf8::trim_white_space(text));
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (t == "edit") return doc::Access::Edit;
    if (t == "view") return doc::Access::View;
    if (t == "comment") return doc::Access::Comment;
    return std::nullopt;
}

}  // namespace corvanta::server
