/*
 * Pins down how typed server addresses and socket addresses are read, refused and written back.
 * The tests are tables of inputs run through the two parsers, with the expected text beside each
 * input, so a change in normalisation shows up as a changed string. Refusals are compared by their
 * exact message, which also fixes the order in which the parts of an address are checked. The link
 * tests build ServerAddress values directly and so don't depend on the parser.
 */
#include <gtest/gtest.h>

#include "corvanta/server/config/address.hpp"

namespace corvanta::server {
namespace {

struct Good {
    const char* in;
    const char* text;
    const char* host;
};

TEST(ServerAddress, ReadsTypedAddresses) {
    const Good cases[] = {
        {"ws://192.168.1.20:47900/", "ws://192.168.1.20:47900/", "192.168.1.20:47900"},
        {"WSS://Studio/collab", "wss://Studio:443/collab/", "Studio:443"},
        {"  \"<ws://studio>\" ", "ws://studio:80/", "studio:80"},
        {"ws://studio", "ws://studio:80/", "studio:80"},
        {"ws://[::1]/", "ws://[::1]:80/", "[::1]:80"},
        {"ws://[::1]:47900/", "ws://[::1]:47900/", "[::1]:47900"},
        {"ws://studio:1?x=1", "ws://studio:1/", "studio:1"},
        {"wss://a.b-c.example:8443/x_y~z/", "wss://a.b-c.example:8443/x_y~z/", "a.b-c.example:8443"},
    };
    for (const auto& c : cases) {
        auto r = parse_server_address(c.in);
        // An ASSERT, not an EXPECT, because the lines below dereference r.
        ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
        EXPECT_EQ(r->address.text(), c.text) << c.in;
        EXPECT_EQ(r->address.host, c.host) << c.in;
    }
}

TEST(ServerAddress, RefusesWithTheFirstFault) {
    // One character over the longest host name accepted; ok_name, at 253, is the longest and is
    // tried after the table.
    const std::string long_name(254, 'a');
    const std::string ok_name(253, 'a');
    const std::string long_path = "/" + std::string(256, 'p');
    // Where two parts are wrong, the earlier one is named: a space in both host and path gives the
    // host's message. The address with 2048 letters is refused as no server address at all, while
    // a 254-letter host gets the host's message. %ff is proper hex, but that byte never occurs in
    // UTF-8.
    const std::pair<std::string, std::string_view> cases[] = {
        {"http://x", kAddressNotServer},
        {"ws:/studio", kAddressNotServer},
        {"\" ws://studio\"", kAddressNotServer},
        {"ws://" + std::string(2048, 'a'), kAddressNotServer},
        {"ws://::1/", kAddressBadHost},
        {"ws://studio:0/", kAddressBadHost},
        {"ws://studio:65536/", kAddressBadHost},
        {"ws://studio:+80/", kAddressBadHost},
        {"ws://:80/", kAddressBadHost},
        {"ws://-studio:80/", kAddressBadHost},
        {"ws://" + long_name + ":80/", kAddressBadHost},
        {"ws://bad host/with space", kAddressBadHost},
        {"ws://studio/a b", kAddressBadPath},
        {"ws://studio/a%20", kAddressBadPath},
        {"ws://studio" + long_path, kAddressBadPath},
        {"ws://studio:1/?key=%zz", kBrokenEscape},
        {"ws://studio:1/?key=%4", kBrokenEscape},
        {"ws://studio:1/?key=%ff", kBrokenEscape},
    };
    for (const auto& [in, want] : cases) {
        auto r = parse_server_address(in);
        ASSERT_FALSE(r.ok()) << in;
        EXPECT_EQ(r.error(), want) << in;
    }
    EXPECT_TRUE(parse_server_address("ws://" + ok_name + ":80/").ok());
    // The cut path is a slash and 255 letters, 256 characters in all. It is accepted and then
    // gains its closing slash, hence 257 below; the limit applies to the path as typed.
    auto edge = parse_server_address("ws://studio" + long_path.substr(0, 256));
    ASSERT_TRUE(edge.ok());
    EXPECT_EQ(edge->address.path.size(), 257u);
}

TEST(ServerAddress, ReadsTheQuery) {
    // A bare plus means a space and %2B a real plus, so pluses must be replaced before the escapes
    // are decoded, or both would end as spaces.
    auto r = parse_server_address("ws://studio:1/?key=a%2Bb+c");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->query.size(), 1u);
    EXPECT_EQ(r->query[0].first, "key");
    EXPECT_EQ(r->query[0].second, "a+b c");
    // Empty pieces between ampersands add no entry, whereas a name without an equals sign, below,
    // is kept with an empty value.
    EXPECT_TRUE(parse_server_address("ws://studio:1/?&&")->query.empty());
    auto flag = parse_server_address("ws://studio:1/?flag");
    ASSERT_EQ(flag->query.size(), 1u);
    EXPECT_EQ(flag->query[0], (std::pair<std::string, std::string>{"flag", ""}));
}

TEST(ServerAddress, LinkTexts) {
    const ServerAddress plain{"192.168.1.20:47900", "/", Scheme::Ws};
    EXPECT_EQ(plain.join_link("F", "T"), "corvanta://join?host=192.168.1.20:47900&file=F&token=T");
    EXPECT_EQ(plain.web_link("F", "T"), "ws://192.168.1.20:47900/?file=F&token=T");
    // The short host= form can carry neither a path nor a scheme, so a path other than / or a wss
    // scheme switches the link to server= with the whole address.
    const ServerAddress pathed{"192.168.1.20:47900", "/app/", Scheme::Ws};
    EXPECT_EQ(pathed.join_link("F", "T"),
              "corvanta://join?server=ws://192.168.1.20:47900/app/&file=F&token=T");
    const ServerAddress secure{"studio:443", "/", Scheme::Wss};
    EXPECT_EQ(secure.join_link("F", "T"), "corvanta://join?server=wss://studio:443/&file=F&token=T");
    EXPECT_EQ(secure.web_link("F", "T"), "wss://studio:443/?file=F&token=T");
}

TEST(SockAddr, ParsesAndWrites) {
    const std::pair<const char*, const char*> good[] = {
        {"127.0.0.1:47900", "127.0.0.1:47900"},
        {"[::1]:80", "[::1]:80"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"[::]:47900", "[::]:47900"},
        {"1.2.3.4:065535", "1.2.3.4:65535"},
    };
    for (const auto& [in, out] : good) {
        auto a = SockAddr::parse(in);
        ASSERT_TRUE(a) << in;
        EXPECT_EQ(a->to_string(), out);
    }
    // IPv6 needs brackets and IPv4 mustn't have them. The parser doesn't trim either, which is why
    // serve() trims the setting first.
    for (const char* bad : {"localhost:1", "127.0.0.1", "::1:80", "[::1]", "1.2.3.4:65536", "01.2.3.4:1",
                            " 1.2.3.4:1", "1.2.3.4:-1", "[1.2.3.4]:1"}) {
        EXPECT_FALSE(SockAddr::parse(bad)) << bad;
    }
    EXPECT_TRUE(SockAddr::parse("[::1]:1")->is_loopback());
    EXPECT_TRUE(SockAddr::parse("127.9.9.9:1")->is_loopback());
    EXPECT_FALSE(SockAddr::parse("[::2]:1")->is_loopback());
    // The wildcard address becomes the loopback of its own family with the port kept; other
    // addresses come back unchanged.
    EXPECT_EQ(SockAddr::parse("0.0.0.0:47900")->unspecified_to_loopback().to_string(), "127.0.0.1:47900");
    EXPECT_EQ(SockAddr::parse("[::]:47900")->unspecified_to_loopback().to_string(), "[::1]:47900");
    EXPECT_EQ(SockAddr::parse("10.0.0.1:5")->unspecified_to_loopback().to_string(), "10.0.0.1:5");
}

}  // namespace
}  // namespace corvanta::server
