/*
 * Reads JSON text with a cursor, pos_, that moves forward over the view s_, and turns what it
 * reads into a Value, a Content or a skipped range. Quick paths work on a local cursor and decline
 * by returning false with pos_ untouched, so that a careful path can read the same bytes again
 * from the start and produce the error. Value trees go through ValueParser, which collects the
 * children of open containers on shared stacks and hands finished runs to an arena. Content trees
 * go through the recursive parse_any, and skip_value checks structure without building anything.
 * Strings without escapes come back as views into the text, while others are decoded into
 * scratch_, which the next decoded string overwrites. Failures travel as Err results whose line
 * and column are worked out from a byte index at the moment of failure.
 */
#include "corvanta/json/text_reader.hpp"
#include "corvanta/json/check.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "arena.hpp"
#include "utf8_check.hpp"

namespace corvanta::json {

namespace {

// Takes an int so that the result of peek_ws, which is -1 at the end of the text, can be passed
// straight in.
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Gives 0 to 15, or -1 for a byte that is no hex digit; callers test the sign before they use the
// result.
int hex_val(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends cp in one to four UTF-8 bytes. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 2
// and 0x80 | 0x2C give E2 82 AC. Surrogate values are not refused here, so the caller has to sort
// them out first, as unicode_escape does.
void push_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// The kind decides which of u, i and f is read; whatever is neither U64 nor I64 is described as a
// float.
std::string Number::describe() const {
    switch (kind) {
        case Kind::U64:
            return found::integer(u);
        case Kind::I64:
            return found::integer(i);
        default:
            return found::floating(f);
    }
}

Error TextReader::at_index(std::string message, size_t index) const {
    std::string_view before = s_.substr(0, index);
    size_t nl = before.rfind('\n');
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    uint32_t line = 1;
    for (size_t i = 0; i < start; ++i)
        if (s_[i] == '\n') ++line;
    return Error{std::move(message), line, static_cast<uint32_t>(index - start)};
}

// Reads four hex digits of a \u escape; the reader stands after the "u".
static Res<uint32_t> hex_escape(std::string_view s, size_t& pos, const TextReader& r) {
    // With fewer than four bytes left the fault is the end of the text, even if one of the
    // remaining bytes is no hex digit. The cursor goes to the end so that the reported position is
    // there too.
    if (pos + 4 > s.size()) {
        pos = s.size();
        return Err{r.at_index("EOF while parsing a string", pos)};
    }
    // Each digit shifts the earlier ones up by four bits: "00e9" runs through 0, 0, 14 and ends at
    // 14 * 16 + 9 = 233.
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        int h = hex_val(static_cast<unsigned char>(s[pos + static_cast<size_t>(k)]));
        if (h < 0) {
            // The cursor passes the whole group of four whichever digit was bad, so the reported
            // column lies behind the escape and not at the digit.
            pos += 4;
            return Err{r.at_index("invalid escape", pos)};
        }
        v = v * 16 + static_cast<uint32_t>(h);
    }
    pos += 4;
    return v;
}

// A \u escape, the reader standing after the "u": appends its character, or that of a surrogate pair
// written as two escapes. Out of line, so that the string loop stays small for the common escapes.
[[gnu::noinline]] static Res<void> unicode_escape(std::string_view s, size_t& pos, const TextReader& r,
                                                  std::string& out) {
    const size_t n = s.size();
    // From here pos stands behind the four digits, which is where the errors about the code point
    // itself are placed.
    uint32_t cp = CV_TRY(hex_escape(s, pos, r));
    // A trailing surrogate on its own names no character.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return Err{r.at_index("invalid unicode code point", pos)};
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A leading surrogate needs a \u escape of a trailing one right after it: the string ending there
        // cuts the pair short, anything else leaves the leading one alone.
        if (pos >= n) return Err{r.at_index("EOF while parsing a string", n)};
        if (s[pos] != '\\') {
            // A closing quote right after the leading surrogate gets its own message. The byte is
            // stepped over in both cases so that the column includes it.
            const bool ended = s[pos] == '"';
            ++pos;
            return Err{r.at_index(
                ended ? "unexpected end of hex escape" : "lone leading surrogate in hex escape", pos)};
        }
        ++pos;
        if (pos >= n) return Err{r.at_index("EOF while parsing a string", n)};
        if (s[pos] != 'u') {
            ++pos;
            return Err{r.at_index("lone leading surrogate in hex escape", pos)};
        }
        ++pos;
        const uint32_t lo = CV_TRY(hex_escape(s, pos, r));
        if (lo < 0xDC00 || lo > 0xDFFF) return Err{r.at_index("lone leading surrogate in hex escape", pos)};
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    push_utf8(out, cp);
    return {};
}

// Leaves the decoded string in out, which may be scratch_ itself, as it is when invalid_type or
// parse_content is the caller.
Res<void> TextReader::parse_string(std::string& out) {
    auto v = parse_str();
    if (!v.ok()) return Err{std::move(v).error()};
    // When out is scratch_ and the string had escapes, the view already points at out's own bytes
    // and there is nothing to copy. Otherwise the bytes come from the text or from scratch_ and
    // are assigned.
    if (v->data() != out.data()) out.assign(*v);
    return {};
}

// The reader must stand on the opening quote. The returned view points into the text if the string
// had no escapes and into scratch_ if it had, so it holds only until scratch_ is written again;
// callers that need it longer must take what they need before reading on.
Res<std::string_view> TextReader::parse_str() {
    const size_t n = s_.size();
    const size_t start = pos_ + 1;
    bool high = false;
    // The scan works on a local index and pos_ still stands on the quote, which lets
    // parse_escaped_string start over from there if this path does not fit.
    size_t i = detail::scan_plain(s_.data(), start, n, high);
    if (i < n && s_[i] == '"') {
        pos_ = i + 1;
        std::string_view v = s_.substr(start, i - start);
        // The UTF-8 check is a second pass over the string, made only when the scan raised high.
        // pos_ is already behind the closing quote, so the error is placed there.
        if (high && !detail::valid_utf8(v)) return Err{error("invalid unicode code point")};
        return v;
    }
    // Escapes, a control byte or the end of the input: the careful road.
    CV_CHECK(parse_escaped_string(scratch_));
    return std::string_view(scratch_);
}

// Alternates between runs of plain bytes, which are appended in one piece, and single escapes,
// which are decoded. start marks where the current run begins: for a\nb the run "a" is appended,
// then a newline, start moves behind the escape, and the run "b" is appended at the closing quote.
Res<void> TextReader::parse_escaped_string(std::string& out) {
    out.clear();
    ++pos_;  // opening quote
    const size_t n = s_.size();
    size_t start = pos_;
    // Escapes decode to whole, valid sequences: only the raw bytes need the UTF-8 check.
    bool high = false;
    for (;;) {
        pos_ = detail::scan_plain(s_.data(), pos_, n, high);
        // The reported index is n and not pos_, so an unterminated string is placed at the end of
        // the text.
        if (pos_ >= n) return Err{at_index("EOF while parsing a string", n)};
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        // The run is flushed before c is examined, because both the closing quote and an escape
        // need the bytes before them to be in out already.
        out.append(s_.data() + start, pos_ - start);
        if (c == '"') {
            ++pos_;
            // Checking the decoded text as a whole cannot hide a broken raw sequence: an escape's
            // output begins with an ASCII or lead byte, so it never completes raw bytes cut off
            // before it, and it leaves no sequence open for raw bytes after it.
            if (high && !detail::valid_utf8(out)) return Err{error("invalid unicode code point")};
            return {};
        }
        if (c != '\\') {
            ++pos_;
            return Err{error("control character (\\u0000-\\u001F) found while parsing a string")};
        }
        ++pos_;
        if (pos_ >= n) return Err{at_index("EOF while parsing a string", n)};
        char e = s_[pos_++];
        switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                CV_CHECK(unicode_escape(s_, pos_, *this, out));
                break;
            default:
                return Err{error("invalid escape")};
        }
        // The next run starts behind the escape; without this the raw escape bytes would be
        // appended once more.
        start = pos_;
    }
}

Res<void> TextReader::skip_string() {
    ++pos_;
    const size_t n = s_.size();
    bool high = false;
    for (;;) {
        pos_ = detail::scan_plain(s_.data(), pos_, n, high);
        if (pos_ >= n) return Err{at_index("EOF while parsing a string", n)};
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"') {
            ++pos_;
            return {};
        }
        if (c != '\\') {
            ++pos_;
            return Err{error("control character (\\u0000-\\u001F) found while parsing a string")};
        }
        ++pos_;
        if (pos_ >= n) return Err{at_index("EOF while parsing a string", n)};
        char e = s_[pos_++];
        switch (e) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u':
                CV_CHECK(hex_escape(s_, pos_, *this));
                break;
            default:
                return Err{error("invalid escape")};
        }
    }
}

