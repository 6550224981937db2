// Plugin manifests: decoding with its fixed messages, the rules in their order, normalisation and the
// version order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanta/store/plugins/manifest.hpp"

namespace {

using corvanta::store::plugins::Manifest;
using corvanta::store::plugins::ParamKind;
using corvanta::store::plugins::PluginAccess;

// The decoding error's message without its position, or "ok".
std::string decode(const std::string& text) {
    // Stops at the decoding step, so the rules that Manifest::parse adds on top, such as the id's
    // letters or the range of API levels, play no part in the result. The error here is an object:
    // `message` holds the bare text, and fmt() adds the line and column.
    auto r = Manifest::from_json(text);
    if (r.ok()) return "ok";
    return r.error().message;
}

// Runs decoding and then the rules. The error of Manifest::parse is a finished string, mostly with
// a "manifest: " prefix, so it is returned whole and the tests compare the prefix too.
std::string parse(const std::string& text) {
    auto r = Manifest::parse(text);
    if (r.ok()) return "ok";
    return r.error();
}

// The three fields without a default, written without braces so that with() can append more
// members. A row that needs another id, name or main spells out its whole object, because naming
// one of these again is a duplicate field error.
const std::string kBase = R"("id": "sticky", "name": "Sticky", "main": "p.wasm")";

// Appends `members` after the base fields inside one object. The comma is added only when there is
// something to follow it, since a trailing comma would itself be a decoding error: with("") gives
// just the base fields in braces.
std::string with(const std::string& members) {
    return "{" + kBase + (members.empty() ? "" : ", " + members) + "}";
}

// Compares the complete wording of decoding errors, so a changed quote mark, type name or field
// count in the decoder makes a row fail.
TEST(PluginManifestDecode, FixedMessages) {
    struct Case {
        std::string text;
        std::string message;
    };
    // A record may also be an array of its fields in order. The length in the message is then the
    // index of the first required field that is absent, not the number of elements given: ["a",
    // "b"] reports 5, because elements 2 to 4 have defaults and `main` sits at index 5. In the
    // same way the command ["x"] reports 1, for its label. For `api`, 4294967296 is 2^32, one more
    // than a 32-bit unsigned number holds, and it fails like a negative number or a fraction.
    const std::vector<Case> cases = {
        {"{}", "missing field `id`"},
        {R"({"id": "a"})", "missing field `name`"},
        {R"({"id": "a", "name": "b"})", "missing field `main`"},
        {R"(["a", "b"])", "invalid length 5, expected struct Manifest with 10 elements"},
        {"[]", "invalid length 0, expected struct Manifest with 10 elements"},
        {R"(["a", "b", "", "", "", "m.wasm", 1, {}, [], false, 1])", "trailing characters"},
        {R"(["a", "b", "", "", "", "m.wasm", 1, {}, [], false,])", "trailing comma"},
        {with(R"("commands": [["x"]])"), "invalid length 1, expected struct PluginCommand with 3 elements"},
        {with(R"("commands": [{"label": "x"}])"), "missing field `id`"},
        {with(R"("commands": [{"id": "x"}])"), "missing field `label`"},
        {with(R"("commands": [{"id": "x", "label": "y", "params": [{"value": 5, "default": 5}]}])"),
         "duplicate field `default`"},
        {with(R"("id": "again")"), "duplicate field `id`"},
        {with(R"("api": 3.0)"), "data did not match any variant of untagged enum Api"},
        {with(R"("api": -1)"), "data did not match any variant of untagged enum Api"},
        {with(R"("api": 4294967296)"), "data did not match any variant of untagged enum Api"},
        {with(R"("api": null)"), "data did not match any variant of untagged enum Api"},
        {with(R"("api": [3])"), "data did not match any variant of untagged enum Api"},
        {with(R"("api": "three")"), "invalid api version `three`"},
        {with(R"("api": " +")"), "invalid api version ` +`"},
        {with(R"("widget": null)"), "invalid type: null, expected a boolean"},
        {with(R"("permissions": null)"), "invalid type: null, expected struct Permissions"},
        {with(R"("version": 5)"), "invalid type: integer `5`, expected a string"},
        {with(R"("version": 1.5)"), "invalid type: floating point `1.5`, expected a string"},
        {with(R"("author": true)"), "invalid type: boolean `true`, expected a string"},
        {with(R"("commands": {})"), "invalid type: map, expected a sequence"},
        {with(R"("description": [])"), "invalid type: sequence, expected a string"},
        {with(R"("commands": [5])"), "invalid type: integer `5`, expected struct PluginCommand"},
        {with(R"("commands": [{"id": "x", "label": "y", "params": ["p"]}])"),
         "invalid type: string \"p\", expected struct Param"},
        {with(R"("commands": [{"id": "x", "label": "y", "params": [{"min": "1"}]}])"),
         "invalid type: string \"1\", expected f64"},
        {with(R"("permissions": {"access": "Write"})"),
         "unknown variant `Write`, expected `read` or `write`"},
        {with(R"("permissions": {"access": 1})"), "expected value"},
        {with(R"("permissions": {"access": {"write": 1}})"), "invalid type: integer `1`, expected unit"},
        {with(R"("commands": [{"id": "x", "label": "y", "params": [{"type": "colour"}]}])"),
         "unknown variant `colour`, expected one of `text`, `number`, `boolean`, `select`, `color`, `list`, "
         "`slider`, `button`, `note`, `image`"},
        {with(R"("commands": [{"id": "x", "label": "y", "params": [{"type": 3}]}])"), "expected value"},
        {kBase.empty() ? "" : "{" + kBase + "} {}", "trailing characters"},
        {"\xEF\xBB\xBF{" + kBase + "}", "expected value"},
        // Five levels up to the parameter's object, then the default's arrays: 127 levels pass, 128 fail.
        {with(R"("commands": [{"id": "x", "label": "y", "params": [{"default": )" + std::string(122, '[') +
              std::string(122, ']') + "}]}]"),
         "ok"},
        {with(R"("commands": [{"id": "x", "label": "y", "params": [{"default": )" + std::string(123, '[') +
              std::string(123, ']') + "}]}]"),
         "recursion limit exceeded"},
        {with(R"("commands": [{"id": "x", "label": "y", "params": [{"default": )" + std::string(126, '[') +
              std::string(126, ']') + "}]}])"),
         "recursion limit exceeded"},
    };
    // The expectations don't stop the test, so one run shows every row that differs, with the JSON
    // text that caused it.
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.text), c.message) << c.text;
}

