// Reading text straight into typed records: numbers read eight digits at a time, member keys taken from
// the text as the record writes them, and lists gathered before they are built.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "corvanta/json/mapping.hpp"

namespace corvanta::json {
namespace {

// What a number text must read as: its kind and value, or nothing when it is malformed.
struct Expected {
    bool ok = false;
    Kind kind = Kind::Null;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
};

Expected reference(const std::string& t) {
    Expected e;
    size_t p = 0;
    const bool neg = p < t.size() && t[p] == '-';
    p += neg;
    const size_t int_start = p;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9')
        ++p;
    const size_t int_len = p - int_start;
    if (int_len == 0 || (int_len > 1 && t[int_start] == '0')) return e;
    bool integer = true;
    if (p < t.size() && t[p] == '.') {
        integer = false;
        const size_t f = ++p;
        while (p < t.size() && t[p] >= '0' && t[p] <= '9')
            ++p;
        if (p == f) return e;
    }
    if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
        integer = false;
        ++p;
        if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
        const size_t x = p;
        while (p < t.size() && t[p] >= '0' && t[p] <= '9')
            ++p;
        if (p == x) return e;
    }
    if (p != t.size()) return e;
    e.ok = true;
    if (integer) {
        uint64_t mag = 0;
        auto r = std::from_chars(t.data() + int_start, t.data() + t.size(), mag);
        if (r.ec == std::errc()) {
            if (!neg) {
                e.kind = Kind::U64;
                e.u = mag;
                return e;
            }
            if (mag != 0 && mag <= (uint64_t{1} << 63)) {
                e.kind = Kind::I64;
                e.i = static_cast<int64_t>(0 - mag);
                return e;
            }
        }
    }
    e.kind = Kind::F64;
    e.f = std::strtod(t.c_str(), nullptr);
    if (std::isinf(e.f)) e.ok = false;  // "number out of range"
    return e;
}

std::string digits(std::mt19937_64& rng, size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k)
        s += static_cast<char>('0' + rng() % 10);
    return s;
}

// Numbers of every shape around the eight- and sixteen-digit steps, malformed ones among them.
std::string random_number(std::mt19937_64& rng) {
    std::string s;
    if (rng() % 3 == 0) s += '-';
    const size_t int_len = rng() % 6 == 0 ? rng() % 21 : rng() % 10;  // 0 digits is malformed
    std::string ip = digits(rng, int_len);
    if (int_len > 1 && rng() % 8 != 0 && ip[0] == '0') ip[0] = '1';  // a leading zero now and then
    s += ip;
    if (rng() % 2) {
        s += '.';
        s += digits(rng, rng() % 6 == 0 ? rng() % 25 : rng() % 9);  // 0 digits is malformed
    }
    if (rng() % 10 == 0) {
        s += rng() % 2 ? 'e' : 'E';
        if (rng() % 2) s += rng() % 2 ? '-' : '+';
        s += digits(rng, rng() % 4);
    }
    return s;
}

void expect_reads_as(const Value& v, const Expected& want, const std::string& t) {
    ASSERT_EQ(v.kind(), want.kind) << t;
    switch (want.kind) {
        case Kind::U64:
            EXPECT_EQ(v.as_u64(), want.u) << t;
            break;
        case Kind::I64:
            EXPECT_EQ(v.as_i64(), want.i) << t;
            break;
        default:
            EXPECT_EQ(v.as_f64(), want.f) << t;
            EXPECT_EQ(std::signbit(v.as_f64()), std::signbit(want.f)) << t;
    }
}

TEST(Numbers, EveryShapeReadsAsTheNearestValueWithOrWithoutRoomAfterIt) {
    std::mt19937_64 rng(2026);
    const std::string room(64, ' ');
    for (int round = 0; round < 200000; ++round) {
        const std::string t = random_number(rng);
        const Expected want = reference(t);
        // Alone (the text ends within the number's reach), with room after it, and inside a list.
        const std::string texts[] = {t, t + room, "[" + t + "," + t + "]" + room};
        for (const std::string& text : texts) {
            auto v = parse(text);
            if (!want.ok) {
                EXPECT_FALSE(v.ok()) << text;
                continue;
            }
            ASSERT_TRUE(v.ok()) << text << ": " << v.error().fmt();
            if (v->is_array()) {
                ASSERT_EQ(v->as_array().size(), 2u);
                expect_reads_as(v->as_array()[1], want, t);
            } else {
                expect_reads_as(*v, want, t);
            }
        }
        // The typed road: as a double, and as an integer where the number is one.
        auto d = from_text<double>(t + room);
        ASSERT_EQ(d.ok(), want.ok) << t;
        if (want.ok) {
            const double f = want.kind == Kind::U64   ? static_cast<double>(want.u)
                             : want.kind == Kind::I64 ? static_cast<double>(want.i)
                                                      : want.f;
            EXPECT_EQ(*d, f) << t;
            EXPECT_EQ(std::signbit(*d), std::signbit(f)) << t;
        }
        auto n = from_text<int64_t>(t + room);
        if (want.ok && want.kind == Kind::I64) {
            ASSERT_TRUE(n.ok()) << t;
            EXPECT_EQ(*n, want.i) << t;
        }
        // A malformed number fails with the same text and place whatever follows it.
        if (!want.ok) {
            auto a = parse(t);
            auto b = parse(t + room);
            ASSERT_FALSE(a.ok()) << t;
            ASSERT_FALSE(b.ok()) << t;
            // Unless the number ran into the end of the text.
            if (a.error().message != "EOF while parsing a value") {
                EXPECT_EQ(a.error().fmt(), b.error().fmt()) << t;
            }
        }
    }
}