namespace {
struct NumberSyntax {
    // Decides whether parse_number_slow tries a 64-bit integer first; 1.0 and 1e2 count as floats
    // by their spelling, whatever their value.
    bool integer;  // no fraction, no exponent
};
}  // namespace

// Checks the syntax of the number the reader stands on and moves past it.
static Res<NumberSyntax> scan_number(std::string_view s, size_t& pos, const TextReader& r) {
    const size_t n = s.size();
    // Two ways to place an error: err_here is for a byte already consumed, so pos is behind it,
    // while peek_err is for a byte only looked at, so it adds one and stops at the end of the
    // text. Choosing the wrong one shifts the column by one.
    auto err_here = [&](const char* m) { return Err{r.at_index(m, pos)}; };
    auto peek_err = [&](const char* m) { return Err{r.at_index(m, pos + 1 < n ? pos + 1 : n)}; };
    if (s[pos] == '-') ++pos;
    if (pos >= n) return err_here("EOF while parsing a value");
    char c = s[pos++];
    if (c == '0') {
        // A leading zero must stand alone before a fraction or exponent. In "01" pos is 1 after
        // the zero, and peek_err reports index 2, just behind the 1.
        if (pos < n && is_digit(static_cast<unsigned char>(s[pos]))) return peek_err("invalid number");
    } else if (c >= '1' && c <= '9') {
        while (pos < n && is_digit(static_cast<unsigned char>(s[pos])))
            ++pos;
    } else {
        return err_here("invalid number");
    }
    bool integer = true;
    if (pos < n && s[pos] == '.') {
        integer = false;
        ++pos;
        if (pos >= n) return peek_err("EOF while parsing a value");
        if (!is_digit(static_cast<unsigned char>(s[pos]))) return peek_err("invalid number");
        while (pos < n && is_digit(static_cast<unsigned char>(s[pos])))
            ++pos;
    }
    if (pos < n && (s[pos] == 'e' || s[pos] == 'E')) {
        integer = false;
        ++pos;
        if (pos < n && (s[pos] == '+' || s[pos] == '-')) ++pos;
        if (pos >= n) return err_here("EOF while parsing a value");
        // The first exponent digit is consumed before it is tested, which is why the error after
        // it uses err_here.
        char d = s[pos++];
        if (!is_digit(static_cast<unsigned char>(d))) return err_here("invalid number");
        while (pos < n && is_digit(static_cast<unsigned char>(s[pos])))
            ++pos;
    }
    return NumberSyntax{integer};
}

