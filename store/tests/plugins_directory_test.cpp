// The plugin directory across restarts: publish, list, fetch, unpublish, the index file, damaged
// indexes and entries, the caps and the send budget.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "corvanta/base/hash.hpp"
#include "corvanta/store/plugins/bundle.hpp"
#include "corvanta/store/plugins/directory.hpp"
#include "plugins_fixtures.hpp"

namespace {

using namespace corvanta::store;
using corvanta::doc::DirectoryReply;
using corvanta::doc::DirectoryRequest;
using plugin_fixtures::bundle_bytes;
using plugin_fixtures::manifest_json;
using plugin_fixtures::TempDir;
using Bytes = std::vector<std::uint8_t>;
using Req = DirectoryRequest;
using Rep = DirectoryReply;
namespace fs = std::filesystem;

const std::string kKeyNeeded =
    "publishing and unpublishing plugins needs the server's key (ws://host:port/?key=\u2026)";

std::string failed(const DirectoryReply& r) {
    if (const auto* f = r.get_if<Rep::Failed>()) return f->reason;
    return "(not failed)";
}

// A directory over one data folder, reloaded at will like a server restart.
class Dir {
  public:
    explicit Dir(DirectoryLimits limits = {}) : limits_(limits) { reload(); }

    std::vector<std::string> reload() {
        auto loaded = Directory::load(data_.path(), limits_, t0_);
        dir_.emplace(std::move(loaded.directory));
        return loaded.notices;
    }
    void set_limits(DirectoryLimits l) { limits_ = l; }
    Directory& operator*() { return *dir_; }
    Directory* operator->() { return &*dir_; }
    fs::path data() const { return data_.path(); }
    fs::path folder() const { return data_.path() / "plugins"; }
    fs::path index() const { return folder() / "index.json"; }

    DirectoryReply publish(const Bytes& bundle, bool key = true) {
        return dir_->handle(key, Req::PublishPlugin{bundle}, t0_);
    }
    DirectoryReply publish(const std::string& id, const std::string& version, const std::string& name = "P",
                           const std::string& extra = "") {
        return publish(bundle_bytes(manifest_json(id, version, name, extra)));
    }
    DirectoryReply list(const std::string& query = "") {
        return dir_->handle(false, Req::ListPlugins{query}, t0_);
    }
    DirectoryReply fetch(const std::string& id, std::optional<std::string> version = std::nullopt,
                         std::chrono::milliseconds after = std::chrono::milliseconds(0)) {
        return dir_->handle(false, Req::FetchPlugin{id, std::move(version)}, t0_ + after);
    }
    DirectoryReply unpublish(const std::string& id, std::optional<std::string> version = std::nullopt,
                             bool key = true) {
        return dir_->handle(key, Req::UnpublishPlugin{id, std::move(version)}, t0_);
    }
    std::vector<std::string> listed_ids(const std::string& query = "") {
        std::vector<std::string> ids;
        auto r = list(query);
        if (const auto* l = r.get_if<Rep::List>())
            for (const auto& e : l->plugins)
                ids.push_back(e.id);
        return ids;
    }

