/*
 * Turns the program's arguments into a Command, which is a Config and one kind, or into an error
 * text. `Command::parse` loads the settings file first, then walks the arguments so that options
 * override the file, and at last picks the kind from the words left over. `Command::starts_server`
 * makes a lighter walk that loads nothing and reports no errors, and only answers whether the
 * arguments mean serving. Both rely on `takes_value` to tell an option's value from a command
 * word, so they split the same arguments alike.
 */
#include <algorithm>

#include "corvanta/server/cli/command.hpp"
#include "corvanta/server/config/text.hpp"

namespace corvanta::server {

// Nothing ties this text to the parser, so a change to the commands or options below has to be
// made here by hand.
const std::string_view kUsageText =
    "corvanta-server: Corvanta's collaboration server (files, share links, live sessions)\n"
    "\n"
    "Usage:\n"
    "  corvanta-server [serve] [--listen ADDR] [--data DIR] [--public-url URL] [--config FILE]\n"
    "  corvanta-server key [--rotate]                 the address to publish to, with the server key\n"
    "  corvanta-server check                          check the settings (after editing the --config file)\n"
    "  corvanta-server files [list] [--sort size|age|idle]  the files kept (biggest, oldest or longest "
    "unopened "
    "first)\n"
    "  corvanta-server files remove FILE              remove a file and its links for good\n"
    "  corvanta-server links list FILE                a file's share links\n"
    "  corvanta-server links create FILE --access edit|comment|view [--label TEXT]\n"
    "  corvanta-server links revoke FILE LINK         revoke a link (whoever joined with it is "
    "disconnected)\n"
    "  corvanta-server plugins [list]                 the plugin directory: every plugin and its versions\n"
    "  corvanta-server plugins remove ID [--version V]  unpublish a plugin (every version, or one)\n"
    "  corvanta-server reports                        what people reported about files\n"
    "  corvanta-server block-ip IP                    refuse an address (an IPv6 address: its /64) and drop "
    "its "
    "connections\n"
    "  corvanta-server unblock-ip IP                  accept an address again\n"
    "  corvanta-server blocked                        the blocked addresses\n"
    "\n"
    "Options (also keys of the --config TOML file):\n"
    "  --listen ADDR       where to listen (default 127.0.0.1:47900; 0.0.0.0:47900 for every network)\n"
    "  --data DIR          the data directory (default ./corvanta-data)\n"
    "  --public-url URL    how links name the server behind a reverse proxy (wss://host/path/)\n"
    "  --config FILE       settings: listen, data, public_url, max_files, max_file_mb, max_links,\n"
    "                      max_connections, max_people, compact_after, compact_mb, max_log_mb,\n"
    "                      max_plugins, max_plugin_mb, max_plugins_mb, team_files, web_url;\n"
    "                      for a public server: open_publish,\n"
    "                      operator_contact, terms_url, trusted_proxy, idle_days, max_total_mb,\n"
    "                      max_files_per_ip, max_mb_per_ip, max_connections_per_ip,\n"
    "                      connects_per_minute, publishes_per_hour, messages_per_second\n"
    "  -h, --help          this text\n"
    "  -V, --version       the version\n"
    "\n"
    "Logs go to standard output (CORVANTA_LOG=debug for more); they never contain keys, tokens or file "
    "contents.\n"
    "GET /healthz on the same port answers \"ok\" (for uptime checks).\n";

namespace {

// Whether option `a` takes the argument after it as its value, after the command words read so far
// (`--version` names a plugin's version after `plugins`, and asks for the program's anywhere else).
bool takes_value(std::string_view a, const std::vector<std::string>& words) {
    // An option that `parse` reads with a value must be in this list. Left out, it would escape
    // the check for a missing value, and `starts_server` would count its value as a command word.
    static constexpr std::string_view kWithValue[] = {"--config", "--listen", "--data",  "--public-url",
                                                      "--label",  "--sort",   "--access"};
    if (a == "--version") return !words.empty() && words.front() == "plugins";
    return std::find(std::begin(kWithValue), std::end(kWithValue), a) != std::end(kWithValue);
}

}  // namespace

std::string version_text() {
    return "corvanta-server " + std::string(kVersion) + "\n";
}

// Options may stand before, between or after the command words. Help and version requests return
// before the settings are validated, though a --config file that can't be loaded is still reported
// first.
Result<Command, std::string> Command::parse(const std::vector<std::string>& args) {
    // First pass: the settings file.
    Config config;
    // The file has to be loaded before any other option is applied, since the second pass writes
    // over its values: with `listen` in the file and --listen among the arguments, the argument
    // wins. Only the first --config is loaded.
    const auto cfg = std::find(args.begin(), args.end(), "--config");
    if (cfg != args.end()) {
        if (cfg + 1 == args.end()) return Err{std::string("--config needs a file")};
        config = CV_TRY(Config::load(*(cfg + 1)));
    }

    // Second pass: every argument in order.
    std::vector<std::string> words;
    // These are gathered whatever the command turns out to be, because the words that name it may
    // come later. An option the command has no use for is dropped without an error, such as --sort
    // with `reports`.
    FileSort sort = FileSort::None;
    std::optional<doc::Access> access;
    std::string label;
    bool rotate = false;
    std::optional<std::string> version;
    const std::size_t n = args.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& a = args[i];
        // Returns at once, so the arguments after it aren't looked at. A value is consumed
        // together with its option, so in `--label -h` the label is `-h` and no help is asked for.
        if (a == "-h" || a == "--help") return Command{std::move(config), kind::Help{}};
        if (a == "-V") return Command{std::move(config), kind::Version{}};
        // This one check keeps each `args[++i]` below within range.
        if (takes_value(a, words) && i + 1 == n) return Err{a + " needs a value"};
        if (a == "--version") {
            // The same condition as in `takes_value`: when it holds, no value was required, so
            // none may be read.
            if (words.empty() || words.front() != "plugins")
                return Command{std::move(config), kind::Version{}};
            version = args[++i];
        } else if (a == "--config") {
            // The first pass dealt with the file; its name is skipped here so that it doesn't
            // become a command word.
            ++i;
        } else if (a == "--listen" || a == "--data" || a == "--public-url" || a == "--label") {
            const std::string& v = args[++i];
            if (a == "--listen") {
                config.listen = v;
            } else if (a == "--data") {
                config.data = v;
            } else if (a == "--public-url") {
                config.public_url = v;
            } else {
                label = v;
            }
        } else if (a == "--sort") {
            const std::string& v = args[++i];
            if (v == "size") {
                sort = FileSort::Size;
            } else if (v == "age") {
                sort = FileSort::Age;
            } else if (v == "idle") {
                sort = FileSort::Idle;
            } else {
                return Err{std::string("--sort must be size, age or idle")};
            }
        } else if (a == "--access") {
            access = parse_access_word(args[++i]);
            if (!access) return Err{std::string("--access must be edit, comment or view")};
        } else if (a == "--rotate") {
            rotate = true;
        } else if (!a.empty() && a.front() == '-') {
            // A lone `-` ends up here too, while an empty argument is kept as a word.
            return Err{"unknown option " + a};
        } else {
            words.push_back(a);
        }
    }

