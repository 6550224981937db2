// A plugin's manifest: the JSON record that names the plugin, its module, the API level it needs, its
// permissions and its commands. The server only reads manifests (when a bundle is published to the
// plugin directory); it never writes one and never runs a plugin.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/base/result.hpp"
#include "corvanta/json/error.hpp"
#include "corvanta/json/value.hpp"

namespace corvanta::store::plugins {

// The access a plugin declares for itself.
enum class PluginAccess : std::uint8_t { Read, Write };

// The kinds of parameter, in their fixed order: the last three only go in panels.
enum class ParamKind : std::uint8_t {
    Text,
    Number,
    Boolean,
    Select,
    Color,
    List,
    Slider,
    Button,
    Note,
    Image
};

struct Param {
    std::string name;
    std::string label;
    ParamKind type = ParamKind::Text;
    std::optional<json::Value> default_value;  // JSON key `default`, also read under `value`
    std::vector<std::string> options;
    std::string data;
    std::optional<double> min;
    std::optional<double> max;
};

struct PluginCommand {
    std::string id;
    std::string label;
    std::vector<Param> params;
};

struct Permissions {
    PluginAccess access = PluginAccess::Read;
    std::vector<std::string> commands;
    bool save_file = false;  // JSON key `saveFile`
};

// The JSON form of `api`: a number or a text such as "4" or "4.2"; only the level is kept.
struct Api {
    std::uint32_t level = 1;
};

// The highest plugin API level this server knows.
inline constexpr std::uint32_t kApiLevel = 6;
// The largest manifest text that is decoded.
inline constexpr std::size_t kMaxManifestBytes = 262144;

struct Manifest {
    std::string id;
    std::string name;
    std::string version;
    std::string description;
    std::string author;
    std::string main;
    Api api;
    Permissions permissions;
    std::vector<PluginCommand> commands;
    bool widget = false;

    // Decodes the JSON form (no rules applied). The error carries its line and column.
    static Result<Manifest, json::Error> from_json(std::string_view text);

    // Caps the size, decodes and applies the manifest rules, giving the normalised manifest (trimmed
    // texts, the default command added, parameter defaults converted) or the first rule broken.
    static Result<Manifest, std::string> parse(std::string_view text);

    // The order of two plugin versions (1 to 4 dotted numbers, missing numbers counting as 0), or
    // unordered when either is not such a version.
    static std::partial_ordering version_order(std::string_view a, std::string_view b);
};

// Whether `text` is a version of 1 to 32 bytes and 1 to 4 dotted pieces of ASCII digits, each fitting
// an unsigned 64-bit number.
bool is_version(std::string_view text);

// The named steps of the rules, exposed for the directory and for tests.
//
// Trims `value` (Unicode white space) and checks its length in characters and that it holds no
// control characters; on success `value` holds the trimmed text.
Result<void, std::string> check_text(std::string& value, std::string_view label, std::size_t max_chars);
// 1 to `max_bytes` bytes of ASCII letters, digits, "-", "." and "_".
Result<void, std::string> check_id(std::string_view value, std::string_view label, std::size_t max_bytes);
bool is_id(std::string_view value, std::size_t max_bytes);
// The first 40 characters of a value, with "…" when it had more.
std::string quote_value(std::string_view value);
// A relative path to a ".wasm" file that stays inside the plugin's folder.
Result<void, std::string> check_main(std::string_view value);
// The rules of one parameter; normalises its texts and its default.
Result<void, std::string> check_param(Param& param);
// Converts a parameter's default to its kind's form, or drops it.
void normalise_default(Param& param);
// The first name that occurs a second time in the list.
std::optional<std::string> first_duplicate(const std::vector<std::string>& names);

}  // namespace corvanta::store::plugins