  private:
    TempDir data_;
    DirectoryLimits limits_;
    corvanta::clock::Instant t0_ = corvanta::clock::monotonic_now();
    std::optional<Directory> dir_;
};

TEST(PluginDirectory, PublishListFetchUnpublishAcrossRestarts) {
    Dir d;
    EXPECT_TRUE(d.reload().empty());
    EXPECT_FALSE(fs::exists(d.folder()));  // loading creates nothing
    EXPECT_TRUE(d.listed_ids().empty());

    const Bytes bundle = bundle_bytes(manifest_json("sticky", "1.0.0", "Sticky Notes",
                                                    R"(, "author": "Ann", "description": "Notes that stick",
                                                       "api": 4, "widget": true,
                                                       "permissions": {"access": "write", "commands": ["selection.*"]})"));
    auto pub = d.publish(bundle);
    ASSERT_TRUE(pub.is<Rep::Published>()) << failed(pub);
    const PluginEntry entry = pub.get_if<Rep::Published>()->entry;
    EXPECT_EQ(entry.id, "sticky");
    EXPECT_EQ(entry.name, "Sticky Notes");
    EXPECT_EQ(entry.version, "1.0.0");
    EXPECT_EQ(entry.author, "Ann");
    EXPECT_EQ(entry.description, "Notes that stick");
    EXPECT_EQ(entry.api, 4u);
    EXPECT_EQ(entry.access, "write");
    EXPECT_EQ(entry.commands, std::vector<std::string>{"selection.*"});
    EXPECT_TRUE(entry.widget);
    EXPECT_EQ(entry.bytes, bundle.size());
    EXPECT_EQ(entry.sha256, plugins::sha256_hex(bundle));
    EXPECT_GT(entry.published, 0u);
    EXPECT_TRUE(entry.versions.empty());
    EXPECT_EQ(plugin_fixtures::read_file(directory::bundle_path(d.folder(), entry.sha256)), bundle);

    // The index file: pretty, keys in order, no line feed at the end.
    auto index = plugin_fixtures::read_file(d.index());
    const std::string text(index.begin(), index.end());
    const std::string want =
        "[\n  {\n    \"id\": \"sticky\",\n    \"name\": \"Sticky Notes\",\n    \"version\": \"1.0.0\",\n"
        "    \"description\": \"Notes that stick\",\n    \"author\": \"Ann\",\n    \"api\": 4,\n"
        "    \"access\": \"write\",\n    \"commands\": [\n      \"selection.*\"\n    ],\n"
        "    \"widget\": true,\n    \"bytes\": " +
        std::to_string(bundle.size()) + ",\n    \"sha256\": \"" + entry.sha256 +
        "\",\n    \"published\": " + std::to_string(entry.published) + ",\n    \"versions\": []\n  }\n]";
    EXPECT_EQ(text, want);

    ASSERT_TRUE(d.publish("sticky", "1.2.0", "Sticky Notes 2").is<Rep::Published>());
    ASSERT_TRUE(d.publish("sticky", "1.10.0", "Sticky Notes 10").is<Rep::Published>());
    EXPECT_TRUE(d.reload().empty());
    ASSERT_EQ(d->entries().size(), 3u);

    auto listed = d.list();
    ASSERT_TRUE(listed.is<Rep::List>());
    const auto& plugins = listed.get_if<Rep::List>()->plugins;
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_EQ(plugins[0].name, "Sticky Notes 10");
    EXPECT_EQ(plugins[0].versions, (std::vector<std::string>{"1.10.0", "1.2.0", "1.0.0"}));

    auto newest = d.fetch("sticky");
    ASSERT_TRUE(newest.is<Rep::Bundle>()) << failed(newest);
    EXPECT_EQ(newest.get_if<Rep::Bundle>()->entry.version, "1.10.0");
    EXPECT_EQ(d->lookup("sticky", std::nullopt), newest.get_if<Rep::Bundle>()->entry.bytes);
    auto first = d.fetch("sticky", "1");
    ASSERT_TRUE(first.is<Rep::Bundle>());
    EXPECT_EQ(first.get_if<Rep::Bundle>()->bundle, bundle);
    EXPECT_EQ(first.get_if<Rep::Bundle>()->entry, entry);
    EXPECT_EQ(d.fetch("sticky", "1.2").get_if<Rep::Bundle>()->entry.version, "1.2.0");
    EXPECT_EQ(failed(d.fetch("sticky", "1.x")), "the directory has no version 1.x of that plugin");
    EXPECT_EQ(failed(d.fetch("sticky", std::string(40, '9'))),
              "the directory has no version " + std::string(32, '9') + " of that plugin");
    EXPECT_EQ(failed(d.fetch("nothing")), "the directory has no such plugin (it may have been unpublished)");
    EXPECT_EQ(failed(d.fetch("nothing", "1.0")), "the directory has no version 1.0 of that plugin");
    EXPECT_FALSE(d->lookup("nothing", std::nullopt).has_value());
    EXPECT_FALSE(d->find("sticky", std::string("9")).has_value());

    // Not newer than the newest stored version: refused, naming the stored one.
    for (const char* v : {"1.10.0", "1.10", "0.9.0"})
        EXPECT_EQ(failed(d.publish("sticky", v)),
                  "version 1.10.0 of sticky is on the server already: publish a newer version")
            << v;

    auto removed = d.unpublish("sticky", "1.2");
    ASSERT_TRUE(removed.is<Rep::Removed>()) << failed(removed);
    EXPECT_EQ(removed.get_if<Rep::Removed>()->versions, std::vector<std::string>{"1.2.0"});
    EXPECT_TRUE(d.reload().empty());
    EXPECT_EQ(d.list().get_if<Rep::List>()->plugins[0].versions,
              (std::vector<std::string>{"1.10.0", "1.0.0"}));
    EXPECT_EQ(failed(d.unpublish("sticky", "2.0")), "the directory has no such plugin or version");

    auto all = d.unpublish("sticky");
    ASSERT_TRUE(all.is<Rep::Removed>());
    EXPECT_EQ(all.get_if<Rep::Removed>()->versions, (std::vector<std::string>{"1.0.0", "1.10.0"}));
    EXPECT_FALSE(fs::exists(directory::bundle_path(d.folder(), entry.sha256)));
    auto after = plugin_fixtures::read_file(d.index());
    EXPECT_EQ(std::string(after.begin(), after.end()), "[]");
    EXPECT_TRUE(d.reload().empty());
    EXPECT_TRUE(d->entries().empty());
    // Only the index is left in the folder.
    std::vector<std::string> files;
    for (const auto& f : fs::directory_iterator(d.folder()))
        files.push_back(f.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"index.json"});
    // And nothing but the plugin folder in the data directory.
    files.clear();
    for (const auto& f : fs::directory_iterator(d.data()))
        files.push_back(f.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"plugins"});
}

