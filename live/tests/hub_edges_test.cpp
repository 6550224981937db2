// Edges of the hub's round that cross its parts: the loop waking for a held presence with nothing
// else to do, a welcome's exemption from the per-address cap, a shed connection's departure reaching
// the others in the same flush, and a removed file taking its removed addresses with it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hub_test_util.hpp"

namespace corvanta::live::hub::testing {
namespace {

using namespace std::chrono_literals;

uint64_t seq_of(const State& hub, std::string_view file) {
    auto live = file_presence(hub, file);
    EXPECT_TRUE(live.has_value());
    return live ? live->seq : 0;
}

TEST(HubEdges, TheLoopWakesForAHeldPresenceWithoutAnotherEvent) {
    HubFixture f;
    FakeConn& a = f.member("f1", "Ann");
    FakeConn& b = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
    a.take();
    f.hub.now = [] { return clock::monotonic_now(); };

    EventSender tx = std::move(f.tx);
    // Two presences at once: the first goes at once, the second is held for 33 ms.
    for (double x : {1.0, 2.0}) {
        doc::Presence p;
        p.place = doc::PresencePlace{1, x, 0};
        ASSERT_TRUE(tx.send(a.message(CM{p})).ok());
    }
    std::thread hub_thread([&] { run(f.hub); });

    std::vector<double> seen;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (seen.size() < 2 && std::chrono::steady_clock::now() < until) {
        for (const auto& s : b.take())
            if (s.message)
                if (auto* p = s.message->get_if<SM::Presence>()) seen.push_back(p->presence.place->x);
        std::this_thread::sleep_for(2ms);
    }
    { auto drop = std::move(tx); }  // every sender gone: the hub stops
    hub_thread.join();
    EXPECT_EQ(seen, (std::vector<double>{1.0, 2.0}));
}

TEST(HubEdges, AWelcomePassesTheAddressCapAndWhatFollowsIsHeldToIt) {
    HubFixture f;
    net::SharedCounter at_address;
    at_address.add(32);  // another connection of the address already has 32 bytes queued
    auto owned = std::make_unique<FakeConn>(50, net::IpAddr::v4(192, 0, 2, 50), f.server_queued, 1024,
                                            UINT64_MAX, UINT64_MAX, at_address, 64);
    FakeConn& c = *owned;
    f.conns.push_back(std::move(owned));
    f.round(c.hello(join_hello("f1", "edit-token", "Cap")));
    ASSERT_TRUE(c.admitted());
    auto sent = f.received(c);
    const auto* w = find<SM::Welcome>(sent);
    ASSERT_NE(w, nullptr);
    // The welcome alone is larger than the room the address has left.
    EXPECT_GT(conn::encode(SM{*w})->size(), 32u);
    EXPECT_NE(find<doc::Person>(sent), nullptr);
    EXPECT_TRUE(f.hub.clients.contains(c.id));

    // A relayed batch is held to the address's cap: this connection can't keep up and goes.
    FakeConn& a = f.member("f1", "Ann");
    c.take();
    f.round(a.message(changes(seq_of(f.hub, "f1"), 1, std::string(100, 'n'))));
    EXPECT_FALSE(f.hub.clients.contains(c.id));
    EXPECT_TRUE(c.shut_down());
    EXPECT_TRUE(f.hub.clients.contains(a.id));
}

TEST(HubEdges, AShedConnectionsDepartureReachesTheOthersInTheSameFlush) {
    HubFixture f;
    FakeConn& a = f.member("f1", "Ann");
    FakeConn& b = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
    auto owned = std::make_unique<FakeConn>(70, net::IpAddr::v4(192, 0, 2, 70), f.server_queued, 4);
    FakeConn& tiny = *owned;
    f.conns.push_back(std::move(owned));
    f.round(tiny.hello(join_hello("f1", "edit-token", "Tiny")));
    ASSERT_TRUE(tiny.admitted());
    f.received(tiny);
    const ClientId tiny_id = f.client_of(tiny);
    a.take();
    b.take();

    bool gone = false;
    for (int i = 1; i <= 16 && !gone; ++i) {
        f.round(a.message(changes(seq_of(f.hub, "f1"), i, "n" + std::to_string(i))));
        gone = !f.hub.clients.contains(tiny.id);
        auto sent = b.take();
        const auto* left = find<SM::Left>(sent);
        if (gone) {
            ASSERT_NE(left, nullptr) << "round " << i;
            EXPECT_EQ(left->client, tiny_id);
        } else {
            EXPECT_EQ(left, nullptr);
        }
    }
    EXPECT_TRUE(gone);
    EXPECT_TRUE(tiny.shut_down());
}

TEST(HubEdges, AConnectionLetGoInAFlushGetsNothingAfterTheMessageItCouldntTake) {
    HubFixture f;
    FakeConn& a = f.member("f1", "Ann");
    FakeConn& b = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
    auto owned = std::make_unique<FakeConn>(70, net::IpAddr::v4(192, 0, 2, 70), f.server_queued, 1024, 600);
    FakeConn& small = *owned;
    f.conns.push_back(std::move(owned));
    f.round(small.hello(join_hello("f1", "edit-token", "Small")));
    ASSERT_TRUE(small.admitted());
    f.received(small);
    a.take();
    b.take();

    // Ann's second batch is over the connection's cap behind her first; her third, in the same round,
    // would fit.
    const uint64_t base = seq_of(f.hub, "f1");
    f.round(a.message(changes(base, 1, "a")), a.message(changes(base, 2, std::string(700, 'n'))),
            a.message(changes(base, 3, "c")));
    EXPECT_FALSE(f.hub.clients.contains(small.id));
    EXPECT_TRUE(small.shut_down());
    const auto sent = small.take();
    ASSERT_EQ(count<SM::Batch>(sent), 1u);
    EXPECT_LT(conn::encode(*sent.front().message)->size(), 100u);
    EXPECT_EQ(count<SM::Batch>(b.take()), 3u);
}

TEST(HubEdges, ARemovedFileForgetsItsRemovedAddresses) {
    HubFixture f;
    f.member("f1", "Ann");
    FakeConn& b = f.member("f1", "Bob", net::IpAddr::v4(192, 0, 2, 2));
    FakeConn& admin = f.conn(net::IpAddr::v4(203, 0, 113, 1));
    f.round(admin.hello(CM{CM::ManageHello{2, "right-key", "cli/1"}}));
    admin.take();
    ASSERT_FALSE(remove_person(f.hub, "f1", f.client_of(b)));
    ASSERT_TRUE(f.hub.removed.contains("f1"));

    f.disk->next_outcome = {doc::ManageReply{doc::ManageReply::Done{}}, {}, std::string("f1"), {}};
    f.round(admin.message(CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::ListFiles{}}}}));
    EXPECT_FALSE(f.hub.rooms.contains("f1"));
    EXPECT_FALSE(f.hub.removed.contains("f1"));
    EXPECT_TRUE(f.hub.clients.contains(admin.id));
}

}  // namespace
}  // namespace corvanta::live::hub::testing
