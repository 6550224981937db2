#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include "corvanta/base/quote.hpp"

#include "corvanta/json/error.hpp"
#include "utf8_check.hpp"

namespace corvanta::json {

std::string Error::fmt() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace found {
std::string boolean(bool b) {
    return b ? "boolean `true`" : "boolean `false`";
}
std::string integer(uint64_t v) {
    return "integer `" + std::to_string(v) + "`";
}
std::string integer(int64_t v) {
    return "integer `" + std::to_string(v) + "`";
}
std::string floating(double v) {
    return "floating point `" + format_double(v) + "`";
}
std::string string(std::string_view s) {
    return "string " + debug_quote(s);
}
}  // namespace found

Error invalid_type(std::string_view f, std::string_view expected) {
    std::string m = "invalid type: ";
    m.append(f).append(", expected ").append(expected);
    return Error{std::move(m)};
}
Error invalid_value(std::string_view f, std::string_view expected) {
    std::string m = "invalid value: ";
    m.append(f).append(", expected ").append(expected);
    return Error{std::move(m)};
}
Error invalid_length(uint64_t n, std::string_view expected) {
    std::string m = "invalid length " + std::to_string(n) + ", expected ";
    m.append(expected);
    return Error{std::move(m)};
}
std::string name_list(const std::string_view* names, size_t count) {
    std::string out;
    if (count == 1) {
        out.append("`").append(names[0]).append("`");
    } else if (count == 2) {
        out.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
    } else {
        out = "one of ";
        for (size_t i = 0; i < count; ++i) {
            if (i) out += ", ";
            out.append("`").append(names[i]).append("`");
        }
    }
    return out;
}
Error unknown_variant(std::string_view name, const std::string_view* names, size_t count) {
    std::string m = "unknown variant `";
    m.append(name).append("`, ");
    if (count == 0) {
        m += "there are no variants";
    } else {
        m += "expected " + name_list(names, count);
    }
    return Error{std::move(m)};
}
Error unknown_field(std::string_view name, const std::string_view* names, size_t count) {
    std::string m = "unknown field `";
    m.append(name).append("`, ");
    if (count == 0) {
        m += "there are no fields";
    } else {
        m += "expected " + name_list(names, count);
    }
    return Error{std::move(m)};
}
Error missing_field(std::string_view key) {
    return Error{"missing field `" + std::string(key) + "`"};
}
Error duplicate_field(std::string_view key) {
    return Error{"duplicate field `" + std::string(key) + "`"};
}
Error untagged_failure(std::string_view type_name) {
    return Error{"data did not match any variant of untagged enum " + std::string(type_name)};
}
Error custom(std::string message) {
    return Error{std::move(message)};
}

namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The shortest digits of a positive double that is a short decimal, without the general algorithm:
// the fewest fractional digits k for which some integer m gives m / 10^k == a. m and 10^k are exact
// doubles, so the division rounds exactly as reading the text "m e-k" does. While the spacing of
// doubles at a, scaled by 10^k, stays below 1, at most one integer reads back as a, and it lies within
// one of round(a * 10^k): the three candidates are all there is, so the first k found is the least and
// its m is the answer of the general algorithm. Powers of two (their spacing differs below) and
// anything outside these bounds answer false.
bool short_decimal(double a, uint64_t& m, int& k) {
    uint64_t bits;
    __builtin_memcpy(&bits, &a, 8);
    const int e = static_cast<int>(bits >> 52);  // a is positive: no sign bit
    if (e < 53 || e >= 0x7ff || (bits & ((uint64_t{1} << 52) - 1)) == 0) return false;
    const uint64_t ubits = static_cast<uint64_t>(e - 52) << 52;
    double ulp;
    __builtin_memcpy(&ulp, &ubits, 8);
    for (k = 0; k <= 22; ++k) {
        const double w = ulp * kPow10[k];
        if (w >= 1) return false;
        const double x = a * kPow10[k];
        if (x >= 9007199254740992.0) return false;
        const double r = std::nearbyint(x);
        // An integer that reads back lies within w / 2 of a * 10^k, and x within w of that: none can
        // when the nearest integer is further off (the divisions are the costly part).
        if (std::fabs(x - r) > 1.5 * w) continue;
        for (double c : {r, r - 1, r + 1}) {
            if (c > 0 && c / kPow10[k] == a) {
                m = static_cast<uint64_t>(c);
                return true;
            }
        }
    }
    return false;
}

// Lays out significant digits d[0..n) (no trailing zeros) whose first digit has the decimal exponent
// exp10: plain between 1e-5 and 1e16, else as d.ddde[-]x.
char* lay_out(char* p, const char* digits, int n, int exp10) {
    // k: position of the decimal point counted from the first digit.
    int k = exp10 + 1;
    auto put = [&p](const char* from, int count) {
        __builtin_memcpy(p, from, static_cast<size_t>(count));
        p += count;
    };
    if (k > -5 && k <= 16) {
        if (k <= 0) {
            put("0.0000", 2 - k);
            put(digits, n);
        } else if (k >= n) {
            put(digits, n);
            for (int i = n; i < k; ++i)
                *p++ = '0';
            put(".0", 2);
        } else {
            put(digits, k);
            *p++ = '.';
            put(digits + k, n - k);
        }
        return p;
    }
    *p++ = digits[0];
    if (n > 1) {
        *p++ = '.';
        put(digits + 1, n - 1);
    }
    *p++ = 'e';
    return std::to_chars(p, p + 8, k - 1).ptr;
}

}  // namespace

char* write_double(char* p, double v) {
    if (v == 0) {
        if (std::signbit(v)) *p++ = '-';
        __builtin_memcpy(p, "0.0", 3);
        return p + 3;
    }
    uint64_t m;
    int k;
    if (short_decimal(std::fabs(v), m, k)) {
        if (v < 0) *p++ = '-';
        char buf[24];
        char* end = std::to_chars(buf, buf + sizeof buf, m).ptr;
        int n = static_cast<int>(end - buf);
        int exp10 = n - 1 - k;
        while (n > 1 && buf[n - 1] == '0')
            --n;
        return lay_out(p, buf, n, exp10);
    }
    // Shortest round-trip digits in scientific form, then laid out by the decimal exponent.
    char buf[40];
    char* b = buf;
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (*b == '-') {
        *p++ = '-';
        ++b;
    }
    // b: "d[.ddd]e[+-]xx"
    char digits[24];
    int n = 0;
    const char* q = b;
    digits[n++] = *q++;
    if (*q == '.') {
        ++q;
        while (*q != 'e')
            digits[n++] = *q++;
    }
    ++q;  // 'e'
    bool eneg = *q == '-';
    ++q;  // sign (always written)
    int exp10 = 0;
    for (; q < r.ptr; ++q)
        exp10 = exp10 * 10 + (*q - '0');
    if (eneg) exp10 = -exp10;
    return lay_out(p, digits, n, exp10);
}

bool append_double(std::string& out, double v) {
    if (!std::isfinite(v)) return false;
    char text[kDoubleTextMax];
    char* e = write_double(text, v);
    out.append(text, static_cast<size_t>(e - text));
    return true;
}

std::string format_double(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string s;
    append_double(s, v);
    return s;
}

}  // namespace corvanta::json