TEST(PluginDirectory, ListingOrderSearchAndKeys) {
    Dir d;
    ASSERT_TRUE(d.publish("a", "1", "beta").is<Rep::Published>());
    ASSERT_TRUE(d.publish("b", "1", "Alpha").is<Rep::Published>());
    ASSERT_TRUE(d.publish("c", "1", "alpha", R"(, "description": "A STICKY thing")").is<Rep::Published>());
    ASSERT_TRUE(d.publish("d", "1", "\u03a3\u039f\u03a6\u0399\u0391", R"(, "author": "\u0130stanbul")")
                    .is<Rep::Published>());
    ASSERT_TRUE(d.publish("e", "1", "Old", R"(, "description": "findme")").is<Rep::Published>());
    ASSERT_TRUE(d.publish("e", "2", "New").is<Rep::Published>());

    EXPECT_EQ(d.listed_ids(), (std::vector<std::string>{"b", "c", "a", "e", "d"}));
    EXPECT_EQ(d.listed_ids("   "), d.listed_ids());
    EXPECT_EQ(d.listed_ids("  STICKY \t"), std::vector<std::string>{"c"});
    EXPECT_EQ(d.listed_ids("findme"), std::vector<std::string>{});  // only the newest version is searched
    EXPECT_EQ(d.listed_ids("\u03c3\u03bf\u03c6\u03b9\u03b1"), std::vector<std::string>{"d"});
    EXPECT_EQ(d.listed_ids("\u03a3\u039f\u03a6\u0399\u0391"), std::vector<std::string>{"d"});
    EXPECT_EQ(d.listed_ids("i\u0307stanbul"), std::vector<std::string>{"d"});
    EXPECT_EQ(directory::lower("\u039f\u03a3 \u03a3"), "\u03bf\u03c2 \u03c3");  // final sigma
    EXPECT_EQ(directory::prepare_query(" " + std::string(300, 'X') + " "), std::string(200, 'x'));

    // Keyless sessions list and fetch, but never publish or unpublish, even a plugin that isn't there.
    EXPECT_TRUE(d.fetch("a").is<Rep::Bundle>());
    EXPECT_EQ(failed(d.publish(bundle_bytes(manifest_json("z", "1")), false)), kKeyNeeded);
    EXPECT_EQ(failed(d.unpublish("nothing", std::nullopt, false)), kKeyNeeded);
    EXPECT_EQ(failed(d.unpublish("a", std::nullopt, false)), kKeyNeeded);
}

TEST(PluginDirectory, TurnedOffAndCaps) {
    {
        Dir off(DirectoryLimits{.max_plugins = 0});
        EXPECT_EQ(failed(off.list()), "this server's plugin directory is turned off");
        EXPECT_EQ(failed(off.publish("a", "1")), "this server's plugin directory is turned off");
        EXPECT_EQ(failed(off->handle(false, Req::UnpublishPlugin{"a", std::nullopt})),
                  "this server's plugin directory is turned off");
        EXPECT_EQ(failed(off.fetch("a")), "this server's plugin directory is turned off");
    }
    Dir d(DirectoryLimits{.max_plugins = 2, .max_plugin_bytes = 16 * 1048576, .max_total_bytes = 1048576});
    ASSERT_TRUE(d.publish("a", "1").is<Rep::Published>());
    ASSERT_TRUE(d.publish("a", "2").is<Rep::Published>());
    EXPECT_EQ(failed(d.publish("a", "3")),
              "the directory keeps at most 2 plugin versions: unpublish some first");
    EXPECT_EQ(failed(d.publish("b", "1")),
              "the directory keeps at most 2 plugin versions: unpublish some first");
    // Lowering the cap below what is stored keeps every entry.
    d.set_limits(
        DirectoryLimits{.max_plugins = 1, .max_plugin_bytes = 16 * 1048576, .max_total_bytes = 1048576});
    EXPECT_TRUE(d.reload().empty());
    EXPECT_EQ(d->entries().size(), 2u);
    ASSERT_TRUE(d.unpublish("a").is<Rep::Removed>());
    d.set_limits(
        DirectoryLimits{.max_plugins = 10, .max_plugin_bytes = 16 * 1048576, .max_total_bytes = 1048576});
    d.reload();

    // The total cap counts each bundle file once.
    Bytes one = bundle_bytes(manifest_json("big", "1"), plugin_fixtures::good_module(),
                             {{"pad.bin", Bytes(600000, 1)}});
    Bytes two = bundle_bytes(manifest_json("big2", "1"), plugin_fixtures::good_module(),
                             {{"pad.bin", Bytes(600000, 2)}});
    ASSERT_TRUE(d.publish(one).is<Rep::Published>());
    EXPECT_EQ(failed(d.publish(two)), "the directory is full (1 MiB): unpublish some plugins first");

    // The per-plugin size: exactly at the limit passes this step, one byte more is refused in KiB.
    Dir small(
        DirectoryLimits{.max_plugins = 10, .max_plugin_bytes = 16777216, .max_total_bytes = 1ull << 40});
    Bytes over(16777217, 0);
    EXPECT_EQ(failed(small.publish(over)),
              "the plugin is 16384 KiB; this server keeps plugins up to 16384 KiB");
    over.pop_back();
    EXPECT_EQ(failed(small.publish(over)), "that isn't a Corvanta plugin bundle");
    EXPECT_FALSE(fs::exists(small.folder()));
}

