/*
 * Decodes a plugin's manifest from JSON and checks it, and holds the rules for ids and version
 * numbers that the plugin directory uses too. The `Describe` records and the `Api` codec map the
 * JSON to the structs; `Manifest::parse` then applies the limits field by field through the
 * `check_` functions. Some of these also change what they check, trimming texts and adjusting
 * defaults, so the manifest returned can differ from its text. The first broken rule ends the
 * parse with a message.
 */
#include "corvanta/store/plugins/manifest.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "corvanta/base/utf8.hpp"
#include "corvanta/document/records/json/color.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::store::plugins {
namespace {}  // namespace
}  // namespace corvanta::store::plugins

namespace corvanta::json {

using corvanta::store::plugins::Api;
using corvanta::store::plugins::Manifest;
using corvanta::store::plugins::Param;
using corvanta::store::plugins::ParamKind;
using corvanta::store::plugins::Permissions;
using corvanta::store::plugins::PluginAccess;
using corvanta::store::plugins::PluginCommand;

template <>
struct Describe<PluginAccess> {
    static constexpr auto desc = unit_enum<PluginAccess>("PluginAccess", "read", "write");
};

template <>
struct Describe<ParamKind> {
    static constexpr auto desc = unit_enum<ParamKind>("ParamKind", "text", "number", "boolean", "select",
                                                      "color", "list", "slider", "button", "note", "image");
};

// The API level: an integer up to 2^32-1, or a text whose part before its first "." (after trimming) is
// such a number with an optional "+". The value is read whole before it is looked at.
template <>
struct Codec<Api> {
    // The answer for values of the wrong kind, such as a list, and for plain numbers above 2^32-1.
    // A text that holds no usable number gets its own message, which quotes it.
    static constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum Api";

    // Reads the major part of a level given as text: " +3.1 " is trimmed, cut at the dot to "+3"
    // and gives 3. What follows the dot isn't looked at, so "3.x" gives 3 as well. ".5" and "+"
    // leave no digits and are refused.
    static std::optional<std::uint32_t> from_text(std::string_view s) {
        std::string_view t = utf8::trim_white_space(s);
        std::size_t dot = t.find('.');
        if (dot != std::string_view::npos) t = t.substr(0, dot);
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        if (t.empty()) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
            // Tested after each digit, so `v` is at most 2^32-1 before the next multiplication and
            // can't overflow its 64 bits, however long the text.
            if (v > 0xFFFFFFFFull) return std::nullopt;
        }
        return static_cast<std::uint32_t>(v);
    }

    static Res<Api> from_content(const Content& c) {
        if (c.kind() == Kind::U64 && c.as_u64() <= 0xFFFFFFFFull)
            return Api{static_cast<std::uint32_t>(c.as_u64())};
        if (c.kind() == Kind::String) {
            auto v = from_text(c.as_string());
            if (!v) return Err{Error{"invalid api version `" + c.as_string() + "`"}};
            return Api{*v};
        }
        return Err{Error{std::string(kNoVariant)}};
    }
    // The three readers all go through `from_content`, so a level is accepted or refused alike
    // whichever source it comes from.
    static Res<Api> read(const Value& v) { return from_content(Content::from_value(v)); }
    static Res<Api> read(const Content& c, Ctx) { return from_content(c); }
    static Res<Api> read(TextReader& r) {
        Content c = CV_TRY(r.parse_content());
        auto res = from_content(c);
        if (!res.ok()) return Err{r.fix(std::move(res).error())};
        return res;
    }
    template <class W>
    static void write(const Api& a, W& w) {
        // Written as a number whatever form was read, so a level given as "3.1" is written as 3.
        w.u64(a.level);
    }
};

template <>
struct Describe<Param> {
    // A default may be given under the key `value` as well. Which fields a kind of parameter needs
    // is not settled here but in `check_param`.
    static constexpr auto desc = record<Param>(
        "Param", field("name", &Param::name).def(), field("label", &Param::label).def(),
        field("type", &Param::type).def(), field("default", &Param::default_value).alias("value"),
        field("options", &Param::options).def(), field("data", &Param::data).def(), field("min", &Param::min),
        field("max", &Param::max));
};