// fast_number near the end of the text, a digit at a time.
bool TextReader::fast_number_near_end(Number& out) {
    // Works on p and writes pos_ only at the very end, so each false leaves the reader on the
    // first byte of the number for another parser to take it from there. False means "not handled
    // here" and covers malformed numbers as well as valid ones that need more care.
    const char* p = s_.data() + pos_;
    const char* const end = s_.data() + s_.size();
    bool neg = false;
    if (*p == '-') {
        neg = true;
        if (++p == end) return false;
    }
    uint64_t m = 0;
    int digits = 0;
    if (*p == '0') {
        ++p;
        if (p < end && is_digit(static_cast<unsigned char>(*p))) return false;
    } else if (is_digit(static_cast<unsigned char>(*p))) {
        while (p < end && is_digit(static_cast<unsigned char>(*p))) {
            // With many digits m wraps around; that does no harm because digits is counted
            // alongside and more than 19 of them are refused below, before m is used.
            m = m * 10 + static_cast<uint64_t>(*p - '0');
            ++digits;
            ++p;
        }
    } else {
        return false;
    }
    bool integer = true;
    int frac = 0;
    if (p < end && *p == '.') {
        integer = false;
        ++p;
        if (p == end || !is_digit(static_cast<unsigned char>(*p))) return false;
        while (p < end && is_digit(static_cast<unsigned char>(*p))) {
            // Fraction digits continue the same whole number and frac remembers how many there
            // were: 1.25 gives m = 125 and frac = 2.
            m = m * 10 + static_cast<uint64_t>(*p - '0');
            ++digits;
            ++frac;
            ++p;
        }
    }
    int exp = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        integer = false;
        ++p;
        bool eneg = false;
        if (p < end && (*p == '+' || *p == '-')) {
            eneg = *p == '-';
            ++p;
        }
        if (p == end || !is_digit(static_cast<unsigned char>(*p))) return false;
        while (p < end && is_digit(static_cast<unsigned char>(*p))) {
            // The cap keeps a very long exponent from overflowing int. Once exp has reached 100000
            // further digits are read but not added, and such a value is far outside the range
            // accepted below anyway.
            if (exp < 100000) exp = exp * 10 + (*p - '0');
            ++p;
        }
        if (eneg) exp = -exp;
    }
    // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits; twenty might not.
    if (digits > 19) return false;
    if (integer) {
        if (!integer_number(neg, m, out)) return false;
    } else {
        double d;
        // Zero is settled before the exponent is looked at, so 0e999 is 0.0 here and does not have
        // to go the slow way.
        if (m == 0) {
            d = 0.0;
        } else {
            int e10 = exp - frac;
            // Whole numbers up to 2^53 and powers of ten up to 10^22 are exact as doubles, so a
            // single multiplication or division rounds once and gives the nearest double. Outside
            // these bounds the result could be off by a rounding. For 1.25e3, e10 = 3 - 2 = 1 and
            // d = 125 * 10 = 1250. The bounds also keep the table index at 22 or less.
            if (m > (uint64_t{1} << 53) || e10 < -22 || e10 > 22) return false;
            d = static_cast<double>(m);
            d = e10 < 0 ? d / detail::kExactPow10[-e10] : d * detail::kExactPow10[e10];
        }
        out.kind = Kind::F64;
        // The sign is applied to the double and not to m, so -0.0 keeps its sign.
        out.f = neg ? -d : d;
    }
    pos_ = static_cast<size_t>(p - s_.data());
    return true;
}

// Handles what the quick paths decline. scan_number settles the syntax and moves pos_, and the
// conversion then works on exactly the bytes between b and e, so errors about the value are placed
// behind the number.
Res<Number> TextReader::parse_number_slow() {
    size_t start = pos_;
    NumberSyntax syn = CV_TRY(scan_number(s_, pos_, *this));
    const char* b = s_.data() + start;
    const char* e = s_.data() + pos_;
    Number num;
    if (syn.integer) {
        bool neg = *b == '-';
        uint64_t mag = 0;
        // The minus sign is left out because mag is unsigned; integer_number gets the sign
        // separately. For 18446744073709551616, which is 2^64, from_chars reports out of range and
        // the number becomes a float.
        auto r = std::from_chars(neg ? b + 1 : b, e, mag);
        if (r.ec == std::errc() && integer_number(neg, mag, num)) return num;
        // Too large for a 64-bit integer: read as a float below.
    }
    double v = 0;
    auto r = std::from_chars(b, e, v);
    // from_chars gives the same code for too large and too small. strtod tells them apart: 1e400
    // becomes infinite and is refused, while 1e-400 comes out as a tiny value or zero and is
    // accepted. The copy is needed because strtod wants a terminating zero, which a view into the
    // text does not have.
    if (r.ec == std::errc::result_out_of_range) {
        std::string copy(b, e);
        errno = 0;
        v = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(v)) return Err{error("number out of range")};
    } else if (r.ec != std::errc()) {
        return Err{error("invalid number")};
    }
    num.kind = Kind::F64;
    num.f = v;
    return num;
}

// The caller has already matched the first letter, so that byte is skipped and comparison starts
// at the second. A wrong byte is consumed before the error is made, which puts the column on it.
// What follows the word is left for the caller to judge.
Res<void> TextReader::parse_ident(std::string_view word) {
    ++pos_;
    for (size_t k = 1; k < word.size(); ++k) {
        if (pos_ >= s_.size()) return Err{error("EOF while parsing a value")};
        if (s_[pos_++] != word[k]) return Err{error("expected ident")};
    }
    return {};
}