TEST(PluginDirectory, SharedBundlesAndDamagedFiles) {
    Dir d;
    // Two entries naming one bundle file (identical bytes), written into the index directly.
    ASSERT_TRUE(d.publish("a", "1").is<Rep::Published>());
    auto entry = d->entries()[0];
    auto twin = entry;
    twin.version = "2";
    plugin_fixtures::write_file(d.index(), directory::index_text({entry, twin}));
    EXPECT_TRUE(d.reload().empty());
    ASSERT_EQ(d->entries().size(), 2u);
    ASSERT_TRUE(d.unpublish("a", "2").is<Rep::Removed>());
    EXPECT_TRUE(fs::exists(directory::bundle_path(d.folder(), entry.sha256)));  // still used by version 1
    EXPECT_TRUE(d.fetch("a").is<Rep::Bundle>());

    // A bundle edited on disk (same size) loads but is not sent.
    auto path = directory::bundle_path(d.folder(), entry.sha256);
    auto bytes = plugin_fixtures::read_file(path);
    bytes.back() ^= 1;
    plugin_fixtures::write_file(path, std::string(bytes.begin(), bytes.end()));
    EXPECT_TRUE(d.reload().empty());
    EXPECT_EQ(failed(d.fetch("a")), "that plugin's bundle is damaged on the server; tell the server's owner");

    // A stored bundle larger than a lowered limit is still sent.
    Dir big(
        DirectoryLimits{.max_plugins = 10, .max_plugin_bytes = 4 * 1048576, .max_total_bytes = 1ull << 30});
    ASSERT_TRUE(big.publish(bundle_bytes(manifest_json("b", "1"), plugin_fixtures::good_module(),
                                         {{"pad.bin", Bytes(2 * 1048576, 3)}}))
                    .is<Rep::Published>());
    big.set_limits(
        DirectoryLimits{.max_plugins = 10, .max_plugin_bytes = 1048576, .max_total_bytes = 1ull << 30});
    EXPECT_TRUE(big.reload().empty());
    EXPECT_TRUE(big.fetch("b").is<Rep::Bundle>());
}

// A publish whose files are left to its caller: the reply is decided at once, nothing is on disk or
// listed until the write runs, and the entry counts once the commit takes it in; a failed write is the
// refusal and leaves the directory as it was.
TEST(PluginDirectory, ADeferredPublishCountsOnceItsFilesAreWrittenAndTakenIn) {
    Dir d;
    const Bytes bundle = bundle_bytes(manifest_json("sticky", "1.0.0"));
    // The write reads the request's bundle: the request outlives it.
    const Req request{Req::PublishPlugin{bundle}};
    Directory::Deferred deferred;
    auto reply = d->handle(true, request, corvanta::clock::monotonic_now(), &deferred);
    ASSERT_TRUE(reply.is<Rep::Published>()) << failed(reply);
    const PluginEntry entry = reply.get_if<Rep::Published>()->entry;
    ASSERT_TRUE(deferred.write && deferred.commit);
    EXPECT_FALSE(fs::exists(d.folder()));
    EXPECT_TRUE(deferred.write().ok());
    EXPECT_EQ(plugin_fixtures::read_file(directory::bundle_path(d.folder(), entry.sha256)), bundle);
    EXPECT_TRUE(d.listed_ids().empty());
    EXPECT_TRUE(deferred.commit({}).ok());
    EXPECT_EQ(d.listed_ids(), std::vector<std::string>{"sticky"});
    EXPECT_TRUE(d.reload().empty());
    EXPECT_EQ(d->entries(), std::vector<PluginEntry>{entry});

    // The index can't be written (a folder stands in its place): refused, nothing taken in.
    Directory::Deferred failing;
    const Req next{Req::PublishPlugin{bundle_bytes(manifest_json("sticky", "1.1.0"))}};
    reply = d->handle(true, next, corvanta::clock::monotonic_now(), &failing);
    ASSERT_TRUE(reply.is<Rep::Published>()) << failed(reply);
    fs::rename(d.index(), d.folder() / "kept.json");
    fs::create_directories(d.index() / "x");
    auto written = failing.write();
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().rfind("couldn't keep the plugin: ", 0), 0u) << written.error();
    EXPECT_FALSE(failing.commit(std::move(written)).ok());
    EXPECT_EQ(d->entries(), std::vector<PluginEntry>{entry});
}

