/*
 * Checks the string keys that order siblings: making one or many keys between two optional bounds,
 * validating a key, and finding where a child belongs. A key is an integer part, whose first
 * letter fixes its length, followed by an optional fraction, and plain byte comparison gives the
 * order. The tables pin exact results, down to the steps on integers and the midpoints of
 * fractions from which keys are built. The bulk and random tests feed generated keys back through
 * the check and compare them with their bounds.
 */
#include "corvanta/document/tree/position_key.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace corvanta::doc {
namespace {

using Bound = std::optional<std::string>;

// An unset bound stays unset, which means open on that side. The view borrows from b, so b must
// live until the call that uses it returns.
std::optional<std::string_view> view(const Bound& b) {
    if (!b) return std::nullopt;
    return std::string_view(*b);
}

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// Either the key or the error text.
std::string between(const Bound& a, const Bound& b) {
    // Folding errors into the string lets one table hold both outcomes. No key can look like an
    // error, as a space is not allowed in a key.
    auto r = key_between(view(a), view(b));
    return r.ok() ? *r : "error: " + r.error().fmt();
}

TEST(KeyBetween, GeneratesTheExpectedKeys) {
    struct Case {
        Bound a, b;
        std::string want;
    };
    // Digits run 0-9, A-Z, a-z, which is also their byte order, so V is digit 31 of 62. Between a0
    // and a1 the fraction is halfway, giving a0V; between a0 and a0V half of 31 rounds up to 16,
    // which is G. With an open end the integer steps instead: a0 gives a1 upwards and Zz
    // downwards.
    const std::vector<Case> cases = {
        {{}, {}, "a0"},
        {"a0", {}, "a1"},
        {{}, "a0", "Zz"},
        {"a0", "a1", "a0V"},
        {"a0", "a0V", "a0G"},
        {"a0V", "a1", "a0l"},
        {"a0", "a01", "a00V"},
        {"az", {}, "b00"},
        {"a0z", {}, "a1"},
        {"Zz", "a0", "ZzV"},
        // The decrement lands on the smallest integer, which needs a fraction.
        {{}, "A" + repeat('0', 25) + "1", "A" + repeat('0', 26) + "z"},
        {{}, "A" + repeat('0', 26) + "1", "A" + repeat('0', 27) + "V"},
        // No larger integer exists: a fraction is appended.
        {"z" + repeat('z', 26), {}, "z" + repeat('z', 26) + "V"},
        {"a1", "a0", "error: position keys out of order"},
        {"a0", "a0", "error: position keys out of order"},
        {"a0", "a00", "error: invalid position key a00"},
        {"b0", "a0", "error: invalid position key b0"},
        // Integer parts across the sign and length boundaries.
        {"Zz", {}, "a0"},
        {"a0", "b00", "a1"},
        {"azz", "b00", "azzV"},
        {{}, "b00", "az"},
        {{}, "Y00", "Xzzz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(between(c.a, c.b), c.want) << (c.a ? *c.a : "-") << " / " << (c.b ? *c.b : "-");
    }
}

TEST(KeyBetween, ChecksTheLowerBoundFirst) {
    // Both bounds are invalid here, so the error text shows which one was looked at first.
    auto r = key_between("a-", "a");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fmt(), "invalid position key a-");
}

TEST(KeysBetween, GivesAscendingKeysBetweenTheBounds) {
    struct Case {
        Bound a, b;
        std::size_t n;
        std::vector<std::string> want;
    };
    // Keys are returned in ascending order even when only the upper bound is set and they lie
    // below it: a0 gives Zy, then Zz. Asking for none succeeds with an empty list.
    const std::vector<Case> cases = {
        {{}, {}, 3, {"a0", "a1", "a2"}}, {"a0", "a1", 3, {"a0G", "a0V", "a0l"}},
        {{}, "a0", 2, {"Zy", "Zz"}},     {"a0", "a1", 0, {}},
        {"a0", {}, 1, {"a1"}},
    };
    for (const auto& c : cases) {
        auto r = keys_between(view(c.a), view(c.b), c.n);
        ASSERT_TRUE(r.ok()) << r.error().fmt();
        EXPECT_EQ(*r, c.want);
    }
}

TEST(KeysBetween, ManyKeysStayStrictlyInsideAndOrdered) {
    // The last pair has neighbouring final digits, so no key of the same length fits between them
    // and the fractions must grow.
    for (auto [a, b] :
         std::vector<std::pair<Bound, Bound>>{{"a0", "a1"}, {{}, "a0"}, {"Zz", {}}, {"a0V", "a0W"}}) {
        auto r = keys_between(view(a), view(b), 1000);
        ASSERT_TRUE(r.ok()) << r.error().fmt();
        // Stops before front() and back() could be called on an empty list.
        ASSERT_EQ(r->size(), 1000u);
        for (std::size_t i = 0; i < r->size(); ++i) {
            const std::string& k = (*r)[i];
            // The check also limits a key to 128 characters, so a thousand keys must not grow
            // without bound.
            EXPECT_TRUE(check_position_key(k).ok()) << k;
            if (i > 0) {
                EXPECT_LT((*r)[i - 1], k);
            }
        }
        // Since neighbours are already known to ascend, comparing the two ends with the bounds
        // covers the whole list.
        if (a) {
            EXPECT_LT(*a, r->front());
        }
        if (b) {
            EXPECT_LT(r->back(), *b);
        }
    }
}

TEST(KeysBetween, ReportsTheFirstFailure) {
    auto r = keys_between("a1", "a0", 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, KeyError::Kind::OutOfOrder);
    // The lower bound is valid, so the upper one is reported.
    auto bad = keys_between("a0", "x", 2);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().fmt(), "invalid position key x");
}