// True means the reader stands on the first byte of an element; false means it stands on "]",
// which is left for the caller to consume. first must start out true and is cleared here, so that
// a comma is required before later elements.
Res<bool> TextReader::next_element_slow(bool& first) {
    int c = peek_ws();
    if (c == ']') return false;
    if (c == ',' && !first) {
        ++pos_;
        c = peek_ws();
    } else if (c == -1) {
        return Err{peek_error("EOF while parsing a list")};
    } else if (first) {
        // The first element needs no separator. In "[,1]" the comma also ends up here and is taken
        // for the start of an element, so the value parser reports it.
        first = false;
    } else {
        return Err{peek_error("expected `,` or `]`")};
    }
    // Reached after a comma only, since a "]" in the other position has returned above.
    if (c == ']') return Err{peek_error("trailing comma")};
    if (c == -1) return Err{peek_error("EOF while parsing a value")};
    return true;
}

// The object counterpart of next_element_slow: true means the reader stands on the quote of a key,
// false that it stands on "}", not yet consumed.
Res<bool> TextReader::next_key_slow(bool& first) {
    int c = peek_ws();
    if (c == '}') return false;
    if (c == ',' && !first) {
        ++pos_;
        c = peek_ws();
    } else if (c == -1) {
        return Err{peek_error("EOF while parsing an object")};
    } else if (first) {
        first = false;
    } else {
        return Err{peek_error("expected `,` or `}`")};
    }
    if (c == '"') return true;
    if (c == '}') return Err{peek_error("trailing comma")};
    if (c == -1) return Err{peek_error("EOF while parsing a value")};
    return Err{peek_error("key must be a string")};
}

Res<void> TextReader::parse_colon_slow() {
    int c = peek_ws();
    if (c == ':') {
        ++pos_;
        return {};
    }
    if (c == -1) return Err{peek_error("EOF while parsing an object")};
    return Err{peek_error("expected `:`")};
}

// Consumes the "]" that next_element leaves in place. It also serves a caller that stops before
// the array is exhausted: a further element is reported as trailing characters, and a comma
// directly before the bracket as a trailing comma.
Res<void> TextReader::end_seq() {
    int c = peek_ws();
    if (c == ']') {
        ++pos_;
        return {};
    }
    if (c == ',') {
        ++pos_;
        if (peek_ws() == ']') return Err{peek_error("trailing comma")};
        return Err{peek_error("trailing characters")};
    }
    if (c == -1) return Err{peek_error("EOF while parsing a list")};
    return Err{peek_error("trailing characters")};
}

Res<void> TextReader::end_map() {
    int c = peek_ws();
    if (c == '}') {
        ++pos_;
        return {};
    }
    if (c == ',') return Err{peek_error("trailing comma")};
    if (c == -1) return Err{peek_error("EOF while parsing an object")};
    return Err{peek_error("trailing characters")};
}

// Whitespace may follow the value, nothing else. Parsing a value does not check this itself, so a
// caller that expects a single document calls this afterwards.
Res<void> TextReader::end() {
    if (peek_ws() != -1) return Err{peek_error("trailing characters")};
    return {};
}

// Counts on a second reader over the same text, so this one does not move. open is the index of
// the "[". For "[1,2]" with open = 0 the result is the pair 2 and 5, the second being the index
// just behind the closing bracket.
Res<std::pair<size_t, size_t>> TextReader::count_elements(size_t open) const {
    TextReader again(s_);
    again.pos_ = open + 1;
    size_t count = 0;
    bool first = true;
    while (CV_TRY(again.next_element(first))) {
        CV_CHECK(again.skip_value());
        ++count;
    }
    // next_element stops on the "]" without consuming it, hence the extra one.
    return std::pair<size_t, size_t>(count, again.pos_ + 1);
}

namespace {
template <class Out>
struct Builder;

template <>
struct Builder<Content> {
    static Content null() { return Content::null(); }
    static Content boolean(bool b) { return Content::boolean(b); }
    static Content number(const Number& n) {
        switch (n.kind) {
            case Kind::U64:
                return Content::u64(n.u);
            case Kind::I64:
                return Content::i64(n.i);
            default:
                return Content::f64(n.f);
        }
    }
    static Content string(std::string s) { return Content::string(std::move(s)); }
    using Seq = Content::Seq;
    using Map = Content::Map;
    static Content seq(Seq s) { return Content::seq(std::move(s)); }
    static Content map(Map m) { return Content::map(std::move(m)); }
};
}  // namespace