// Positions count from 1. In the third line, two spaces, the quoted key, the colon and a space
// fill columns 1 to 10, so the offending 5 stands at column 11.
TEST(PluginManifestDecode, ErrorsCarryTheirPosition) {
    auto r = Manifest::from_json("{\n  \"id\": \"a\",\n  \"name\": 5\n}");
    // Stops the test if decoding succeeded, since the lines below read the error.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fmt(), "invalid type: integer `5`, expected a string at line 3 column 11");
    // The full parse passes the decoder's text on with its position and puts "manifest: " in
    // front.
    EXPECT_EQ(parse("{\n  \"id\": \"a\",\n  \"name\": 5\n}"),
              "manifest: invalid type: integer `5`, expected a string at line 3 column 11");
}

// Goes through from_json alone, so it shows the values as decoded, before parse normalises them:
// the command list is still empty here, while parse would add a default command.
TEST(PluginManifestDecode, DefaultsAliasesAndAlternativeForms) {
    // Only id, name and main are given, so the values checked below are the defaults.
    auto m = Manifest::from_json(with(""));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->version, "");
    EXPECT_EQ(m->description, "");
    EXPECT_EQ(m->author, "");
    // A manifest that doesn't name an API level counts as level 1, which is why widgets and
    // saveFile must state a higher one.
    EXPECT_EQ(m->api.level, 1u);
    EXPECT_EQ(m->permissions.access, PluginAccess::Read);
    EXPECT_TRUE(m->permissions.commands.empty());
    EXPECT_FALSE(m->permissions.save_file);
    EXPECT_TRUE(m->commands.empty());
    EXPECT_FALSE(m->widget);

    // The array form of records, the object form of a choice, the alias of `default`, unknown keys at
    // every level (large, repeated, deeply nested, and keys differing only in case).
    std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // `deep` nests 5,000 arrays, far beyond the 127 levels that pass for a parameter's default,
    // and is still accepted because it belongs to an unknown key. `ID` and `SaveFile` hold
    // integers that would be type errors if keys matched without regard to case, and the repeated
    // `skip` shows that the duplicate check covers known fields alone. The top-level `params` is
    // unknown too, as that name has a meaning only inside a command. The api text " 4.2 " is
    // trimmed and its first part taken, giving level 4.
    auto full =
        Manifest::from_json(R"({"ID": 1, "id": "x", "skip": )" + deep + R"(, "skip": {"a": [1, {"b": null}]},
        "name": "n", "main": "m.wasm", "api": " 4.2 ", "params": 5,
        "permissions": {"access": {"write": null}, "SaveFile": 1, "saveFile": true},
        "commands": [["c", "C"], {"id": "d", "label": "D", "params": [{}, [], {"value": 5, "min": 1, "max": 2.5},
                                                                      {"default": null, "type": {"slider": null}}]}]})");
    ASSERT_TRUE(full.ok()) << full.error().fmt();
    EXPECT_EQ(full->api.level, 4u);
    EXPECT_EQ(full->permissions.access, PluginAccess::Write);
    EXPECT_TRUE(full->permissions.save_file);
    ASSERT_EQ(full->commands.size(), 2u);
    EXPECT_EQ(full->commands[0].id, "c");
    EXPECT_EQ(full->commands[0].label, "C");
    EXPECT_TRUE(full->commands[0].params.empty());
    const auto& ps = full->commands[1].params;
    ASSERT_EQ(ps.size(), 4u);
    // The first two parameters are an empty object and an empty array. Both decode to the same
    // defaults, since no field of a parameter is required at this stage; the empty name is refused
    // later, by the rules.
    for (int i : {0, 1}) {
        EXPECT_EQ(ps[i].type, ParamKind::Text);
        EXPECT_EQ(ps[i].name, "");
        EXPECT_FALSE(ps[i].default_value.has_value());
        EXPECT_FALSE(ps[i].min.has_value());
    }
    // Filled through the alias `value`. The check has to stop the test on failure, because the
    // next line dereferences the optional.
    ASSERT_TRUE(ps[2].default_value.has_value());
    EXPECT_EQ(*ps[2].default_value, corvanta::json::Value(5));
    EXPECT_EQ(ps[2].min, 1.0);
    EXPECT_EQ(ps[2].max, 2.5);
    // An explicit null for `default` decodes to no value at all, not to a stored JSON null.
    EXPECT_FALSE(ps[3].default_value.has_value());
    EXPECT_EQ(ps[3].type, ParamKind::Slider);

    // A number, a string, a string with further parts and a string with spaces and a plus sign
    // lead to the same level: "3.1.4" keeps its first part, 3, and " +3 " is trimmed before it is
    // read.
    for (const char* api : {"3", "\"3\"", "\"3.1.4\"", "\" +3 \""}) {
        auto a = Manifest::from_json(with(std::string("\"api\": ") + api));
        ASSERT_TRUE(a.ok()) << api;
        EXPECT_EQ(a->api.level, 3u) << api;
    }
    // Decoding takes a level that parse refuses, because the supported range of 1 to 6 is one of
    // the rules and not part of the format.
    EXPECT_EQ(Manifest::from_json(with(R"("api": 7)"))->api.level, 7u);
}

