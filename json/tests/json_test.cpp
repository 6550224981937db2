// Unit tests of the JSON layer that conformance data can't express: writers' golden text, deep and
// malformed input, and the nesting budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "corvanta/json/check.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {
namespace {

// Pins where the layout changes: 1e15 is written out in full but 1e16 takes an exponent, and
// 0.00003 stays plain while 1e-7 does not. Plain whole numbers keep a trailing ".0".
TEST(FloatText, ShortestRoundTripLayout) {
    struct Case {
        double v;
        const char* text;
    };
    const Case cases[] = {
        {2.0, "2.0"},
        {0.5, "0.5"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {0.00003, "0.00003"},
        {0.0001, "0.0001"},
        {1e-7, "1e-7"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1e21, "1e21"},
        {18446744073709551616.0, "1.8446744073709552e19"},
        {0.1, "0.1"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {123.456, "123.456"},
        {-1.5e-300, "-1.5e-300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_double(c.v), c.text) << c.text;
    // Non-finite values have a text here although JSON has none; the JSON writer turns them into
    // null, as the Writer tests show.
    EXPECT_EQ(format_double(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(format_double(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(format_double(-std::numeric_limits<double>::infinity()), "-inf");
    // Every written float reads back as the same float.
    for (const auto& c : cases) {
        auto v = parse(format_double(c.v));
        ASSERT_TRUE(v.ok());
        // A point or an exponent in the text is what makes it read back as a float: "2" would come
        // back as U64, "2.0" does not.
        EXPECT_EQ(v->kind(), Kind::F64);
        EXPECT_EQ(v->as_f64(), c.v);
    }
}

// The digits and decimal exponent of the shortest text of v, from the library's general algorithm.
std::pair<std::string, int> shortest_digits(double v) {
    // Without a precision, to_chars gives the shortest digits that read back as the same double,
    // 24 characters at most, so 64 bytes are enough. For 123.456 it writes "1.23456e+02", which
    // becomes the digits "123456" and the exponent 2. The sign is dropped here and compared by the
    // caller.
    char buf[64];
    char* end = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific).ptr;
    std::string s(buf, end);
    size_t e = s.find('e');
    std::string digits = s.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    return {digits, std::stoi(s.substr(e + 1))};
}

// The same from the written text.
std::pair<std::string, int> written_digits(const std::string& text) {
    // Brings both layouts to the form d.ddd times a power of ten. For "0.00003" the joined digits
    // are "000003" with five leading zeros and one digit before the point, so the exponent is 1 -
    // 1 - 5 = -5 and the digits are "3".
    std::string t = text[0] == '-' ? text.substr(1) : text;
    int exp10 = 0;
    if (size_t e = t.find('e'); e != std::string::npos) {
        exp10 = std::stoi(t.substr(e + 1));
        t = t.substr(0, e);
    }
    size_t dot = t.find('.');
    std::string intpart = t.substr(0, dot);
    std::string all = intpart + (dot == std::string::npos ? "" : t.substr(dot + 1));
    // The text must hold a non-zero digit, or this finds none and the substr below throws; the
    // caller skips zeros for that reason.
    size_t lead = all.find_first_not_of('0');
    int point = static_cast<int>(intpart.size());
    exp10 += point - 1 - static_cast<int>(lead);
    std::string digits = all.substr(lead);
    // Zeros that only fill up the plain layout carry no information: "1000000000000000.0" has to
    // compare as the digit "1" with exponent 15.
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    return {digits, exp10};
}

TEST(FloatText, SameDigitsAsTheGeneralAlgorithmOnManyFloats) {
    // Short decimals take a quicker road than the general one; both must give the same text. Decimals
    // of every length and scale, their neighbours, and random bit patterns.
    std::mt19937_64 rng(11);
    std::vector<double> vs;
    for (int i = 0; i < 200000; ++i) {
        // Picks one to 17 digits first and then cuts the number to that length. Drawing m alone
        // would give almost only 16 and 17 digit numbers and hardly touch the short ones.
        int digits = 1 + static_cast<int>(rng() % 17);
        uint64_t m = rng() % 100000000000000000ull;
        uint64_t cap = 1;
        for (int d = 0; d < digits; ++d)
            cap *= 10;
        m %= cap;
        int scale = static_cast<int>(rng() % 48) - 24;
        double v = std::stod(std::to_string(m) + "e" + std::to_string(scale));
        vs.push_back(v);
        // The doubles next to a short decimal usually need 16 or 17 digits themselves, so they
        // catch a quick road that accepts a nearby value as if it were the short one.
        vs.push_back(std::nextafter(v, 0.0));
        vs.push_back(std::nextafter(v, 1e300));
        uint64_t bits = rng();
        double r;
        // Copying random bits reaches negative numbers, subnormals and the whole exponent range,
        // but also NaN and infinities, which the next line drops.
        __builtin_memcpy(&r, &bits, 8);
        if (std::isfinite(r)) vs.push_back(r);
    }
    for (int e = -60; e <= 60; ++e)
        vs.push_back(std::ldexp(1.0, e));
    for (double v : {0.1, 0.2, 0.3, 1.0 / 3, 2.0 / 3, 9007199254740991.0, 4503599627370497.5,
                     4503599627370495.5, 123456.7890625, 1e22, 1e23, 9.999999999999999e22, 0.000001, 5e-7})
        vs.push_back(v);
    size_t bad = 0;
    for (double v : vs) {
        if (v == 0) continue;
        std::string text = format_double(v);
        auto want = shortest_digits(v);
        auto got = written_digits(text);
        if (got != want || (v < 0) != (text[0] == '-')) {
            // At most nine mismatches are printed, to keep a broad failure readable; the count
            // still covers them all and decides the test.
            if (++bad < 10) ADD_FAILURE() << text << " for " << want.first << "e" << want.second;
        }
    }
    EXPECT_EQ(bad, 0u);
}

TEST(Writer, CompactSortedWithEscapes) {
    auto v = parse(R"({"b": [1, -2, 2.5, null, true], "a": "q\"\\/\b\f\n\r\t\u0001\u007f é", "A": {}})");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(to_text(*v),
              "{\"A\":{},\"a\":\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\x7f é\",\"b\":[1,-2,2.5,null,true]}");
    // Values built in code can hold numbers that no JSON text yields, and these must still produce
    // valid JSON.
    Array a;
    a.emplace_back(std::numeric_limits<double>::infinity());
    a.emplace_back(std::nan(""));
    EXPECT_EQ(to_text(Value(std::move(a))), "[null,null]");
}

TEST(Writer, TextLongerThanItsFirstRoomGrowsIntact) {
    // Strings of escapes write up to six bytes a byte, past any room made for them up front; numbers at
    // their longest; all after text already in the string.
    std::string ctl;
    std::string ctl_text;
    static const char* hex = "0123456789abcdef";
    for (int round = 0; round < 40; ++round)
        for (int c = 0; c < 0x20; ++c) {
            ctl += static_cast<char>(c);
            const char* named = c == '\b'   ? "\\b"
                                : c == '\f' ? "\\f"
                                : c == '\n' ? "\\n"
                                : c == '\r' ? "\\r"
                                : c == '\t' ? "\\t"
                                            : nullptr;
            if (named) {
                ctl_text += named;
            } else {
                ctl_text += "\\u00";
                ctl_text += hex[c >> 4];
                ctl_text += hex[c & 15];
            }
        }
    Array a;
    std::string expected = "[";
    for (int i = 0; i < 50; ++i) {
        a.emplace_back(ctl);
        a.emplace_back(Value::from_i64(INT64_MIN));
        a.emplace_back(Value::from_u64(UINT64_MAX));
        a.emplace_back(-1.7976931348623157e308);
        a.emplace_back(std::string(300, 'q'));
        expected += "\"" + ctl_text +
                    "\",-9223372036854775808,18446744073709551615,-1.7976931348623157e308,\"" +
                    std::string(300, 'q') + "\"" + (i < 49 ? "," : "]");
    }
    Value v(std::move(a));
    EXPECT_EQ(to_text(v), expected);
    // Appending has to leave earlier text alone, which a writer that sizes or indexes from the
    // start of the string would break.
    std::string out = "prefix:";
    append_text(out, v);
    EXPECT_EQ(out, "prefix:" + expected);
    std::string q = "x";
    append_quoted(q, ctl + "\"\\é");
    EXPECT_EQ(q, "x\"" + ctl_text + "\\\"\\\\é\"");
    auto back = parse(expected);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, v);
}

TEST(Writer, AStringAppendedToLongTextCostsItsOwnLength) {
    // Record files are written a string at a time onto the text so far. Strings that outgrow their first
    // room (here at their first byte, an escape) may take room for themselves, not for all the text
    // before them: that room was zero-filled and cut back each time, a cost growing with the text.
    const std::size_t before = 64u << 20;
    const std::string s = "\"" + std::string(99, 'q');
    std::string out(before, ' ');
    // Each string writes 103 bytes: 100 of its own, one backslash and two quotes. 8000 of them
    // take 824000 bytes, which fits in the 1048576 reserved. Asking for room in proportion to the
    // 64 MiB already there would exceed it and change the capacity.
    out.reserve(before + (1u << 20));  // room for all the strings below
    const std::size_t room = out.capacity();
    for (int i = 0; i < 8000; ++i) {
        append_quoted(out, s);
        ASSERT_EQ(out.capacity(), room) << "after " << i + 1 << " strings";
    }
    ASSERT_EQ(out.size(), before + 8000 * (s.size() + 3));
    EXPECT_EQ(out.substr(before, s.size() + 3), "\"\\\"" + std::string(99, 'q') + "\"");
    // The last string is compared with the first, so a wrong offset that builds up over the many
    // appends shows at the end.
    EXPECT_EQ(out.substr(out.size() - s.size() - 3), out.substr(before, s.size() + 3));
}

TEST(Writer, FoundStringEscapes) {
    EXPECT_EQ(found::string("a\"b\\c\td\re\nf"), R"(string "a\"b\\c\td\re\nf")");
    EXPECT_EQ(found::string(std::string("\0\x01\x7f", 3)), "string \"\\0\\u{1}\\u{7f}\"");
    EXPECT_EQ(found::string("é/"), "string \"é/\"");
}

// The name is required, while n and xs have defaults. The flag has no def(), yet it may be absent
// too: the skipping tests below read objects that lack it.
struct Rec {
    std::string name;
    uint32_t n = 0;
    std::vector<double> xs;
    std::optional<bool> flag;
};

}  // namespace

template <>
struct Describe<Rec> {
    static constexpr auto desc = record<Rec>("Rec", field("name", &Rec::name), field("n", &Rec::n).def(),
                                             field("xs", &Rec::xs).def(), field("flag", &Rec::flag));
};

namespace {

struct Defaults {
    uint32_t n = 7;
    std::string s = "x";
    double d = 2.5;
};

}  // namespace

template <>
struct Describe<Defaults> {
    // This maker gives 0.5 where the member initializer says 2.5, so a test can tell which of the
    // two was used.
    static double half() { return 0.5; }
    static constexpr auto desc =
        record<Defaults>("Defaults", field("n", &Defaults::n).def(), field("s", &Defaults::s).def(),
                         field("d", &Defaults::d).def(&half));
};

namespace {

TEST(Mapping, AnAbsentDefaultedFieldKeepsTheRecordsOwnDefaultUnlessAMakerIsGiven) {
    // A record also reads from an array, with elements taken in field order. "[3]" fills n and
    // leaves the other two to their defaults, where d gets 0.5 from its maker and s keeps "x".
    const std::pair<const char*, Defaults> cases[] = {
        {"{}", Defaults{7, "x", 0.5}},
        {R"({"s": "y"})", Defaults{7, "y", 0.5}},
        {"[3]", Defaults{3, "x", 0.5}},
        {R"([3, "z", 1.5])", Defaults{3, "z", 1.5}},
    };
    for (const auto& [text, want] : cases) {
        for (auto read :
             {&from_text<Defaults>, &from_text_via_value<Defaults>, &from_text_via_content<Defaults>}) {
            auto r = read(text);
            ASSERT_TRUE(r.ok()) << text << ": " << r.error().fmt();
            // Fields are compared one by one because Defaults has no equality operator.
            EXPECT_EQ(r->n, want.n) << text;
            EXPECT_EQ(r->s, want.s) << text;
            EXPECT_EQ(r->d, want.d) << text;
        }
    }
}

using Triple = std::tuple<uint32_t, std::string, bool>;

}  // namespace

// TupleCodec is opted into per tuple type, and the specialisation has to come before the first
// read or write of Triple.
template <>
struct Codec<Triple> : TupleCodec<Triple> {};

namespace {

// A tuple is stricter than a record read from an array: too few elements are an error instead of
// being filled with defaults, and a surplus one is refused as trailing characters.
TEST(Mapping, ATupleIsAnArrayOfExactlyItsSizeOnEveryRoad) {
    const std::pair<const char*, const char*> cases[] = {
        {R"([7, "a", true])", ""},
        {R"([7, "a"])", "invalid length 2, expected a tuple of size 3"},
        {"[]", "invalid length 0, expected a tuple of size 3"},
        {R"([7, "a", true, 1])", "trailing characters"},
        {R"({"a": 1})", "invalid type: map, expected a tuple of size 3"},
        {R"([7, 8, true])", "invalid type: integer `8`, expected a string"},
    };
    for (const auto& [text, error] : cases) {
        for (auto read : {&from_text<Triple>, &from_text_via_value<Triple>, &from_text_via_content<Triple>}) {
            auto r = read(text);
            // An empty error text in the table marks the row that must read successfully.
            if (*error == 0) {
                ASSERT_TRUE(r.ok()) << text << ": " << r.error().fmt();
                EXPECT_EQ(*r, Triple(7, "a", true));
            } else {
                ASSERT_FALSE(r.ok()) << text;
                // Compares the bare message, not fmt(), which adds line and column on the text
                // road and would differ between the three readers.
                EXPECT_EQ(r.error().message, error) << text;
            }
        }
    }
    // Input that breaks off can be tested on the text road alone, since the other two start from a
    // complete value.
    auto eof = from_text<Triple>("[7, ");
    ASSERT_FALSE(eof.ok());
    EXPECT_EQ(eof.error().message, "EOF while parsing a value");
    EXPECT_EQ(to_text(Triple(1, "b", false)), R"([1,"b",false])");
    EXPECT_EQ(to_pretty_text(Triple(1, "b", false)), "[\n  1,\n  \"b\",\n  false\n]");
}

TEST(Writer, PrettyKeepsFieldOrder) {
    // The same record is written both ways: pretty text follows the order of the fields in desc,
    // compact text sorts them by key. An empty optional is written as null, not left out.
    Rec r{"z", 3, {1.0, 0.5}, std::nullopt};
    EXPECT_EQ(
        to_pretty_text(r),
        "{\n  \"name\": \"z\",\n  \"n\": 3,\n  \"xs\": [\n    1.0,\n    0.5\n  ],\n  \"flag\": null\n}");
    EXPECT_EQ(to_text(r), "{\"flag\":null,\"n\":3,\"name\":\"z\",\"xs\":[1.0,0.5]}");
    Rec e{"", 0, {}, true};
    EXPECT_EQ(to_pretty_text(e), "{\n  \"name\": \"\",\n  \"n\": 0,\n  \"xs\": [],\n  \"flag\": true\n}");
    auto back = from_text<Rec>(to_pretty_text(r));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->name, "z");
    EXPECT_EQ(back->xs, r.xs);
}

// The result is valid JSON for square brackets. With braces and a depth above one it is malformed,
// since an object needs a key where the second brace stands; the Check test uses that.
std::string nested(size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(Nesting, BudgetOf128) {
    // The limit falls on the 128th open container: 127 levels parse, and one more fails at the
    // bracket that opens it, which is byte 128 and so column 128.
    EXPECT_TRUE(parse(nested(127)).ok());
    auto e = parse(nested(128));
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().fmt(), "recursion limit exceeded at line 1 column 128");
    // Typed reading counts the enclosing levels too.
    EXPECT_TRUE(from_text<Value>(nested(127)).ok());
    EXPECT_EQ(from_text<Value>(nested(128)).error().message, "recursion limit exceeded");
    std::string deep = nested(200);
    TextReader r(deep);
    // Reading into the content form keeps a nesting limit as well, so 200 levels are refused there
    // too.
    EXPECT_FALSE(r.parse_content().ok());
}

TEST(Check, AgreesWithTheParseWithoutBuildingTheValue) {
    // The list mixes good and bad texts without saying which is which, because parse is the
    // reference: check has to accept the same ones and give the same message at the same position.
    const std::vector<std::string> texts = {"0",
                                            " [0, 1.5, -2, 1e400, true, false, null] ",
                                            "{\"a\": [{}], \"a\": \"\\u00e9\\ud83d\\ude00\"}",
                                            nested(127),
                                            nested(128),
                                            nested(127, '{', '}'),
                                            "[1,]",
                                            "{\"a\":1,}",
                                            "[1 2]",
                                            "{1: 2}",
                                            "{\"a\" 1}",
                                            "\"\\ud800\"",
                                            "\"\\x\"",
                                            "\"\x01\"",
                                            std::string("\"\xff\""),
                                            "01",
                                            "-",
                                            "1.",
                                            "[",
                                            "",
                                            "nul",
                                            "[0] [0]",
                                            "{\"a\": [1, {\"b\": tru}]}"};
    for (const auto& text : texts) {
        // Names the text in a failure message, since the checks in the loop don't print it.
        SCOPED_TRACE(text);
        auto parsed = parse(text);
        auto checked = check(text);
        ASSERT_EQ(checked.ok(), parsed.ok());
        if (!parsed.ok()) {
            EXPECT_EQ(checked.error().fmt(), parsed.error().fmt());
        }
    }
}

TEST(Nesting, SkippedMemberOfAnyDepthCostsNoStack) {
    // Far beyond the budget of 128, which therefore does not apply to members that are skipped.
    // Rec has no field called skip or other, so both values are passed over without being built.
    const size_t depth = 1000000;
    std::string text =
        "{\"skip\": " + std::string(depth, '[') + std::string(depth, ']') + ", \"name\": \"x\"}";
    auto r = from_text<Rec>(text);
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    EXPECT_EQ(r->name, "x");
    // Nested objects are tried as well as arrays, since keys and colons make skipping them
    // different work. This time the unknown member comes after the known one.
    std::string objs;
    for (size_t i = 0; i < depth; ++i)
        objs += "{\"k\":";
    objs += "1" + std::string(depth, '}');
    r = from_text<Rec>("{\"name\": \"y\", \"other\": " + objs + "}");
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    EXPECT_EQ(r->name, "y");
    // Unclosed at that depth: an error, not a crash.
    auto bad = from_text<Rec>("{\"skip\": " + std::string(depth, '['));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "EOF while parsing a list");
}

TEST(Strings, InvalidUtf8IsRefusedButSkippedWhenUnknown) {
    std::string bad = "\"a\xff\"";
    auto v = parse(bad);
    ASSERT_FALSE(v.ok());
    // The bad byte is the third of the text, and the error is reported at column 4, just after it.
    EXPECT_EQ(v.error().fmt(), "invalid unicode code point at line 1 column 4");
    // In order: an overlong form of zero, an encoded surrogate, a code point above U+10FFFF, and a
    // three-byte sequence that lacks its last byte. The well-formed three and four byte sequences
    // below must pass.
    for (const char* s : {"\"\xc0\x80\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\""})
        EXPECT_FALSE(parse(s).ok()) << s;
    EXPECT_TRUE(parse("\"\xe2\x82\xac\xf0\x9f\x98\x80\"").ok());
    // The contents of a member that Rec doesn't know are not checked as UTF-8, so bytes that parse
    // would refuse do no harm here.
    auto r = from_text<Rec>("{\"junk\": \"\xff\xfe\", \"name\": \"n\"}");
    ASSERT_TRUE(r.ok()) << r.error().fmt();
}

TEST(Strings, EscapesDecode) {
    // The two surrogates join into one character: 0xd83d gives 0x3d << 10 = 0xf400, 0xde00 gives
    // 0x200, and with 0x10000 added that is U+1F600.
    auto v = parse(R"("\u00e9\ud83d\ude00\/\"")");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->as_string(), "é😀/\"");
}

TEST(Preallocation, AnnouncedLengthReservesAtMostOneMiB) {
    // A value holding many elements reads fine; the reservation is capped, not the length.
    Array a(300000, Value(1.0));
    auto r = from_value<std::vector<double>>(Value(std::move(a)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 300000u);
    // An announced length of 2^40 is cut to 1048576 / 8 = 131072 elements, so a huge count can't
    // force a huge allocation before any element is read.
    EXPECT_EQ(detail::cautious<double>(size_t{1} << 40), (size_t{1} << 20) / sizeof(double));
}

TEST(Value, ObjectsKeepLastOfRepeatedKeyAndSortByBytes) {
    auto v = parse(R"({"b":1,"a":2,"b":3,"\u00e9":4,"Z":5})");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(to_text(*v), "{\"Z\":5,\"a\":2,\"b\":3,\"é\":4}");
    // Objects built by hand follow the same rules as parsed ones: setting "k" again replaces its
    // value instead of adding a second member.
    Object o;
    o.set("k", Value(1));
    o.set("a", Value(2));
    o.set("k", Value(3));
    EXPECT_EQ(to_text(Value(o)), "{\"a\":2,\"k\":3}");
}

TEST(Value, NumberKinds) {
    struct Case {
        const char* text;
        Kind kind;
    };
    // Whole numbers from zero up are U64 and negative ones I64, each up to the end of its range;
    // one step beyond becomes F64. "-0" is F64 too, since an integer would lose its sign.
    const Case cases[] = {{"0", Kind::U64},
                          {"18446744073709551615", Kind::U64},
                          {"-1", Kind::I64},
                          {"-9223372036854775808", Kind::I64},
                          {"-9223372036854775809", Kind::F64},
                          {"18446744073709551616", Kind::F64},
                          {"-0", Kind::F64},
                          {"1.0", Kind::F64},
                          {"1e0", Kind::F64}};
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v.ok()) << c.text;
        EXPECT_EQ(v->kind(), c.kind) << c.text;
    }
    // The magnitude 2^63 does not fit a positive int64_t, so negating after a signed conversion
    // would overflow at just this value.
    EXPECT_EQ(parse("-9223372036854775808")->as_i64(), INT64_MIN);
}

TEST(Errors, PositionsCountLinesAndBytes) {
    auto e = parse("[1,\n2,\n  x]");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().fmt(), "expected value at line 3 column 3");
    // The error is placed at the first byte of the two-byte é, which is column 1 because the line
    // break started a new count.
    e = parse("[1,\n\xc3\xa9x]");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().fmt(), "expected value at line 2 column 1");
}

