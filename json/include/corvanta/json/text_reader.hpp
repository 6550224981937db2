// A pull reader over JSON text with positions, the nesting budget and an iterative skip.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "corvanta/json/content.hpp"
#include "corvanta/json/error.hpp"
#include "corvanta/json/value.hpp"

namespace corvanta::json {

// A number as the reader classifies it.
struct Number {
    Kind kind;  // U64, I64 or F64
    union {
        uint64_t u;
        int64_t i;
        double f;
    };
    std::string describe() const;
    double to_f64() const {
        return kind == Kind::U64 ? static_cast<double>(u) : kind == Kind::I64 ? static_cast<double>(i) : f;
    }
};

// A member key known in advance, compared with the text as it stands: its bytes and the closing quote,
// zero-padded to 16 bytes, with a mask of the bytes that count. Only a key of at most 15 printable ASCII
// bytes other than a quote or backslash has one (its text can then only be those bytes); `len` is 0
// otherwise, and the probe matches nothing.
struct KeyProbe {
    uint64_t word[2] = {0, 0};
    uint64_t mask[2] = {0, 0};
    uint32_t len = 0;

    static constexpr KeyProbe of(std::string_view key) {
        KeyProbe p;
        if (key.empty() || key.size() > 15) return p;
        for (char c : key)
            if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return p;
        for (size_t i = 0; i <= key.size(); ++i) {
            const uint64_t b = i < key.size() ? static_cast<unsigned char>(key[i]) : '"';
            p.word[i / 8] |= b << (8 * (i % 8));
            p.mask[i / 8] |= uint64_t{0xFF} << (8 * (i % 8));
        }
        p.len = static_cast<uint32_t>(key.size());
        return p;
    }
};

class TextReader {
  public:
    static constexpr int kDepthBudget = 128;

    explicit TextReader(std::string_view text) : s_(text) {}

    // Skips blanks and returns the next byte without consuming it, or -1 at the end of the input.
    int peek_ws() {
        while (pos_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
                ++pos_;
            } else {
                return c;
            }
        }
        return -1;
    }
    int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
    void eat() { ++pos_; }
    size_t index() const { return pos_; }
    std::string_view text() const { return s_; }

    // An error at the last byte consumed.
    Error error(std::string message) const { return at_index(std::move(message), pos_); }
    // An error at the next byte (the last byte when the input has ended).
    Error peek_error(std::string message) const {
        return at_index(std::move(message), pos_ + 1 < s_.size() ? pos_ + 1 : s_.size());
    }
    // Gives an error without a position the position of the last byte consumed.
    Error fix(Error e) const {
        if (!e.has_position()) return at_index(std::move(e.message), pos_);
        return e;
    }
    Error at_index(std::string message, size_t index) const;

    // Nesting: enter before consuming an opening bracket or brace (the error points at it).
    Res<void> enter() {
        if (--depth_ == 0) {
            ++depth_;
            return Err{peek_error("recursion limit exceeded")};
        }
        return {};
    }
    void leave() { ++depth_; }

    // Scalars. Each expects the reader to stand on the value's first byte (after peek_ws).
    // parse_string: after the opening quote has been seen (not eaten); the text goes to `out`
    // with escapes decoded; the bytes must be valid UTF-8.
    Res<void> parse_string(std::string& out);
    // The same as a view: of the text itself when the string has no escapes, else of a scratch buffer
    // that the next string read reuses.
    Res<std::string_view> parse_str();
    Res<void> skip_string();  // escapes checked, UTF-8 not
    // A number read as a double on its fast road (nothing consumed when it returns false).
    bool fast_f64(double& out);
    // The common shape of a number, read eight digits at a time where the text leaves room: the sign,
    // the digits (at most 16 before the point and 19 in all, the value exact in a double when there is
    // a fraction) and how many of them follow the point. Consumes the number only when it returns true;
    // anything else (an exponent, more digits, a malformed number) is left to parse_number.
    bool fast_scan(bool& neg, uint64_t& m, unsigned& frac);
    Res<Number> parse_number() {
        Number num;
        if (fast_number(num)) return num;
        return parse_number_slow();
    }
    // After the first letter of the literal has been seen (not eaten): "null", "true", "false".
    Res<void> parse_ident(std::string_view word);