TEST(PluginDirectory, ADeferredUnpublishTakesEffectOnceTheIndexIsWrittenAndTakenIn) {
    Dir d;
    ASSERT_TRUE(d.publish("sticky", "1.0.0").is<Rep::Published>());
    const PluginEntry entry = d->entries().front();
    const fs::path bundle = directory::bundle_path(d.folder(), entry.sha256);
    const auto index_before = plugin_fixtures::read_file(d.index());

    // Nothing is written or forgotten until the write has run and its outcome is taken in.
    Directory::Deferred deferred;
    auto reply = d->handle(true, Req::UnpublishPlugin{"sticky", std::nullopt},
                           corvanta::clock::monotonic_now(), &deferred);
    ASSERT_TRUE(reply.is<Rep::Removed>()) << failed(reply);
    EXPECT_EQ(reply.get_if<Rep::Removed>()->versions, std::vector<std::string>{"1.0.0"});
    ASSERT_TRUE(deferred.write && deferred.commit);
    EXPECT_EQ(plugin_fixtures::read_file(d.index()), index_before);
    EXPECT_TRUE(fs::exists(bundle));
    EXPECT_TRUE(deferred.write().ok());
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_EQ(d.listed_ids(), std::vector<std::string>{"sticky"});
    EXPECT_TRUE(deferred.commit({}).ok());
    EXPECT_TRUE(d.listed_ids().empty());
    EXPECT_TRUE(d.reload().empty());
    EXPECT_TRUE(d->entries().empty());

    // The index can't be written (a folder stands in its place): refused, the entry kept.
    ASSERT_TRUE(d.publish("sticky", "1.0.0").is<Rep::Published>());
    Directory::Deferred failing;
    reply = d->handle(true, Req::UnpublishPlugin{"sticky", std::nullopt}, corvanta::clock::monotonic_now(),
                      &failing);
    ASSERT_TRUE(reply.is<Rep::Removed>()) << failed(reply);
    fs::rename(d.index(), d.folder() / "kept.json");
    fs::create_directories(d.index() / "x");
    auto written = failing.write();
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().rfind("couldn't unpublish: ", 0), 0u) << written.error();
    EXPECT_FALSE(failing.commit(std::move(written)).ok());
    EXPECT_EQ(d.listed_ids(), std::vector<std::string>{"sticky"});
    EXPECT_TRUE(fs::exists(directory::bundle_path(d.folder(), entry.sha256)));
}

TEST(PluginDirectory, DamagedIndexRefusesSaves) {
    const std::string notice_start = "plugin directory: index.json can't be read (";
    const std::string notice_end = "); no plugins are listed or published until it is fixed";
    const std::string damaged =
        "couldn't keep the plugin: the directory's index.json is damaged; tell the server's owner";

    for (std::string content :
         {std::string("{}"), std::string("[{\"id\": \"a\""), std::string("[] x"),
          std::string("[{\"id\": null}]"), std::string("[{\"id\": \"a\", \"id\": \"b\"}]")}) {
        Dir d;
        fs::create_directories(d.folder());
        plugin_fixtures::write_file(d.index(), content);
        auto notices = d.reload();
        ASSERT_EQ(notices.size(), 1u) << content;
        EXPECT_TRUE(notices[0].starts_with(notice_start) && notices[0].ends_with(notice_end)) << notices[0];
        EXPECT_NE(notices[0].find(" at line 1 column "), std::string::npos) << notices[0];
        EXPECT_TRUE(d->index_damaged());
        EXPECT_TRUE(d.listed_ids().empty());
        EXPECT_EQ(failed(d.publish("a", "1")), damaged);
        EXPECT_EQ(failed(d.unpublish("a")), "the directory has no such plugin or version");
        auto after = plugin_fixtures::read_file(d.index());
        EXPECT_EQ(std::string(after.begin(), after.end()), content);
    }

    // Over the read cap.
    {
        Dir d;
        fs::create_directories(d.folder());
        plugin_fixtures::write_file(d.index(), "[");
        fs::resize_file(d.index(), 67108865);
        auto notices = d.reload();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_TRUE(notices[0].starts_with(notice_start)) << notices[0];
        EXPECT_NE(notices[0].find("67108864"), std::string::npos) << notices[0];
        EXPECT_EQ(failed(d.publish("a", "1")), damaged);
    }

    // An index that exists but whose metadata can't be read is damaged, not missing: the next publish
    // must not replace it.
    {
        Dir d;
        fs::create_directories(d.folder());
        fs::create_symlink("index.json", d.index());  // a loop: ELOOP
        auto notices = d.reload();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0], notice_start + std::strerror(ELOOP) + notice_end);
        EXPECT_EQ(failed(d.publish("a", "1")), damaged);
        EXPECT_TRUE(fs::is_symlink(d.index()));
    }

    // A leftover temporary index is removed at loading, and so are a bundle's, named for its digest;
    // other files are left alone.
    {
        Dir d;
        fs::create_directories(d.folder());
        const std::string digest(64, 'a');
        for (const std::string& name : std::vector<std::string>{"index.json.tmp", digest + ".bin.tmp",
                                                                "notes.bin.tmp", digest + ".bin"})
            plugin_fixtures::write_file(d.folder() / name, "junk");
        EXPECT_TRUE(d.reload().empty());
        EXPECT_FALSE(fs::exists(d.folder() / "index.json.tmp"));
        EXPECT_FALSE(fs::exists(d.folder() / (digest + ".bin.tmp")));
        EXPECT_TRUE(fs::exists(d.folder() / "notes.bin.tmp"));
        EXPECT_TRUE(fs::exists(d.folder() / (digest + ".bin")));
    }
}