TEST(Value, FloatsReadAsTheNearestDouble) {
    // Short forms take a quick road, long or extreme ones the careful one: both must agree with strtod.
    const char* cases[] = {"0.1",
                           "-2.5",
                           "1234.567890",
                           "9007199254740993.0",
                           "0.30000000000000004",
                           "1e22",
                           "1e23",
                           "-1.5e-22",
                           "4.9e-324",
                           "1.7976931348623157e308",
                           "2.2250738585072014e-308",
                           "123456789012345678901234567890.5",
                           "0.000000000000000000000000001",
                           "-0.0",
                           "0e5",
                           "1E+2",
                           "12345678901234567.0"};
    for (const char* c : cases) {
        auto v = parse(c);
        ASSERT_TRUE(v.ok()) << c;
        ASSERT_EQ(v->kind(), Kind::F64) << c;
        double want = std::strtod(c, nullptr);
        EXPECT_EQ(v->as_f64(), want) << c;
        // Equality treats -0.0 and 0.0 as the same, so the sign needs its own check.
        EXPECT_EQ(std::signbit(v->as_f64()), std::signbit(want)) << c;
    }
    // Overflow is an error, not an infinity as strtod would return.
    EXPECT_EQ(parse("1e400").error().fmt(), "number out of range at line 1 column 5");
    // JSON's grammar is narrower than strtod's, which would take "01", "1." and ".5", so strtod
    // can't serve as the reference for these.
    for (const char* bad : {"01", "1.", "1.e5", "-", "1e", "1e+", "-a", ".5"})
        EXPECT_FALSE(parse(bad).ok()) << bad;
}