struct Pair {
    uint32_t id = 0;
    std::string name;
    std::vector<uint32_t> ids;
};
struct LongKeys {
    int a15 = 0;  // a key of 15 bytes
    int b16 = 0;  // and one of 16
};

}  // namespace

template <>
struct Describe<Pair> {
    static constexpr auto desc = record<Pair>(
        "Pair", field("id", &Pair::id), field("name", &Pair::name).def(), field("ids", &Pair::ids).def());
};
template <>
struct Describe<LongKeys> {
    static constexpr auto desc = record<LongKeys>("LongKeys", field("abcdefghijklmno", &LongKeys::a15),
                                                  field("abcdefghijklmnop", &LongKeys::b16));
};

namespace {

TEST(Records, MemberKeysAreKnownHoweverTheTextWritesThem) {
    struct Case {
        std::string text;
        std::string want;  // "id name ids" or the error
    };
    const std::string pad(40, ' ');
    const Case cases[] = {
        {R"({"id":1,"name":"a","ids":[2,3]})", "1 a 2,3"},
        {R"({"ids":[2],"name":"b","id":4})", "4 b 2"},
        // Escaped keys are the same keys.
        {R"({"i\u0064":5,"n\u0061me":"c"})", "5 c "},
        // Keys that only begin or end like a field's are other members, skipped.
        {R"({"i":9,"idx":9,"id":6,"nam":"x","names":"y","idsid":[1]})", "6  "},
        {R"({"id":7,"name":"d","ids":[],"id ":1})", "7 d "},
        // The same field twice, once as written and once escaped.
        {R"({"id":1,"i\u0064":2})", "duplicate field `id` at line 1 column 17"},
        {R"({"id":1,"name":"a","id":2})", "duplicate field `id` at line 1 column 23"},
        {R"({"name":"e"})", "missing field `id` at line 1 column 12"},
        // Cut short right after a key, or within it.
        {R"({"id")", "EOF while parsing an object at line 1 column 5"},
        {R"({"id)", "EOF while parsing a string at line 1 column 4"},
    };
    for (const auto& c : cases) {
        // With the text ending close by and with room after it.
        const bool cut = c.want.find("EOF") != std::string::npos;
        for (const std::string& text : {c.text, cut ? c.text : c.text + pad}) {
            auto r = from_text<Pair>(text);
            std::string got;
            if (r.ok()) {
                got = std::to_string(r->id) + " " + r->name + " ";
                for (size_t k = 0; k < r->ids.size(); ++k)
                    got += (k ? "," : "") + std::to_string(r->ids[k]);
            } else {
                got = r.error().fmt();
            }
            EXPECT_EQ(got, c.want) << text;
        }
    }
    auto l = from_text<LongKeys>(R"({"abcdefghijklmno":1,"abcdefghijklmnop":2})" + pad);
    ASSERT_TRUE(l.ok()) << l.error().fmt();
    EXPECT_EQ(l->a15, 1);
    EXPECT_EQ(l->b16, 2);
    auto m = from_text<LongKeys>(R"({"abcdefghijklmnop":2,"abcdefghijklmno":1})");
    ASSERT_TRUE(m.ok()) << m.error().fmt();
    EXPECT_EQ(m->a15, 1);
    EXPECT_EQ(m->b16, 2);
}

struct Tree {
    std::string name;
    std::vector<Tree> children;
    std::vector<std::string> tags;
};

}  // namespace

template <>
struct Describe<Tree> {
    static constexpr auto desc =
        record<Tree>("Tree", field("name", &Tree::name), field("children", &Tree::children).def(),
                     field("tags", &Tree::tags).def());
};