template <>
struct Describe<PluginCommand> {
    static constexpr auto desc = record<PluginCommand>("PluginCommand", field("id", &PluginCommand::id),
                                                       field("label", &PluginCommand::label),
                                                       field("params", &PluginCommand::params).def());
};

template <>
struct Describe<Permissions> {
    static constexpr auto desc = record<Permissions>(
        "Permissions", field("access", &Permissions::access).def(),
        field("commands", &Permissions::commands).def(), field("saveFile", &Permissions::save_file).def());
};

template <>
struct Describe<Manifest> {
    // Covers just the shape of the JSON. Lengths, counts and allowed characters are checked by
    // `Manifest::parse` once the whole text is decoded.
    static constexpr auto desc = record<Manifest>(
        "Manifest", field("id", &Manifest::id), field("name", &Manifest::name),
        field("version", &Manifest::version).def(), field("description", &Manifest::description).def(),
        field("author", &Manifest::author).def(), field("main", &Manifest::main),
        field("api", &Manifest::api).def(), field("permissions", &Manifest::permissions).def(),
        field("commands", &Manifest::commands).def(), field("widget", &Manifest::widget).def());
};

}  // namespace corvanta::json

namespace corvanta::store::plugins {
namespace {

constexpr std::string_view kPrefix = "manifest: ";

Err<std::string> fail(std::string message) {
    return Err<std::string>{std::string(kPrefix) + message};
}

bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Works on code points, not bytes: in UTF-8 the bytes 0x80 to 0x9F also occur inside ordinary
// letters, as in "À" (0xC3 0x80), and a test by byte would refuse those.
bool has_control(std::string_view text) {
    for (char32_t cp : utf8::CodePoints(text))
        if (is_control(cp)) return true;
    return false;
}

bool is_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// The pieces of a version, or nothing when the text is not one.
std::optional<std::vector<std::uint64_t>> version_pieces(std::string_view text) {
    if (text.empty() || text.size() > 32) return std::nullopt;
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view piece =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (piece.empty() || out.size() == 4) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
            std::uint64_t d = static_cast<std::uint64_t>(c - '0');
            // Tests for overflow before it can happen. With v = 1844674407370955161, the digit 5
            // gives exactly the largest 64-bit value and passes, while for 6 the right side drops
            // to 1844674407370955160 and the version is refused.
            if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
            v = v * 10 + d;
        }
        out.push_back(v);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// A permission entry: a command id, or a prefix followed by one "*".
bool is_permission(std::string_view entry) {
    if (entry.empty() || entry.size() > 128) return false;
    // One star is taken off the end, so a second one, or one in the middle, fails the character
    // test: "edit.*" passes, "edit.**" doesn't.
    if (entry.back() == '*') entry.remove_suffix(1);
    for (char c : entry) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

bool ends_with_wasm(std::string_view v) {
    if (v.size() < 5) return false;
    std::string_view tail = v.substr(v.size() - 5);
    static constexpr std::string_view want = ".wasm";
    for (std::size_t i = 0; i < 5; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != want[i]) return false;
    }
    return true;
}

// A decimal floating-point number: the whole (already trimmed) text, with an optional sign.
std::optional<double> read_decimal(std::string_view t) {
    if (t.empty()) return std::nullopt;
    std::string_view body = t;
    // `from_chars` doesn't take a leading plus, so it is removed here. A minus after it has to be
    // refused by hand, or "+-1" would be read as -1.
    if (body.front() == '+') {
        body.remove_prefix(1);
        if (!body.empty() && body.front() == '-') return std::nullopt;
    }
    if (body.empty()) return std::nullopt;
    double v = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    // Text left over after the number, as in "1.5x", refuses the whole. This is tested before the
    // range error, so "1e999x" is refused too and doesn't become infinite.
    if (ptr != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too large becomes infinite (and is dropped); too small becomes zero.
        std::string copy(body);
        return std::strtod(copy.c_str(), nullptr);
    }
    if (ec != std::errc()) return std::nullopt;
    return v;
}

}  // namespace

bool is_version(std::string_view text) {
    return version_pieces(text).has_value();
}

// Compares piece by piece as numbers, with missing pieces taken as 0: 1.10 is greater than 1.9,
// and 1.2 is equivalent to 1.2.0. If either text isn't a version the result is unordered, which is
// neither greater nor equivalent, so callers must say which result they want.
std::partial_ordering Manifest::version_order(std::string_view a, std::string_view b) {
    auto pa = version_pieces(a);
    auto pb = version_pieces(b);
    if (!pa || !pb) return std::partial_ordering::unordered;
    std::size_t n = std::max(pa->size(), pb->size());
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t x = i < pa->size() ? (*pa)[i] : 0;
        std::uint64_t y = i < pb->size() ? (*pb)[i] : 0;
        if (x != y) return x < y ? std::partial_ordering::less : std::partial_ordering::greater;
    }
    return std::partial_ordering::equivalent;
}