// A publish refused because the index is damaged keeps none of its bundle: the entries (and so the
// total the directory counts) are empty then, so every kept bundle would lie outside the total cap.
TEST(PluginDirectory, APublishRefusedForADamagedIndexLeavesNoBundle) {
    Dir d(DirectoryLimits{.max_plugins = 10, .max_plugin_bytes = 16 * 1048576, .max_total_bytes = 1048576});
    fs::create_directories(d.folder());
    plugin_fixtures::write_file(d.index(), "[");
    ASSERT_EQ(d.reload().size(), 1u);
    for (int i = 0; i < 3; ++i) {
        const Bytes bundle = bundle_bytes(manifest_json("big", std::to_string(i + 1)),
                                          plugin_fixtures::good_module(), {{"pad.bin", Bytes(600000, 1)}});
        EXPECT_EQ(failed(d.publish(bundle)),
                  "couldn't keep the plugin: the directory's index.json is damaged; tell the server's owner");
    }
    std::vector<std::string> files;
    for (const auto& f : fs::directory_iterator(d.folder()))
        files.push_back(f.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"index.json"});
}

// A publish whose index couldn't be written leaves its bundle behind (the index on the disk may name it:
// see below), which no entry holds; a bundle an entry holds stays too.
TEST(PluginDirectory, APublishWhoseIndexCantBeWrittenLeavesItsBundleBehind) {
    Dir d;
    ASSERT_TRUE(d.publish("a", "1").is<Rep::Published>());
    const PluginEntry kept = d->entries().front();
    fs::rename(d.index(), d.folder() / "kept.json");
    fs::create_directories(d.index() / "x");  // a folder stands in the index's place
    const Bytes bundle = bundle_bytes(manifest_json("a", "2"));
    const std::string refused = failed(d.publish(bundle));
    EXPECT_EQ(refused.rfind("couldn't keep the plugin: ", 0), 0u) << refused;
    EXPECT_TRUE(fs::exists(directory::bundle_path(d.folder(), plugins::sha256_hex(bundle))));
    EXPECT_TRUE(fs::exists(directory::bundle_path(d.folder(), kept.sha256)));
    EXPECT_EQ(d->entries(), std::vector<PluginEntry>{kept});
}

// The index a publish writes is read again at the next start only up to its cap: a publish whose index
// would be larger is refused, or the next start would find the directory unreadable. (Up to 10000
// entries of some 40 KB each get there; here one entry's long description stands for most of them.)
TEST(PluginDirectory, APublishWhoseIndexWouldOutgrowTheLoadingCapIsRefused) {
    Dir d(DirectoryLimits{
        .max_plugins = 10000, .max_plugin_bytes = 16 * 1048576, .max_total_bytes = 1ull << 30});
    ASSERT_TRUE(d.publish("a", "1").is<Rep::Published>());
    PluginEntry grown = d->entries().front();
    grown.description = std::string(kIndexCap - 16 * 1024, 'x');
    plugin_fixtures::write_file(d.index(), directory::index_text({grown}));
    ASSERT_TRUE(d.reload().empty());

    // 256 permission entries of 120 bytes: some 35 KB more of index.
    std::string commands;
    for (int i = 0; i < 256; ++i)
        commands += std::string(commands.empty() ? "" : ", ") + "\"" + std::to_string(1000 + i) +
                    std::string(115, 'c') + "*\"";
    const Bytes wide = bundle_bytes(
        manifest_json("wide", "1", "Wide", ", \"permissions\": {\"commands\": [" + commands + "]}"));
    EXPECT_EQ(failed(d.publish(wide)), "the directory's index is full: unpublish some plugins first");
    EXPECT_FALSE(fs::exists(directory::bundle_path(d.folder(), plugins::sha256_hex(wide))));
    EXPECT_TRUE(d.reload().empty());
    EXPECT_EQ(d->entries(), std::vector<PluginEntry>{grown});

    // A small entry still fits.
    ASSERT_TRUE(d.publish("small", "1").is<Rep::Published>());
    EXPECT_TRUE(d.reload().empty());
    EXPECT_EQ(d->entries().size(), 2u);
}