// These texts decode without error, so the refusals come from the rules that follow. Where a text
// breaks several rules, the expected message also fixes which one is checked first.
TEST(PluginManifestRules, RefusalsInOrder) {
    // One letter over the limit of 128 for an id. The message shows its first 40 characters and an
    // ellipsis, so a huge value can't flood the error text.
    const std::string long_id(129, 'a');
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"id": "a b", "name": "n", "main": "p.wasm"})",
         "manifest: id `a b` must be 1\u2013128 letters, digits, `.`, `-` or `_`"},
        {R"({"id": ")" + long_id + R"(", "name": "n", "main": "p.wasm"})",
         "manifest: id `" + std::string(40, 'a') +
             "\u2026` must be 1\u2013128 letters, digits, `.`, `-` or `_`"},
        {R"({"id": "", "name": "n", "main": "p.wasm"})",
         "manifest: id `` must be 1\u2013128 letters, digits, `.`, `-` or `_`"},
        {R"({"id": "a", "name": "   ", "main": "p.wasm"})", "manifest: `name` is empty"},
        {R"({"id": "a", "name": "a\tb", "main": "p.wasm"})", "manifest: name contains control characters"},
        {R"({"id": "a", "name": ")" + std::string(65, 'x') + R"(", "main": "p.wasm"})",
         "manifest: name is longer than 64 characters"},
        {R"({"id": "a", "name": "n", "version": ")" + std::string(33, '1') + R"(", "main": "p.wasm"})",
         "manifest: version is longer than 32 characters"},
        {R"({"id": "a", "name": "n", "description": "a\u0085b", "main": "p.wasm"})",
         "manifest: description contains control characters"},
        {R"({"id": "a", "name": "n", "author": ")" + std::string(65, 'x') + R"(", "main": "p.wasm"})",
         "manifest: author is longer than 64 characters"},
        {with(R"("api": 0)"), "manifest: plugin API 0 isn't supported (this Corvanta runs API 6)"},
        {with(R"("api": 7)"), "manifest: plugin API 7 isn't supported (this Corvanta runs API 6)"},
        {with(R"("permissions": {"commands": ["selection-read"]})"),
         "manifest: `selection-read` in `permissions.commands` isn't a command id or `prefix.*`"},
        {with(R"("permissions": {"commands": ["sel*ect"]})"),
         "manifest: `sel*ect` in `permissions.commands` isn't a command id or `prefix.*`"},
        {with(R"("permissions": {"commands": ["**"]})"),
         "manifest: `**` in `permissions.commands` isn't a command id or `prefix.*`"},
        {with(R"("permissions": {"commands": [""]})"),
         "manifest: `` in `permissions.commands` isn't a command id or `prefix.*`"},
        {with(R"("widget": true, "api": 2)"), "manifest: a widget needs plugin API 3 (`\"api\": 3`)"},
        {with(R"("permissions": {"saveFile": true}, "api": 3)"),
         "manifest: saveFile needs plugin API 4 (`\"api\": 4`)"},
        {with(R"("commands": [["a", "A"], ["b", "B"], ["a", "C"]])"),
         "manifest: two commands are called `a`"},
        {with(R"("commands": [["a b", "A"]])"),
         "manifest: command id `a b` must be 1\u201364 letters, digits, `.`, `-` or `_`"},
        {with(R"("commands": [["a", "x\ny"]])"), "manifest: command label contains control characters"},
        {with(R"("commands": [{"id": "a", "label": "A", "params": [{"name": "size"}, {"name": "size"}]}])"),
         "manifest: command `a` declares `size` twice"},
        {with(
             R"("commands": [{"id": "a", "label": "A", "params": [{"name": "p", "type": "image", "data": "AA=="}]}])"),
         "manifest: parameter `p`: buttons, notes and images only go in panels"},
        {with(R"("commands": [{"id": "a", "label": "A", "params": [{"name": "p", "type": "select"}]}])"),
         "manifest: parameter `p` has no options"},
        {with(R"("commands": [{"id": "a", "label": "A", "params": [{"name": "p", "min": 2, "max": 1}]}])"),
         "manifest: parameter `p` has bad bounds"},
        {with(R"("commands": [{"id": "a", "label": "A", "params": [{"name": "p", "type": "image"}]}])"),
         "manifest: image `p` needs `data` (base64) of at most 256 KB"},
        {with(R"("commands": [{"id": "a", "label": "A", "params": [{"name": "p", "data": "x"}]}])"),
         "manifest: parameter `p`: only images take `data`"},
        {with(
             R"("commands": [{"id": "a", "label": "A", "params": [{"name": "p", "type": "slider", "min": 1}]}])"),
         "manifest: slider `p` needs a `min` and a `max`"},
        {with(R"("commands": [{"id": "a", "label": "A", "params": [{"name": ""}]}])"),
         "manifest: parameter name `` must be 1\u201364 letters, digits, `.`, `-` or `_`"},
        {with(R"("commands": [{"id": "a", "label": "A", "params": [{"name": "p", "options": [" ok ", "x)"
              "\\u0007"
              R"("]}]}])"),
         "manifest: option contains control characters"},
    };
    // Goes through parse() and not decode(), so the "manifest: " prefix is part of what is
    // compared.
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.text), c.message) << c.text;

    // `main`: the path rule.
    for (const char* ok : {"plugin.wasm", "dist/Main.WASM", "./bin/p.wasm"})
        EXPECT_EQ(parse(R"({"id": "a", "name": "n", "main": ")" + std::string(ok) + "\"}"), "ok") << ok;
    // 252 letters and the five of ".wasm" make 257 characters. The path is well formed otherwise,
    // which leaves its length as the reason for the refusal.
    const std::string long_main = std::string(252, 'a') + ".wasm";
    // Covers absolute paths, a drive prefix, an empty segment, parent segments at the start and in
    // the middle, a wrong extension and a trailing slash. The doubled backslash is there because
    // these strings are pasted into JSON, where a single one would begin an escape.
    for (std::string bad : {std::string("/p.wasm"), std::string("\\\\p.wasm"), std::string("c:p.wasm"),
                            std::string("a//p.wasm"), std::string("../p.wasm"), std::string("a/../p.wasm"),
                            std::string("p.wat"), std::string(".wasm/"), long_main}) {
        // The message quotes the decoded value: the two backslashes in the JSON text stand for one
        // in the path.
        std::string shown = bad == "\\\\p.wasm" ? "\\p.wasm" : bad;
        // Long values are cut here as they are for ids, to 40 characters and an ellipsis.
        if (bad == long_main) shown = std::string(40, 'a') + "\u2026";
        EXPECT_EQ(
            parse(R"({"id": "a", "name": "n", "main": ")" + bad + "\"}"),
            "manifest: `main` must be a relative path to a .wasm file inside the plugin's folder (got `" +
                shown + "`)")
            << bad;
    }
}

