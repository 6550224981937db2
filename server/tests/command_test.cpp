/*
 * Checks what a command line turns into: the kind of command with its values, the settings it
 * overrides, or the exact error text. Most tests go through two helpers, one expecting a parse to
 * succeed and one expecting it to fail, and then look into the kind variant or the config. Much of
 * what is pinned down is order: the config file is read first, then the arguments from left to
 * right, then the command words are matched, and the resulting settings are checked last. The
 * remaining tests cover the text that run() returns and the message given when the server key is
 * withheld.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "corvanta/server/cli/command.hpp"
#include "corvanta/server/cli/store_path.hpp"

namespace corvanta::server {
namespace {

using Args = std::vector<std::string>;

// A failed parse is recorded but doesn't end the test; the default Command returned then lets the
// caller go on to its own checks.
Command parsed(const Args& a) {
    auto c = Command::parse(a);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    return c.ok() ? std::move(c).value() : Command{};
}

// The mirror of parsed(): an unexpected success gives an empty string, so the caller's comparison
// with a message fails too.
std::string parse_error(const Args& a) {
    auto c = Command::parse(a);
    EXPECT_FALSE(c.ok());
    return c.ok() ? std::string() : c.error();
}

TEST(CommandLine, ChoosesTheKind) {
    EXPECT_TRUE(std::holds_alternative<kind::Serve>(parsed({}).kind));
    EXPECT_TRUE(std::holds_alternative<kind::Serve>(parsed({"serve"}).kind));
    EXPECT_TRUE(std::get<kind::Key>(parsed({"key", "--rotate"}).kind).rotate);
    EXPECT_FALSE(std::get<kind::Key>(parsed({"key"}).kind).rotate);
    EXPECT_EQ(std::get<kind::FilesList>(parsed({"files"}).kind).sort, FileSort::None);
    EXPECT_EQ(std::get<kind::FilesList>(parsed({"files", "list", "--sort", "idle"}).kind).sort,
              FileSort::Idle);
    EXPECT_EQ(std::get<kind::FilesRemove>(parsed({"files", "remove", "F"}).kind).file, "F");
    EXPECT_EQ(std::get<kind::LinksList>(parsed({"links", "list", "F"}).kind).file, "F");
    // The access value is trimmed and read in any case, so " VIEW " is View. The word after
    // --label is taken as its value even when it starts with a dash.
    const auto create = std::get<kind::LinksCreate>(
        parsed({"links", "create", "F", "--access", " VIEW ", "--label", "-x"}).kind);
    EXPECT_EQ(create.access, doc::Access::View);
    EXPECT_EQ(create.label, "-x");
    // Options may stand before the command words.
    EXPECT_EQ(
        std::get<kind::LinksCreate>(parsed({"--access", "comment", "links", "create", "F"}).kind).access,
        doc::Access::Comment);
    const auto revoke = std::get<kind::LinksRevoke>(parsed({"links", "revoke", "F", "L"}).kind);
    EXPECT_EQ(revoke.link, "L");
    EXPECT_TRUE(std::holds_alternative<kind::PluginsList>(parsed({"plugins"}).kind));
    EXPECT_TRUE(std::holds_alternative<kind::PluginsList>(parsed({"plugins", "list"}).kind));
    // After the plugins word --version takes a value; elsewhere it asks for the program's version,
    // as the next test shows.
    const auto remove =
        std::get<kind::PluginsRemove>(parsed({"plugins", "remove", "x", "--version", "1.2.0"}).kind);
    EXPECT_EQ(remove.version, std::optional<std::string>("1.2.0"));
    EXPECT_FALSE(std::get<kind::PluginsRemove>(parsed({"plugins", "remove", "x"}).kind).version);
    EXPECT_TRUE(std::holds_alternative<kind::Reports>(parsed({"reports"}).kind));
    EXPECT_TRUE(std::holds_alternative<kind::Check>(parsed({"check", "--rotate"}).kind));
    // The address is kept as typed, space included, and isn't checked while parsing: x is accepted
    // below.
    EXPECT_EQ(std::get<kind::BlockIp>(parsed({"block-ip", " 1.2.3.4"}).kind).ip, " 1.2.3.4");
    EXPECT_EQ(std::get<kind::UnblockIp>(parsed({"unblock-ip", "x"}).kind).ip, "x");
    EXPECT_TRUE(std::holds_alternative<kind::Blocked>(parsed({"blocked"}).kind));
}

TEST(CommandLine, HelpAndVersionEndParsing) {
    // Parsing ends at -h, so --bogus is never reached and the bad listen address is never checked.
    // With --bogus first, further down, the error wins.
    EXPECT_TRUE(std::holds_alternative<kind::Help>(parsed({"--listen", "bad", "-h", "--bogus"}).kind));
    EXPECT_TRUE(std::holds_alternative<kind::Help>(parsed({"files", "--help"}).kind));
    EXPECT_TRUE(std::holds_alternative<kind::Version>(parsed({"-V"}).kind));
    EXPECT_TRUE(std::holds_alternative<kind::Version>(parsed({"--version"}).kind));
    // When --version is read, no plugins word has been seen yet, so it isn't the option with a
    // value and the rest is ignored.
    EXPECT_TRUE(
        std::holds_alternative<kind::Version>(parsed({"--version", "1.2.0", "plugins", "remove", "x"}).kind));
    EXPECT_TRUE(std::holds_alternative<kind::Version>(parsed({"key", "--version"}).kind));
    EXPECT_EQ(parse_error({"--bogus", "-h"}), "unknown option --bogus");
    // The version is spelled out here and in RunsTheTextCommands, so a new version number means
    // changing both.
    EXPECT_EQ(version_text(), "corvanta-server 0.13.1\n");
}

TEST(CommandLine, ErrorsInTheirOrder) {
    // Option values with a fixed set of words fail as they are read, so a bad --sort beats the
    // unknown command before it. A bad --listen is checked only after the command is known, so
    // there bogus is reported instead. Unlike --access, --sort minds case: Size is refused. An
    // empty word still counts, which leaves the space after key in its message.
    const std::pair<Args, std::string> cases[] = {
        {{"--config"}, "--config needs a file"},
        {{"--listen=0.0.0.0:1"}, "unknown option --listen=0.0.0.0:1"},
        {{"-"}, "unknown option -"},
        {{"--"}, "unknown option --"},
        {{"--sort", "Size"}, "--sort must be size, age or idle"},
        {{"--access", "own"}, "--access must be edit, comment or view"},
        {{"--label"}, "--label needs a value"},
        {{"files", "--sort"}, "--sort needs a value"},
        {{"plugins", "list", "--version"}, "--version needs a value"},
        {{"links", "create", "F"}, "links create needs --access edit, comment or view"},
        {{"help"}, "unknown command `help`"},
        {{"version"}, "unknown command `version`"},
        {{"files", "remove"}, "unknown command `files remove`"},
        {{"key", ""}, "unknown command `key `"},
        {{"bogus", "--sort", "x"}, "--sort must be size, age or idle"},
        {{"bogus", "--listen", "x"}, "unknown command `bogus`"},
        {{"--listen", "localhost:1"}, "`listen` must be an address with a port, like 0.0.0.0:47900"},
        {{"--public-url", "ws://a/?key=1", "key"},
         "`public_url` can't have a query (no keys or tokens in it)"},
    };
    for (const auto& [args, want] : cases)
        EXPECT_EQ(parse_error(args), want);
}

TEST(CommandLine, OptionsReplaceSettings) {
    // The last of a repeated option wins. Values aren't trimmed, and an empty --public-url is a
    // present but empty string, not an absent one.
    const Command c = parsed(
        {"--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2", "--data", " d", "--public-url", "", "files"});
    EXPECT_EQ(c.config.listen, "127.0.0.1:2");
    EXPECT_EQ(c.config.data, " d");
    EXPECT_EQ(c.config.public_url, std::optional<std::string>(""));
}

TEST(CommandLine, ReadsOnlyTheFirstConfigFile) {
    // The process id keeps test runs going on at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("cv-cmd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto first = (dir / "a.toml").string();
    const auto bad = (dir / "b.toml").string();
    // Each stream is a temporary that closes at the end of its statement, so the text is on file
    // before a parse reads it.
    std::ofstream(first) << "max_files = 7\nlisten = \"127.0.0.1:9\"\n";
    std::ofstream(bad) << "nonsense\n";
    // The second file isn't valid TOML, so the parse succeeding shows it was never opened. The
    // option beats the file's listen value, while max_files still comes from the file.
    const Command c = parsed({"--config", first, "--config", bad, "--listen", "127.0.0.1:3"});
    EXPECT_EQ(c.config.max_files, 7u);
    EXPECT_EQ(c.config.listen, "127.0.0.1:3");
    // A missing value gives a different message here than for a lone --config, because a first
    // file has already been found.
    EXPECT_EQ(parse_error({"--config", first, "--config"}), "--config needs a value");
    // An unreadable file stops even help.
    EXPECT_TRUE(parse_error({"-h", "--config", bad}).starts_with(bad + ": TOML parse error at line 1"));
    // Overwrites the broken file with valid TOML holding a value out of range. Help still works,
    // since ranges are checked only after parsing has picked a command that needs them; check then
    // refuses 33.
    std::ofstream(bad) << "max_plugin_mb = 33\n";
    EXPECT_TRUE(std::holds_alternative<kind::Help>(parsed({"--config", bad, "-h"}).kind));
    EXPECT_EQ(parse_error({"--config", bad, "check"}), "`max_plugin_mb` is at most 32");
    std::filesystem::remove_all(dir);
}

TEST(CommandLine, RunsTheTextCommands) {
    EXPECT_EQ(*parsed({"-V"}).run(), "corvanta-server 0.13.1\n");
    EXPECT_EQ(*parsed({"-h"}).run(), std::string(kUsageText));
    EXPECT_EQ(*parsed({"check"}).run(), "The settings are fine.\n");
    Command open = parsed({"check"});
    // Changed after parsing, so this shows that run() reads the config as it stands when called.
    open.config.open_publish = true;
    EXPECT_EQ(*open.run(),
              "The settings are fine: open to the public (anyone may publish without the key).\n");
    // run() only returns text, so for serving it gives an error; the server itself is started
    // through serving_run.
    EXPECT_EQ(parsed({}).run().error(),
              "serving runs in the foreground: run corvanta-server without a command");
}

// The server key is kept back whatever was found; where the lock's holder runs in a PID namespace this
// process doesn't share, the text says what to do instead of calling the answering server not running.
TEST(CommandLine, TheKeyKeptBackSaysWhereTheServerRuns) {
    const std::string why = "process 7 that server.json names isn't running";
    const std::string elsewhere =
        "a server answers at 127.0.0.1:47900 but its process can't be seen from here (it runs in another PID "
        "namespace, such as another container's): run the command where the server runs, e.g. with `docker "
        "exec`; the server key wasn't sent";
    const std::string here =
        "a server is using /srv/data but " + why + ": the server key wasn't sent to 127.0.0.1:47900";
    // The four sights share two texts. Unseen and Nested get the advice and leave out both the
    // reason and the data directory; Here and Unlisted name both.
    const std::pair<store::HolderSight, std::string> cases[] = {
        {store::HolderSight::Unseen, elsewhere},
        {store::HolderSight::Nested, elsewhere},
        {store::HolderSight::Here, here},
        {store::HolderSight::Unlisted, here},
    };
    for (const auto& [sight, text] : cases) {
        // Adds the sight's number to a failure, since two rows share each text and the text alone
        // wouldn't tell them apart.
        SCOPED_TRACE(static_cast<int>(sight));
        EXPECT_EQ(key_kept_back("/srv/data", why, "127.0.0.1:47900", sight), text);
    }
}

}  // namespace
}  // namespace corvanta::server
