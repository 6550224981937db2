/*
 * Reads the server's settings from TOML and judges them in stages. Loading checks the file and its
 * encoding, then parsing sets the keys in the order they were written and stops at the first wrong
 * type or unknown name, quoting the line it is on. Keys that are absent keep their defaults.
 * Whether the values make sense together with the server's limits is a separate step that loading
 * doesn't run, so a caller has to ask for validation itself. Warnings are separate again and
 * refuse nothing.
 */
#include "corvanta/server/config/config.hpp"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "corvanta/base/fs.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/json/error.hpp"
#include "corvanta/server/config/text.hpp"

namespace corvanta::server {

// Must be kept in step with set_key. The list goes into the message for an unknown key, and
// from_toml uses it to decide whether a fault lies in the value or in the name. A key missing here
// would have its bad values reported at the key instead.
const std::array<std::string_view, 28> kConfigKeys = {"listen",
                                                      "data",
                                                      "public_url",
                                                      "max_files",
                                                      "max_file_mb",
                                                      "max_links",
                                                      "max_connections",
                                                      "max_people",
                                                      "compact_after",
                                                      "compact_mb",
                                                      "max_log_mb",
                                                      "max_plugins",
                                                      "max_plugin_mb",
                                                      "max_plugins_mb",
                                                      "open_publish",
                                                      "operator_contact",
                                                      "terms_url",
                                                      "trusted_proxy",
                                                      "idle_days",
                                                      "max_total_mb",
                                                      "max_files_per_ip",
                                                      "max_mb_per_ip",
                                                      "max_connections_per_ip",
                                                      "connects_per_minute",
                                                      "publishes_per_hour",
                                                      "messages_per_second",
                                                      "team_files",
                                                      "web_url"};

namespace {

// The reader's report: where the fault is, the line it is on, and the problem.
std::string report(std::string_view text, std::uint32_t line, std::uint32_t column, std::uint32_t width,
                   std::string_view problem) {
    if (line == 0) return std::string(problem);
    std::string_view rest = text;
    // Lines count from 1, so line - 1 newlines are skipped. If the text ends sooner, the quoted
    // line is empty.
    for (std::uint32_t l = 1; l < line && !rest.empty(); ++l) {
        const auto nl = rest.find('\n');
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    std::string_view shown = rest.substr(0, rest.find('\n'));
    // Files with CRLF line ends would otherwise put a carriage return into the report.
    if (!shown.empty() && shown.back() == '\r') shown.remove_suffix(1);
    const std::string num = std::to_string(line);
    const std::string gutter(num.size(), ' ');
    std::string out = "TOML parse error at line " + num + ", column " + std::to_string(column) + "\n";
    out += gutter + " |\n";
    out += num + " | " + std::string(shown) + "\n";
    // Columns count from 1, so column 5 puts four blanks before the first caret. A width of 0
    // still gives one caret.
    out += gutter + " | " + std::string(column > 0 ? column - 1 : 0, ' ') +
           std::string(std::max(width, 1u), '^') + "\n";
    out += problem;
    return out;
}

// Names the value that was found, for the error messages. Each dereference holds because the case
// has already fixed the node's type. The default covers TOML's dates, times and date-times under
// one word.
std::string found_of(const toml::node& v) {
    switch (v.type()) {
        case toml::node_type::string:
            return json::found::string(*v.value_exact<std::string>());
        case toml::node_type::integer:
            return json::found::integer(static_cast<std::int64_t>(*v.value_exact<std::int64_t>()));
        case toml::node_type::floating_point:
            return json::found::floating(*v.value_exact<double>());
        case toml::node_type::boolean:
            return json::found::boolean(*v.value_exact<bool>());
        case toml::node_type::array:
            return std::string(json::found::seq);
        case toml::node_type::table:
            return std::string(json::found::map);
        default:
            return "datetime";
    }
}

// A problem without its position. The code that sets a key doesn't see the source text, so
// from_toml adds the line and column.
struct Fault {
    std::string problem;
};

// Takes the exact type without converting, so a number given for a text key is a fault and isn't
// turned into text.
Result<std::string, Fault> as_string(const toml::node& v) {
    if (auto s = v.value_exact<std::string>()) return *s;
    return Err{Fault{json::invalid_type(found_of(v), "a string").message}};
}

// Tells two faults apart: a value that is no integer is a wrong type, and an integer below 0 or
// above max is a wrong value. So 1.5 gives the first and -1 the second.
Result<std::uint64_t, Fault> as_unsigned(const toml::node& v, std::uint64_t max, std::string_view expected) {
    if (v.type() != toml::node_type::integer)
        return Err{Fault{json::invalid_type(found_of(v), expected).message}};
    const std::int64_t n = *v.value_exact<std::int64_t>();
    // The sign is tested first, so the cast sees just non-negative numbers. TOML integers are
    // signed 64-bit, so with u64max as the limit the sign test alone can refuse a value.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
        return Err{Fault{json::invalid_value(found_of(v), expected).message}};
    }
    return static_cast<std::uint64_t>(n);
}

// Sets one key from its value.
Result<void, Fault> set_key(Config& c, std::string_view key, const toml::node& v) {
    constexpr std::uint64_t u64max = ~std::uint64_t{0};
    // What a key takes, in the words the report gives after "expected".
    constexpr std::string_view whole = "a whole number";
    constexpr std::string_view whole32 = "a whole number up to 4294967295";
    auto u64 = [&](std::uint64_t& dst) -> Result<void, Fault> {
        dst = CV_TRY(as_unsigned(v, u64max, whole));
        return {};
    };
    auto u32 = [&](std::uint32_t& dst) -> Result<void, Fault> {
        // The cast loses nothing, because as_unsigned has already refused values above 4294967295.
        dst = static_cast<std::uint32_t>(CV_TRY(as_unsigned(v, 0xFFFFFFFFu, whole32)));
        return {};
    };
    auto str = [&](std::string& dst) -> Result<void, Fault> {
        dst = CV_TRY(as_string(v));
        return {};
    };
    if (key == "listen") return str(c.listen);
    if (key == "data") return str(c.data);
    // This key, max_file_mb and trusted_proxy are optional fields, which the setters above can't
    // bind to, so they are assigned directly. Being unset is different from holding a value:
    // effective_file_mb and validate depend on that.
    if (key == "public_url") {
        c.public_url = CV_TRY(as_string(v));
        return {};
    }
    if (key == "max_files") return u64(c.max_files);
    if (key == "max_file_mb") {
        c.max_file_mb = CV_TRY(as_unsigned(v, u64max, whole));
        return {};
    }
    if (key == "max_links") return u64(c.max_links);
    if (key == "max_connections") return u64(c.max_connections);
    if (key == "max_people") return u64(c.max_people);
    if (key == "compact_after") return u64(c.compact_after);
    if (key == "compact_mb") return u64(c.compact_mb);
    if (key == "max_log_mb") return u64(c.max_log_mb);
    if (key == "max_plugins") return u64(c.max_plugins);
    if (key == "max_plugin_mb") return u64(c.max_plugin_mb);
    if (key == "max_plugins_mb") return u64(c.max_plugins_mb);
    if (key == "open_publish") {
        if (auto b = v.value_exact<bool>()) {
            c.open_publish = *b;
            return {};
        }
        return Err{Fault{json::invalid_type(found_of(v), "a boolean").message}};
    }
    if (key == "operator_contact") return str(c.operator_contact);
    if (key == "terms_url") return str(c.terms_url);
    if (key == "trusted_proxy") {
        c.trusted_proxy = CV_TRY(as_string(v));
        return {};
    }
    if (key == "idle_days") {
        // Both 30 and 0.5 are accepted. TOML also allows nan, inf and negative numbers, which pass
        // here and are refused in validate.
        if (v.type() == toml::node_type::integer) {
            c.idle_days = static_cast<double>(*v.value_exact<std::int64_t>());
            return {};
        }
        if (v.type() == toml::node_type::floating_point) {
            c.idle_days = *v.value_exact<double>();
            return {};
        }
        return Err{Fault{json::invalid_type(found_of(v), "a number of days").message}};
    }
    if (key == "max_total_mb") return u64(c.max_total_mb);
    if (key == "max_files_per_ip") return u64(c.max_files_per_ip);
    if (key == "max_mb_per_ip") return u64(c.max_mb_per_ip);
    if (key == "max_connections_per_ip") return u64(c.max_connections_per_ip);
    if (key == "connects_per_minute") return u32(c.connects_per_minute);
    if (key == "publishes_per_hour") return u32(c.publishes_per_hour);
    if (key == "messages_per_second") return u32(c.messages_per_second);
    if (key == "team_files") return str(c.team_files);
    if (key == "web_url") return str(c.web_url);
    // Reached when no key matched, so a misspelt setting is an error and isn't silently ignored.
    return Err{Fault{json::unknown_field(key, kConfigKeys.data(), kConfigKeys.size()).message}};
}

}  // namespace

// Parses the text and applies its top-level entries to a default Config. The error is a full
// report with the quoted line, except for exceptions that carry no position. Ranges and
// combinations are left to validate.
Result<Config, std::string> Config::from_toml(std::string_view text) {
    toml::table table;
    try {
        table = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& b = e.source().begin;
        return Err{report(text, b.line, b.column, 1, e.description())};
    } catch (const std::exception& e) {
        return Err{std::string(e.what())};
    }
    // The first fault in the file wins, so the entries are taken in the order they were written.
    struct Entry {
        std::string key;
        // These pointers lead into the table, so it must stay alive and unchanged until the
        // entries have been used.
        const toml::key* k;
        const toml::node* v;
    };
    std::vector<Entry> entries;
    // The table yields its keys in sorted order, not in the order of the file, which is why the
    // source positions are needed below.
    for (auto&& [k, v] : table)
        entries.push_back(Entry{std::string(k.str()), &k, &v});
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        const auto& x = a.k->source().begin;
        const auto& y = b.k->source().begin;
        return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    Config c;
    for (const auto& e : entries) {
        auto r = set_key(c, e.key, *e.v);
        if (!r) {
            // For a known key the value is at fault, so one caret marks where it starts. For an
            // unknown key the name itself is underlined: "max_flies" gets nine carets.
            const bool known = std::find(kConfigKeys.begin(), kConfigKeys.end(), e.key) != kConfigKeys.end();
            const auto& pos = known ? e.v->source().begin : e.k->source().begin;
            const auto width = known ? 1u : static_cast<std::uint32_t>(utf8::count_code_points(e.key));
            return Err{report(text, pos.line, pos.column, width, r.error().problem)};
        }
    }
    return c;
}

// Reads the whole file, checks its encoding and parses it. Error texts include the path, as a
// fault in the settings is of little use without knowing which file it came from.
Result<Config, std::string> Config::load(const std::string& path) {
    // Takes the error number by value, so errno is read before building the message can change it.
    const auto failed = [&](int e) { return Err{"can't read " + path + ": " + std::strerror(e)}; };
    // Read with the system's calls, so every failure (a directory included) carries its own text.
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failed(errno);
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // A signal can interrupt the read before data arrives. That is no failure, so the read is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        // A read may return less than the buffer holds, so just 0 marks the end of the file.
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    // Checked before parsing, so bad bytes give a plain message, and the helpers that walk code
    // points get valid text.
    if (!utf8::is_valid(text)) return Err{"can't read " + path + ": stream did not contain valid UTF-8"};
    auto c = from_toml(text);
    if (!c) return Err{path + ": " + c.error()};
    return c;
}

// The size limit that applies: a configured value wins. Otherwise it is 16 MiB when anyone may
// publish and 64 MiB when not.
std::uint64_t Config::effective_file_mb() const {
    if (max_file_mb) return *max_file_mb;
    return open_publish ? 16 : 64;
}

namespace {

bool has_white_space(std::string_view s) {
    for (char32_t cp : utf8::CodePoints(s))
        if (utf8::is_white_space(cp)) return true;
    return false;
}

// Covers the control characters below the blank, DEL, and the block from 0x80 to 0x9F, so line
// breaks and tabs count too.
bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

bool has_control(std::string_view s) {
    for (char32_t cp : utf8::CodePoints(s))
        if (is_control(cp)) return true;
    return false;
}

bool starts_with_web_scheme(std::string_view s) {
    return s.starts_with("https://") || s.starts_with("http://");
}

// An unset value, an empty one and one of white space mean the same: the setting is not in use.
bool blank(const std::optional<std::string>& s) {
    return !s || utf8::trim_white_space(*s).empty();
}

}  // namespace

// Has three outcomes: an error, a success without an address when the setting is blank, and a
// success with one. Callers must therefore test both the result and the optional inside it. The
// address has to use ws or wss, as parse_server_address takes no other scheme.
Result<std::optional<ServerAddress>, std::string> Config::check_public_url() const {
    if (blank(public_url)) return std::optional<ServerAddress>{};
    auto parsed = parse_server_address(utf8::trim_white_space(*public_url));
    if (!parsed) return Err{"`public_url`: " + parsed.error()};
    if (!parsed->query.empty())
        return Err{std::string("`public_url` can't have a query (no keys or tokens in it)")};
    return std::optional<ServerAddress>{std::move(parsed->address)};
}

// Returns the trimmed address, or an empty text when the setting is blank, which is not an error.
// Query and fragment marks are both refused, as are blanks and control characters inside the
// address.
Result<std::string, std::string> Config::check_web_url() const {
    const std::string_view t = utf8::trim_white_space(web_url);
    if (t.empty()) return std::string();
    const bool ok = t.size() <= 500 && starts_with_web_scheme(t) && t.find('#') == std::string_view::npos &&
                    t.find('?') == std::string_view::npos && !has_white_space(t) && !has_control(t);
    if (!ok) {
        return Err{std::string(
            "`web_url` must be a web address without a query (https://corvanta.example/app/), at most 500 "
            "characters")};
    }
    return std::string(t);
}

// Returns the first problem found, in the order of the checks, so a file with several faults shows
// them one at a time. The settings aren't changed: values are trimmed for the checks but stay
// stored as written.
Result<void, std::string> Config::validate() const {
    // Needs a literal IP address, so localhost:80 is refused. Port 0 passes.
    if (!SockAddr::parse(utf8::trim_white_space(listen))) {
        return Err{"`listen` must be an address with a port, like 0.0.0.0:" + std::to_string(kDefaultPort)};
    }
    // A NUL would end the path early once it is handed to a system call as a C string.
    if (data.find('\0') != std::string::npos) {
        return Err{std::string("`data` must be a folder's path, without NUL characters")};
    }
    if (auto p = check_public_url(); !p) return Err{std::move(p).error()};
    if (!blank(trusted_proxy) && !is_ip_address(utf8::trim_white_space(*trusted_proxy))) {
        return Err{std::string("`trusted_proxy` must be an IP address, like 127.0.0.1")};
    }
    if (!utf8::trim_white_space(team_files).empty() && !parse_access_word(team_files)) {
        return Err{std::string("`team_files` is \"edit\", \"comment\" or \"view\" (empty: no team list)")};
    }
    if (auto w = check_web_url(); !w) return Err{std::move(w).error()};
    // The isfinite test is needed for NaN: comparisons with it are false, so it would pass both
    // range checks.
    if (!std::isfinite(idle_days) || idle_days < 0 || idle_days > 3650) {
        return Err{std::string("`idle_days` must be from 0 to 3650")};
    }
    const std::string_view terms = utf8::trim_white_space(terms_url);
    if (!terms.empty() && (!starts_with_web_scheme(terms) || has_white_space(terms) || has_control(terms))) {
        return Err{std::string("`terms_url` must be a web address (https://…)")};
    }
    // The contact is counted in code points, and the control character test also keeps it on one
    // line.
    if (utf8::count_code_points(operator_contact) > 120 || has_control(operator_contact) ||
        terms.size() > 500) {
        return Err{std::string(
            "`operator_contact` is at most 120 characters and `terms_url` at most 500, on one line")};
    }
    // Optional values let max_file_mb take part while unset, in which case it is skipped, and the
    // 32-bit limits widen to fit. max_plugins is not in the list, so 0 is allowed for it.
    const std::pair<std::string_view, std::optional<std::uint64_t>> at_least_one[] = {
        {"max_total_mb", max_total_mb},
        {"max_files_per_ip", max_files_per_ip},
        {"max_mb_per_ip", max_mb_per_ip},
        {"max_connections_per_ip", max_connections_per_ip},
        {"connects_per_minute", connects_per_minute},
        {"publishes_per_hour", publishes_per_hour},
        {"messages_per_second", messages_per_second},
        {"max_files", max_files},
        {"max_file_mb", max_file_mb},
        {"max_links", max_links},
        {"max_connections", max_connections},
        {"max_people", max_people},
        {"compact_after", compact_after},
        {"compact_mb", compact_mb},
        {"max_log_mb", max_log_mb},
        {"max_plugin_mb", max_plugin_mb},
        {"max_plugins_mb", max_plugins_mb},
    };
    for (const auto& [name, value] : at_least_one) {
        if (value && *value == 0) return Err{"`" + std::string(name) + "` must be at least 1"};
    }
    // These upper bounds come after the test for 0. An unset max_file_mb needs no check, as its
    // defaults are far below the limit.
    if ((max_file_mb && *max_file_mb > 4096) || compact_mb > 4096 || max_log_mb > 4096) {
        return Err{std::string("sizes are in MiB and at most 4096")};
    }
    if (max_plugin_mb > 32) return Err{std::string("`max_plugin_mb` is at most 32")};
    if (max_plugins_mb > 1048576 || max_plugins > 10000) {
        return Err{std::string("`max_plugins` is at most 10000 and `max_plugins_mb` at most 1048576")};
    }
    return {};
}

// Lists settings that are allowed but likely to surprise. The first two concern every server, the
// rest just those with open publishing. It doesn't rely on validate having run: addresses that
// fail to parse simply don't count as signs of a proxy.
std::vector<std::string> Config::warnings() const {
    std::vector<std::string> out;
    const std::uint64_t eff = effective_file_mb();
    // Uses the size in effect, not the raw setting. Sizes are whole MiB, so 1024 is the first one
    // above the app's 1023.
    if (eff >= 1024) {
        out.push_back("max_file_mb is " + std::to_string(eff) +
                      ": the app opens files of up to 1023 MiB, so a file that large can't be opened");
    }
    if (max_people > 4096) {
        out.push_back("max_people is " + std::to_string(max_people) +
                      ": the app keeps track of at most 4096 people in a file, so 4096 are let in");
    }
    if (!open_publish) return out;
    // Looks at the configured value alone, because the default for open publishing is 16 and can't
    // exceed 64.
    if (max_file_mb && *max_file_mb > 64) {
        out.push_back(
            "open_publish is on with max_file_mb = " + std::to_string(*max_file_mb) +
            ": anyone may send messages that large, and the memory set aside for reading and queueing "
            "them grows to eight times it; keep it at 64 or less on a public server");
    }
    if (utf8::trim_white_space(operator_contact).empty()) {
        out.push_back(
            "open_publish is on but operator_contact is empty: people can't reach you about abuse; set it "
            "(and "
            "terms_url)");
    }
    if (blank(trusted_proxy)) {
        bool behind = false;
        // Either sign is enough: a public wss address, or listening on loopback, where other
        // machines can't connect directly. The outer test is for a parse error, the inner one for
        // a blank setting.
        if (auto p = check_public_url(); p && p.value() && p.value()->scheme == Scheme::Wss) behind = true;
        if (const auto l = SockAddr::parse(utf8::trim_white_space(listen)); l && l->is_loopback())
            behind = true;
        if (behind) {
            out.push_back(
                "open_publish is on without trusted_proxy: behind a reverse proxy every client counts as the "
                "proxy's address, so one person's limits stop everyone; set trusted_proxy = \"127.0.0.1\"");
        }
    }
    // Zero means no expiry, so a small value such as 0.5 gives no warning.
    if (idle_days == 0) {
        out.push_back(
            "open_publish is on with idle_days = 0: files published without the key are never deleted");
    }
    return out;
}

}  // namespace corvanta::server