TEST(PluginDirectory, EntriesThatFailTheLoadChecksAreSkipped) {
    Dir d;
    ASSERT_TRUE(d.publish("good", "1").is<Rep::Published>());
    ASSERT_TRUE(d.publish("gone", "1").is<Rep::Published>());
    ASSERT_TRUE(d.publish("short", "1").is<Rep::Published>());
    const auto entries = d->entries();
    fs::remove(directory::bundle_path(d.folder(), entries[1].sha256));
    fs::resize_file(directory::bundle_path(d.folder(), entries[2].sha256), entries[2].bytes - 1);

    std::vector<PluginEntry> all = entries;
    auto variant = [&](auto edit) {
        PluginEntry e = entries[0];
        edit(e);
        all.push_back(e);
    };
    variant([](PluginEntry& e) {
        for (auto& c : e.sha256)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    variant([](PluginEntry& e) { e.id = std::string(129, 'a'); });
    variant([](PluginEntry& e) { e.id = "a b"; });
    variant([](PluginEntry& e) { e.id = "line\nfeed"; });
    variant([](PluginEntry& e) { e.version = "1.2.3.4.5"; });
    variant([](PluginEntry& e) { e.version = "1.a"; });
    variant([](PluginEntry& e) { e.sha256 = "../../../etc/passwd"; });
    variant([](PluginEntry& e) { e.bytes = 0; });
    plugin_fixtures::write_file(d.index(), directory::index_text(all));

    auto notices = d.reload();
    auto skipped = [](const std::string& id, const std::string& version) {
        return "plugin directory: skipped " + id + " " + version + ": its bundle is missing or damaged";
    };
    EXPECT_EQ(notices,
              (std::vector<std::string>{skipped("gone", "1"), skipped("short", "1"), skipped("good", "1"),
                                        skipped(std::string(129, 'a'), "1"), skipped("a b", "1"),
                                        skipped("line\\nfeed", "1"), skipped("good", "1.2.3.4.5"),
                                        skipped("good", "1.a"), skipped("good", "1"), skipped("good", "1")}));
    ASSERT_EQ(d->entries().size(), 1u);
    EXPECT_EQ(d->entries()[0].id, "good");
    EXPECT_EQ(directory::escape_for_display("a\\b\"c'd\te\u0007"), "a\\\\b\\\"c\\'d\\te\\u{7}");

    // Keys in another order, extra keys, no `versions`: loaded, and written back in order.
    const auto& g = entries[0];
    std::string text = "[{\"sha256\": \"" + g.sha256 + "\", \"bytes\": " + std::to_string(g.bytes) +
                       ", \"extra\": [1, {\"x\": 2}], \"version\": \"1\", \"id\": \"good\"}]";
    plugin_fixtures::write_file(d.index(), text);
    EXPECT_TRUE(d.reload().empty());
    ASSERT_EQ(d->entries().size(), 1u);
    ASSERT_TRUE(d->save().ok());
    auto saved = plugin_fixtures::read_file(d.index());
    EXPECT_EQ(std::string(saved.begin(), saved.end()),
              "[\n  {\n    \"id\": \"good\",\n    \"name\": \"\",\n    \"version\": \"1\",\n    "
              "\"description\": \"\",\n"
              "    \"author\": \"\",\n    \"api\": 0,\n    \"access\": \"\",\n    \"commands\": [],\n"
              "    \"widget\": false,\n    \"bytes\": " +
                  std::to_string(g.bytes) + ",\n    \"sha256\": \"" + g.sha256 +
                  "\",\n    \"published\": 0,\n    \"versions\": []\n  }\n]");
}

TEST(PluginDirectory, SendBudgetUnderABurstOfFetches) {
    Dir d;
    // A bundle of exactly 16 MiB costs 17 MiB of the 512 MiB budget.
    Bytes base = bundle_bytes(manifest_json("heavy", "1"), plugin_fixtures::good_module(), {{"pad.bin", {}}});
    Bytes heavy = bundle_bytes(manifest_json("heavy", "1"), plugin_fixtures::good_module(),
                               {{"pad.bin", Bytes(16777216 - base.size(), 5)}});
    ASSERT_EQ(heavy.size(), 16777216u);
    ASSERT_TRUE(d.publish(heavy).is<Rep::Published>());
    EXPECT_EQ(d->send_capacity(), 512.0);

    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(d.fetch("heavy").is<Rep::Bundle>()) << i;
    EXPECT_DOUBLE_EQ(d->send_level(), 2.0);
    EXPECT_EQ(failed(d.fetch("heavy")), "the server is busy sending plugins: try again in a moment");
    // Refused requests cost nothing; unknown plugins are answered before the budget is touched.
    EXPECT_DOUBLE_EQ(d->send_level(), 2.0);
    EXPECT_EQ(failed(d.fetch("nothing")), "the directory has no such plugin (it may have been unpublished)");
    // Half a second later the budget has grown by 16 MiB, enough for one more.
    EXPECT_TRUE(d.fetch("heavy", std::nullopt, std::chrono::milliseconds(500)).is<Rep::Bundle>());
    EXPECT_NEAR(d->send_level(), 1.0, 1e-9);
    // A clock that goes back adds nothing.
    EXPECT_EQ(failed(d.fetch("heavy", std::nullopt, std::chrono::milliseconds(0))),
              "the server is busy sending plugins: try again in a moment");
    // A restart starts with a full budget.
    d.reload();
    EXPECT_TRUE(d.fetch("heavy").is<Rep::Bundle>());
}

}  // namespace

namespace {

TEST(PluginDirectory, AModuleTheServerCouldntCheckIsTheServersFault) {
    // A validator allowed too little memory for any module: the publish fails as the server's fault,
    // keeps nothing, and the same bundle is published once the check can run.
    Dir d;
    plugins::ValidatorLimits starved;
    starved.memory = 1024;
    d->set_validator(plugins::Validator(starved));
    const Bytes bundle =
        bundle_bytes(manifest_json("starved", "1.0.0"),
                     plugin_fixtures::wat(plugin_fixtures::plugin_wat("",
                                                                      "(memory (export \"memory\") 2)"
                                                                      "(func (export \"corvanta_run\") "
                                                                      "(param i32) (result i32) "
                                                                      "local.get 0)")));
    EXPECT_EQ(failed(d.publish(bundle)),
              "couldn't keep the plugin: the server couldn't check its module (checking it would take more "
              "than 1024 bytes of memory)");
    EXPECT_TRUE(d.listed_ids().empty());
    EXPECT_FALSE(fs::exists(d.index()));
    d->set_validator(plugins::Validator());
    EXPECT_TRUE(d.publish(bundle).is<Rep::Published>());
    EXPECT_EQ(d.listed_ids(), std::vector<std::string>{"starved"});
}

}  // namespace

namespace {

// The system's file operations, but for the folder syncs of the plugins' folder, which fail while asked
// (past the first `skip` of them; with `once`, one only).
struct FolderSyncFails final : disk::FileOps {
    bool failing = false;
    int skip = 0;
    bool once = false;
    int syncs = 0;  // the plugins' folder syncs asked for
    int sync_dir(const fs::path& dir) override {
        if (dir.filename() != "plugins") return disk::FileOps::sync_dir(dir);
        ++syncs;
        if (!failing || skip-- > 0) return disk::FileOps::sync_dir(dir);
        failing = !once;
        errno = EIO;
        return -1;
    }
};

}  // namespace

// A publish and an unpublish are answered once the index is on the disk: written through the store's file
// operations, the folder synced after its rename. When that sync fails, the request is refused and the
// directory goes on as before it.
TEST(PluginDirectory, ARequestIsAnsweredOnlyOnceItsFolderIsSynced) {
    struct Case {
        const char* what;
        std::function<DirectoryReply(Dir&)> ask;
        std::vector<std::string> before, done;  // the versions listed
    } cases[] = {
        {"a publish", [](Dir& d) { return d.publish("sticky", "1.1.0"); }, {"1.0.0"}, {"1.0.0", "1.1.0"}},
        {"an unpublish", [](Dir& d) { return d.unpublish("sticky", std::string("1.0.0")); }, {"1.0.0"}, {}},
    };
    auto versions = [](Dir& d) {
        std::vector<std::string> out;
        for (const PluginEntry& e : d->entries())
            out.push_back(e.version);
        return out;
    };
    for (const auto& c : cases) {
        for (const bool failing : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (failing ? ", its folder's sync failing" : ""));
            Dir d;
            ASSERT_TRUE(d.publish("sticky", "1.0.0").is<Rep::Published>());
            auto ops = std::make_shared<FolderSyncFails>();
            ops->failing = failing;
            d->set_file_ops(ops);
            const DirectoryReply reply = c.ask(d);
            EXPECT_GT(ops->syncs, 0);
            EXPECT_EQ(reply.is<Rep::Failed>(), failing) << failed(reply);
            EXPECT_EQ(versions(d), failing ? c.before : c.done);
            if (!failing) {
                EXPECT_TRUE(d.reload().empty());
                EXPECT_EQ(versions(d), c.done);
            }
        }
    }
}

