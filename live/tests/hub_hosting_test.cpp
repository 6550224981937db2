// Hosting over real loopback sockets with this project's WebSocket client: people join a file through
// a link, get their colours and names, relay batches, and everyone is told to reconnect at the stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "conn_fixture.hpp"
#include "corvanta/live/hosting.hpp"
#include "hub_test_util.hpp"

namespace corvanta::live::hub::testing {
namespace {

using live::testing::TestClient;

// Each test that needs a live hosting builds its own, so rooms, client ids and disk contents start
// fresh. The disk is shared: the store inside the hosting and the test hold the same FakeDisk,
// which lets a test inspect what was written even after the stop.
struct Server {
    std::shared_ptr<FakeDisk> disk = std::make_shared<FakeDisk>();
    std::optional<Hosting> hosting;

    Server() {
        // Both files accept the same two token strings but map them to different link ids:
        // "edit-token" gives link-edit-f1 in f1 and link-edit-f2 in f2.
        for (const char* id : {"f1", "f2"}) {
            disk->files[id].links["edit-token"] = {std::string("link-edit-") + id, doc::Access::Edit};
            disk->files[id].links["view-token"] = {std::string("link-view-") + id, doc::Access::View};
        }
        uint16_t port = 0;
        net::Socket listener(live::testing::listen_loopback(port));
        auto started = hosting::start(std::move(listener), std::make_unique<FakeStore>(disk), HostingLimits{},
                                      std::nullopt, live::testing::TestServer::fast_timings());
        EXPECT_TRUE(started.ok());
        // A failed start is only recorded here and leaves the optional empty; port() needs a
        // started hosting.
        if (started.ok()) hosting.emplace(std::move(started).value());
    }
    uint16_t port() const { return hosting->port(); }
};

// Reads messages until one of kind T (at most `limit` messages); the others are kept in `seen`.
template <class T>
std::optional<T> until(TestClient& c, std::vector<SM>* seen = nullptr, int limit = 50) {
    // The limit counts messages of every kind. Skipped messages are consumed, so a later call
    // can't find them, and an empty result means either that no message came or that the limit ran
    // out.
    for (int i = 0; i < limit; ++i) {
        auto m = c.next_message();
        if (!m) return std::nullopt;
        if (auto* t = m->get_if<T>()) return *t;
        if (seen) seen->push_back(std::move(*m));
    }
    return std::nullopt;
}

TEST(HubHosting, PeopleJoinThroughALinkRelayBatchesAndAreToldToReconnectAtTheStop) {
    Server s;
    TestClient ann(s.port());
    TestClient bob(s.port());
    ASSERT_TRUE(ann.ok() && bob.ok());
    // Ann is welcomed before Bob says hello, which fixes the order of joining and so who gets
    // which colour.
    ASSERT_TRUE(ann.send(CM{join_hello("f1", "edit-token", "Ann")}));
    auto wa = until<SM::Welcome>(ann);
    ASSERT_TRUE(wa);
    auto pa = until<doc::Person>(ann);
    ASSERT_TRUE(pa);
    EXPECT_EQ(pa->name, "Ann");
    EXPECT_EQ(pa->color, "#0D99FF");

    // A name of only spaces counts as no name, so the room supplies "Guest 1".
    ASSERT_TRUE(bob.send(CM{join_hello("f1", "edit-token", "   ")}));
    auto wb = until<SM::Welcome>(bob);
    ASSERT_TRUE(wb);
    auto pb = until<doc::Person>(bob);
    ASSERT_TRUE(pb);
    EXPECT_EQ(pb->name, "Guest 1");
    EXPECT_EQ(pb->color, "#9747FF");
    // Ann hears that Bob joined.
    auto joined = until<doc::Person>(ann);
    // Ann's own Person message was consumed above, so the next one she reads is Bob's.
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->client, wb->client);

    // Nothing has changed since Ann's welcome, so its sequence number is still the current base;
    // the accepted batch moves the room from 0 to 1.
    ASSERT_TRUE(ann.send(changes(wa->seq, 1, "Renamed")));
    auto relayed = until<SM::Batch>(bob);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->batch->seq, 1u);
    // The sender gets the accepted batch back too.
    ASSERT_TRUE(until<SM::Batch>(ann));

    // A late joiner gets the whole document, batch included.
    TestClient cy(s.port());
    ASSERT_TRUE(cy.send(CM{join_hello("f1", "view-token", "Cy")}));
    auto wc = until<SM::Welcome>(cy);
    ASSERT_TRUE(wc);
    EXPECT_EQ(wc->seq, 1u);
    EXPECT_NE(wc->document.get_if<doc::DocContent::Changes>(), nullptr);