// Most limits are tried just past their edge, so that moving a cap by one makes an expectation
// fail.
TEST(PluginManifestRules, SizeCapCountCapsAndAcceptedEdges) {
    // Exactly 262,144 bytes is decoded; one more byte is refused without the prefix.
    std::string body = with("");
    // The closing brace is taken off, spaces are added and the brace is put back: (size - 1) +
    // (262144 - size) + 1 = 262144. The padding is whitespace inside the object, so the JSON stays
    // valid and its size is the only thing that changes.
    std::string padded = body.substr(0, body.size() - 1) + std::string(262144 - body.size(), ' ') + "}";
    // Guards the arithmetic above, as the two expectations below mean nothing unless the text sits
    // exactly on the limit.
    ASSERT_EQ(padded.size(), 262144u);
    EXPECT_EQ(parse(padded), "ok");
    EXPECT_EQ(parse(padded + " "), "the manifest is larger than 256 KB");

    // Builds n commands in the array form with the ids c0, c1 and so on. The ids must differ, or
    // the rule against two commands of the same name could refuse the list instead of the cap. For
    // n = 2 the list is [["c0", "C"], ["c1", "C"]].
    auto commands = [](int n) {
        std::string s = "\"commands\": [";
        for (int i = 0; i < n; ++i)
            s += (i ? ", " : "") + std::string("[\"c") + std::to_string(i) + "\", \"C\"]";
        return s + "]";
    };
    EXPECT_EQ(parse(with(commands(64))), "ok");
    EXPECT_EQ(parse(with(commands(65))), "manifest: more than 64 commands");

    // 257 entries, one over the cap. They are identical, and the count is still what gets
    // reported.
    std::string perms = "\"permissions\": {\"commands\": [";
    for (int i = 0; i < 257; ++i)
        perms += (i ? ", " : "") + std::string("\"a\"");
    EXPECT_EQ(parse(with(perms + "]}")), "manifest: more than 256 entries in `permissions.commands`");

    // 33 parameters named p0 to p32, one over the cap. Different names keep the rule against
    // declaring a parameter twice out of the way.
    std::string params = "\"commands\": [{\"id\": \"a\", \"label\": \"A\", \"params\": [";
    for (int i = 0; i < 33; ++i)
        params += (i ? ", " : "") + std::string("{\"name\": \"p") + std::to_string(i) + "\"}";
    EXPECT_EQ(parse(with(params + "]}]")), "manifest: command `a` has more than 32 parameters");

    // 65 options, one over the cap. Repeating the same text is enough, since the list is refused
    // for its length.
    std::string options =
        "\"commands\": [{\"id\": \"a\", \"label\": \"A\", \"params\": [{\"name\": \"p\", \"options\": [";
    for (int i = 0; i < 65; ++i)
        options += (i ? ", " : "") + std::string("\"o\"");
    EXPECT_EQ(parse(with(options + "]}]}]")), "manifest: parameter `p` has more than 64 options");

    // The accepted side of the rules: the lowest and highest API level, a widget at exactly level
    // 3 and saveFile at exactly level 4. A permission may be a lone star or end in a star without
    // a dot before it, as in "doc*". Command ids that differ only in case count as two commands.
    for (const char* ok : {R"("api": 1)", R"("api": 6)", R"("widget": true, "api": 3)",
                           R"("permissions": {"saveFile": true}, "api": 4)",
                           R"("permissions": {"commands": ["selection.read", "selection.*", "*", "doc*"]})",
                           R"("commands": [["Run", "A"], ["run", "B"]])"})
        EXPECT_EQ(parse(with(ok)), "ok") << ok;
}