// A publish refused once its index was renamed into place (its folder's sync failed after) writes the
// previous index back: from the next start on the directory lists what it did before. Its bundle stays
// behind, as a crash may leave the refused index naming it (no entry is skipped for a missing bundle
// then), and a later publish of the same version writes it anew.
TEST(PluginDirectory, APublishRefusedAfterItsIndexWasRenamedWritesThePreviousOneBack) {
    const struct Case {
        const char* what;
        bool once;   // only the index's sync fails (not the bundle's before it, nor any after)
        bool again;  // the same version published again, on a sound disk
        std::vector<std::string> versions;  // listed after the next start
    } cases[] = {
        {"its index's sync failing", true, false, {"1.0.0"}},
        {"the previous index's sync failing too", false, false, {"1.0.0"}},
        {"then published again", false, true, {"1.0.0", "1.1.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dir d;
        ASSERT_TRUE(d.publish("sticky", "1.0.0").is<Rep::Published>());
        auto ops = std::make_shared<FolderSyncFails>();
        ops->failing = true;
        ops->once = c.once;
        ops->skip = c.once ? 1 : 0;
        d->set_file_ops(ops);
        const Bytes bundle = bundle_bytes(manifest_json("sticky", "1.1.0"));
        const std::string refused = failed(d.publish(bundle));
        EXPECT_EQ(refused.rfind("couldn't keep the plugin: ", 0), 0u) << refused;
        EXPECT_EQ(d->entries().size(), 1u);
        EXPECT_TRUE(fs::exists(directory::bundle_path(d.folder(), plugins::sha256_hex(bundle))));
        if (c.again) {
            ops->failing = false;
            const DirectoryReply reply = d.publish(bundle);
            EXPECT_TRUE(reply.is<Rep::Published>()) << failed(reply);
        }
        EXPECT_EQ(d.reload(), std::vector<std::string>{});
        std::vector<std::string> versions;
        for (const PluginEntry& e : d->entries())
            versions.push_back(e.version);
        EXPECT_EQ(versions, c.versions);
    }
}