namespace {

std::string tree_text(int depth, int& counter) {
    std::string s = "{\"name\":\"n" + std::to_string(counter++) + "\",\"tags\":[";
    for (int k = 0; k < depth; ++k)
        s += std::string(k ? "," : "") + "\"t" + std::to_string(k) + "\"";
    s += "],\"children\":[";
    if (depth > 0)
        for (int k = 0; k < 3; ++k)
            s += std::string(k ? "," : "") + tree_text(depth - 1, counter);
    return s + "]}";
}

void check_tree(const Tree& t, int depth, int& counter) {
    EXPECT_EQ(t.name, "n" + std::to_string(counter++));
    ASSERT_EQ(t.tags.size(), static_cast<size_t>(depth));
    for (int k = 0; k < depth; ++k)
        EXPECT_EQ(t.tags[static_cast<size_t>(k)], "t" + std::to_string(k));
    ASSERT_EQ(t.children.size(), depth > 0 ? 3u : 0u);
    EXPECT_EQ(t.children.capacity(), t.children.size());
    for (const Tree& c : t.children)
        check_tree(c, depth - 1, counter);
}

TEST(Lists, NestedListsKeepTheirOwnElementsAndAFailureLeavesNothingBehind) {
    int counter = 0;
    const std::string text = tree_text(5, counter);
    auto t = from_text<Tree>(text);
    ASSERT_TRUE(t.ok()) << t.error().fmt();
    counter = 0;
    check_tree(*t, 5, counter);
    // Failing deep inside: the error, then the same text read whole again.
    for (size_t cut : {text.size() / 3, text.size() / 2, text.size() - 2}) {
        std::string broken = text.substr(0, cut) + "\x01" + text.substr(cut + 1);
        EXPECT_FALSE(from_text<Tree>(broken).ok());
        auto again = from_text<Tree>(text);
        ASSERT_TRUE(again.ok());
        counter = 0;
        check_tree(*again, 5, counter);
    }
    // A list far longer than any before it, then a short one.
    std::string big = "[";
    for (int k = 0; k < 300000; ++k)
        big += std::string(k ? "," : "") + "\"s" + std::to_string(k) + "\"";
    big += "]";
    auto b = from_text<std::vector<std::string>>(big);
    ASSERT_TRUE(b.ok());
    ASSERT_EQ(b->size(), 300000u);
    EXPECT_EQ((*b)[299999], "s299999");
    auto small = from_text<std::vector<std::string>>(R"(["a","b"])");
    ASSERT_TRUE(small.ok());
    EXPECT_EQ(*small, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace corvanta::json

namespace corvanta::json {
namespace {

// Mutations of a small document: a byte dropped, doubled or replaced by one of JSON's own.
std::string mutate(std::mt19937_64& rng, std::string s) {
    static const char kBytes[] = "{}[],:\"\\ 0123456789.-+eEtrufalsn\x01x";
    const int edits = static_cast<int>(rng() % 3);
    for (int k = 0; k < edits && !s.empty(); ++k) {
        const size_t at = rng() % s.size();
        switch (rng() % 3) {
            case 0:
                s.erase(at, 1);
                break;
            case 1:
                s.insert(at, 1, s[at]);
                break;
            default:
                s[at] = kBytes[rng() % (sizeof kBytes - 1)];
        }
    }
    return s;
}

TEST(Records, AnUnknownMemberIsSkippedExactlyWhenItIsWellFormed) {
    const std::string seeds[] = {
        R"({"tags":["a","b\n","c\u00e9"],"n":[1,-2,3.5,4e2,0],"t":true,"f":false,"z":null})",
        R"([[],{},[{}],{"a":[]}, "x\"y", -0.0, 12, 1E-3])",
        R"("plain")",
        R"(123)",
        R"({"deep":[[[[[[[[{"k":[1]}]]]]]]]]})",
    };
    std::mt19937_64 rng(99);
    int good = 0, bad = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string v = mutate(rng, seeds[static_cast<size_t>(round) % std::size(seeds)]);
        // Followed by room, so that the skip never runs into the end of the text.
        const std::string text = "{\"id\":1,\"other\":" + v + ",\"name\":\"x\"}" + std::string(40, ' ');
        auto r = from_text<Pair>(text);
        // The value on its own, read whole: well-formed the same way (no byte above 0x7F, no deep nesting).
        auto whole = parse(v);
        ASSERT_EQ(r.ok(), whole.ok()) << v << "\n" << (r.ok() ? whole.error().fmt() : r.error().fmt());
        if (r.ok()) {
            EXPECT_EQ(r->name, "x") << v;
            ++good;
        } else {
            ++bad;
        }
    }
    EXPECT_GT(good, 1000);
    EXPECT_GT(bad, 1000);
    // Deeper than the quick pass goes: the careful one takes it.
    const std::string deep = std::string(100, '[') + "1" + std::string(100, ']');
    auto d = from_text<Pair>("{\"id\":1,\"other\":" + deep + ",\"name\":\"y\"}");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->name, "y");
    auto e = from_text<Pair>("{\"id\":1,\"other\":" + deep.substr(0, 150) + "}");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message, "expected `,` or `]`");
}

}  // namespace
}  // namespace corvanta::json
