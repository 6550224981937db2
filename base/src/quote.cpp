/*
 * Puts text in double quotes for debug output, escaping quotes, backslashes and control
 * characters, so that the result stays on one line. Other bytes, malformed UTF-8 included, are
 * copied unchanged.
 */
#include "corvanta/base/quote.hpp"

namespace corvanta {

std::string debug_quote(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The C1 control characters U+0080-U+009F, encoded C2 80 to C2 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9F) {
                out += "\\u{";
                out += kHex[d >> 4];
                out += kHex[d & 0xF];
                out += '}';
                // The second byte is already written as part of the escape; without this step it
                // would be copied again as a stray byte.
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 0x10) out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace corvanta
