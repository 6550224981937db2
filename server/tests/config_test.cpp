/*
 * Pins down how server settings are read from TOML text, checked, and warned about, including the
 * wording of the messages. The parsing tests pass short documents through two small wrappers, one
 * for text that must parse and one for text that must be refused. The validation and warning tests
 * skip the parser: they start from a default configuration, change a few fields in a lambda and
 * compare the result with a table row. Every row gets a configuration of its own, so rows don't
 * depend on their order, but the order of checks and warnings within one configuration is part of
 * what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "corvanta/server/config/config.hpp"

namespace corvanta::server {
namespace {

// Parses text that must be accepted. A refusal is recorded as a failure that doesn't stop the
// test, and the caller goes on with a default configuration, so `value()` isn't called on a failed
// result.
Config from(std::string_view toml) {
    auto c = Config::from_toml(toml);
    EXPECT_TRUE(c.ok()) << toml << ": " << (c.ok() ? "" : c.error());
    return c.ok() ? c.value() : Config{};
}

// The counterpart of `from` for text that must be refused. If the text parses after all, the empty
// string returned also fails the callers' prefix and suffix checks, and `error()` isn't called on
// a successful result.
std::string load_error(std::string_view toml) {
    auto c = Config::from_toml(toml);
    EXPECT_FALSE(c.ok()) << toml;
    return c.ok() ? std::string() : c.error();
}

TEST(ConfigFile, EmptyAndCommentsGiveTheDefaults) {
    EXPECT_EQ(from(""), Config::defaults());
    EXPECT_EQ(from("# only a comment\n\n"), Config::defaults());
    // The comparisons above only show that parsing adds nothing to the defaults. These literals
    // fix some of the defaults themselves, so changing one has to be done here too.
    const Config d;
    EXPECT_EQ(d.listen, "127.0.0.1:47900");
    EXPECT_EQ(d.data, "corvanta-data");
    EXPECT_FALSE(d.max_file_mb);
    // With `max_file_mb` unset the size in force is still 64: callers get the limit from
    // `effective_file_mb()`, while the field keeps the fact that nothing was set.
    EXPECT_EQ(d.effective_file_mb(), 64u);
}

// Gives the keys values that differ from their defaults where that matters, so that a key that is
// read but not stored shows up in the fields compared below. Spaces inside strings are there to
// show that parsing doesn't trim them.
TEST(ConfigFile, ReadsEveryKey) {
    const Config c = from(R"(
listen = "0.0.0.0:1"
data = " spaced"
public_url = ""
max_files = 1
max_file_mb = 64
max_links = 2
max_connections = 3
max_people = 4
compact_after = 5
compact_mb = 6
max_log_mb = 7
max_plugins = 0
max_plugin_mb = 9
max_plugins_mb = 10
open_publish = true
operator_contact = "ops@example"
terms_url = "https://t"
trusted_proxy = "127.0.0.1"
idle_days = 7
max_total_mb = 11
max_files_per_ip = 12
max_mb_per_ip = 13
max_connections_per_ip = 14
connects_per_minute = 4294967295
publishes_per_hour = 16
messages_per_second = 17
team_files = " view "
web_url = "https://w/app/"
)");
    EXPECT_EQ(c.listen, "0.0.0.0:1");
    EXPECT_EQ(c.data, " spaced");
    // A key set to an empty string is kept as a present, empty value, which isn't the same as
    // leaving the key out.
    EXPECT_EQ(c.public_url, std::optional<std::string>(""));
    EXPECT_EQ(c.max_file_mb, std::optional<std::uint64_t>(64));
    // `open_publish` is on here too, yet the result is 64 and not 16: a size that was written down
    // wins over the one derived from `open_publish`.
    EXPECT_EQ(c.effective_file_mb(), 64u);
    EXPECT_EQ(c.max_plugins, 0u);
    EXPECT_TRUE(c.open_publish);
    // The file says `7`, without a decimal point: a whole number is accepted for this
    // floating-point field.
    EXPECT_EQ(c.idle_days, 7.0);
    // 4294967295 is the largest 32-bit unsigned value and must come through whole; one more is
    // refused in `RefusesWrongValues`.
    EXPECT_EQ(c.connects_per_minute, 4294967295u);
    EXPECT_EQ(c.team_files, " view ");
    EXPECT_EQ(c.trusted_proxy, std::optional<std::string>("127.0.0.1"));
    // Validation looks at limits one by one here: `max_file_mb = 64` passes beside `max_total_mb =
    // 11`, and `max_plugins = 0` is allowed.
    EXPECT_TRUE(c.validate().ok());
}

// The derived file size depends on `open_publish`: 64 when it is off, 16 when it is on and no size
// is given. The field itself stays unset, so the derived number can't be mistaken for a configured
// one.
TEST(ConfigFile, OpenPublishAloneUsesThePublicFileSize) {
    const Config c = from("open_publish = true");
    EXPECT_FALSE(c.max_file_mb);
    EXPECT_EQ(c.effective_file_mb(), 16u);
    EXPECT_EQ(from("idle_days = 0.5").idle_days, 0.5);
}

TEST(ConfigFile, RefusesWrongValues) {
    // Each pair is a document and the end of its error. Types aren't converted: `1000.0` is
    // refused for a whole number even though it has no fraction, and `"5"` even though it holds
    // digits. 4294967296 is one past the 32-bit maximum and has a message of its own that names
    // the bound.
    const std::pair<const char*, const char*> cases[] = {
        {"max_files = 1000.0", "invalid type: floating point `1000.0`, expected a whole number"},
        {"max_files = -1", "invalid value: integer `-1`, expected a whole number"},
        {"max_files = \"5\"", "invalid type: string \"5\", expected a whole number"},
        {"max_file_mb = true", "invalid type: boolean `true`, expected a whole number"},
        {"connects_per_minute = 4294967296",
         "invalid value: integer `4294967296`, expected a whole number up to 4294967295"},
        {"listen = 47900", "invalid type: integer `47900`, expected a string"},
        {"open_publish = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
        {"idle_days = \"7\"", "invalid type: string \"7\", expected a number of days"},
        {"listen = [\"a\"]", "invalid type: sequence, expected a string"},
        {"[listen]\n", "invalid type: map, expected a string"},
    };
    for (const auto& [toml, problem] : cases) {
        const std::string e = load_error(toml);
        // Only the start and the end are compared, because the position and the quoted source line
        // between them differ from row to row.
        EXPECT_TRUE(e.starts_with("TOML parse error at line ")) << e;
        EXPECT_TRUE(e.ends_with(problem)) << toml << "\n" << e;
    }
}

TEST(ConfigFile, UnknownKeysNameTheWholeList) {
    // The whole list is compared, order included, so a key added to or moved in the program's
    // message must change here as well.
    const std::string list =
        "expected one of `listen`, `data`, `public_url`, `max_files`, `max_file_mb`, `max_links`, "
        "`max_connections`, `max_people`, `compact_after`, `compact_mb`, `max_log_mb`, `max_plugins`, "
        "`max_plugin_mb`, `max_plugins_mb`, `open_publish`, `operator_contact`, `terms_url`, "
        "`trusted_proxy`, "
        "`idle_days`, `max_total_mb`, `max_files_per_ip`, `max_mb_per_ip`, `max_connections_per_ip`, "
        "`connects_per_minute`, `publishes_per_hour`, `messages_per_second`, `team_files`, `web_url`";
    // The one error compared from start to end, to fix its layout: position, quoted line, then one
    // caret for each of the six letters of `Listen`. It also shows that key names are
    // case-sensitive.
    EXPECT_EQ(load_error("Listen = \"x\""),
              "TOML parse error at line 1, column 1\n  |\n1 | Listen = \"x\"\n  | ^^^^^^\nunknown field "
              "`Listen`, " +
                  list);
    // A section counts as a key named after it, and the first fault in the file wins.
    const std::string e = load_error("max_files = 5\n[server]\nlisten = \"x\"\nzzz = 1\n");
    EXPECT_TRUE(e.ends_with("unknown field `server`, " + list)) << e;
    EXPECT_TRUE(e.starts_with("TOML parse error at line 2")) << e;
    // An unknown key comes before a wrong value here, and is the one reported: unknown keys and
    // bad values are found in file order, not in separate passes that would put one kind first.
    const std::string first = load_error("zzz = 1\nmax_files = -1\n");
    EXPECT_TRUE(first.ends_with("unknown field `zzz`, " + list)) << first;
    // A dotted key is reported by its first part, `a`, not as `a.b`.
    EXPECT_TRUE(load_error("a.b = 1").ends_with("unknown field `a`, " + list));
}

TEST(ConfigFile, SyntaxErrorsAndRepeatsHavePositions) {
    // A repeated key is an error at its second appearance, so the later value doesn't silently
    // replace the earlier one.
    EXPECT_TRUE(load_error("listen = \"a\"\nlisten = \"b\"\n").starts_with("TOML parse error at line 2"));
    EXPECT_TRUE(load_error("listen = \n").starts_with("TOML parse error at line 1"));
    // This number is too large even for 64 unsigned bits, whose maximum is about 1.8 × 10^19, so
    // only the position is checked and not the text of the problem.
    EXPECT_TRUE(load_error("max_files = 99999999999999999999").starts_with("TOML parse error at line 1"));
}

// Failures to read the file carry the path as it was given and the system's reason, without the
// TOML prefix. A directory is tried separately from a missing path because on POSIX systems it can
// be opened for reading and fail only at the read.
TEST(ConfigFile, LoadFramesErrorsWithThePath) {
    auto missing = Config::load("/nonexistent/corvanta.toml");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "can't read /nonexistent/corvanta.toml: No such file or directory");
    const std::string dir = std::filesystem::temp_directory_path().string();
    auto directory = Config::load(dir);
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error(), "can't read " + dir + ": Is a directory");
}

// Validation: each case changes one thing of the defaults.
struct Check {
    const char* what;
    std::function<void(Config&)> change;
    const char* error;  // nullptr: passes
};

// Runs each row through `validate()`, which reports one problem at a time. Rows mostly come in
// pairs on both sides of a limit, such as 4096 and 4097, so a bound moved by one is caught.
TEST(ConfigChecks, FirstFailureWins) {
    const char* listen_err = "`listen` must be an address with a port, like 0.0.0.0:47900";
    const char* web_err =
        "`web_url` must be a web address without a query (https://corvanta.example/app/), at most 500 "
        "characters";
    // One message serves two fields: a contact that is too long or has a tab, and a terms address
    // that is too long, both give this text. A terms address of acceptable length but wrong form
    // gives `terms_err`.
    const char* contact_err =
        "`operator_contact` is at most 120 characters and `terms_url` at most 500, on one line";
    const char* terms_err = "`terms_url` must be a web address (https://…)";
    // Values with a NUL inside pass their length to `std::string`, since building from the bare
    // literal would stop at the NUL and test a shorter value. For the data path that is 6 + 1 + 9
    // = 16 bytes.
    const Check cases[] = {
        {"defaults", [](Config&) {}, nullptr},
        {"spaced listen", [](Config& c) { c.listen = "  127.0.0.1:1 "; }, nullptr},
        {"host name listen", [](Config& c) { c.listen = "localhost:1"; }, listen_err},
        {"listen without port", [](Config& c) { c.listen = "127.0.0.1"; }, listen_err},
        {"v6 listen", [](Config& c) { c.listen = "[::1]:5"; }, nullptr},
        // The data directory is taken as written, but a NUL would end the path early: its parent would be
        // opened, locked and set to mode 0700 in its place.
        {"data as written", [](Config& c) { c.data = " d/../e "; }, nullptr},
        {"data with a NUL", [](Config& c) { c.data = std::string("shared\0/corvanta", 16); },
         "`data` must be a folder's path, without NUL characters"},
        {"blank public_url", [](Config& c) { c.public_url = "  "; }, nullptr},
        {"bad public_url", [](Config& c) { c.public_url = "http://x"; },
         "`public_url`: that's not a server address: expected ws://host:port/ or wss://host/"},
        {"public_url host", [](Config& c) { c.public_url = "ws://a b/"; },
         "`public_url`: the address's host isn't a host name or IP address with a port (like "
         "192.168.1.20:47900)"},
        {"public_url path", [](Config& c) { c.public_url = "ws://a/%"; },
         "`public_url`: the address's path has characters a server path can't have"},
        {"public_url escape", [](Config& c) { c.public_url = "ws://a/?k=%g0"; },
         "`public_url`: a broken %-escape"},
        {"public_url query", [](Config& c) { c.public_url = "ws://a/?key=x"; },
         "`public_url` can't have a query (no keys or tokens in it)"},
        {"blank proxy", [](Config& c) { c.trusted_proxy = " "; }, nullptr},
        {"proxy v6", [](Config& c) { c.trusted_proxy = " ::1 "; }, nullptr},
        {"proxy with port", [](Config& c) { c.trusted_proxy = "127.0.0.1:80"; },
         "`trusted_proxy` must be an IP address, like 127.0.0.1"},
        // An address is read whole: what follows a NUL isn't dropped (serving would not believe such a
        // proxy at all, and would listen on the address before it).
        {"proxy with a NUL", [](Config& c) { c.trusted_proxy = std::string("127.0.0.1\0x", 11); },
         "`trusted_proxy` must be an IP address, like 127.0.0.1"},
        {"v6 proxy with a NUL", [](Config& c) { c.trusted_proxy = std::string("::1\0", 4); },
         "`trusted_proxy` must be an IP address, like 127.0.0.1"},
        {"listen with a NUL", [](Config& c) { c.listen = std::string("127.0.0.1\0x:1", 13); }, listen_err},
        {"v6 listen with a NUL", [](Config& c) { c.listen = std::string("[::1\0]:1", 9); }, listen_err},
        {"team view", [](Config& c) { c.team_files = " VIEW "; }, nullptr},
        {"team bad", [](Config& c) { c.team_files = "all"; },
         "`team_files` is \"edit\", \"comment\" or \"view\" (empty: no team list)"},
        {"web http", [](Config& c) { c.web_url = "http://"; }, nullptr},
        {"web fragment", [](Config& c) { c.web_url = "https://w/app/#x"; }, web_err},
        {"web query", [](Config& c) { c.web_url = "https://w/app/?x"; }, web_err},
        {"web ftp", [](Config& c) { c.web_url = "ftp://w/"; }, web_err},
        {"web 600 bytes",
         [](Config& c) {
             // `é` takes two bytes in UTF-8, so this address has fewer than 500 characters but
             // more than 500 bytes. Its refusal shows that this limit is counted in bytes.
             c.web_url = "https://" + std::string(296, 'a') +
                         "ééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééé"
                         "ééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééé";
         },
         web_err},
        {"idle 3650", [](Config& c) { c.idle_days = 3650; }, nullptr},
        {"idle 3650.5", [](Config& c) { c.idle_days = 3650.5; }, "`idle_days` must be from 0 to 3650"},
        {"idle -1", [](Config& c) { c.idle_days = -1; }, "`idle_days` must be from 0 to 3650"},
        {"idle nan", [](Config& c) { c.idle_days = std::nan(""); }, "`idle_days` must be from 0 to 3650"},
        {"terms https", [](Config& c) { c.terms_url = "https://"; }, nullptr},
        {"terms ftp", [](Config& c) { c.terms_url = "ftp://x"; }, terms_err},
        {"terms blank inside", [](Config& c) { c.terms_url = "https://a b"; }, terms_err},
        // Handed to every application as it is: no terminal controls in it, as in web_url.
        {"terms escape", [](Config& c) { c.terms_url = "https://a/\x1b[2J"; }, terms_err},
        {"terms delete", [](Config& c) { c.terms_url = "https://a/\x7f"; }, terms_err},
        {"terms C1 control", [](Config& c) { c.terms_url = "https://a/\u009b"; }, terms_err},
        {"terms 501 bytes", [](Config& c) { c.terms_url = "https://" + std::string(493, 'a'); }, contact_err},
        {"contact 120 chars",
         [](Config& c) {
             // 120 times `é` is 240 bytes and still passes, while 121 ASCII letters fail: the
             // contact's limit counts characters, unlike that of `web_url`.
             c.operator_contact = std::string();
             for (int i = 0; i < 120; ++i)
                 c.operator_contact += "é";
         },
         nullptr},
        {"contact 121 chars", [](Config& c) { c.operator_contact = std::string(121, 'a'); }, contact_err},
        {"contact tab", [](Config& c) { c.operator_contact = "a\tb"; }, contact_err},
        {"all zero",
         [](Config& c) {
             // Many limits are zero at once, and the expected error names `max_total_mb`, which
             // fixes it as the first of them to be checked. `max_plugins` is left out because zero
             // is valid for it.
             c.max_total_mb = c.max_files_per_ip = c.max_mb_per_ip = c.max_connections_per_ip = 0;
             c.connects_per_minute = c.publishes_per_hour = c.messages_per_second = 0;
             c.max_files = c.max_links = c.max_connections = c.max_people = c.compact_after = 0;
             c.compact_mb = c.max_log_mb = c.max_plugin_mb = c.max_plugins_mb = 0;
             c.max_file_mb = 0;
         },
         "`max_total_mb` must be at least 1"},
        {"file mb 0", [](Config& c) { c.max_file_mb = 0; }, "`max_file_mb` must be at least 1"},
        {"plugins mb 0", [](Config& c) { c.max_plugins_mb = 0; }, "`max_plugins_mb` must be at least 1"},
        {"max_plugins 0", [](Config& c) { c.max_plugins = 0; }, nullptr},
        {"file mb 4096", [](Config& c) { c.max_file_mb = 4096; }, nullptr},
        {"file mb 4097", [](Config& c) { c.max_file_mb = 4097; }, "sizes are in MiB and at most 4096"},
        {"log mb 4097", [](Config& c) { c.max_log_mb = 4097; }, "sizes are in MiB and at most 4096"},
        {"plugin mb 32", [](Config& c) { c.max_plugin_mb = 32; }, nullptr},
        {"plugin mb 33", [](Config& c) { c.max_plugin_mb = 33; }, "`max_plugin_mb` is at most 32"},
        {"plugins 10000", [](Config& c) { c.max_plugins = 10000; }, nullptr},
        {"plugins 10001", [](Config& c) { c.max_plugins = 10001; },
         "`max_plugins` is at most 10000 and `max_plugins_mb` at most 1048576"},
        {"plugins mb big", [](Config& c) { c.max_plugins_mb = 1048577; },
         "`max_plugins` is at most 10000 and `max_plugins_mb` at most 1048576"},
        {"listen before proxy",
         [](Config& c) {
             // Both fields are invalid, and only the listen error may come back.
             c.listen = "x";
             c.trusted_proxy = "y";
         },
         listen_err},
    };
    for (const auto& k : cases) {
        Config c;
        k.change(c);
        auto r = c.validate();
        if (k.error == nullptr) {
            EXPECT_TRUE(r.ok()) << k.what << ": " << (r.ok() ? "" : r.error());
        } else {
            // An assertion, because the next line calls `error()`, which needs a failed result. It
            // ends the whole test at a row that wrongly passes, whereas a wrong text only fails
            // its own row and lets the rest run.
            ASSERT_FALSE(r.ok()) << k.what;
            EXPECT_EQ(r.error(), k.error) << k.what;
        }
    }
}

// Compares the complete list of warnings for each configuration, so an extra, missing or reordered
// one fails. `warnings()` is called without `validate()` before it.
TEST(ConfigChecks, Warnings) {
    // 4096 is the largest size `validate()` accepts, yet it earns a warning; the row with 1023
    // below shows the largest size that doesn't.
    const std::string w1 =
        "max_file_mb is 4096: the app opens files of up to 1023 MiB, so a file that large can't be opened";
    const std::string w2 =
        "max_people is 4097: the app keeps track of at most 4096 people in a file, so 4096 are let in";
    const std::string w3 =
        "open_publish is on with max_file_mb = 4096: anyone may send messages that large, and the memory set "
        "aside "
        "for reading and queueing them grows to eight times it; keep it at 64 or less on a public server";
    const std::string w4 =
        "open_publish is on but operator_contact is empty: people can't reach you about abuse; set it (and "
        "terms_url)";
    const std::string w5 =
        "open_publish is on without trusted_proxy: behind a reverse proxy every client counts as the proxy's "
        "address, so one person's limits stop everyone; set trusted_proxy = \"127.0.0.1\"";
    const std::string w6 =
        "open_publish is on with idle_days = 0: files published without the key are never deleted";
    using V = std::vector<std::string>;
    const std::pair<std::function<void(Config&)>, V> cases[] = {
        {[](Config&) {}, V{}},
        {[](Config& c) { c.open_publish = true; }, V{w4, w5}},
        {[](Config& c) {
             // Triggers all six together to fix their order. The size and the people limit also
             // appear as numbers in the texts, so these values must match the strings above.
             c.open_publish = true;
             c.max_file_mb = 4096;
             c.max_people = 4097;
             c.idle_days = 0;
         },
         V{w1, w2, w3, w4, w5, w6}},
        {[](Config& c) {
             // The same large limits without `open_publish`: only the two warnings that concern
             // the app remain.
             c.max_file_mb = 4096;
             c.max_people = 4097;
         },
         V{w1, w2}},
        {[](Config& c) { c.max_file_mb = 1023; }, V{}},
        {[](Config& c) {
             c.open_publish = true;
             c.operator_contact = "ops";
             // Listening on all interfaces with no public address gives no sign of a proxy, so the
             // proxy warning goes away.
             c.listen = "0.0.0.0:1";
         },
         V{}},
        {[](Config& c) {
             c.open_publish = true;
             c.operator_contact = "ops";
             c.listen = "0.0.0.0:1";
             c.public_url = "wss://studio/";
         },
         V{w5}},
        {[](Config& c) {
             c.open_publish = true;
             c.operator_contact = "ops";
             c.listen = "0.0.0.0:1";
             c.public_url = "ws://studio/";
         },
         V{}},
        {[](Config& c) {
             c.open_publish = true;
             c.operator_contact = "ops";
             // The IPv6 loopback address counts like 127.0.0.1.
             c.listen = "[::1]:1";
         },
         V{w5}},
        {[](Config& c) {
             c.open_publish = true;
             c.operator_contact = "ops";
             // Naming the proxy silences the warning although the default listen address is
             // loopback. A size of 64 is the most that the public-server warning recommends, and
             // it gives no warning.
             c.trusted_proxy = "127.0.0.1";
             c.max_file_mb = 64;
         },
         V{}},
        {[](Config& c) {
             c.open_publish = true;
             c.operator_contact = "ops";
             // An address that can't be parsed must not break `warnings()`, and isn't taken for
             // loopback; refusing it is left to `validate()`.
             c.listen = "not an address";
         },
         V{}},
    };
    // The rows have no names, so a failure is located by its index, counted from 0: case 2 is the
    // one with all six warnings.
    int i = 0;
    for (const auto& [change, want] : cases) {
        Config c;
        change(c);
        EXPECT_EQ(c.warnings(), want) << "case " << i;
        ++i;
    }
}

}  // namespace
}  // namespace corvanta::server