// Builds a value by recursion, with Builder supplying the output type's constructors. scratch is
// shared by all levels and overwritten by each string read, so whatever must outlast the next
// string is copied out of it. enter is paired with leave on the error exits too, because the
// reader's nesting count outlives this call.
template <class Out>
static Res<Out> parse_any(TextReader& r, std::string& scratch) {
    using B = Builder<Out>;
    int c = r.peek_ws();
    switch (c) {
        case -1:
            return Err{r.peek_error("EOF while parsing a value")};
        case 'n':
            CV_CHECK(r.parse_ident("null"));
            return B::null();
        case 't':
            CV_CHECK(r.parse_ident("true"));
            return B::boolean(true);
        case 'f':
            CV_CHECK(r.parse_ident("false"));
            return B::boolean(false);
        case '"': {
            CV_CHECK(r.parse_string(scratch));
            return B::string(scratch);
        }
        case '[': {
            CV_CHECK(r.enter());
            r.eat();
            typename B::Seq seq;
            bool first = true;
            for (;;) {
                auto more = r.next_element(first);
                if (!more.ok()) {
                    r.leave();
                    return Err{std::move(more).error()};
                }
                if (!*more) break;
                auto v = parse_any<Out>(r, scratch);
                if (!v.ok()) {
                    r.leave();
                    return Err{std::move(v).error()};
                }
                seq.push_back(std::move(*v));
            }
            r.leave();
            CV_CHECK(r.end_seq());
            return B::seq(std::move(seq));
        }
        case '{': {
            CV_CHECK(r.enter());
            r.eat();
            typename B::Map map;
            bool first = true;
            // The loop sits in a lambda so that CV_TRY and CV_CHECK return from the lambda and not
            // from parse_any; leave then runs once, in one place, for success and failure alike.
            auto body = [&]() -> Res<void> {
                for (;;) {
                    bool more = CV_TRY(r.next_key(first));
                    if (!more) return {};
                    CV_CHECK(r.parse_string(scratch));
                    // The key is copied before the value is parsed, since a string inside the
                    // value would overwrite scratch. Members are appended in text order without a
                    // look for an earlier one of the same name.
                    std::string key = scratch;
                    CV_CHECK(r.parse_colon());
                    auto v = CV_TRY(parse_any<Out>(r, scratch));
                    map.emplace_back(std::move(key), std::move(v));
                }
            };
            auto res = body();
            r.leave();
            if (!res.ok()) return Err{std::move(res).error()};
            CV_CHECK(r.end_map());
            return B::map(std::move(map));
        }
        default:
            if (c == '-' || is_digit(c)) {
                Number n = CV_TRY(r.parse_number());
                return B::number(n);
            }
            return Err{r.peek_error("expected value")};
    }
}

namespace {
// The values of the open arrays, one after another; values move bitwise, so the stack grows by plain
// copies and a finished array takes its run in one copy.
class ValueStack {
  public:
    ValueStack() = default;
    // Copying is ruled out because p_ may point into the object's own buffer: a copied pointer
    // would refer to the other stack's storage, and a heap block would be freed twice.
    ValueStack(const ValueStack&) = delete;
    ValueStack& operator=(const ValueStack&) = delete;
    // Values may still be here when parsing failed, and they are destroyed before their storage
    // goes. The local buffer is part of the object and must not reach free.
    ~ValueStack() {
        drop_to(0);
        if (p_ != local_) std::free(p_);
    }
    size_t size() const { return n_; }
    Value* at(size_t i) { return p_ + i; }
    // v must not be an element of this stack, because grow can move the block and leave such a
    // reference dangling before it is read.
    void push(Value&& v) {
        if (n_ == cap_) grow();
        new (p_ + n_) Value(std::move(v));
        ++n_;
    }
    // Destroys what is dropped, for the error path. After a successful move into an array
    // forget_to must be used instead, since destroying the bytes left behind would tear down
    // values the array now holds.
    void drop_to(size_t base) {
        for (size_t i = base; i < n_; ++i)
            p_[i].~Value();
        n_ = base;
    }
    // After the values above `base` were moved away bitwise.
    void forget_to(size_t base) { n_ = base; }

    // The values above `base` as one array, moved off the stack. A long run is moved in slices from
    // its end, the stack's room shrinking behind each, so that the array and the stack never hold the
    // whole run twice.
    Value take_array(detail::Arena& arena, size_t base) {
        const size_t n = n_ - base;
        // Short runs, and runs still in the local buffer where there is nothing to give back, go
        // over in one piece. n_ is not lowered on this path, so the caller has to follow with
        // forget_to.
        if (n * sizeof(Value) < kSliceBytes * 2 || p_ == local_)
            return detail::ValueAccess::array(arena, p_ + base, n);
        Value* items = nullptr;
        Value out = detail::ValueAccess::array_room(arena, n, items);
        // At most about 64 slices, none under kSliceBytes.
        const size_t slice = std::max(kSliceBytes / sizeof(Value), n / 64);
        size_t left = n;
        while (left > 0) {
            const size_t k = std::min(left, slice);
            left -= k;
            // Works from the back, because realloc can only cut off the end of a block. The slice
            // is copied before n_ drops and the room shrinks, and p_ is read afresh each round
            // since shrinking may move the block.
            std::memcpy(static_cast<void*>(items + left), static_cast<const void*>(p_ + base + left),
                        k * sizeof(Value));
            n_ = base + left;
            shrink_room();
        }
        return out;
    }

  private:
    static constexpr size_t kSliceBytes = size_t{16} << 10;

    void grow() {
        size_t cap = cap_ * 2;
        Value* np;
        if (p_ == local_) {
            np = static_cast<Value*>(std::malloc(cap * sizeof(Value)));
            if (np == nullptr) throw std::bad_alloc();
            std::memcpy(static_cast<void*>(np), static_cast<const void*>(p_), n_ * sizeof(Value));
        } else {
            // Values move bitwise; a large block grows in place of the old one rather than beside it.
            np = static_cast<Value*>(std::realloc(static_cast<void*>(p_), cap * sizeof(Value)));
            if (np == nullptr) throw std::bad_alloc();
        }
        p_ = np;
        cap_ = cap;
    }
    // Gives back the room above what is held, once that room is a slice or more.
    void shrink_room() {
        if (p_ == local_ || (cap_ - n_) * sizeof(Value) < kSliceBytes) return;
        // The floor of kLocal keeps the size above zero, both for this realloc and for the
        // doubling in grow.
        const size_t cap = std::max(n_, kLocal);
        // A failed shrink is no error; the larger block stays valid and in use.
        if (auto* np = static_cast<Value*>(std::realloc(static_cast<void*>(p_), cap * sizeof(Value)))) {
            p_ = np;
            cap_ = cap;
        }
    }
    static constexpr size_t kLocal = 64;
    alignas(Value) unsigned char local_bytes_[kLocal * sizeof(Value)];
    Value* local_ = reinterpret_cast<Value*>(local_bytes_);
    // Initialised from local_, so it has to be declared after it.
    Value* p_ = local_;
    size_t n_ = 0;
    size_t cap_ = kLocal;
};

// Parses values with two shared stacks for the elements and members of the open containers, so
// each array and object is allocated once at its final size. Without `Keep` it reads the same way and
// fails the same way, but builds nothing.
template <bool Keep>
struct ValueParser {
    TextReader& r;
    detail::Arena& arena;
    // Shared by the arrays of all nesting levels; each array remembers the size at its start and
    // owns what lies above it.
    ValueStack values;
    std::vector<Member> members;

