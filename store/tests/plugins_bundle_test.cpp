// Plugin bundles: the byte layout and its refusals, the asset name rule, the directory version rule and
// the order of the acceptance check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanta/store/plugins/bundle.hpp"
#include "plugins_fixtures.hpp"

namespace {

using namespace corvanta::store::plugins;
using Bytes = std::vector<std::uint8_t>;

// Low byte first, whatever the machine's own order: 33 becomes 21 00 00 00 in hex.
void put_u32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The length goes ahead of the bytes and nothing ends them, so an empty block is four zero bytes.
void put_block(Bytes& b, std::string_view s) {
    put_u32(b, static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}
// A bundle starts with these bytes, followed by the manifest block, the code block, the asset
// count, and a name block and a data block for each asset. The tests build this by hand so that
// they can also build it wrong.
Bytes magic() {
    return Bytes(kBundleMagic.begin(), kBundleMagic.end());
}

// Turns success into "ok", so that one table can hold bundles that read and bundles that are
// refused.
std::string read_error(const Bytes& b, std::uint64_t limit = 1 << 20) {
    auto r = Bundle::read(b, limit);
    return r.ok() ? "ok" : r.error();
}

TEST(PluginBundle, ReadsTheLayout) {
    Bundle b;
    b.manifest = "{\"id\": \"x\"}";
    b.code = {0x00, 0x61, 0x73, 0x6D};
    // The highest number of assets allowed, with sizes from 0 to 31 bytes, so an empty asset makes
    // the round trip too.
    for (int i = 0; i < 32; ++i)
        b.assets.push_back({"a" + std::to_string(i), Bytes(static_cast<std::size_t>(i), 7)});
    Bytes bytes = b.write();
    auto r = Bundle::read(bytes, bytes.size());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->manifest, b.manifest);
    EXPECT_EQ(r->code, b.code);
    EXPECT_EQ(r->assets, b.assets);

    // An empty manifest, an empty module and no assets read (the checks refuse them later).
    Bytes empty = magic();
    put_block(empty, "");
    put_block(empty, "");
    put_u32(empty, 0);
    EXPECT_EQ(read_error(empty), "ok");
}

TEST(PluginBundle, ReadRefusals) {
    Bytes empty = magic();
    put_block(empty, "");
    put_block(empty, "");
    put_u32(empty, 0);

    // The count written and the assets that follow are set apart, so a bundle can promise more
    // than it holds.
    auto with_count = [](std::uint32_t count, int present) {
        Bytes b = magic();
        put_block(b, "{}");
        put_block(b, "");
        put_u32(b, count);
        for (int i = 0; i < present; ++i) {
            put_block(b, "n" + std::to_string(i));
            put_block(b, "d");
        }
        return b;
    };
    Bytes trailing = empty;
    trailing.push_back(0);
    Bytes bad_manifest = magic();
    // 0xC3 opens a two-byte UTF-8 character, and "(" can't be its second byte.
    put_block(bad_manifest, "\xC3(");
    Bytes bad_name = magic();
    put_block(bad_name, "{}");
    put_block(bad_name, "");
    put_u32(bad_name, 1);
    put_block(bad_name, "\xFF");
    put_block(bad_name, "");
    Bytes long_manifest = magic();
    put_u32(long_manifest, 100);
    long_manifest.push_back('{');
    Bytes huge_module = magic();
    put_block(huge_module, "{}");
    // The length field ends at byte 18. In 32 bits, 18 + 0xFFFFFFFF wraps round to 17, which would
    // look like a position inside the bundle, so the length has to be held against the bytes that
    // are left.
    put_u32(huge_module, 0xFFFFFFFF);
    Bytes huge_asset = with_count(1, 0);
    put_block(huge_asset, "a");
    // The same for an asset's data: 31 + 0xFFFFFFF0 would wrap to 15.
    put_u32(huge_asset, 0xFFFFFFF0);

    struct Case {
        Bytes bytes;
        std::string message;
    };
    // Order matters in some cases. Bytes without the full opening mark, even none at all, aren't a
    // bundle rather than one cut short. A count of 0xFFFFFFFF with no assets is refused for the
    // count, so the count is checked before the first asset is read.
    const std::vector<Case> cases = {
        {Bytes{'C', 'V', 'P', 'L', 'U', 'G', 'B'}, "that isn't a Corvanta plugin bundle"},
        {Bytes{'C', 'V', 'P', 'L', 'U', 'G', 'B', '2'}, "that isn't a Corvanta plugin bundle"},
        {Bytes{}, "that isn't a Corvanta plugin bundle"},
        {magic(), "the bundle is cut short"},
        {long_manifest, "the bundle is cut short"},
        {huge_module, "the bundle is cut short"},
        {huge_asset, "the bundle is cut short"},
        {Bytes(empty.begin(), empty.end() - 1), "the bundle is cut short"},
        {bad_manifest, "the bundle's manifest isn't UTF-8 text"},
        {bad_name, "the bundle's asset name isn't UTF-8 text"},
        {with_count(33, 33), "the bundle has more than 32 assets"},
        {with_count(0xFFFFFFFF, 0), "the bundle has more than 32 assets"},
        {with_count(32, 32), "ok"},
        {with_count(2, 1), "the bundle is cut short"},
        {trailing, "1 bytes after the bundle"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_error(c.bytes), c.message) << c.message;

    // The caller's limit: a bundle exactly at it reads, one byte more is refused in KiB.
    Bytes big = magic();
    put_block(big, "");
    // Leaves room for the 8 opening bytes, the two block lengths and the asset count, which brings
    // the whole to 1048576 bytes.
    put_block(big, std::string(1048576 - 8 - 4 - 4 - 4, 'x'));
    put_u32(big, 0);
    ASSERT_EQ(big.size(), 1048576u);
    EXPECT_EQ(read_error(big, 1048576), "ok");
    // At 1048577 bytes the size is refused before the layout is looked at, or the message would be
    // about 1 byte after the bundle. The size is shown in whole KB, rounded down, so both numbers
    // read 1024.
    big.push_back(0);
    EXPECT_EQ(read_error(big, 1048576), "the bundle is 1024 KB, over the 1024 KB limit");
}

TEST(PluginBundle, AssetNames) {
    // con1 and com10 pass because a device name is matched whole: con takes no digit, and com
    // takes a single one.
    for (const char* ok : {"icon.png", "a-b_c.9", "con1.txt", "com10", "x", "Logo.PNG"})
        EXPECT_TRUE(check_asset_name(ok).ok()) << ok;
    auto refusal = [](const std::string& shown) {
        return "asset `" + shown + "` must be a plain file name: 1\u201364 letters, digits, `.`, `-` or `_`";
    };
    const std::string long65(65, 'a');
    // Device names are refused in upper or lower case and with extensions after them:
    // Lpt3.data.png is judged by what stands before its first dot.
    for (std::string bad :
         {std::string(".hidden"), std::string("x."), std::string("a/b"), std::string("..\\x"),
          std::string("aux"), std::string("Nul.txt"), std::string("COM7.png"), std::string("lpt0"),
          std::string("CON"), std::string("Lpt3.data.png"), std::string(""), std::string("a b"),
          std::string("caf\u00e9"), long65}) {
        auto r = check_asset_name(bad);
        ASSERT_FALSE(r.ok()) << bad;
        // The message quotes at most 40 characters of a name, so the 65 letters appear as 40.
        EXPECT_EQ(r.error(), refusal(bad == long65 ? std::string(40, 'a') : bad)) << bad;
    }
}

TEST(PluginBundle, CheckOrderAndMessages) {
    using plugin_fixtures::manifest_json;
    auto check = [](const Bytes& bytes) {
        auto b = Bundle::read(bytes, 1 << 24);
        EXPECT_TRUE(b.ok());
        auto m = b->check();
        return m.ok() ? "ok" : m.error();
    };
    const Bytes good = plugin_fixtures::good_module();
    // This module has a memory but doesn't export it. Paired with a faulty manifest it gives a
    // bundle two faults, and the message then shows which check comes first.
    const Bytes no_memory = plugin_fixtures::wat(
        "(module (memory 1) (func (export \"corvanta_run\") (param i32) (result i32) local.get 0))");

    EXPECT_EQ(check(plugin_fixtures::bundle_bytes(manifest_json())), "ok");
    // One byte over 256 KB. Blanks aren't a JSON manifest either, so the answer shows that the
    // size is checked before the text is parsed.
    EXPECT_EQ(check(plugin_fixtures::bundle_bytes(std::string(262145, ' '))),
              "the manifest is larger than 256 KB");
    EXPECT_EQ(check(plugin_fixtures::bundle_bytes("{}", no_memory)),
              "manifest: missing field `id` at line 1 column 2");
    // Each part has to fit in 64 bits: 18446744073709551615 is the highest that does, and one more
    // is refused below. Leading zeros are accepted.
    for (const char* v : {"1", "1.2.3.4", "01.0", "18446744073709551615"})
        EXPECT_EQ(check(plugin_fixtures::bundle_bytes(manifest_json("p", v))), "ok") << v;
    const std::string long_version = std::string(32, '1');
    for (std::string v :
         {std::string(""), std::string("1.2.3.4.5"), std::string("1..2"), std::string("1.0."),
          std::string("v1"), std::string("+1"), std::string("1.-2"), std::string("18446744073709551616")})
        EXPECT_EQ(
            check(plugin_fixtures::bundle_bytes(manifest_json("p", v), no_memory)),
            "a plugin in a directory needs a version of 1\u20134 numbers like 1.0.0 in its manifest (got `" +
                v + "`)")
            << v;
    // The version is good here, so the check gets as far as the module. The plugin's name leads
    // the message with its outer spaces removed.
    EXPECT_EQ(check(plugin_fixtures::bundle_bytes(manifest_json("p", "1.0", "  Sticky Notes "), no_memory)),
              "Sticky Notes: not a valid plugin module: it doesn't export its `memory`");
    EXPECT_EQ(check(plugin_fixtures::bundle_bytes(manifest_json(), good, {{"a.png", {}}, {"aux.png", {}}})),
              "asset `aux.png` must be a plain file name: 1\u201364 letters, digits, `.`, `-` or `_`");
    // Names that differ only in case count as the same, and the message quotes the second one.
    EXPECT_EQ(
        check(plugin_fixtures::bundle_bytes(manifest_json(), good, {{"Logo.png", {1}}, {"logo.PNG", {2}}})),
        "two assets are called `logo.PNG`");

    // Built in memory because read refuses 33 assets before check could be called; check keeps the
    // limit on its own, with its own wording.
    Bundle many;
    many.manifest = manifest_json();
    many.code = good;
    for (int i = 0; i < 33; ++i)
        many.assets.push_back({"a" + std::to_string(i), {}});
    auto m = many.check();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), "more than 32 assets");
}

TEST(PluginBundle, Digest) {
    // Known SHA-256 results for no bytes and for "abc", written as 64 lowercase hex digits.
    EXPECT_EQ(sha256_hex(Bytes{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(Bytes{'a', 'b', 'c'}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
