/*
 * Tests the address side of the network code: parsing, grouping of addresses into network keys,
 * connection slots per key, shared counters per address, and a token bucket. Addresses mostly pass
 * through `canonical_ip` first and then through the keys, so the slot tests build on the rules
 * that the key tests pin down. Slots and counters live as long as the objects handed out for them,
 * so the tests end those lifetimes on purpose and then look at the number of entries. Time is
 * passed in as a value, so no test sleeps.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvanta/net/address/address.hpp"

using namespace corvanta;
using namespace corvanta::net;
using namespace std::chrono_literals;

namespace {

// A text that doesn't parse marks the test as failed but lets it run on with a default address, so
// look for this message first.
IpAddr ip(std::string_view text) {
    auto a = IpAddr::parse(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(IpAddr{});
}

}  // namespace

TEST(IpAddr, ParsesAndWritesTheUsualForms) {
    struct Case {
        const char* text;
        const char* as_ip;      // nullptr: not an address
        const char* as_socket;  // nullptr: not a socket address
    };
    // Each text goes to both parsers, and no row is accepted by both. Without brackets,
    // `2001:db8::1:443` is a plain address whose last group is 443, not an address with a port.
    // The socket column holds only the address, so the port's value isn't compared.
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7", nullptr},
        {"2001:db8::1", "2001:db8::1", nullptr},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.7", nullptr},
        {"192.0.2.7:443", nullptr, "192.0.2.7"},
        {"[2001:db8::1]:443", nullptr, "2001:db8::1"},
        {"[2001:db8::1]", nullptr, nullptr},
        {"2001:db8::1:443", "2001:db8::1:443", nullptr},
        {"192.0.2", nullptr, nullptr},
        {"192.0.2.256", nullptr, nullptr},
        {" 192.0.2.7", nullptr, nullptr},
        {"192.0.2.7:65536", nullptr, nullptr},
        {"[192.0.2.7]:80", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"example.com", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto a = IpAddr::parse(c.text);
        EXPECT_EQ(a.has_value(), c.as_ip != nullptr) << c.text;
        // A mismatch was already reported above; this guard keeps the test from reading an empty
        // result or a null text.
        if (a && c.as_ip) {
            EXPECT_EQ(a->to_string(), c.as_ip) << c.text;
        }
        auto s = IpAddr::parse_socket_address(c.text);
        EXPECT_EQ(s.has_value(), c.as_socket != nullptr) << c.text;
        if (s && c.as_socket) {
            EXPECT_EQ(s->to_string(), c.as_socket) << c.text;
        }
    }
}

TEST(AddrKey, CanonicalFormKeysAndWidest) {
    struct Case {
        const char* in;
        const char* canonical;
        std::vector<std::pair<std::string, int>> keys;  // network, prefix
        const char* widest;
    };
    // The /56 cuts through the fourth group and keeps its upper eight bits: 2ff becomes 200, while
    // 2 becomes 0. That is why the /56 and /48 networks of the third row look the same and differ
    // only in prefix.
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7", {{"192.0.2.7", 32}}, "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7", {{"192.0.2.7", 32}}, "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6",
         "2001:db8:1:2::",
         {{"2001:db8:1:2::", 64}, {"2001:db8:1::", 56}, {"2001:db8:1::", 48}},
         "2001:db8:1::"},
        {"2001:db8:1:2ff::9",
         "2001:db8:1:2ff::",
         {{"2001:db8:1:2ff::", 64}, {"2001:db8:1:200::", 56}, {"2001:db8:1::", 48}},
         "2001:db8:1::"},
        {"::1", "::", {{"::", 64}, {"::", 56}, {"::", 48}}, "::"},
    };
    for (const auto& c : cases) {
        const IpAddr canon = AddrKey::canonical_ip(ip(c.in));
        EXPECT_EQ(canon.to_string(), c.canonical) << c.in;
        const auto keys = AddrKey::keys_of(canon);
        // Stops the test here on a wrong count, since the loop below indexes both lists by the
        // same `i`.
        ASSERT_EQ(keys.size(), c.keys.size()) << c.in;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(keys[i].network.to_string(), c.keys[i].first) << c.in;
            EXPECT_EQ(keys[i].prefix, c.keys[i].second) << c.in;
            // Expected weights: 2 for a /56, 4 for a /48, and 1 for the single-address and /64
            // keys.
            EXPECT_EQ(keys[i].weight, keys[i].prefix == 56 ? 2u : keys[i].prefix == 48 ? 4u : 1u);
        }
        EXPECT_EQ(AddrKey::widest(canon).to_string(), c.widest) << c.in;
    }
    // Shared keys: two addresses of one /64 share all three, another /64 of the /56 only two.
    const auto a = AddrKey::keys_of(AddrKey::canonical_ip(ip("2001:db8:1:2:3:4:5:6")));
    const auto b = AddrKey::keys_of(AddrKey::canonical_ip(ip("2001:db8:1:2::9")));
    const auto c = AddrKey::keys_of(AddrKey::canonical_ip(ip("2001:db8:1:3::1")));
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a[0] == c[0]);
    EXPECT_TRUE(a[1] == c[1]);
    EXPECT_TRUE(a[2] == c[2]);
}

TEST(AddressSlots, AllowancesPerKey) {
    struct Case {
        int prefix;
        uint64_t cap, max_connections, want;
    };
    // The rows fit cap times 1, 2 or 4 by prefix, with a ceiling on the two wide ones: a sixteenth
    // of the connections for a /56 and an eighth for a /48, but at least 1. So 100 with 1000 gives
    // 1000 / 16 = 62 and 1000 / 8 = 125, and 5 with 10 gives 1. The last row has a cap whose
    // double doesn't fit in 64 bits.
    const Case cases[] = {
        {32, 5, 1000, 5},    {64, 5, 1000, 5},     {56, 5, 1000, 10},
        {48, 5, 1000, 20},   {56, 5, 10, 1},       {48, 5, 10, 1},
        {56, 100, 1000, 62}, {48, 100, 1000, 125}, {56, UINT64_MAX, UINT64_MAX, UINT64_MAX / 16},
    };
    for (const auto& c : cases) {
        // The weight is 1 in every row, so the wider allowances expected here must come from the
        // prefix.
        AddrKey key{IpAddr{}, static_cast<uint8_t>(c.prefix), 1};
        EXPECT_EQ(AddressSlots::allowance(key, c.cap, c.max_connections), c.want) << c.prefix << " " << c.cap;
    }
}

TEST(AddressSlots, TakesAndRefusesPerKey) {
    auto slots = AddressSlots::create();
    std::vector<SlotGuard> held;
    // A granted slot stays taken because its guard is moved into `held`; a refusal adds nothing
    // there. Clearing or popping `held` is what gives slots back.
    auto take = [&](const char* text, uint64_t cap, uint64_t m) {
        auto g = slots->take(AddrKey::canonical_ip(ip(text)), cap, m);
        if (g) held.push_back(std::move(*g));
        return g.has_value();
    };
    // IPv4: five per address, the sixth refused, another address unaffected.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(take("192.0.2.7", 5, 1000));
    EXPECT_FALSE(take("192.0.2.7", 5, 1000));
    // The mapped form is the same address once canonical, so it meets the same full key.
    EXPECT_FALSE(take("::ffff:192.0.2.7", 5, 1000));
    EXPECT_TRUE(take("192.0.2.8", 5, 1000));
    // IPv6: five per /64, ten over a /56, twenty over a /48.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(take("2001:db8:1:1::1", 5, 1000));
    // Another address, but in the same /64, which is already full.
    EXPECT_FALSE(take("2001:db8:1:1::2", 5, 1000));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(take("2001:db8:1:2::1", 5, 1000));
    EXPECT_FALSE(take("2001:db8:1:3::1", 5, 1000));  // /56 full
    // The groups 100 and 200 differ in their upper eight bits, so each lies in a /56 of its own.
    // Their five each, with the ten above, bring the /48 to 20.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(take("2001:db8:1:100::1", 5, 1000));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(take("2001:db8:1:200::1", 5, 1000));
    // The /48 now holds 20: a refusal there gives back the /64 and /56 slots just taken.
    const AddrKey k64{ip("2001:db8:1:300::"), 64, 1};
    const AddrKey k56{ip("2001:db8:1:300::"), 56, 2};
    EXPECT_FALSE(take("2001:db8:1:300::1", 5, 1000));
    EXPECT_EQ(slots->count(k64), 0u);
    EXPECT_EQ(slots->count(k56), 0u);
    EXPECT_EQ(slots->count(AddrKey{ip("2001:db8:1::"), 48, 4}), 20u);

    held.clear();
    // Zero entries, not just zero counts: a key is dropped when its last slot goes.
    EXPECT_EQ(slots->entries(), 0u);

    // A small server: the /56 and /48 allowances are 1 each.
    EXPECT_TRUE(take("2001:db8:2:1::1", 5, 10));
    EXPECT_FALSE(take("2001:db8:2:1::1", 5, 10));
    // An IPv4 address has only its own key, so the tight limits for wide networks don't touch it
    // and all five pass.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(take("192.0.2.9", 5, 10));
    held.clear();

    // No cap: nothing is refused, but the counts rise and fall.
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(take("2001:db8:3:1::1", 0, 10));
    EXPECT_EQ(slots->count(AddrKey{ip("2001:db8:3::"), 48, 4}), 50u);
    // Destroys one guard, which lowers the /48 count from 50 to 49.
    held.pop_back();
    EXPECT_EQ(slots->count(AddrKey{ip("2001:db8:3::"), 48, 4}), 49u);
    held.clear();
    EXPECT_EQ(slots->entries(), 0u);
    slots->release(k64);  // no entry: nothing happens
    EXPECT_EQ(slots->entries(), 0u);
}

TEST(AddressCounters, EntriesLiveWhileHeld) {
    auto counters = AddressCounters::create();
    const IpAddr a = ip("192.0.2.7");
    {
        // The inner block bounds the life of `p`, `again` and `other`; the check after it depends
        // on all three being gone.
        auto p = counters->get(a);
        p.queued.add(100);
        auto again = counters->get(a);
        EXPECT_TRUE(again.queued.same(p.queued));
        EXPECT_EQ(again.queued.load(), 100u);
        auto other = counters->get(ip("192.0.2.8"));
        EXPECT_FALSE(other.read.same(p.read));
        EXPECT_EQ(counters->entries(), 2u);
    }
    // Nobody holds the counters any more: the next lookup prunes them and starts at 0.
    auto fresh = counters->get(a);
    EXPECT_EQ(fresh.queued.load(), 0u);
    EXPECT_EQ(counters->entries(), 1u);
}

TEST(SharedCounter, SaturatesAndSwaps) {
    SharedCounter c;
    // `add` and `sub` return the new value and stop at the ends of the range, while `swap` returns
    // the old one: 7 less 10 is 0, not a wrapped number.
    EXPECT_EQ(c.add(5), 5u);
    EXPECT_EQ(c.add(UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(c.swap(7), UINT64_MAX);
    EXPECT_EQ(c.sub(10), 0u);
    // A copy is another handle on the same number, so adding 3 through it shows in `c`.
    SharedCounter copy = c;
    copy.add(3);
    EXPECT_EQ(c.load(), 3u);
    EXPECT_TRUE(copy.same(c));
}

TEST(TokenBucket, BurstRefillAndDebt) {
    const auto t0 = clock::Instant{} + 1000s;
    // The bucket starts full with 400 tokens and gains 100 a second, that is one every 10 ms.
    TokenBucket b(100.0, 400.0, t0);
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(b.take(t0, 1.0)) << i;
    EXPECT_FALSE(b.take(t0, 1.0));
    // The try at 9 ms, with only 0.9 of a token, runs on a copy so that it can't disturb the state
    // of `b`.
    TokenBucket early = b;
    EXPECT_FALSE(early.take(t0 + 9ms, 1.0));
    EXPECT_TRUE(b.take(t0 + 10ms, 1.0));
    // A clock going backwards refills nothing.
    EXPECT_FALSE(b.take(t0, 1.0));

    TokenBucket d(100.0, 10.0, t0);
    // A full bucket may grant more than it holds and go into debt: 10 - 25 = -15. After 150 ms it
    // is back at 0, still too little for one token; at 160 ms it has 1.
    EXPECT_TRUE(d.take(t0, 25.0));
    EXPECT_DOUBLE_EQ(d.tokens(), -15.0);
    EXPECT_FALSE(d.take(t0 + 150ms, 1.0));
    EXPECT_TRUE(d.take(t0 + 160ms, 1.0));
    // Over the capacity only from a full bucket.
    TokenBucket e(100.0, 10.0, t0);
    EXPECT_TRUE(e.take(t0, 1.0));
    EXPECT_FALSE(e.take(t0, 25.0));
    // The refused request took nothing: the 9 tokens are all still there.
    EXPECT_DOUBLE_EQ(e.tokens(), 9.0);
}