    // Reads one value into out. out must be a freshly made Value, because null is left as the
    // default and the case for it assigns nothing.
    Res<void> any(Value& out) {
        int c = r.peek_ws();
        switch (c) {
            case -1:
                return Err{r.peek_error("EOF while parsing a value")};
            case 'n':
                CV_CHECK(r.parse_ident("null"));
                return {};
            case 't':
                CV_CHECK(r.parse_ident("true"));
                if constexpr (Keep) out = Value(true);
                return {};
            case 'f':
                CV_CHECK(r.parse_ident("false"));
                if constexpr (Keep) out = Value(false);
                return {};
            case '"': {
                // The view may lie in the reader's scratch_, so it is passed on before another
                // string is read.
                std::string_view s = CV_TRY(r.parse_str());
                if constexpr (Keep) detail::ValueAccess::string(arena, out, s.data(), s.size());
                return {};
            }
            case '[': {
                CV_CHECK(r.enter());
                r.eat();
                // Inner arrays take their own run off before they return, so what lies above base
                // is exactly this array's elements. For [1,[2,3],4] the inner array has base 1,
                // takes 2 and 3, and is then pushed as one value; the outer one, with base 0,
                // takes three.
                size_t base = values.size();
                auto res = elements();
                r.leave();
                if (!res.ok()) {
                    values.drop_to(base);
                    return res;
                }
                if constexpr (Keep) {
                    out = values.take_array(arena, base);
                    // Needed after the one-piece move in take_array; after a move in slices n_ is
                    // already at base.
                    values.forget_to(base);
                }
                return {};
            }
            case '{': {
                CV_CHECK(r.enter());
                r.eat();
                size_t base = members.size();
                auto res = object_members();
                r.leave();
                if (Keep && res.ok())
                    out = detail::ValueAccess::object(arena, members.data() + base, members.size() - base);
                // Runs on success and on failure, so the stack is back at the size the enclosing
                // object expects.
                members.erase(members.begin() + static_cast<ptrdiff_t>(base), members.end());
                return res;
            }
            default:
                if (c == '-' || is_digit(c)) {
                    // Built from the scan's registers: a Number handed back through memory and read
                    // whole costs a stalled load on every number.
                    bool neg;
                    uint64_t m;
                    unsigned frac;
                    // If fast_scan declines, parse_number starts again on the same number.
                    if (r.fast_scan(neg, m, frac)) {
                        if constexpr (!Keep) return {};
                        if (frac == 0) {
                            // The value is m divided by 10^frac, and frac == 0 marks an integer.
                            // -0 becomes the float -0.0 because an integer cannot hold a negative
                            // zero. This branch counts on m fitting int64_t when negated.
                            out = !neg ? Value::from_u64(m)
                                  : m  ? Value::from_i64(-static_cast<int64_t>(m))
                                       : Value(-0.0);
                        } else {
                            // One division, exact up to its final rounding as long as m is exact
                            // as a double: -12.5 arrives as m = 125 and frac = 1, giving 125 / 10
                            // = 12.5, then negated.
                            const double d = static_cast<double>(m) / detail::kExactPow10[frac];
                            out = Value(neg ? -d : d);
                        }
                        return {};
                    }
                    Number n = CV_TRY(r.parse_number());
                    switch (n.kind) {
                        case Kind::U64:
                            out = Value::from_u64(n.u);
                            break;
                        case Kind::I64:
                            out = Value::from_i64(n.i);
                            break;
                        default:
                            out = Value(n.f);
                    }
                    return {};
                }
                return Err{r.peek_error("expected value")};
        }
    }

    // After "[": the elements and the closing bracket.
    Res<void> elements() {
        int c = r.peek_ws();
        if (c == ']') {
            r.eat();
            return {};
        }
        if (c == -1) return Err{r.peek_error("EOF while parsing a list")};
        for (;;) {
            // A new Value each round, so that null, which leaves it untouched, does not inherit
            // the element before.
            Value v;
            CV_CHECK(any(v));
            if constexpr (Keep) values.push(std::move(v));
            c = r.peek_ws();
            if (c == ',') {
                r.eat();
                c = r.peek_ws();
                // Looked at here so that "[1,]" is reported as a trailing comma; any would call it
                // a missing value.
                if (c == ']') return Err{r.peek_error("trailing comma")};
                if (c == -1) return Err{r.peek_error("EOF while parsing a value")};
                continue;
            }
            if (c == ']') {
                r.eat();
                return {};
            }
            if (c == -1) return Err{r.peek_error("EOF while parsing a list")};
            return Err{r.peek_error("expected `,` or `]`")};
        }
    }

