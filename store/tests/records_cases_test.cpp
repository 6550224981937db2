// Runs the record conformance cases in store/tests/data/records_*.jsonl, one case per line:
//   {"type": T, "input": "<file text>", "ok": <expected value>, "written": "<exact pretty text>"}
//   {"type": T, "input": "<file text>", "error": "<exact error text with its place>"}
// "ok" is compared as a value (keys sorted); "written", when given, is the exact layout the store
// writes back for the decoded record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "records_cases.hpp"

namespace {

using records_cases::Outcome;
using records_cases::run;
namespace json = corvanta::json;
namespace store = corvanta::store;

// The map is built once, on the first call, and the same object is handed back afterwards, so an
// iterator from find() can be compared with the end() of a later call.
const records_cases::Runners& types() {
    static const records_cases::Runners t = [] {
        records_cases::Runners all = {
            {"Meta", run<store::Meta>},
            {"LibraryMeta", run<store::LibraryMeta>},
            {"Link", run<store::Link>},
            {"links", run<std::vector<store::Link>>},
            {"Sealed", run<store::Sealed>},
            {"reports", run<std::vector<store::ReportInfo>>},
            {"ReportInfo", run<store::ReportInfo>},
        };
        // These readers are added with emplace, which leaves an existing key alone: a name given
        // in both lists would keep the reader from the list above.
        records_cases::add_usage_runners(all);
        return all;
    }();
    return t;
}

// Without CORVANTA_SOURCE_DIR the path is relative, so the test then has to be started from the
// root of the source tree.
std::filesystem::path data_dir() {
    const char* src = std::getenv("CORVANTA_SOURCE_DIR");
    std::filesystem::path base = src ? src : ".";
    return base / "store" / "tests" / "data";
}

TEST(records_cases, every_case_holds) {
    size_t cases = 0;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(data_dir()))
        if (e.path().filename().string().rfind("records_", 0) == 0 && e.path().extension() == ".jsonl")
            files.push_back(e.path());
    // A directory is iterated in no set order; sorting makes failures come out in the same order
    // on each run.
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << data_dir();
    for (const auto& path : files) {
        std::ifstream in(path);
        std::string line;
        size_t lineno = 0;
        while (std::getline(in, line)) {
            ++lineno;
            // Skipped lines have been counted already, so the place printed on a failure matches
            // the line in the file.
            if (line.find_first_not_of(" \t\r") == std::string::npos || line[0] == '#') continue;
            std::string where = path.filename().string() + ":" + std::to_string(lineno);
            auto c = json::parse(line);
            ASSERT_TRUE(c.ok()) << where << ": " << c.error().fmt();
            const json::Value* type = c->get("type");
            const json::Value* input = c->get("input");
            ASSERT_TRUE(type && type->is_string() && input && input->is_string()) << where;
            auto it = types().find(std::string(type->as_string()));
            ASSERT_NE(it, types().end()) << where << ": unknown type " << type->as_string();
            Outcome o = it->second(std::string(input->as_string()));
            ++cases;
            // A case with both members is judged by "error" alone; its "ok" is not looked at.
            if (const json::Value* err = c->get("error")) {
                EXPECT_FALSE(o.ok) << where << ": decoded as " << o.compact;
                EXPECT_EQ(o.error, err->as_string()) << where;
            } else {
                const json::Value* ok = c->get("ok");
                ASSERT_TRUE(ok) << where;
                EXPECT_TRUE(o.ok) << where << ": " << o.error;
                // A failed decode leaves compact and written empty, so comparing them would just
                // repeat the failure.
                if (!o.ok) continue;
                // Both sides go through to_text, so spacing in the case file makes no difference.
                EXPECT_EQ(o.compact, json::to_text(*ok)) << where;
                if (const json::Value* w = c->get("written")) {
                    EXPECT_EQ(o.written, w->as_string()) << where;
                }
            }
        }
    }
    // Files that hold nothing but blank and `#` lines would otherwise pass without a check.
    EXPECT_GT(cases, 0u);
}

}  // namespace