// Keeps messages short when they quote a value: up to 40 characters are given whole, and from the
// 41st on the rest becomes an ellipsis. The cut falls between code points.
std::string quote_value(std::string_view value) {
    std::size_t count = 0;
    for (auto it = utf8::CodePoints(value).begin(); it != utf8::CodePoints(value).end(); ++it) {
        if (count == 40) return std::string(value.substr(0, it.offset())) + "\u2026";
        ++count;
    }
    return std::string(value);
}

// Trims `value` in place, but leaves it as it was when a check fails. The length is counted after
// trimming and in code points, so spaces around a text cost nothing. An empty text passes; callers
// that need one test for it afterwards.
Result<void, std::string> check_text(std::string& value, std::string_view label, std::size_t max_chars) {
    std::string_view t = utf8::trim_white_space(value);
    if (utf8::count_code_points(t) > max_chars)
        return Err{std::string(label) + " is longer than " + std::to_string(max_chars) + " characters"};
    if (has_control(t)) return Err{std::string(label) + " contains control characters"};
    value = std::string(t);
    return {};
}

// The allowed characters are all ASCII, so `max_bytes` is also the limit in characters.
bool is_id(std::string_view value, std::size_t max_bytes) {
    if (value.empty() || value.size() > max_bytes) return false;
    for (char c : value)
        if (!is_id_byte(c)) return false;
    return true;
}

Result<void, std::string> check_id(std::string_view value, std::string_view label, std::size_t max_bytes) {
    if (is_id(value, max_bytes)) return {};
    return Err{std::string(label) + " `" + quote_value(value) + "` must be 1\u2013" +
               std::to_string(max_bytes) + " letters, digits, `.`, `-` or `_`"};
}

// Keeps the path relative and inside the plugin's folder. Both kinds of slash count as separators
// whatever the platform, and a colon is refused anywhere, which rules out drive prefixes such as
// "C:".
Result<void, std::string> check_main(std::string_view v) {
    auto refuse = [&] {
        return Err{"`main` must be a relative path to a .wasm file inside the plugin's folder (got `" +
                   quote_value(v) + "`)"};
    };
    if (v.empty() || v.size() > 256) return refuse();
    if (!ends_with_wasm(v)) return refuse();
    if (v.front() == '/' || v.front() == '\\') return refuse();
    if (v.find(':') != std::string_view::npos) return refuse();
    if (has_control(v)) return refuse();
    std::size_t start = 0;
    // Walks the segments: "a/b.wasm" gives "a", then "b.wasm", after which `start` is 9, past the
    // size of 8, and the loop ends. An empty segment, as in "a//b.wasm", is refused like "..".
    while (start <= v.size()) {
        std::size_t end = v.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = v.size();
        std::string_view seg = v.substr(start, end - start);
        if (seg.empty() || seg == "..") return refuse();
        start = end + 1;
    }
    return {};
}

