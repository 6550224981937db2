// Abuse limits: every kind with its weights, probe-then-charge, the server-wide publish bucket, join-code
// lockouts and the pruning of the record map.
#include <gtest/gtest.h>

#include "corvanta/store/limits.hpp"

namespace corvanta::store {
namespace {

using namespace std::chrono_literals;

IpAddr ip(const char* text) {
    return *IpAddr::parse(text);
}

TEST(AbuseLimits, EveryKindAllowsItsBurstTimesTheWeight) {
    const clock::Instant t0 = clock::monotonic_now();
    struct Case {
        LimitKind kind;
        std::uint64_t amount;
        int burst;  // allowed at once from one IPv4 address (C 30, P 10, M 200)
    };
    const std::vector<Case> cases = {
        {LimitKind::Connections, 1, 30}, {LimitKind::Publishes, 1, 10},
        {LimitKind::Messages, 1, 800},   {LimitKind::LightMessages, 1, 1600},
        {LimitKind::Reports, 1, 10},     {LimitKind::Downloads, 1048576, 16},
        {LimitKind::JoinCodes, 1, 10},   {LimitKind::AdminChanges, 1, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        Limits open(30, 10, 200, true, t0);
        for (int i = 0; i < c.burst; ++i)
            ASSERT_TRUE(open.check(ip("192.0.2.1"), c.kind, c.amount, t0)) << i;
        EXPECT_FALSE(open.check(ip("192.0.2.1"), c.kind, c.amount, t0));
        // Another address has its own budget (the server-wide publish bucket holds 320).
        EXPECT_TRUE(open.check(ip("192.0.2.2"), c.kind, c.amount, t0));
        // An IPv6 /64 has weight 1 too, but its /56 and /48 share larger budgets.
        for (int i = 0; i < c.burst; ++i)
            ASSERT_TRUE(open.check(ip("2001:db8:0:1::1"), c.kind, c.amount, t0)) << i;
        EXPECT_FALSE(open.check(ip("2001:db8:0:1::2"), c.kind, c.amount, t0));
        EXPECT_TRUE(open.check(ip("2001:db8:0:2::1"), c.kind, c.amount, t0));
    }
    // Not open to the public: kinds 0 to 3 are free and make no records; the others still count.
    Limits closed(30, 10, 200, false, t0);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(closed.check(ip("192.0.2.1"), LimitKind::Connections, 1, t0));
        ASSERT_TRUE(closed.check(ip("192.0.2.1"), LimitKind::Publishes, 1, t0));
    }
    EXPECT_TRUE(closed.records.empty());
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(closed.check(ip("192.0.2.1"), LimitKind::Reports, 1, t0));
    EXPECT_FALSE(closed.check(ip("192.0.2.1"), LimitKind::Reports, 1, t0));
}

TEST(AbuseLimits, RefillsDebtsAndProbeThenCharge) {
    const clock::Instant t0 = clock::monotonic_now();
    Limits l(30, 10, 200, true, t0);
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(l.check(ip("192.0.2.1"), LimitKind::Connections, 1, t0));
    EXPECT_FALSE(l.check(ip("192.0.2.1"), LimitKind::Connections, 1, t0));
    EXPECT_TRUE(l.check(ip("192.0.2.1"), LimitKind::Connections, 1, t0 + 2s));  // 0.5 a second

    // A download above the capacity passes a full bucket and leaves a debt.
    ASSERT_TRUE(l.check(ip("192.0.2.9"), LimitKind::Downloads, 20 * 1048576, t0));
    const AddrKey key = AddrKey::keys_of(ip("192.0.2.9"))[0];
    EXPECT_DOUBLE_EQ(l.records.at(key).buckets[5].tokens(), -4.0 * 1048576);
    EXPECT_FALSE(l.check(ip("192.0.2.9"), LimitKind::Downloads, 1, t0 + 3900ms));
    EXPECT_TRUE(l.check(ip("192.0.2.9"), LimitKind::Downloads, 1, t0 + 4100ms));

    // An IPv6 address is charged under three keys; a refusal at the /56 charges the /64 nothing.
    const IpAddr a = ip("2001:db8:1:100::1");
    ASSERT_TRUE(l.check(a, LimitKind::Reports, 1, t0));
    EXPECT_EQ(l.records.size(), 2u + 3u);
    for (const AddrKey& k : AddrKey::keys_of(a))
        EXPECT_DOUBLE_EQ(l.records.at(k).buckets[4].tokens(), 10.0 * k.weight - 1) << int(k.prefix);
    // Use up the /56 (20) through other /64s of it.
    for (int n = 2; n <= 20; ++n) {
        const std::string other = "2001:db8:1:1" + std::string(n < 10 ? "0" : "") + std::to_string(n) + "::1";
        ASSERT_TRUE(l.check(ip(other.c_str()), LimitKind::Reports, 1, t0)) << other;
    }
    const IpAddr fresh = ip("2001:db8:1:1ff::1");
    EXPECT_FALSE(l.check(fresh, LimitKind::Reports, 1, t0));
    EXPECT_DOUBLE_EQ(l.records.at(AddrKey::keys_of(fresh)[0]).buckets[4].tokens(), 10.0);
}

TEST(AbuseLimits, GlobalPublishBucket) {
    const clock::Instant t0 = clock::monotonic_now();
    Limits l(30, 10, 200, true, t0);
    EXPECT_DOUBLE_EQ(l.publish_bucket.capacity(), 320.0);
    int allowed = 0;
    for (int a = 0; a < 40; ++a) {
        const std::string addr = "198.51.100." + std::to_string(a);
        for (int i = 0; i < 10; ++i)
            allowed += l.check(ip(addr.c_str()), LimitKind::Publishes, 1, t0) ? 1 : 0;
    }
    EXPECT_EQ(allowed, 320);
    // An address with budget left is refused by the empty server bucket and keeps its own budget.
    const IpAddr late = ip("203.0.113.1");
    EXPECT_FALSE(l.check(late, LimitKind::Publishes, 1, t0));
    EXPECT_DOUBLE_EQ(l.records.at(AddrKey::keys_of(late)[0]).buckets[1].tokens(), 10.0);
}

TEST(AbuseLimits, JoinCodeLockouts) {
    const clock::Instant t0 = clock::monotonic_now();
    Limits l(30, 10, 200, false, t0);
    const IpAddr a = ip("192.0.2.1");
    clock::Instant t = t0;
    for (int i = 0; i < 9; ++i) {
        l.count_code(a, false, t);
        if (i == 4) l.count_code(a, true, t);  // a right code doesn't reset the count
        t += 800s;
    }
    EXPECT_FALSE(l.code_lockout(a, t));
    l.count_code(a, false, t);
    auto wait = l.code_lockout(a, t);
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, std::chrono::duration_cast<clock::Instant::duration>(900s));
    EXPECT_FALSE(l.code_lockout(a, t + 900s));
    // A wrong code more than 900 s after the previous one starts a new count.
    Limits m(30, 10, 200, false, t0);
    for (int i = 0; i < 9; ++i)
        m.count_code(a, false, t0);
    m.count_code(a, false, t0 + 901s);
    EXPECT_EQ(m.records.at(AddrKey::keys_of(a)[0]).wrong_codes, 1u);
    EXPECT_FALSE(m.code_lockout(a, t0 + 901s));
    // IPv6: the /64 locks after 10, while the /56 (20) and /48 (40) gather the network's codes.
    Limits v6(30, 10, 200, false, t0);
    for (int i = 0; i < 10; ++i)
        v6.count_code(ip("2001:db8::1"), false, t0);
    EXPECT_TRUE(v6.code_lockout(ip("2001:db8::2"), t0));
    EXPECT_FALSE(v6.code_lockout(ip("2001:db8:0:1::1"), t0));
    // The server-wide bucket of wrong codes.
    Limits many(30, 10, 200, false, t0);
    for (int i = 0; i < 1000; ++i) {
        const std::string addr = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        many.count_code(ip(addr.c_str()), false, t0);
    }
    EXPECT_LT(many.code_bucket.tokens(), 1.0);
}

TEST(AbuseLimits, RecordMapIsPrunedAtTenThousand) {
    const clock::Instant t0 = clock::monotonic_now();
    Limits l(30, 10, 200, false, t0);
    for (int i = 0; i < 10000; ++i) {
        const std::string addr = "10." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) +
                                 "." + std::to_string(i % 256);
        (void)l.record_for(AddrKey::keys_of(ip(addr.c_str()))[0], t0 + std::chrono::milliseconds(i));
    }
    ASSERT_EQ(l.records.size(), 10000u);
    (void)l.record_for(AddrKey::keys_of(ip("192.0.2.200"))[0], t0 + 20s);
    EXPECT_EQ(l.records.size(), 4999u + 1u);
    // The newest ones stayed.
    EXPECT_TRUE(l.records.count(AddrKey::keys_of(ip("10.0.39.15"))[0]));
    EXPECT_FALSE(l.records.count(AddrKey::keys_of(ip("10.0.0.1"))[0]));
}

}  // namespace
}  // namespace corvanta::store