    // After "{": the members and the closing brace.
    Res<void> object_members() {
        int c = r.peek_ws();
        if (c == '}') {
            r.eat();
            return {};
        }
        if (c == -1) return Err{r.peek_error("EOF while parsing an object")};
        for (;;) {
            if (c != '"') return Err{r.peek_error("key must be a string")};
            // The key is stored before the value is read, because an escaped string in the value
            // would overwrite the bytes k may point to.
            std::string_view k = CV_TRY(r.parse_str());
            // An index and not a reference: nested objects push onto the same vector and may
            // reallocate it. They erase their members before they return, so the slot still names
            // this member when its value arrives.
            size_t slot = members.size();
            if constexpr (Keep)
                detail::ValueAccess::key(arena, members.emplace_back().first, k.data(), k.size());
            c = r.peek_ws();
            if (c != ':') {
                if (c == -1) return Err{r.peek_error("EOF while parsing an object")};
                return Err{r.peek_error("expected `:`")};
            }
            r.eat();
            Value v;
            CV_CHECK(any(v));
            if constexpr (Keep) members[slot].second = std::move(v);
            c = r.peek_ws();
            if (c == ',') {
                r.eat();
                c = r.peek_ws();
                if (c == '"') continue;
                if (c == '}') return Err{r.peek_error("trailing comma")};
                if (c == -1) return Err{r.peek_error("EOF while parsing a value")};
                return Err{r.peek_error("key must be a string")};
            }
            if (c == '}') {
                r.eat();
                return {};
            }
            if (c == -1) return Err{r.peek_error("EOF while parsing an object")};
            return Err{r.peek_error("expected `,` or `}`")};
        }
    }
};
}  // namespace

// Reads one value and leaves the reader behind it; what follows is for the caller to check, for
// instance with end. The arena is declared before the parser, so values left on its stacks after
// an error are destroyed while the arena still exists.
Res<Value> TextReader::parse_value(size_t text_hint) {
    detail::Arena arena(text_hint);
    ValueParser<true> p{*this, arena, {}, {}};
    Value v;
    CV_CHECK(p.any(v));
    return v;
}

// Runs the same grammar as parse_value but keeps nothing, and also refuses text after the value,
// so "1 2" fails here. The arena is present because ValueParser needs a reference to one.
Res<void> check(std::string_view text) {
    TextReader r(text);
    detail::Arena arena(0);
    ValueParser<false> p{r, arena, {}, {}};
    Value v;
    CV_CHECK(p.any(v));
    return r.end();
}
Res<Content> TextReader::parse_content() {
    return parse_any<Content>(*this, scratch_);
}

// Skips a well-formed value of at most 64 levels in one tight pass and returns true; returns false,
// leaving the reader where it was, at anything it does not take on (a malformed value among them), so
// that the careful pass below reads the value again from its start and gives the error.
bool TextReader::skip_fast() {
    const char* const s = s_.data();
    const size_t n = s_.size();
    size_t p = pos_;
    // The innermost level is the lowest bit. For "[{" it goes 0, then 1; closing the object shifts
    // it back to 0, which says the enclosing level is an array.
    uint64_t objects = 0;  // one bit per open level: set for an object
    unsigned depth = 0;
    auto blanks = [&] {
        while (p < n && (s[p] == ' ' || s[p] == '\n' || s[p] == '\t' || s[p] == '\r'))
            ++p;
    };
    // A string from its opening quote; escapes checked, UTF-8 not (as skip_string).
    auto string = [&]() -> bool {
        ++p;
        bool high = false;
        for (;;) {
            p = detail::scan_plain(s, p, n, high);
            if (p >= n) return false;
            if (s[p] == '"') {
                ++p;
                return true;
            }
            if (s[p] != '\\' || p + 1 >= n) return false;
            const char e = s[p + 1];
            if (e == 'u') {
                // Six bytes make up the escape: the backslash, the u and four digits.
                if (p + 6 > n) return false;
                for (size_t k = 2; k < 6; ++k)
                    if (hex_val(static_cast<unsigned char>(s[p + k])) < 0) return false;
                p += 6;
            } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                       e == 't') {
                p += 2;
            } else {
                return false;
            }
        }
    };
    // Takes as many digits as there are and tells whether there was at least one, which the whole
    // part, the fraction and the exponent each need.
    auto digits = [&] {
        const size_t start = p;
        while (p < n && is_digit(static_cast<unsigned char>(s[p])))
            ++p;
        return p > start;
    };
    auto word = [&](const char* w, size_t len) {
        if (n - p < len || std::memcmp(s + p, w, len) != 0) return false;
        p += len;
        return true;
    };
    // A member's key and colon, the reader standing on the key's quote.
    auto key = [&]() -> bool {
        if (p >= n || s[p] != '"' || !string()) return false;
        blanks();
        if (p >= n || s[p] != ':') return false;
        ++p;
        return true;
    };
    for (;;) {
        // A value.
        blanks();
        if (p >= n) return false;
        switch (s[p]) {
            case '"':
                if (!string()) return false;
                break;
            case 't':
                if (!word("true", 4)) return false;
                break;
            case 'f':
                if (!word("false", 5)) return false;
                break;
            case 'n':
                if (!word("null", 4)) return false;
                break;
            case '[':
            case '{': {
                // The 64 bits of objects are used up; one more shift would push out the kind of
                // the outermost level.
                if (depth == 64) return false;
                const bool object = s[p] == '{';
                objects = (objects << 1) | (object ? 1 : 0);
                ++depth;
                ++p;
                blanks();
                if (p < n && s[p] == (object ? '}' : ']')) {
                    ++p;
                    objects >>= 1;
                    --depth;
                    // An empty container is a finished value, so this leaves the switch for the
                    // closing loop below. A container with content takes the continue instead and
                    // goes on to its first value.
                    break;
                }
                if (object && !key()) return false;
                continue;
            }
            default: {
                if (s[p] == '-') ++p;
                if (p >= n) return false;
                if (s[p] == '0') {
                    ++p;
                } else if (!digits()) {
                    return false;
                }
                if (p < n && s[p] == '.') {
                    ++p;
                    if (!digits()) return false;
                }
                if (p < n && (s[p] == 'e' || s[p] == 'E')) {
                    ++p;
                    if (p < n && (s[p] == '+' || s[p] == '-')) ++p;
                    if (!digits()) return false;
                }
                // "01" and the like: the careful pass gives the error.
                if (p < n && is_digit(static_cast<unsigned char>(s[p]))) return false;
            }
        }
        // After a value: close what ends here, then find the next value.
        for (;;) {
            // Tested before blanks are skipped, so the reader ends directly behind the value. This
            // is the one place where pos_ is written.
            if (depth == 0) {
                pos_ = p;
                return true;
            }
            blanks();
            if (p >= n) return false;
            const bool object = objects & 1;
            if (s[p] == (object ? '}' : ']')) {
                ++p;
                objects >>= 1;
                --depth;
                continue;
            }
            if (s[p] != ',') return false;
            ++p;
            // In an array the next value follows the comma directly, and the value switch refuses
            // a "]" there; in an object the key and colon have to be passed first.
            if (object) {
                blanks();
                if (!key()) return false;
            }
            break;
        }
    }
}