    // The batch reached disk before anyone saw it.
    size_t accepted = 0;
    s.hosting->stop();
    // The journal can hold other kinds of entry, so only accepted batches are counted.
    for (const auto& e : s.disk->files["f1"].synced)
        if (std::holds_alternative<doc::JournalEntry::Accepted>(e.v)) ++accepted;
    EXPECT_EQ(accepted, 1u);
    EXPECT_EQ(s.disk->saves, 1);

    for (TestClient* c : {&ann, &bob, &cy}) {
        // Reading on to the close passes over messages still queued for each client. 1012 is the
        // WebSocket code for a service restart.
        auto r = c->read_until_close();
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.close_code, 1012);
        EXPECT_EQ(r.close_reason, "The server is restarting");
    }
    // A second stop does nothing.
    s.hosting->stop();
}

TEST(HubHosting, ARemovedPersonGets1001AndCantRejoinFromThatAddress) {
    Server s;
    // Bob stays to keep the room alive: when the last member leaves, the room closes and its
    // removed addresses are forgotten.
    TestClient bob(s.port());
    ASSERT_TRUE(bob.send(CM{join_hello("f1", "edit-token", "Bob")}));
    ASSERT_TRUE(until<SM::Welcome>(bob));
    TestClient ann(s.port());
    ASSERT_TRUE(ann.send(CM{join_hello("f1", "edit-token", "Ann")}));
    auto wa = until<SM::Welcome>(ann);
    ASSERT_TRUE(wa);
    TestClient admin(s.port());
    ASSERT_TRUE(admin.send(CM{CM::ManageHello{2, "right-key", "cli/1"}}));
    // This consumes the answer to the hello, so the next Manage message is the answer to the
    // removal.
    ASSERT_TRUE(until<SM::Manage>(admin));
    ASSERT_TRUE(
        admin.send(CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::RemovePerson{"f1", wa->client}}}}));
    auto done = until<SM::Manage>(admin);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->reply.is<doc::ManageReply::Done>());

    auto r = ann.read_until_close();
    EXPECT_EQ(r.close_code, 1001);
    EXPECT_EQ(r.close_reason, "You were removed from this session. Your copy stays open");
    // A removal ends with the close alone; a Refused message would make it look like a rejected
    // join.
    for (const auto& m : r.messages)
        EXPECT_FALSE(m.is<SM::Refused>());
    // Bob hears that Ann left.
    ASSERT_TRUE(until<SM::Left>(bob));

    // While the room lives, that address can't come back, even with a valid link.
    TestClient again(s.port());
    // All clients here connect over loopback and share one address. Bob's open session survives
    // the removal, but a new join to f1 is refused.
    ASSERT_TRUE(again.send(CM{join_hello("f1", "edit-token", "Ann")}));
    EXPECT_EQ(again.refusal(), "you were removed from this session");
    // Other files are open to it.
    TestClient elsewhere(s.port());
    // Removed addresses are kept per file, so the same address and token still open f2.
    ASSERT_TRUE(elsewhere.send(CM{join_hello("f2", "edit-token", "Ann")}));
    EXPECT_TRUE(until<SM::Welcome>(elsewhere));
    s.hosting->stop();
}

TEST(HubHosting, AddressTexts) {
    auto v4 = [](const char* ip, uint16_t port) {
        // sockaddr_storage has room and alignment for either family; address_text has to tell them
        // apart by the family field.
        sockaddr_storage st{};
        auto* s = reinterpret_cast<sockaddr_in*>(&st);
        s->sin_family = AF_INET;
        s->sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &s->sin_addr);
        return st;
    };
    auto v6 = [](const char* ip, uint16_t port) {
        sockaddr_storage st{};
        auto* s = reinterpret_cast<sockaddr_in6*>(&st);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(port);
        ::inet_pton(AF_INET6, ip, &s->sin6_addr);
        return st;
    };
    EXPECT_EQ(hosting::address_text(v4("0.0.0.0", 8080)), "0.0.0.0:8080");
    // Brackets keep the colons of an IPv6 address apart from the one before the port.
    EXPECT_EQ(hosting::address_text(v6("::", 8080)), "[::]:8080");
    EXPECT_EQ(hosting::address_text(v4("192.168.1.10", 80)), "192.168.1.10:80");
    EXPECT_EQ(hosting::address_text(v6("2001:db8::1", 443)), "[2001:db8::1]:443");
}

}  // namespace
}  // namespace corvanta::live::hub::testing