TEST(Value, StringsAndContainersKeepTheirContents) {
    // Strings on both sides of the inline length, with non-ASCII bytes across word boundaries.
    for (size_t n : {0, 1, 13, 14, 15, 16, 40}) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += i % 5 == 4 ? "\xc3\xa9" : "a";
        Value v(s);
        Value copy = v;
        // The copy is taken before the move, so it must still hold the text once the original has
        // given up its own.
        Value moved = std::move(v);
        EXPECT_EQ(copy.as_string(), s);
        EXPECT_EQ(moved.as_string(), s);
        auto parsed = parse("\"" + s + "\"");
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed->as_string(), s);
    }
    // Arrays grow past their block; objects insert in key order, in the middle too, and long keys.
    Array a;
    for (int i = 0; i < 100; ++i)
        a.push_back(Value(std::string(i % 20, 'x')));
    Value av(a);
    EXPECT_EQ(av.as_array().size(), 100u);
    EXPECT_EQ(av.as_array()[99].as_string(), std::string(19, 'x'));
    EXPECT_EQ(av, Value(a));
    Object o;
    std::string long_key(40, 'k');
    for (const char* k : {"m", "a", "z", "c", "x", "b"})
        o.set(k, Value(k));
    // The long key lands between "c" and "m", in the middle of the members already there. Setting
    // "c" afterwards replaces its string with a number in place.
    o.set(long_key, Value(1));
    o.set("c", Value(2));
    EXPECT_EQ(to_text(Value(o)),
              "{\"a\":\"a\",\"b\":\"b\",\"c\":2,\"" + long_key + "\":1,\"m\":\"m\",\"x\":\"x\",\"z\":\"z\"}");
    // A large object read in any order: sorted, and the last of each repeat kept.
    std::string text = "{";
    // Keys repeat every 40 numbers while i counts down, so k0 is written with 80, 40 and then 0,
    // and k39 with 79 and then 39. Keeping the last of each leaves every key with its own number.
    for (int i = 99; i >= 0; --i)
        text += "\"k" + std::to_string(i % 40) + "\":" + std::to_string(i) + (i ? "," : "}");
    auto big = parse(text);
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->as_object().size(), 40u);
    EXPECT_EQ(big->get("k0")->as_u64(), 0u);
    EXPECT_EQ(big->get("k39")->as_u64(), 39u);
    EXPECT_TRUE(std::is_sorted(big->as_object().begin(), big->as_object().end(),
                               [](const Member& x, const Member& y) { return x.first < y.first; }));
}