TEST(CheckPositionKey, AcceptsAndRefuses) {
    // The first letter sets the digit count: a and Z take one digit, b takes two, z and A take 26.
    // The last entry has 2 + 126 = 128 characters, the longest allowed.
    const std::vector<std::string> valid = {"a0",
                                            "a0z",
                                            "b00",
                                            "Zz",
                                            "z" + repeat('z', 26),
                                            "A" + repeat('0', 26) + "1",
                                            "a0" + repeat('1', 126)};
    for (const auto& k : valid)
        EXPECT_TRUE(check_position_key(k).ok()) << k;

    // Among these are too few digits for the letter (b0), a fraction ending in 0 (a00), the
    // smallest integer without a fraction, and 129 characters. The last entry passes its length
    // because a string built from the literal alone would stop at the zero byte and repeat the
    // case "a".
    const std::vector<std::string> invalid = {"",
                                              "a",
                                              "b0",
                                              "a00",
                                              "a0-",
                                              "0a",
                                              "-a0",
                                              "a 0",
                                              std::string(kSmallestInteger),
                                              "a0" + repeat('1', 127),
                                              "a0\xc3\xa9",
                                              std::string("a\0", 2)};
    for (const auto& k : invalid) {
        auto r = check_position_key(k);
        ASSERT_FALSE(r.ok()) << k;
        EXPECT_EQ(r.error().kind, KeyError::Kind::Invalid);
    }
}

TEST(KeyError, TextsAndCutAfterFortyCharacters) {
    EXPECT_EQ(KeyError::out_of_order().fmt(), "position keys out of order");
    EXPECT_EQ(KeyError::no_key_fits().fmt(), "no position key fits");

    // The key has 202 characters; the error keeps 40 of them, a0 and 38 zeros.
    auto r = check_position_key("a0" + repeat('0', 200));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fmt(), "invalid position key a0" + repeat('0', 38));

    // Characters, not bytes: forty two-byte characters survive whole.
    std::string wide;
    for (int i = 0; i < 45; ++i)
        wide += "\xc3\xa9";
    // The input has 45 characters in 90 bytes. Keeping 40 characters leaves 80 bytes, where a cut
    // by bytes would leave only 20 characters.
    auto w = check_position_key(wide);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().key, wide.substr(0, 80));
}