// Shows what parse changes in a manifest it accepts: trimmed texts, filled-in commands and labels,
// and parameter defaults brought into the form of their type.
TEST(PluginManifestRules, Normalisation) {
    // The name is 68 characters long with its spaces and 64 without them. It passes, so the limit
    // applies to the trimmed text.
    auto m = Manifest::parse(R"({"id": "a", "name": ")" + std::string(2, ' ') + std::string(64, 'n') +
                             R"(  ", "version": " 1.0 ", "main": "p.wasm"})");
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->name, std::string(64, 'n'));
    EXPECT_EQ(m->version, "1.0");
    // A manifest with neither commands nor a widget gets one command, `run`, labelled "Run", so
    // that there is something to start.
    ASSERT_EQ(m->commands.size(), 1u);
    EXPECT_EQ(m->commands[0].id, "run");
    EXPECT_EQ(m->commands[0].label, "Run");

    // With a widget no command is added, and the list stays empty.
    auto w = Manifest::parse(with(R"("widget": true, "api": 3)"));
    ASSERT_TRUE(w.ok());
    EXPECT_TRUE(w->commands.empty());

    // A label of nothing but spaces is replaced by the command's id instead of being refused.
    auto blank = Manifest::parse(with(R"("commands": [["go", "  "]])"));
    ASSERT_TRUE(blank.ok());
    EXPECT_EQ(blank->commands[0].label, "go");

    using corvanta::json::Value;
    // `param` is the JSON of a single parameter and `want` its default after parsing, where
    // nullopt means that the default was dropped and the manifest accepted all the same.
    struct Case {
        std::string param;
        std::optional<Value> want;
    };
    // Options are trimmed before the default is looked up, so "a" matches " a ". Numbers may come
    // as text and are then moved into the bounds: " 2.5 " reads as 2.5 and rises to the minimum of
    // 5, while 150 falls to 100. "1e400" is beyond the range of a double and is dropped. A short
    // colour has its digits doubled and put in capitals, #f00 to #FF0000. Text parameters turn
    // numbers into text and keep outer spaces, and a boolean takes a real boolean, not the word.
    const std::vector<Case> cases = {
        {R"({"name": "p", "type": "select", "options": [" a ", "b"], "default": "c"})", std::nullopt},
        {R"({"name": "p", "type": "select", "options": [" a ", "b"], "default": "a"})", Value("a")},
        {R"({"name": "p", "type": "number", "max": 100, "default": 150})", Value(100.0)},
        {R"({"name": "p", "type": "number", "min": 5, "default": " 2.5 "})", Value(5.0)},
        {R"({"name": "p", "type": "number", "default": "+7"})", Value(7.0)},
        {R"({"name": "p", "type": "number", "default": "1e400"})", std::nullopt},
        {R"({"name": "p", "type": "number", "default": "x"})", std::nullopt},
        {R"({"name": "p", "type": "slider", "min": 0, "max": 1, "default": true})", std::nullopt},
        {R"({"name": "p", "type": "color", "default": "red"})", std::nullopt},
        {R"({"name": "p", "type": "color", "default": "#f00"})", Value("#FF0000")},
        {R"({"name": "p", "type": "color", "default": "#ff000080"})", Value("#FF000080")},
        {R"({"name": "p", "default": 42})", Value("42")},
        {R"({"name": "p", "default": 1.5})", Value("1.5")},
        {R"({"name": "p", "default": " keep "})", Value(" keep ")},
        {R"({"name": "p", "default": [1]})", std::nullopt},
        {R"({"name": "p", "type": "boolean", "default": "true"})", std::nullopt},
        {R"({"name": "p", "type": "boolean", "default": false})", Value(false)},
        {R"({"name": "p", "type": "list", "options": ["x"], "value": "x"})", Value("x")},
    };
    // Wraps the parameter in one command, so the value to compare is always the first parameter of
    // the first command.
    for (const auto& c : cases) {
        auto r =
            Manifest::parse(with(R"("commands": [{"id": "a", "label": "A", "params": [)" + c.param + "]}]"));
        ASSERT_TRUE(r.ok()) << c.param << ": " << r.error();
        EXPECT_EQ(r->commands[0].params[0].default_value, c.want) << c.param;
    }
    // A text default of 10,001 characters is too long to keep. It is dropped like other unusable
    // defaults, and the manifest itself still passes.
    auto text = Manifest::parse(
        with(R"("commands": [{"id": "a", "label": "A", "params": [{"name": "p", "default": ")" +
             std::string(10001, 'x') + "\"}]}]"));
    ASSERT_TRUE(text.ok());
    EXPECT_FALSE(text->commands[0].params[0].default_value.has_value());
}