TEST(Value, LongArraysReadWholeWhereverTheyLie) {
    // Long runs of elements are moved off the parser's stack in slices: at the top, inside another
    // array after some elements, and inside an object; short and long elements; and dropping a large
    // tree (in the background) leaves what was copied out of it whole.
    const auto run = [](int n, const std::string& element) {
        std::string t = "[";
        for (int i = 0; i < n; ++i)
            t += (i ? "," : "") + (element.empty() ? std::to_string(i) : element);
        return t + "]";
    };
    const std::string long_string = "\"" + std::string(40, 's') + "\"";
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"top level numbers", run(100000, "")},
        {"zeros", run(300000, "0")},
        {"after other elements", "[1,[2,3]," + run(5000, "") + "," + run(70000, long_string) + ",4]"},
        {"in an object", "{\"a\":" + run(8000, "[]") + ",\"b\":" + run(9000, "{\"k\":1}") + "}"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v.ok()) << c.name;
        // The inputs have no spaces and their keys are already sorted, so the compact text must
        // equal the input itself.
        EXPECT_EQ(to_text(*v), c.text) << c.name;
        Value copy = *v;
        v = parse("0");  // the first tree is dropped
        EXPECT_EQ(to_text(copy), c.text) << c.name;
    }
}

TEST(Value, PartsOfAParsedTreeOutliveItAndChangeOnAnyThread) {
    // Blocks of one parse share runs of memory: every part must stay whole when taken out, changed,
    // copied or dropped in any order, here and on other threads, and the rest must be unharmed.
    std::string text = "[";
    for (int i = 0; i < 3000; ++i) {
        if (i) text += ',';
        text += "{\"id\":" + std::to_string(i) + ",\"name\":\"a name long enough to leave the value " +
                std::to_string(i) + "\",\"list\":[1,2,3],\"sub\":{\"k\":\"" + std::string(20, 'v') +
                "\",\"a key longer than its inline room\":" + std::to_string(i) + "}}";
    }
    // A string too long to share a run of blocks.
    text += ",\"" + std::string(300000, 's') + "\"]";
    auto parsed = parse(text);
    ASSERT_TRUE(parsed.ok());
    // The input's keys are not sorted, since name comes before list, so the written text of a
    // first parse is the reference here, not the input.
    const std::string expected = to_text(*parsed);
    std::vector<Value> kept;
    {
        auto tree = parse(text);
        ASSERT_TRUE(tree.ok());
        Array& items = tree->as_array();
        // Taken out whole, a long string alone, and a container then grown on the heap.
        for (size_t i = 0; i < items.size(); i += 7)
            kept.push_back(std::move(items[i]));
        Value huge = std::move(items.back());
        items.pop_back();
        Value name = *items[1].get("name");
        Value list = *items[2].get("list");
        // Grows an object that stays in the tree, while the list below is a copy taken out of it;
        // both need room that the parse did not provide.
        items[3].as_object().set("added", Value("a value added after the parse, long"));
        list.as_array().push_back(Value(4));
        EXPECT_EQ(to_text(list), "[1,2,3,4]");
        EXPECT_EQ(name.as_string(), "a name long enough to leave the value 1");
        EXPECT_EQ(huge.as_string(), std::string(300000, 's'));
        // Half the tree dropped here, the other half on other threads, the kept parts on a third.
        std::vector<Value> halves[2];
        for (size_t i = 0; i < items.size(); ++i)
            halves[i % 2].push_back(std::move(items[i]));
        // items refers into the tree, so it must not be used after this. The halves own their
        // values by now and have to survive the reset.
        tree = Value();
        // Each thread clears its own vector, so the vectors need no lock; what the two share is
        // the memory below their values. Both are joined before halves goes out of scope.
        std::thread a([&] { halves[0].clear(); });
        std::thread b([&] { halves[1].clear(); });
        a.join();
        b.join();
    }
    std::thread reader([&] {
        for (size_t k = 0; k < kept.size(); ++k) {
            size_t i = k * 7;
            EXPECT_EQ(kept[k].get("id")->as_u64(), i);
            EXPECT_EQ(kept[k].get("name")->as_string(),
                      "a name long enough to leave the value " + std::to_string(i));
            EXPECT_EQ(kept[k].get("sub")->get("k")->as_string(), std::string(20, 'v'));
            EXPECT_EQ(kept[k].get("sub")->get("a key longer than its inline room")->as_u64(), i);
        }
        // The last parts are dropped on this thread, although they were parsed on the main one and
        // their tree is long gone.
        kept.clear();
    });
    reader.join();
    // Parses and drops racing on several threads leave every other parse intact.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 5; ++round) {
                auto v = parse(text);
                // A failed assertion returns from this lambda alone, so the other threads carry on
                // and are still joined.
                ASSERT_TRUE(v.ok());
                EXPECT_EQ(to_text(*v), expected);
            }
        });
    for (auto& t : threads)
        t.join();
    // A failed parse frees what it built.
    EXPECT_FALSE(parse(text.substr(0, text.size() / 2)).ok());
}