TEST(IntegerSteps, IncrementAndDecrement) {
    struct Case {
        std::string in;
        std::optional<std::string> up, down;
    };
    // A carry out of the last digit moves to the next letter, which may change the length: az goes
    // up to b00. Below a the lengths run the other way, so A with 26 z goes up to B with only 25
    // zeros. At either end of the range the step gives nullopt.
    const std::vector<Case> cases = {
        {"a0", "a1", "Zz"},
        {"az", "b00", "ay"},
        {"b00", "b01", "az"},
        {"Zz", "a0", "Zy"},
        {"Z0", "Z1", "Yzz"},
        {"Yzz", "Z0", "Yzy"},
        {"z" + repeat('z', 26), std::nullopt, "z" + repeat('z', 25) + "y"},
        {std::string(kSmallestInteger), "A" + repeat('0', 25) + "1", std::nullopt},
        {"A" + repeat('z', 26), "B" + repeat('0', 25), "A" + repeat('z', 25) + "y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(increment_integer(c.in), c.up) << c.in;
        EXPECT_EQ(decrement_integer(c.in), c.down) << c.in;
    }
}

TEST(Midpoint, CasesAndFailures) {
    EXPECT_EQ(*midpoint("", std::nullopt), "V");
    // No digit lies between 0 and 1, so the result keeps a 0 and continues with the middle of the
    // next place.
    EXPECT_EQ(*midpoint("", std::string_view("1")), "0V");
    EXPECT_EQ(*midpoint("z", std::nullopt), "zV");
    EXPECT_EQ(midpoint("1", std::string_view("1")).error().kind, KeyError::Kind::OutOfOrder);
    EXPECT_EQ(midpoint("2", std::string_view("1")).error().kind, KeyError::Kind::OutOfOrder);
    // A character that is not a digit is reported as out of order here, not as an invalid key.
    EXPECT_EQ(midpoint("-", std::nullopt).error().kind, KeyError::Kind::OutOfOrder);
    // Each leading "z" of a takes one step; the 260th step may finish but not go on.
    EXPECT_EQ(*midpoint(repeat('z', 259), std::nullopt), repeat('z', 259) + "V");
    EXPECT_EQ(midpoint(repeat('z', 260), std::nullopt).error().kind, KeyError::Kind::NoKeyFits);
}

TEST(InsertionIndex, OrdersByKeyThenId) {
    PMap<NodeId, PositionKey> keys;
    keys.insert(10, "a0");
    keys.insert(20, "a1");
    keys.insert(30, "a1");
    keys.insert(40, "a2");
    const std::vector<NodeId> children = {5, 10, 20, 30, 40};  // 5 has no key: sorts as ""
    struct Case {
        std::string key;
        NodeId id;
        std::size_t want;
    };
    // The result counts the children that sort before the given pair. For a1 with id 25 these are
    // 5, 10 and 20, hence 3. The pair a1 with 20 equals an existing child and gets that child's
    // own index, 2.
    const std::vector<Case> cases = {
        {"", 1, 0},    {"", 6, 1},    {"a0", 1, 1}, {"a0V", 1, 2}, {"a1", 25, 3},
        {"a1", 15, 2}, {"a1", 35, 4}, {"a3", 1, 5}, {"a1", 20, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(insertion_index(children, c.key, c.id, keys), c.want) << c.key << " " << c.id;
    }
    EXPECT_EQ(insertion_index({}, "a0", 1, keys), 0u);
}

// Random keys from chained generation: every generated key lies strictly between its bounds and
// passes the check.
TEST(KeyBetween, RandomChainsStayBetween) {
    // The seed is fixed and the standard defines this engine's output, so a failing chain can be
    // repeated.
    std::mt19937_64 rng(7);
    std::vector<std::string> sorted = {"a0"};
    for (int i = 0; i < 4000; ++i) {
        // One more slot than there are keys: slot 0 leaves the lower bound open and the last slot
        // the upper one.
        std::size_t slot = rng() % (sorted.size() + 1);
        Bound a = slot == 0 ? Bound{} : Bound{sorted[slot - 1]};
        Bound b = slot == sorted.size() ? Bound{} : Bound{sorted[slot]};
        auto r = key_between(view(a), view(b));
        ASSERT_TRUE(r.ok()) << r.error().fmt();
        ASSERT_TRUE(check_position_key(*r).ok()) << *r;
        if (a) {
            ASSERT_LT(*a, *r);
        }
        if (b) {
            ASSERT_LT(*r, *b);
        }
        // Inserting at the chosen slot keeps the list sorted, so neighbours remain valid bounds
        // for later rounds.
        sorted.insert(sorted.begin() + static_cast<std::ptrdiff_t>(slot), *r);
    }
}

}  // namespace
}  // namespace corvanta::doc
