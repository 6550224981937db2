// A text in double quotes for error messages and diagnostic renderings: `"` and `\` escaped, tab, CR, LF
// and NUL as \t \r \n \0, other control characters (C0 and C1, U+0080-U+009F) and DEL as \u{hex}
// (lower case, no padding), every other byte as it is.
#pragma once

#include <string>
#include <string_view>

namespace corvanta {

std::string debug_quote(std::string_view text);

}  // namespace corvanta