    // The kind, from the words.
    auto is = [&](std::initializer_list<std::string_view> w) {
        // Matches the whole list of words, not a prefix. The sizes are compared first, so
        // `std::equal` can't run past the end of `words`.
        return words.size() == w.size() && std::equal(w.begin(), w.end(), words.begin());
    };
    const std::size_t count = words.size();
    // Doesn't check `k`, so each condition below tests `count` before calling it.
    auto word = [&](std::size_t k) { return std::string_view(words[k]); };
    std::optional<CommandKind> chosen;
    // No words at all also means serving, so options alone, such as `--listen ADDR`, start the
    // server.
    if (count == 0 || is({"serve"})) {
        chosen = kind::Serve{};
    } else if (is({"key"})) {
        chosen = kind::Key{rotate};
    } else if (is({"files"}) || is({"files", "list"})) {
        chosen = kind::FilesList{sort};
    } else if (count == 3 && word(0) == "files" && word(1) == "remove") {
        chosen = kind::FilesRemove{words[2]};
    } else if (count == 3 && word(0) == "links" && word(1) == "list") {
        chosen = kind::LinksList{words[2]};
    } else if (count == 3 && word(0) == "links" && word(1) == "create") {
        // Checked here and not in the loop, because only this command requires the option and it
        // may come after the words. The label may stay empty.
        if (!access) return Err{std::string("links create needs --access edit, comment or view")};
        chosen = kind::LinksCreate{words[2], *access, label};
    } else if (count == 4 && word(0) == "links" && word(1) == "revoke") {
        chosen = kind::LinksRevoke{words[2], words[3]};
    } else if (is({"plugins"}) || is({"plugins", "list"})) {
        chosen = kind::PluginsList{};
    } else if (count == 3 && word(0) == "plugins" && word(1) == "remove") {
        // Without --version the optional is empty, which asks for the whole plugin to be
        // unpublished.
        chosen = kind::PluginsRemove{words[2], version};
    } else if (is({"reports"})) {
        chosen = kind::Reports{};
    } else if (is({"check"})) {
        chosen = kind::Check{};
    } else if (count == 2 && word(0) == "block-ip") {
        chosen = kind::BlockIp{words[1]};
    } else if (count == 2 && word(0) == "unblock-ip") {
        chosen = kind::UnblockIp{words[1]};
    } else if (is({"blocked"})) {
        chosen = kind::Blocked{};
    } else {
        // A known command with the wrong number of words lands here as well: `files remove`
        // without a file has a count of 2 and is reported as unknown command `files remove`.
        std::string joined;
        for (std::size_t k = 0; k < count; ++k) {
            if (k > 0) joined += ' ';
            joined += words[k];
        }
        return Err{"unknown command `" + joined + "`"};
    }
    // Comes after the file and all options are merged, so the settings are judged as they will be
    // used. An unknown command is reported before a bad setting.
    CV_CHECK(config.validate());
    // `chosen` is set by now, since the one branch that leaves it empty has returned.
    return Command{std::move(config), std::move(*chosen)};
}

// Gives a plain yes or no: an unknown option is passed over here and left for `parse` to report.
// With `--listen ADDR serve`, ADDR is skipped, the only word is `serve`, and the answer is true.
bool Command::starts_server(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help" || a == "-V") return false;
        if (takes_value(a, words)) {
            // If the value is missing, this steps past the end and the loop simply stops.
            ++i;
        } else if (a == "--version") {
            // Reached only when `takes_value` found no plugin command before it, so the program's
            // own version is wanted.
            return false;
        } else if (a.empty() || a.front() != '-') {
            words.push_back(a);
        }
    }
    // Must agree with the condition for `kind::Serve` in `parse`.
    return words.empty() || (words.size() == 1 && words.front() == "serve");
}

}  // namespace corvanta::server
