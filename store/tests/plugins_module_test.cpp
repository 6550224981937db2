// The plugin module check on WebAssembly modules built by the test: host function signatures, the
// required exports, the size limit, validation failures and hostile framing.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corvanta/store/plugins/bundle.hpp"
#include "corvanta/store/plugins/module_check.hpp"
#include "plugins_fixtures.hpp"

namespace {

using namespace corvanta::store::plugins;
using plugin_fixtures::plugin_wat;
using plugin_fixtures::wat;

std::string check(const std::vector<std::uint8_t>& module, const PluginLimits& limits = kPluginLimits) {
    auto r = check_code(module, limits);
    if (r.ok()) return "ok";
    EXPECT_EQ(r.error().kind, PluginError::Kind::Invalid);
    return r.error().fmt();
}

std::string sig(std::uint32_t params, std::uint32_t results, const char* type = "i32") {
    std::string s;
    if (params) {
        s += " (param";
        for (std::uint32_t i = 0; i < params; ++i)
            s += std::string(" ") + type;
        s += ")";
    }
    if (results) s += std::string(" (result ") + type + ")";
    return s;
}

std::string import_func(const std::string& module, const std::string& field, const std::string& signature) {
    return "(import \"" + module + "\" \"" + field + "\" (func" + signature + "))";
}

const std::string kWrong = "not a valid plugin module: `corvanta.";

TEST(PluginModule, EveryHostFunctionRightAndWrong) {
    // All fourteen together, each with its own signature, pass.
    std::string all;
    for (const auto& h : kHostFunctions)
        all += import_func("corvanta", std::string(h.name), sig(h.params, h.results));
    EXPECT_EQ(check(wat(plugin_wat(all))), "ok");

    for (const auto& h : kHostFunctions) {
        const std::string name(h.name);
        const std::string wrong = kWrong + name + "` is imported with the wrong signature";
        // One parameter too many, one result too many or too few, and the right counts of i64.
        EXPECT_EQ(check(wat(plugin_wat(import_func("corvanta", name, sig(h.params + 1, h.results))))), wrong);
        EXPECT_EQ(check(wat(plugin_wat(import_func("corvanta", name, sig(h.params, 1 - h.results))))), wrong);
        if (h.params > 0 || h.results > 0) {
            EXPECT_EQ(check(wat(plugin_wat(import_func("corvanta", name, sig(h.params, h.results, "i64"))))),
                      wrong);
        }
        EXPECT_EQ(check(wat(plugin_wat(import_func("corvanta", name, sig(h.params, h.results))))), "ok");
    }
}

TEST(PluginModule, ImportsTheApplicationDoesNotProvide) {
    const std::string provide =
        "`, which Corvanta doesn't provide (plugins get no file system, network or clock)";
    struct Case {
        std::string imports;
        std::string message;
    };
    const std::vector<Case> cases = {
        {import_func("corvanta", "log", sig(2, 0)), "ok"},
        {import_func("corvanta", "log", sig(1, 0)), kWrong + "log` is imported with the wrong signature"},
        {"(import \"corvanta\" \"log\" (func (param i64 i32)))",
         kWrong + "log` is imported with the wrong signature"},
        {"(import \"corvanta\" \"log\" (global i32))", kWrong + "log` is imported with the wrong signature"},
        {"(import \"corvanta\" \"call\" (table 1 funcref))",
         kWrong + "call` is imported with the wrong signature"},
        {import_func("env", "log", sig(2, 0)), "not a valid plugin module: it imports `env.log" + provide},
        {import_func("corvanta", "Log", sig(2, 0)),
         "not a valid plugin module: it imports `corvanta.Log" + provide},
        {import_func("corvanta", "fd_write", sig(4, 1)),
         "not a valid plugin module: it imports `corvanta.fd_write" + provide},
        // The first import that breaks a rule decides, and import faults come before missing exports.
        {import_func("corvanta", "notify", sig(2, 0)) + import_func("wasi", "clock", sig(0, 1)) +
             import_func("corvanta", "log", sig(0, 0)),
         "not a valid plugin module: it imports `wasi.clock" + provide},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(wat(plugin_wat(c.imports))), c.message) << c.imports;
    // An imported memory, even one exported as `memory`, is refused.
    const std::string reexport =
        "(export \"memory\" (memory 0)) (func (export \"corvanta_run\") (param i32) (result i32) local.get "
        "0)";
    for (const char* module : {"env", "corvanta"})
        EXPECT_EQ(check(wat(plugin_wat("(import \"" + std::string(module) + "\" \"memory\" (memory 1))",
                                       reexport))),
                  "not a valid plugin module: it imports `" + std::string(module) + ".memory" + provide);
    EXPECT_EQ(check(wat("(module " + import_func("corvanta", "log", sig(1, 0)) + ")")),
              kWrong + "log` is imported with the wrong signature");
}

TEST(PluginModule, RequiredExports) {
    const std::string memory = "not a valid plugin module: it doesn't export its `memory`";
    const std::string run =
        "not a valid plugin module: it doesn't export `corvanta_run(input_len: i32) -> i32`";
    const std::string good_run = "(func (export \"corvanta_run\") (param i32) (result i32) local.get 0)";
    const std::string good_memory = "(memory (export \"memory\") 1)";
    struct Case {
        std::string exports;
        std::string message;
    };
    const std::vector<Case> cases = {
        {good_memory + good_run, "ok"},
        {good_run, memory},
        {"(memory 1)" + good_run, memory},
        {"(memory 1) (func (export \"memory\") (param i32) (result i32) local.get 0)" + good_run, memory},
        {"(memory (export \"Memory\") 1)" + good_run, memory},
        {good_memory, run},
        {good_memory + "(func (export \"corvanta_run\") (param i32))", run},
        {good_memory + "(func (export \"corvanta_run\") (result i32) i32.const 0)", run},
        {good_memory + "(func (export \"corvanta_run\") (param i64) (result i32) i32.const 0)", run},
        {good_memory +
             "(func (export \"corvanta_run\") (param i32) (result i32 i32) i32.const 0 i32.const 0)",
         run},
        {good_memory + "(global (export \"corvanta_run\") i32 (i32.const 0))", run},
        // The entry point may be an imported host function of the right type too, and tables are fine.
        {good_memory + "(table (export \"t\") 1 funcref)" + good_run, "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(wat("(module " + c.exports + ")")), c.message) << c.exports;
}

TEST(PluginModule, SizeMagicAndValidation) {
    // Only the module size limit is enforced; every other limit leaves the check alone.
    std::vector<std::uint8_t> good = plugin_fixtures::good_module();
    PluginLimits tight;
    tight.fuel = 0;
    tight.max_call_depth = 0;
    tight.max_memory_bytes = 0;
    tight.max_output_bytes = 0;
    tight.max_host_calls = 0;
    tight.max_log_bytes = 0;
    tight.max_setting_bytes = 0;
    tight.max_ui_nodes = 0;
    EXPECT_EQ(check(good, tight), "ok");
    tight.max_module_bytes = good.size();
    EXPECT_EQ(check(good, tight), "ok");
    tight.max_module_bytes = good.size() - 1;
    EXPECT_EQ(check(good, tight), "not a valid plugin module: larger than 0 MB");

    // The default limit: exactly 16 MiB goes on to be parsed (a custom section pads it), one more byte
    // is refused before any parsing.
    std::vector<std::uint8_t> big = good;
    const std::size_t pad = 16777216 - big.size() - 1 - 4 - 1;
    big.push_back(0);  // custom section
    std::uint32_t size = static_cast<std::uint32_t>(pad + 1);
    for (int i = 0; i < 4; ++i)
        big.push_back(static_cast<std::uint8_t>((size >> (7 * i)) & 0x7F) | (i < 3 ? 0x80 : 0));
    big.push_back(0);  // empty section name
    big.resize(16777216, 0xAB);
    EXPECT_EQ(check(big), "ok");
    big.push_back(0);
    EXPECT_EQ(check(big), "not a valid plugin module: larger than 16 MB");

    EXPECT_EQ(check({0x00, 0x61, 0x73}), "not a valid plugin module: not a WebAssembly binary");
    EXPECT_EQ(check({0x00, 0x61, 0x73, 0x6E}), "not a valid plugin module: not a WebAssembly binary");
    EXPECT_EQ(check({}), "not a valid plugin module: not a WebAssembly binary");
    // The magic alone, and modules the validator refuses: each gives the parser's description.
    for (const auto& m :
         {std::vector<std::uint8_t>{0x00, 0x61, 0x73, 0x6D},
          wat("(module (memory (export \"memory\") 1) (func (export \"corvanta_run\") (param i32) "
              "(result i32) local.get 5))"),
          wat("(module (memory (export \"memory\") 1) (func (export \"corvanta_run\") (param i32) "
              "(result i32) i64.const 1))")}) {
        std::string r = check(m);
        EXPECT_TRUE(r.starts_with("not a valid plugin module: ")) << r;
        EXPECT_NE(r, "not a valid plugin module: ");
        EXPECT_EQ(r.find("can't be checked"), std::string::npos) << r;
    }
    EXPECT_EQ(check(wat("(module (memory (export \"memory\") 1) (func (export \"corvanta_run\") (param i32) "
                        "(result i32) local.get 5))")),
              "not a valid plugin module: local variable out of range (max 1)");
}

TEST(PluginModule, HostileFramingIsRefusedWithoutLargeAllocations) {
    const std::vector<std::uint8_t> head = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
    auto module = [&](std::vector<std::uint8_t> tail) {
        std::vector<std::uint8_t> m = head;
        m.insert(m.end(), tail.begin(), tail.end());
        return m;
    };
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* what;
    };
    const std::vector<Case> cases = {
        {module({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "section larger than the module"},
        {module({0x01, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "type count of 4 billion"},
        {module({0x02, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}), "import count of 4 billion"},
        {module({0x07, 0x06, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "export name of 4 GB"},
        {module({0x01, 0x01, 0x00, 0x01, 0x01, 0x00}), "a section twice"},
        {module({0x07, 0x01, 0x00, 0x01, 0x01, 0x00}), "sections out of order"},
        {module({0x0D, 0x00}), "unknown section"},
        {module({0x01, 0x06, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), "overlong number"},
        {module({0x02, 0x07, 0x01, 0x01, 0xFF, 0x01, 0x61, 0x00, 0x00}), "import name that isn't UTF-8"},
        {module({0x01, 0x02, 0x00}), "section cut short"},
        {{0x00, 0x61, 0x73, 0x6D, 0x02, 0x00, 0x00, 0x00}, "wrong version"},
    };
    for (const auto& c : cases) {
        auto outline = read_outline(c.bytes);
        EXPECT_FALSE(outline.ok()) << c.what;
        std::string r = check(c.bytes);
        EXPECT_TRUE(r.starts_with("not a valid plugin module: ")) << c.what << ": " << r;
    }
}

// A module whose one function holds `depth` blocks, each inside the one before.
std::vector<std::uint8_t> nested_blocks(std::size_t depth) {
    std::vector<std::uint8_t> body = {0x00};
    for (std::size_t i = 0; i < depth; ++i)
        body.insert(body.end(), {0x02, 0x40});
    body.insert(body.end(), depth + 1, 0x0B);
    std::vector<std::uint8_t> code;
    auto leb = [](std::vector<std::uint8_t>& out, std::size_t v) {
        do {
            std::uint8_t b = v & 0x7F;
            v >>= 7;
            out.push_back(v ? (b | 0x80) : b);
        } while (v);
    };
    std::vector<std::uint8_t> m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00, 0x01,
                                   0x04, 0x01, 0x60, 0x00, 0x00, 0x03, 0x02, 0x01, 0x00};
    code.push_back(0x01);
    leb(code, body.size());
    code.insert(code.end(), body.begin(), body.end());
    m.push_back(0x0A);
    leb(m, code.size());
    m.insert(m.end(), code.begin(), code.end());
    return m;
}

// What the system's `wasm-validate` program says of a module, as the check read its output.
ModuleVerdict program_verdict(const std::vector<std::uint8_t>& module) {
    plugin_fixtures::TempDir dir;
    const auto path = dir.path() / "m.wasm";
    plugin_fixtures::write_file(
        path, std::string_view(reinterpret_cast<const char*>(module.data()), module.size()));
    std::string cmd = "/usr/bin/wasm-validate '" + path.string() + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return ModuleVerdict::fault("popen");
    std::string out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = ::pclose(p);
    if (!WIFEXITED(status)) return ModuleVerdict::fault("the program stopped unexpectedly");
    if (WEXITSTATUS(status) == 0) return ModuleVerdict::valid();
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        auto at = line.find("error: ");
        if (at == std::string::npos) continue;
        std::string msg = line.substr(at + 7);
        while (!msg.empty() && (msg.back() == '\r' || msg.back() == ' '))
            msg.pop_back();
        if (!msg.empty()) return ModuleVerdict::invalid(msg);
    }
    return ModuleVerdict::invalid("the WebAssembly validator refused it");
}

TEST(PluginModule, InProcessValidationAgreesWithTheProgram) {
    // A module using most of what a module may hold (a name section too), then damaged one byte at a
    // time and cut short: each verdict, and each refusal's description, is the program's.
    const std::vector<std::uint8_t> rich = wat(R"((module
        (type $t (func (param i32) (result i32)))
        (import "corvanta" "log" (func $log (param i32 i32)))
        (memory (export "memory") 1 2)
        (table 2 funcref)
        (global $g (mut i32) (i32.const 7))
        (func $f (export "corvanta_run") (type $t) (local i64 f32)
          (block $b (loop $l
            (br_if $b (i32.eqz (local.get 0)))
            (if (i32.gt_u (local.get 0) (i32.const 3)) (then (call $log (i32.const 0) (i32.const 1))) (else nop))
            (br_table $b $l $b (local.get 0))))
          (global.set $g (i32.add (global.get $g) (i32.const 1)))
          (i32.store offset=4 (i32.const 0) (global.get $g))
          (memory.fill (i32.const 0) (i32.const 0) (i32.const 1))
          (i32.load (i32.const 4)))
        (elem (i32.const 0) $f $f)
        (data (i32.const 16) "corvanta"))
    )");
    std::vector<std::vector<std::uint8_t>> cases = {rich, plugin_fixtures::good_module(), nested_blocks(3)};
    std::uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (std::size_t i = 8; i < rich.size(); i += 3) {
        std::vector<std::uint8_t> m = rich;
        m[i] = static_cast<std::uint8_t>(next());
        cases.push_back(std::move(m));
    }
    for (std::size_t cut = 9; cut < rich.size(); cut += 9)
        cases.emplace_back(rich.begin(), rich.begin() + static_cast<std::ptrdiff_t>(cut));
    std::size_t refused = 0;
    for (const auto& m : cases) {
        const ModuleVerdict expected = program_verdict(m);
        ASSERT_NE(expected.kind, ModuleVerdict::Kind::Fault) << expected.text;
        EXPECT_EQ(validate_module(m), expected);
        if (expected.kind == ModuleVerdict::Kind::Invalid) ++refused;
    }
    // Most damage is refused, with many different descriptions.
    EXPECT_GT(refused, cases.size() / 2);
}

TEST(PluginModule, ValidationThatCantRunIsTheServersFaultNotThePlugins) {
    const std::vector<std::uint8_t> deep = nested_blocks(200000);
    const std::string fault = "couldn't keep the plugin: the server couldn't check its module (";
    // More memory than the check may take (estimated from the module's size, before anything is read).
    ValidatorLimits small;
    small.memory = 1048576;
    auto r = check_code(deep, kPluginLimits, Validator(small));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, PluginError::Kind::Other);
    EXPECT_EQ(r.error().fmt(), fault + "checking it would take more than 1 MiB of memory)");
    // Out of time: the caller is answered at its deadline; the overrun ends in the background.
    ValidatorLimits quick;
    quick.time = std::chrono::milliseconds(1);
    const std::uint64_t runs = validation_runs();
    r = check_code(deep, kPluginLimits, Validator(quick));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fmt(), fault + "the check took longer than 0 s)");
    // A fault is not remembered: the next check of the same module validates it (waiting for the
    // overrun to free the one place) and finds it valid, so the check goes on to the exports.
    r = check_code(deep, kPluginLimits, Validator());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fmt(), "not a valid plugin module: it doesn't export its `memory`");
    EXPECT_EQ(validation_runs(), runs + 2);

    // The bundle check says it as the server's fault, without the plugin's name in front (another
    // module: the verdict on `deep` is known now, and a known verdict needs no check).
    Bundle b;
    b.manifest = plugin_fixtures::manifest_json();
    b.code = nested_blocks(200001);
    auto checked = b.check(Validator(small));
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), fault + "checking it would take more than 1 MiB of memory)");
}

TEST(PluginModule, DeeplyNestedBlocksAreValidatedWithoutExhaustingTheStack) {
    // The library frees nested blocks by recursion: half a million levels overflowed a thread's stack.
    EXPECT_EQ(validate_module(nested_blocks(500000)), ModuleVerdict::valid());
    std::vector<std::uint8_t> unclosed = nested_blocks(500000);
    unclosed.pop_back();
    unclosed.back() = 0x01;
    EXPECT_EQ(validate_module(unclosed).kind, ModuleVerdict::Kind::Invalid);
}

TEST(PluginModule, AModuleIsValidatedOnceAndANoteKeepsItsOwnValidationsVerdict) {
    const Validator validator;
    const std::vector<std::uint8_t> good = wat(plugin_wat("", "(memory (export \"memory\") 3)"));
    const std::vector<std::uint8_t> bad =
        wat("(module (func (export \"x\") (param i32) (result i32) local.get 9))");
    const std::uint64_t runs = validation_runs();
    EXPECT_TRUE(validator.validate(good).ok());
    EXPECT_TRUE(validator.validate(good).ok());
    EXPECT_EQ(validation_runs(), runs + 1);
    // A refusal is remembered too: the same bytes give the same verdict.
    const ModuleVerdict refused = ModuleVerdict::invalid("local variable out of range (max 1)");
    EXPECT_EQ(validator.validate(bad), refused);
    EXPECT_EQ(validator.validate(bad), refused);
    EXPECT_EQ(validation_runs(), runs + 2);

    // Each note keeps the verdict of the validation it was handed to, a remembered one too.
    ValidationNote of_good;
    ValidationNote of_bad;
    EXPECT_TRUE(validator.validate(good, &of_good).ok());
    EXPECT_EQ(validator.validate(bad, &of_bad), refused);
    EXPECT_EQ(of_good.verdict, ModuleVerdict::valid());
    EXPECT_EQ(of_bad.verdict, refused);
    // The bytes a note holds are validated only when they are the module's own: a note holding other
    // bytes (here the refused module's) gets the module's verdict.
    const std::vector<std::uint8_t> fresh = wat(plugin_wat("", "(memory (export \"memory\") 6)"));
    ValidationNote holding_other{std::make_shared<const std::vector<std::uint8_t>>(bad), std::nullopt};
    EXPECT_TRUE(validator.validate(fresh, &holding_other).ok());
    EXPECT_EQ(holding_other.verdict, ModuleVerdict::valid());
    const auto shared = std::make_shared<const std::vector<std::uint8_t>>(
        wat(plugin_wat("", "(memory (export \"memory\") 7)")));
    ValidationNote holding_it{shared, std::nullopt};
    EXPECT_TRUE(validator.validate(*shared, &holding_it).ok());
    EXPECT_EQ(holding_it.verdict, ModuleVerdict::valid());
    EXPECT_EQ(validation_runs(), runs + 4);
}

TEST(PluginModule, ABundleCheckedAheadIsTakenAsItIsWhenHandedWithTheBundle) {
    const std::vector<std::uint8_t> module =
        wat(plugin_wat("",
                       "(memory (export \"memory\") 5) (func (export \"corvanta_run\") (param i32) (result "
                       "i32) local.get 0)"));
    const std::vector<std::uint8_t> bundle =
        plugin_fixtures::bundle_bytes(plugin_fixtures::manifest_json("ahead"), module);
    // The worker's check: the manifest, and the module's verdict with the module it was reached for.
    BundleCheck check = check_bundle_ahead(bundle);
    ASSERT_TRUE(check.outcome.ok());
    EXPECT_EQ(check.outcome->id, "ahead");
    ASSERT_TRUE(check.module);
    EXPECT_EQ(check.module->verdict, ModuleVerdict::valid());
    ASSERT_TRUE(check.module->module);
    EXPECT_EQ(*check.module->module, module);
    EXPECT_EQ(check.sha256, sha256_hex(bundle));
    // A check that ends before the module is never validated.
    const std::vector<std::uint8_t> no_manifest = plugin_fixtures::bundle_bytes("{", wat(plugin_wat()));
    BundleCheck early = check_bundle_ahead(no_manifest);
    EXPECT_FALSE(early.outcome.ok());
    EXPECT_FALSE(early.module);

    // Handed with the bundle, a check made ahead is taken as it is; without one the bundle is checked.
    const BundleCheck ahead{corvanta::Err{std::string("from ahead")}, std::nullopt, "digest"};
    EXPECT_EQ(bundle_digest(bundle, &ahead), "digest");
    EXPECT_EQ(bundle_digest(bundle), sha256_hex(bundle));
    auto taken = read_and_check(bundle, 1 << 20, Validator(), &ahead);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error(), "from ahead");
    auto own = read_and_check(bundle, 1 << 20, Validator());
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own->id, "ahead");
    // And a limit the bundle is over is the reading's own refusal, check or none.
    EXPECT_FALSE(read_and_check(bundle, 16, Validator(), &check).ok());
}

TEST(PluginModule, ErrorTexts) {
    using K = PluginError::Kind;
    EXPECT_EQ((PluginError{K::Invalid, "x"}).fmt(), "not a valid plugin module: x");
    EXPECT_EQ((PluginError{K::OutOfBudget, ""}).fmt(),
              "the plugin ran out of its instruction budget (an endless loop?)");
    EXPECT_EQ((PluginError{K::OutOfMemory, ""}).fmt(), "the plugin used more than its memory limit");
    EXPECT_EQ((PluginError{K::Crashed, "trap"}).fmt(), "the plugin crashed: trap");
    EXPECT_EQ((PluginError{K::OverLimit, "calls"}).fmt(), "the plugin went over a limit: calls");
    EXPECT_EQ((PluginError{K::Other, "plain"}).fmt(), "plain");
}

}  // namespace
