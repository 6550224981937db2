/*
 * Checks the address written into links: the public one when it is set, else the listen address,
 * with an unspecified listen address replaced by one that others can reach.
 */
#include <gtest/gtest.h>

#include "corvanta/server/config/link_address.hpp"

namespace corvanta::server {
namespace {

// A failure is recorded and gives an empty text, so the caller's comparison fails too and the test
// goes on.
std::string link_of(const Config& c, const char* listen) {
    auto a = link_address(c, *SockAddr::parse(listen));
    EXPECT_TRUE(a.ok()) << listen;
    return a.ok() ? a->text() : std::string();
}

TEST(LinkAddress, FromTheListenAddressOrThePublicOne) {
    Config c;
    EXPECT_EQ(link_of(c, "127.0.0.1:47900"), "ws://127.0.0.1:47900/");
    EXPECT_EQ(link_of(c, "[::1]:5"), "ws://[::1]:5/");
    EXPECT_EQ(link_of(c, "192.168.1.20:47900"), "ws://192.168.1.20:47900/");
    c.public_url = "  ";
    EXPECT_EQ(link_of(c, "127.0.0.1:1"), "ws://127.0.0.1:1/");
    // The scheme is lowercased, the host keeps its case, and port 443 and the closing slash are
    // added. The listen address plays no part.
    c.public_url = "WSS://Studio/collab";
    EXPECT_EQ(link_of(c, "0.0.0.0:1"), "wss://Studio:443/collab/");
    c.public_url = "ws://x/?key=1";
    auto bad = link_address(c, *SockAddr::parse("127.0.0.1:1"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "`public_url` can't have a query (no keys or tokens in it)");
}

TEST(LinkAddress, UnspecifiedTakesTheLanAddressOrLoopback) {
    const Config c;
    const auto lan = lan_address();
    const std::string v4 = link_of(c, "0.0.0.0:47900");
    const std::string v6 = link_of(c, "[::]:47900");
    // The result depends on the machine's network, so both outcomes are covered.
    if (lan) {
        EXPECT_FALSE(lan->is_loopback());
        EXPECT_FALSE(lan->is_unspecified());
        SockAddr with_port = *lan;
        with_port.port = 47900;
        EXPECT_EQ(v4, "ws://" + with_port.to_string() + "/");
        EXPECT_EQ(v6, v4);  // the LAN address may be of the other family
    } else {
        EXPECT_EQ(v4, "ws://127.0.0.1:47900/");
        EXPECT_EQ(v6, "ws://[::1]:47900/");
    }
}

}  // namespace
}  // namespace corvanta::server