Res<void> TextReader::skip_value() {
    // On false pos_ has not moved, so the loop below reads the value from its first byte, either
    // to report the error or to handle nesting deeper than 64.
    if (skip_fast()) return {};
    // Open brackets as a string of '[' and '{'; no recursion whatever the depth.
    std::string stack;
    for (;;) {
        int c = peek_ws();
        bool opened = false;
        switch (c) {
            case -1:
                return Err{peek_error("EOF while parsing a value")};
            case 'n':
                CV_CHECK(parse_ident("null"));
                break;
            case 't':
                CV_CHECK(parse_ident("true"));
                break;
            case 'f':
                CV_CHECK(parse_ident("false"));
                break;
            case '"':
                CV_CHECK(skip_string());
                break;
            case '[':
            case '{':
                stack.push_back(static_cast<char>(c));
                ++pos_;
                opened = true;
                break;
            default:
                if (c == '-' || is_digit(c)) {
                    // Only the form is checked, since the digits are not converted: 1e400 can be
                    // skipped, although parse_number_slow refuses it as out of range.
                    CV_CHECK(scan_number(s_, pos_, *this));
                    break;
                }
                return Err{peek_error("expected value")};
        }
        // After a value (or an opening bracket): close what ends here, then find the next value.
        bool accept_comma = !opened;
        for (;;) {
            if (stack.empty()) return {};
            char frame = stack.back();
            int d = peek_ws();
            if (d == -1)
                return Err{
                    peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object")};
            if ((frame == '[' && d == ']') || (frame == '{' && d == '}')) {
                ++pos_;
                stack.pop_back();
                // The container just closed is itself a value of the level outside, so a comma may
                // follow it.
                accept_comma = true;
                continue;
            }
            if (accept_comma) {
                if (d != ',')
                    return Err{peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`")};
                ++pos_;
                if (frame == '[' && peek_ws() == ']') return Err{peek_error("trailing comma")};
            }
            break;
        }
        // The stack cannot be empty here, as the loop above returns in that case. In an object the
        // key and its colon are passed now, which leaves the reader before the member's value.
        if (stack.back() == '{') {
            int d = peek_ws();
            if (d == -1) return Err{peek_error("EOF while parsing an object")};
            // An object's closing brace is taken above, so one here follows a comma.
            if (d == '}') return Err{peek_error("trailing comma")};
            if (d != '"') return Err{peek_error("key must be a string")};
            CV_CHECK(skip_string());
            CV_CHECK(parse_colon());
        }
    }
}

// Makes the error for a value of the wrong type, naming what was found. A scalar is read in full,
// both to describe it and to put the reader behind it; if it is malformed, its syntax error is
// returned instead. For an array or object the reader stays on the opening bracket and the
// contents are not examined.
Error TextReader::invalid_type(std::string_view expected) {
    int c = peek_ws();
    Error e;
    switch (c) {
        case -1:
            return peek_error("EOF while parsing a value");
        case 'n': {
            auto r = parse_ident("null");
            if (!r.ok()) return std::move(r).error();
            // The qualifier is needed: inside this member the plain name would find the member
            // itself and hide the free function.
            e = json::invalid_type(found::null, expected);
            break;
        }
        case 't':
        case 'f': {
            auto r = parse_ident(c == 't' ? "true" : "false");
            if (!r.ok()) return std::move(r).error();
            e = json::invalid_type(found::boolean(c == 't'), expected);
            break;
        }
        case '"': {
            auto r = parse_string(scratch_);
            if (!r.ok()) return std::move(r).error();
            e = json::invalid_type(found::string(scratch_), expected);
            break;
        }
        case '[':
            e = json::invalid_type(found::seq, expected);
            break;
        case '{':
            e = json::invalid_type(found::map, expected);
            break;
        default:
            if (c == '-' || is_digit(c)) {
                auto n = parse_number();
                if (!n.ok()) return std::move(n).error();
                e = json::invalid_type(n->describe(), expected);
                break;
            }
            return peek_error("expected value");
    }
    return fix(std::move(e));
}

}  // namespace corvanta::json
