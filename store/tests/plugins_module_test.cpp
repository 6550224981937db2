// The plugin module check on WebAssembly modules built by the test: host function signatures, the
// required exports, the size limit, validation failures and hostile framing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

TEST(PluginModule, MissingValidatorIsAnErrorNotAPass) {
    Validator missing("/nonexistent/wasm-validate");
    auto r = check_code(plugin_fixtures::good_module(), kPluginLimits, missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        r.error().fmt().rfind("not a valid plugin module: it can't be checked: the WebAssembly validator "
                              "/nonexistent/wasm-validate can't be run",
                              0),
        0u)
        << r.error().fmt();
}

TEST(PluginModule, AModuleFoundValidIsNotValidatedAgain) {
    // A stand-in validator that counts its runs and refuses modules holding "BAD".
    char dir_template[] = "/tmp/corvanta-validator-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir(dir_template);
    auto make_program = [&](const std::string& name) {
        const auto program = dir / name;
        {
            std::ofstream out(program);
            out << "#!/bin/sh\necho run >> " << (dir / (name + ".runs")).string()
                << "\nif grep -q BAD \"$1\"; then echo \"$1:0000001: error: bad module\"; exit 1; fi\nexit "
                   "0\n";
        }
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        return program;
    };
    auto runs = [&](const std::string& name) {
        std::ifstream in(dir / (name + ".runs"));
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            ++n;
        return n;
    };
    const Validator first(make_program("first"));
    const Validator second(make_program("second"));
    const std::vector<std::uint8_t> good{'o', 'k', '1'};
    const std::vector<std::uint8_t> other{'o', 'k', '2'};
    const std::vector<std::uint8_t> bad{'B', 'A', 'D'};

    EXPECT_TRUE(first.validate(good).ok());
    EXPECT_TRUE(first.validate(good).ok());
    EXPECT_EQ(runs("first"), 1);
    EXPECT_TRUE(first.validate(other).ok());
    EXPECT_EQ(runs("first"), 2);
    // Another validator program checks for itself.
    EXPECT_TRUE(second.validate(good).ok());
    EXPECT_EQ(runs("second"), 1);
    // A refusal is not remembered: each check runs the validator and refuses.
    EXPECT_FALSE(first.validate(bad).ok());
    EXPECT_FALSE(first.validate(bad).ok());
    EXPECT_EQ(runs("first"), 4);
    std::filesystem::remove_all(dir);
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