    // Separators of arrays and objects. `first` is cleared after the first call.
    // Returns true when an element follows (the reader then stands on it), false at "]".
    Res<bool> next_element(bool& first) {
        // The common shapes without blanks: the first element, a comma and the next, the end.
        if (s_.size() - pos_ >= 2) {
            const char c = s_[pos_];
            if (first) {
                if (c != ']' && !blank(c)) {
                    first = false;
                    return true;
                }
            } else if (c == ',') {
                const char d = s_[pos_ + 1];
                if (d != ']' && !blank(d)) {
                    ++pos_;
                    return true;
                }
            } else if (c == ']') {
                return false;
            }
        }
        return next_element_slow(first);
    }
    // Returns true when a member follows (the reader stands on its key's quote), false at "}".
    Res<bool> next_key(bool& first) {
        if (s_.size() - pos_ >= 2) {
            const char c = s_[pos_];
            if (first) {
                if (c == '"') {
                    first = false;
                    return true;
                }
            } else if (c == ',') {
                if (s_[pos_ + 1] == '"') {
                    ++pos_;
                    return true;
                }
            } else if (c == '}') {
                return false;
            }
        }
        return next_key_slow(first);
    }
    // When the reader stands on the opening quote of exactly the probe's key, written without escapes,
    // consumes the key and its quotes and returns true; otherwise leaves the reader as it was.
    bool take_key(const KeyProbe& k) {
        if (k.len == 0 || s_.size() - pos_ < 17) return false;
        uint64_t a, b;
        __builtin_memcpy(&a, s_.data() + pos_ + 1, 8);
        __builtin_memcpy(&b, s_.data() + pos_ + 9, 8);
        if (((a ^ k.word[0]) & k.mask[0]) | ((b ^ k.word[1]) & k.mask[1])) return false;
        pos_ += k.len + 2;
        return true;
    }
    Res<void> parse_colon() {
        if (pos_ < s_.size() && s_[pos_] == ':') {
            ++pos_;
            return {};
        }
        return parse_colon_slow();
    }
    // After the last wanted element/member: requires the closing bracket and eats it.
    Res<void> end_seq();
    Res<void> end_map();

    // Whole values. `text_hint`: about how many bytes of text the value takes, when known: a large value
    // is built in runs of blocks sized from it (see value.hpp); 0 builds every block on its own.
    Res<Value> parse_value(size_t text_hint = 0);
    Res<Content> parse_content();
    // Skips one well-formed value of any depth without recursion; the budget is not used.
    Res<void> skip_value();
    // The description of the value the reader stands on, consuming a scalar ("invalid type" helper).
    // Returns the error to report: either the invalid-type text or the syntax error found.
    Error invalid_type(std::string_view expected);
    // Requires nothing but blanks after the value.
    Res<void> end();
    // Counts the elements of the array whose opening bracket is at index `open`, reading them again with
    // a reader of its own (this one doesn't move): the count and the index after the closing bracket,
    // or the syntax error met on the way.
    Res<std::pair<size_t, size_t>> count_elements(size_t open) const;

    // The kind and value of an integer given as its sign and magnitude ("-0" is the float -0.0); false
    // when it lies below the 64-bit range.
    static bool integer_number(bool neg, uint64_t m, Number& out) {
        if (!neg) {
            out.kind = Kind::U64;
            out.u = m;
        } else if (m == 0) {
            out.kind = Kind::F64;
            out.f = -0.0;
        } else if (m <= (uint64_t{1} << 63)) {
            out.kind = Kind::I64;
            out.i = m == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(m);
        } else {
            return false;
        }
        return true;
    }

  private:
    static bool blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
    Res<bool> next_element_slow(bool& first);
    Res<bool> next_key_slow(bool& first);
    Res<void> parse_colon_slow();
    Res<void> parse_escaped_string(std::string& out);
    bool skip_fast();
    // A well-formed number of at most 19 digits whose value is exact in one step, read eight digits at
    // a time; false (nothing consumed) for anything else, including every malformed number.
    bool fast_number(Number& out);
    bool fast_number_near_end(Number& out);

    Res<Number> parse_number_slow();

    std::string_view s_;
    size_t pos_ = 0;
    int depth_ = kDepthBudget;
    std::string scratch_;
};