std::optional<std::string> first_duplicate(const std::vector<std::string>& names) {
    std::set<std::string_view> seen;
    for (const auto& n : names)
        if (!seen.insert(n).second) return n;
    return std::nullopt;
}

// Fits a default to its parameter's kind. A `return` keeps the value, as given or converted; a
// `break` leads to the reset at the end, so an unsuitable default is dropped without failing the
// manifest.
void normalise_default(Param& p) {
    if (!p.default_value) return;
    json::Value& d = *p.default_value;
    switch (p.type) {
        case ParamKind::Text:
            if (d.is_string() && utf8::count_code_points(d.as_string()) <= 10000) return;
            if (d.is_number()) {
                p.default_value = json::Value(json::to_text(d));
                return;
            }
            break;
        case ParamKind::Number:
        case ParamKind::Slider: {
            std::optional<double> v;
            if (d.is_number()) v = d.number_as_f64();
            if (d.is_string()) v = read_decimal(utf8::trim_white_space(d.as_string()));
            if (!v || !std::isfinite(*v)) break;
            // Pulls the number into the bounds: with a minimum of 0 and a maximum of 10, a default
            // of 12 becomes 10. This relies on `check_param` having refused bounds that are
            // infinite or the wrong way round.
            double lo = p.min ? *p.min : std::numeric_limits<double>::lowest();
            double hi = p.max ? *p.max : std::numeric_limits<double>::max();
            double x = *v;
            if (x < lo) x = lo;
            if (x > hi) x = hi;
            p.default_value = json::Value(x);
            return;
        }
        case ParamKind::Boolean:
            if (d.is_bool()) return;
            break;
        case ParamKind::Select:
        case ParamKind::List:
            // The default is compared as given, while `check_param` has trimmed the options by
            // now, so it has to equal the trimmed text exactly.
            if (d.is_string())
                for (const auto& o : p.options)
                    if (o == d.as_string()) return;
            break;
        case ParamKind::Color:
            if (d.is_string() && d.as_string().size() < 10) {
                if (auto c = doc::parse_hex_colour(d.as_string())) {
                    p.default_value = json::Value(doc::format_colour_hex(*c));
                    return;
                }
            }
            break;
        case ParamKind::Button:
        case ParamKind::Note:
        case ParamKind::Image:
            p.default_value = json::Value(nullptr);
            return;
    }
    p.default_value.reset();
}

// Checks one parameter and tidies it in place. The name comes first because later messages quote
// it; notes and images may go without one. `normalise_default` has to come last, as it uses the
// trimmed options and the checked bounds.
Result<void, std::string> check_param(Param& p) {
    const bool note = p.type == ParamKind::Note;
    if (!((note || p.type == ParamKind::Image) && p.name.empty()))
        CV_CHECK(check_id(p.name, "parameter name", 64));
    CV_CHECK(check_text(p.label, "parameter label", note ? 1000 : 80));
    if (p.options.size() > 64) return Err{"parameter `" + p.name + "` has more than 64 options"};
    for (auto& o : p.options)
        CV_CHECK(check_text(o, "option", 80));
    if ((p.type == ParamKind::Select || p.type == ParamKind::List) && p.options.empty())
        return Err{"parameter `" + p.name + "` has no options"};
    if ((p.min && !std::isfinite(*p.min)) || (p.max && !std::isfinite(*p.max)) ||
        (p.min && p.max && *p.min > *p.max))
        return Err{"parameter `" + p.name + "` has bad bounds"};
    if (p.type == ParamKind::Image) {
        if (p.data.empty() || p.data.size() > 349531)
            return Err{"image `" + p.name + "` needs `data` (base64) of at most 256 KB"};
    } else if (!p.data.empty()) {
        return Err{"parameter `" + p.name + "`: only images take `data`"};
    }
    if (p.type == ParamKind::Slider && !(p.min && p.max))
        return Err{"slider `" + p.name + "` needs a `min` and a `max`"};
    normalise_default(p);
    return {};
}