TEST(Value, KeysOnBothSidesOfTheirInlineRoom) {
    for (size_t n : {0, 1, 14, 15, 16, 40}) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += static_cast<char>('a' + i % 26);
        Key k(s);
        Key copy = k;
        Key moved = std::move(k);
        EXPECT_EQ(copy.view(), s);
        EXPECT_EQ(moved, s);
        EXPECT_EQ(moved.size(), n);
        EXPECT_TRUE(moved == copy);
        Key assigned("x");
        assigned = copy;
        EXPECT_EQ(assigned.view(), s);
        // Ordered by unsigned bytes, against keys and strings alike.
        EXPECT_LT(copy, s + "\x01");
        // 0xff must sort above 'a', which a comparison of signed chars would get wrong, as it
        // would take 0xff for -1.
        EXPECT_LT(Key(s + "a"), Key(s + "\xff"));
        EXPECT_GT(std::string(s + "b"), copy);
        // A zero byte inside a key still orders after the end of a shorter one; a moved-from key is empty.
        EXPECT_LT(copy, Key(s + std::string(1, '\0')));
        EXPECT_EQ(k, Key());
        EXPECT_EQ(k, "");
        // As the key of a parsed object, with a sibling on each side.
        auto v = parse("{\"" + s + "\":1,\"\":0,\"\xc3\xa9\":2}");
        ASSERT_TRUE(v.ok());
        // With n at 0 the tested key equals its empty sibling and the two merge into one member.
        // Otherwise the order is the empty key, then s, which starts with 'a', then é, which
        // starts with 0xc3, so s is at index 1.
        if (n > 0) {
            ASSERT_EQ(v->as_object().size(), 3u);
            EXPECT_EQ(v->as_object().begin()[1].first, s);
            EXPECT_EQ(v->get(s)->as_u64(), 1u);
        }
    }
}

}  // namespace
}  // namespace corvanta::json