namespace detail {
// The bytes of a word of text that are not ASCII digits, each flagged in its high bit. The first flag is
// exact; flags after it may be false (a borrow or carry only runs towards later bytes).
[[gnu::always_inline]] inline uint64_t non_digits(uint64_t w) {
    const uint64_t x = w - 0x3030303030303030ull;
    const uint64_t y = x + 0x7676767676767676ull;
    return (x | y) & 0x8080808080808080ull;
}
// The value of the first k digits (1 <= k <= 8) of a word of text.
[[gnu::always_inline]] inline uint64_t digits_value(uint64_t w, unsigned k) {
    uint64_t v = (w - 0x3030303030303030ull) << (64 - 8 * k);  // leading zeros in front
    v = v * 10 + (v >> 8);
    v = (((v & 0x000000FF000000FFull) * 0x000F424000000064ull) +
         (((v >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >>
        32;
    return v;
}
inline constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline constexpr uint64_t kPow10U[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
// Reads the digits at p (at least 16 readable bytes): up to 16 of them into m, with their count in n.
// Returns false when there are more than 16.
[[gnu::always_inline]] inline bool read_digits(const char*& p, uint64_t& m, unsigned& n) {
    uint64_t w;
    __builtin_memcpy(&w, p, 8);
    uint64_t nd = non_digits(w);
    unsigned k = nd ? static_cast<unsigned>(__builtin_ctzll(nd)) / 8 : 8;
    n = k;
    if (k == 0) return true;
    m = m * kPow10U[k] + digits_value(w, k);
    p += k;
    if (k < 8) return true;
    __builtin_memcpy(&w, p, 8);
    nd = non_digits(w);
    k = nd ? static_cast<unsigned>(__builtin_ctzll(nd)) / 8 : 8;
    if (k == 8) return false;
    if (k) {
        m = m * kPow10U[k] + digits_value(w, k);
        p += k;
        n += k;
    }
    return true;
}
}  // namespace detail

[[gnu::always_inline]] inline bool TextReader::fast_scan(bool& neg, uint64_t& m, unsigned& frac) {
    const char* const start = s_.data() + pos_;
    // Room for a sign, two words of digits, a point, two more words and the byte after them.
    if (s_.size() - pos_ < 36) {
        // Near the end of the text: a digit at a time.
        const char* const end = s_.data() + s_.size();
        const char* p = start;
        neg = p < end && *p == '-';
        p += neg;
        const char* const int_start = p;
        m = 0;
        while (p < end && static_cast<unsigned char>(*p - '0') < 10)
            m = m * 10 + static_cast<unsigned char>(*p++ - '0');
        const size_t n = static_cast<size_t>(p - int_start);
        if (n == 0 || n > 16 || (*int_start == '0' && n > 1)) return false;
        frac = 0;
        if (p < end && *p == '.') {
            const char* const f = ++p;
            while (p < end && static_cast<unsigned char>(*p - '0') < 10)
                m = m * 10 + static_cast<unsigned char>(*p++ - '0');
            frac = static_cast<unsigned>(p - f);
            if (frac == 0 || n + frac > 19 || m > (uint64_t{1} << 53)) return false;
        }
        if (p < end && (*p == 'e' || *p == 'E')) return false;
        pos_ += static_cast<size_t>(p - start);
        return true;
    }
    const char* p = start;
    neg = *p == '-';
    p += neg;
    const char* const int_start = p;
    m = 0;
    unsigned n = 0;
    if (!detail::read_digits(p, m, n) || n == 0) return false;
    if (*int_start == '0' && n > 1) return false;  // a leading zero: the careful road gives the error
    frac = 0;
    if (*p == '.') {
        ++p;
        if (!detail::read_digits(p, m, frac) || frac == 0) return false;
        if (m > (uint64_t{1} << 53) || n + frac > 19) return false;
    }
    if (*p == 'e' || *p == 'E') return false;
    pos_ += static_cast<size_t>(p - start);
    return true;
}

[[gnu::always_inline]] inline bool TextReader::fast_number(Number& out) {
    bool neg;
    uint64_t m;
    unsigned frac;
    if (!fast_scan(neg, m, frac)) return fast_number_near_end(out);
    if (frac == 0) return integer_number(neg, m, out);  // at most 16 digits: always in range
    const double d = static_cast<double>(m) / detail::kExactPow10[frac];
    out.kind = Kind::F64;
    out.f = neg ? -d : d;
    return true;
}

[[gnu::always_inline]] inline bool TextReader::fast_f64(double& out) {
    bool neg;
    uint64_t m;
    unsigned frac;
    if (!fast_scan(neg, m, frac)) {
        Number n;
        if (!fast_number_near_end(n)) return false;
        out = n.to_f64();
        return true;
    }
    const double d = static_cast<double>(m) / detail::kExactPow10[frac];
    out = neg ? -d : d;
    return true;
}

}  // namespace corvanta::json
