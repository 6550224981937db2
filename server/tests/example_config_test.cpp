// corvanta.example.toml at the repository root is the reference of the settings: it must stay a file the
// program accepts, name every key the program knows (in the program's order) and give each its default.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "corvanta/server/config/config.hpp"

namespace corvanta::server {
namespace {

std::string example_path() {
    const char* root = std::getenv("CORVANTA_SOURCE_DIR");
    return std::string(root ? root : ".") + "/corvanta.example.toml";
}

std::string example_text() {
    std::ifstream in(example_path(), std::ios::binary);
    EXPECT_TRUE(in) << "can't read " << example_path();
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A key's line: `key = value`, or `# key = value` for a key shown but left at its built-in default.
struct KeyLine {
    std::string key;
    bool commented;
    std::string line;
};

std::vector<KeyLine> key_lines(const std::string& text) {
    static const std::regex key_line(R"(^(# )?([a-z_]+) = .*$)");
    std::vector<KeyLine> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, key_line)) out.push_back(KeyLine{m[2], m[1].matched, line});
    }
    return out;
}

TEST(ExampleConfig, IsAcceptedAndHoldsTheDefaults) {
    auto c = Config::load(example_path());
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c.value(), Config::defaults());
    auto checked = c.value().validate();
    EXPECT_TRUE(checked.ok()) << checked.error();
    EXPECT_TRUE(c.value().warnings().empty());
}

TEST(ExampleConfig, NamesEveryKeyOnceInTheProgramsOrder) {
    const auto lines = key_lines(example_text());
    std::vector<std::string> keys;
    for (const auto& l : lines)
        keys.push_back(l.key);
    const std::vector<std::string> known(kConfigKeys.begin(), kConfigKeys.end());
    EXPECT_EQ(keys, known);
    // Each key has its own description: a comment right above it that says its type and default.
    const std::string text = example_text();
    for (const auto& l : lines) {
        const auto at = text.find("\n" + l.line + "\n");
        ASSERT_NE(at, std::string::npos) << l.line;
        const auto above = text.rfind('\n', at - 1);
        const std::string comment = text.substr(above + 1, at - above - 1);
        EXPECT_TRUE(comment.starts_with("# Type: ") && comment.find(". Default: ") != std::string::npos)
            << l.key << ": the line above it is " << comment;
    }
}

TEST(ExampleConfig, TheValuesShownForUnsetKeysAreAccepted) {
    // The keys left commented out have no value as their default; the example value shown for each must
    // itself pass the checks.
    std::string text = example_text();
    int shown = 0;
    for (const auto& l : key_lines(text)) {
        if (!l.commented) continue;
        text.replace(text.find(l.line), l.line.size(), l.line.substr(2));
        ++shown;
    }
    EXPECT_EQ(shown, 3);  // public_url, max_file_mb, trusted_proxy
    auto c = Config::from_toml(text);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_NE(c.value(), Config::defaults());
    auto checked = c.value().validate();
    EXPECT_TRUE(checked.ok()) << checked.error();
}

}  // namespace
}  // namespace corvanta::server
