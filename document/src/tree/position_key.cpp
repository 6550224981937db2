/*
 * Makes text keys that sort between two given keys, so an entry can be placed anywhere without
 * renumbering its neighbours. A key is an integer part, whose head letter tells its length, and an
 * optional fraction, both in base 62 digits that ascend in byte order, so plain string comparison
 * orders the keys. key_between checks its bounds, then steps the integer part where it can and
 * otherwise calls midpoint on the fractions. keys_between repeats this for a run of keys.
 */
#include "corvanta/document/tree/position_key.hpp"

#include <algorithm>

namespace corvanta::doc {

namespace {

// A midpoint gives up after this many steps (each fraction digit of its bounds takes at most one).
constexpr int kMaxMidpointSteps = 260;
// keys_between splits its range at most this many times.
constexpr int kMaxSplitDepth = 64;
constexpr std::size_t kMaxReserve = 65536;
constexpr std::size_t kErrorKeyChars = 40;

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 36;
    return -1;
}

// The length of the integer part that a head letter announces, head included; 0 for no letter.
std::size_t integer_length(char head) {
    if (head >= 'a' && head <= 'z') return 2 + static_cast<std::size_t>(head - 'a');
    if (head >= 'A' && head <= 'Z') return 2 + static_cast<std::size_t>('Z' - head);
    return 0;
}

// Splits a checked key into its integer part and its fraction.
std::pair<std::string_view, std::string_view> split_key(std::string_view key) {
    const std::size_t n = integer_length(key[0]);
    return {key.substr(0, n), key.substr(n)};
}

// Appends n keys in ascending order. With one bound missing, each key is made from the one before
// it; with both, the middle key splits the range, so n = 5 gives 2 keys, the middle one and 2
// more, and key length grows with the depth of the splits rather than with n.
Result<void, KeyError> fill_keys_between(std::optional<std::string_view> a, std::optional<std::string_view> b,
                                         std::size_t n, int depth, std::vector<PositionKey>& out) {
    if (n == 0) return {};
    if (depth > kMaxSplitDepth) return Err{KeyError::no_key_fits()};
    if (!b) {
        out.push_back(CV_TRY(key_between(a, std::nullopt)));
        for (std::size_t i = 1; i < n; ++i) {
            // The key is finished before push_back, which may move the string that the view points
            // into.
            PositionKey next = CV_TRY(key_between(std::string_view(out.back()), std::nullopt));
            out.push_back(std::move(next));
        }
        return {};
    }
    if (!a) {
        const std::size_t start = out.size();
        out.push_back(CV_TRY(key_between(std::nullopt, b)));
        for (std::size_t i = 1; i < n; ++i) {
            PositionKey next = CV_TRY(key_between(std::nullopt, std::string_view(out.back())));
            out.push_back(std::move(next));
        }
        std::reverse(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
        return {};
    }
    const std::size_t m = n / 2;
    const PositionKey c = CV_TRY(key_between(a, b));
    CV_CHECK(fill_keys_between(a, std::string_view(c), m, depth + 1, out));
    out.push_back(c);
    CV_CHECK(fill_keys_between(std::string_view(c), b, n - m - 1, depth + 1, out));
    return {};
}

}  // namespace

KeyError KeyError::invalid(std::string_view key) {
    // Cut after 40 characters, not bytes: stop at the start of the 41st character.
    std::size_t chars = 0, end = 0;
    for (; end < key.size(); ++end) {
        const auto byte = static_cast<unsigned char>(key[end]);
        if ((byte & 0xC0) != 0x80 && chars++ == kErrorKeyChars) break;
    }
    return {Kind::Invalid, std::string(key.substr(0, end))};
}

std::string KeyError::fmt() const {
    switch (kind) {
        case Kind::OutOfOrder:
            return "position keys out of order";
        case Kind::NoKeyFits:
            return "no position key fits";
        case Kind::Invalid:
            break;
    }
    return "invalid position key " + key;
}

Result<void, KeyError> check_position_key(std::string_view key) {
    if (key.empty() || key.size() > kMaxKeyBytes) return Err{KeyError::invalid(key)};
    for (char c : key) {
        if (static_cast<unsigned char>(c) >= 0x80) return Err{KeyError::invalid(key)};
    }
    const std::size_t n = integer_length(key[0]);
    if (n == 0 || key.size() < n) return Err{KeyError::invalid(key)};
    for (std::size_t i = 1; i < key.size(); ++i) {
        if (digit_value(key[i]) < 0) return Err{KeyError::invalid(key)};
    }
    // A fraction may not end in 0, since no key would fit between a1 and a10. The smallest integer
    // is refused alone, so there is always room below any key.
    if (key.size() == n ? key == kSmallestInteger : key.back() == '0') return Err{KeyError::invalid(key)};
    return {};
}

// Adds one with carry, leaving the head out of the loop: a9 gives aA. When every digit carries,
// the head moves on and the length follows it: az gives b00, and Yzz gives Z0.
std::optional<std::string> increment_integer(std::string_view integer) {
    std::string s(integer);
    for (std::size_t j = s.size(); j-- > 1;) {
        if (s[j] != 'z') {
            s[j] = kKeyDigits[static_cast<std::size_t>(digit_value(s[j]) + 1)];
            return s;
        }
        s[j] = '0';
    }
    const char head = s[0];
    if (head == 'Z') return std::string(kZeroKey);
    if (head == 'z') return std::nullopt;
    s[0] = static_cast<char>(head + 1);
    if (s[0] > 'a') {
        s.push_back('0');
    } else {
        s.pop_back();
    }
    return s;
}

// The reverse, with borrow: b00 gives az, a0 gives Zz and Z0 gives Yzz. There is nothing below an
// integer of all zeros under head A.
std::optional<std::string> decrement_integer(std::string_view integer) {
    std::string s(integer);
    for (std::size_t j = s.size(); j-- > 1;) {
        if (s[j] != '0') {
            s[j] = kKeyDigits[static_cast<std::size_t>(digit_value(s[j]) - 1)];
            return s;
        }
        s[j] = 'z';
    }
    const char head = s[0];
    if (head == 'A') return std::nullopt;
    if (head == 'a') return std::string("Zz");
    s[0] = static_cast<char>(head - 1);
    if (head <= 'Z') {
        s.push_back('z');
    } else {
        s.pop_back();
    }
    return s;
}

// Gives a fraction strictly between a and b, where an empty a is zero and a missing b is one. The
// last digit written is never 0, which check_position_key relies on.
Result<std::string, KeyError> midpoint(std::string_view a, std::optional<std::string_view> b) {
    std::string out;
    for (int step = 1;; ++step) {
        if (step > kMaxMidpointSteps) return Err{KeyError::no_key_fits()};
        if (b && !b->empty()) {
            // The longest common prefix of b and of a padded with "0" digits.
            std::size_t n = 0;
            // Shared digits are copied and cut off both bounds: for 1 and 15, the 1 is copied,
            // then the middle of 0 and 5 gives 13.
            while (n < b->size() && (n < a.size() ? a[n] : '0') == (*b)[n])
                ++n;
            if (n > 0) {
                out.append(b->substr(0, n));
                a.remove_prefix(std::min(n, a.size()));
                b->remove_prefix(n);
                continue;
            }
        }
        if (b && b->empty()) return Err{KeyError::out_of_order()};
        const int x = a.empty() ? 0 : digit_value(a[0]);
        const int y = b ? digit_value((*b)[0]) : 62;
        if (x < 0 || y < 0 || x >= y) return Err{KeyError::out_of_order()};
        if (y - x >= 2) {
            out.push_back(kKeyDigits[static_cast<std::size_t>((x + y + 1) / 2)]);
            return out;
        }
        // The first digits are neighbours here. If b has more digits, its first alone lies
        // between: 4 and 52 give 5.
        if (b && b->size() >= 2) {
            out.push_back((*b)[0]);
            return out;
        }
        out.push_back(kKeyDigits[static_cast<std::size_t>(x)]);
        if (!a.empty()) a.remove_prefix(1);
        // Having taken a's digit, the result is below b whatever follows, so b no longer limits
        // it: an empty a and 1 give 0, then V, the middle of 0 and 62.
        b.reset();
    }
}

Result<PositionKey, KeyError> key_between(std::optional<std::string_view> a,
                                          std::optional<std::string_view> b) {
    if (a) CV_CHECK(check_position_key(*a));
    if (b) CV_CHECK(check_position_key(*b));
    if (!a && !b) return PositionKey(kZeroKey);
    if (!a) {
        const auto [ib, fb] = split_key(*b);
        // The check above refuses the bare smallest integer, so fb is not empty here.
        if (ib == kSmallestInteger) return std::string(ib) + CV_TRY(midpoint({}, fb));
        // Dropping the fraction is enough to sort lower: below a5V comes a5.
        if (!fb.empty()) return PositionKey(ib);
        std::optional<std::string> lower = decrement_integer(ib);
        if (!lower) return Err{KeyError::no_key_fits()};
        // The smallest integer is no key by itself: keys below it carry a fraction.
        if (*lower == kSmallestInteger) lower->push_back('z');
        return std::move(*lower);
    }
    const auto [ia, fa] = split_key(*a);
    if (!b) {
        // Stepping to the next integer keeps appended keys short: after a5V comes a6. Only past
        // the largest integer does the fraction grow.
        if (std::optional<std::string> higher = increment_integer(ia)) return std::move(*higher);
        return std::string(ia) + CV_TRY(midpoint(fa, std::nullopt));
    }
    if (a->compare(*b) >= 0) return Err{KeyError::out_of_order()};
    const auto [ib, fb] = split_key(*b);
    if (ia == ib) return std::string(ia) + CV_TRY(midpoint(fa, fb));
    // The next integer serves only if it is still below b: a1 and a3 give a2, but a1 and a2 fall
    // through to a1V.
    if (std::optional<std::string> higher = increment_integer(ia); higher && *higher < *b) {
        return std::move(*higher);
    }
    return std::string(ia) + CV_TRY(midpoint(fa, std::nullopt));
}

Result<std::vector<PositionKey>, KeyError> keys_between(std::optional<std::string_view> a,
                                                        std::optional<std::string_view> b, std::size_t n) {
    std::vector<PositionKey> out;
    if (n == 0) return out;
    // The reserve is capped so that a huge n does not claim its memory before a key is made.
    out.reserve(std::min(n, kMaxReserve));
    CV_CHECK(fill_keys_between(a, b, n, 0, out));
    return out;
}

}  // namespace corvanta::doc