// The order is partial because a text that isn't a valid version can't be ranked. Such a pair
// yields `unordered`, which a caller must tell apart from less, equal and greater.
TEST(PluginManifest, VersionOrder) {
    using std::partial_ordering;
    struct Case {
        const char* a;
        const char* b;
        partial_ordering want;
    };
    // Parts compare as numbers, so 1.10 is above 1.9 and 01 equals 1, and absent parts count as
    // zero. Four parts are accepted and five are not. A part may go up to 18446744073709551615,
    // the largest 64-bit unsigned number; one more makes the version invalid instead of wrapping
    // round to 0. A plus sign is refused here, although `api` accepts one.
    const Case cases[] = {
        {"1.0", "1.0.0", partial_ordering::equivalent},
        {"1.10", "1.9", partial_ordering::greater},
        {"2", "1.99.99", partial_ordering::greater},
        {"1.2.3.4", "1.2.3.5", partial_ordering::less},
        {"01.0", "1", partial_ordering::equivalent},
        {"18446744073709551615", "18446744073709551614", partial_ordering::greater},
        {"1.0.0.0.1", "1.0", partial_ordering::unordered},
        {"", "1", partial_ordering::unordered},
        {"1..2", "1", partial_ordering::unordered},
        {"1.x", "1", partial_ordering::unordered},
        {"18446744073709551616", "1", partial_ordering::unordered},
        {"+1", "1", partial_ordering::unordered},
    };
    // Compares the ordering values themselves. Testing the result against zero wouldn't do, since
    // `unordered` answers false to less, equal and greater alike.
    for (const auto& c : cases) {
        EXPECT_TRUE(Manifest::version_order(c.a, c.b) == c.want) << c.a << " vs " << c.b;
    }
}

}  // namespace