Result<Manifest, json::Error> Manifest::from_json(std::string_view text) {
    return json::from_text<Manifest>(text);
}

Result<Manifest, std::string> Manifest::parse(std::string_view text) {
    // Tested before decoding, so an oversized text is never parsed.
    if (text.size() > kMaxManifestBytes)
        return Err{"the manifest is larger than " + std::to_string(kMaxManifestBytes / 1024) + " KB"};
    auto decoded = from_json(text);
    if (!decoded.ok()) return fail(decoded.error().fmt());
    Manifest m = std::move(decoded).value();

    // Puts "manifest: " before the messages of the shared checks, which don't add it themselves.
    auto rule = [](Result<void, std::string> r) -> Result<void, std::string> {
        if (!r.ok()) return fail(std::move(r).error());
        return {};
    };
    CV_CHECK(rule(check_id(m.id, "id", 128)));
    CV_CHECK(rule(check_text(m.name, "name", 64)));
    // Has to follow `check_text`, whose trimming turns a name of nothing but spaces into an empty
    // one.
    if (m.name.empty()) return fail("`name` is empty");
    CV_CHECK(rule(check_text(m.version, "version", 32)));
    CV_CHECK(rule(check_text(m.description, "description", 1000)));
    CV_CHECK(rule(check_text(m.author, "author", 64)));
    CV_CHECK(rule(check_main(m.main)));
    if (m.api.level < 1 || m.api.level > kApiLevel)
        return fail("plugin API " + std::to_string(m.api.level) +
                    " isn't supported (this Corvanta runs API " + std::to_string(kApiLevel) + ")");
    if (m.permissions.commands.size() > 256) return fail("more than 256 entries in `permissions.commands`");
    for (const auto& e : m.permissions.commands)
        if (!is_permission(e))
            return fail("`" + quote_value(e) +
                        "` in `permissions.commands` isn't a command id or `prefix.*`");
    // A feature must declare the API level that brought it: a widget passes from level 3 on, while
    // `saveFile` is refused at 3 and passes from 4 on.
    if (m.widget && m.api.level < 3) return fail("a widget needs plugin API 3 (`\"api\": 3`)");
    if (m.permissions.save_file && m.api.level <= 3)
        return fail("saveFile needs plugin API 4 (`\"api\": 4`)");
    // A plugin with neither commands nor a widget gets one command, "run". It is added before the
    // checks below, so it passes through them like a declared one. With a widget, the list may
    // stay empty.
    if (m.commands.empty() && !m.widget) m.commands.push_back(PluginCommand{"run", "Run", {}});
    if (m.commands.size() > 64) return fail("more than 64 commands");
    {
        std::vector<std::string> ids;
        ids.reserve(m.commands.size());
        for (const auto& c : m.commands)
            ids.push_back(c.id);
        // The ids haven't been through `check_id` yet, so the message shortens what it quotes. The
        // parameter names further down have been checked by the time they are compared.
        if (auto dup = first_duplicate(ids))
            return fail("two commands are called `" + quote_value(*dup) + "`");
    }
    for (auto& c : m.commands) {
        CV_CHECK(rule(check_id(c.id, "command id", 64)));
        CV_CHECK(rule(check_text(c.label, "command label", 80)));
        if (c.label.empty()) c.label = c.id;
        if (c.params.size() > 32) return fail("command `" + c.id + "` has more than 32 parameters");
        std::vector<std::string> names;
        names.reserve(c.params.size());
        for (auto& p : c.params) {
            // `check_param` doesn't know where a parameter is used and lets buttons, notes and
            // images pass, so they are refused for commands right after it.
            CV_CHECK(rule(check_param(p)));
            if (p.type == ParamKind::Button || p.type == ParamKind::Note || p.type == ParamKind::Image)
                return fail("parameter `" + p.name + "`: buttons, notes and images only go in panels");
            names.push_back(p.name);
        }
        if (auto dup = first_duplicate(names))
            return fail("command `" + c.id + "` declares `" + *dup + "` twice");
    }
    return m;
}

}  // namespace corvanta::store::plugins
