// Runs JSON conformance cases: JSON Lines files, one case per line:
//   {"type": T, "road": "value"|"content"|"text"|"all", "input": "<JSON text>", "ok": <expected>}
//   {"type": T, "road": ..., "input": ..., "error": "<exact text>"}
// "value" parses the input into a value first, "content" buffers it first, "text" reads the text
// directly; "all" runs the three. Runs every *.jsonl under json/tests/data and document/tests/data (from
// the working directory) and the files named on the command line.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "corvanta/json/text_reader.hpp"
#include "doc_registry.hpp"
#include "registry.hpp"

namespace json = corvanta::json;

// Defined in test_types.cpp at global scope and declared here by hand, which spares this source
// the test types' headers. It has to stay outside the unnamed namespace below, or it would declare
// a different function.
void register_test_types(json::Registry& reg);

namespace {

// Uses the same "ok" and "error" wording as the expected text built in run_file, so the two lines
// of a failure report can be compared by eye.
std::string render(const json::Res<json::Value>& r) {
    if (r.ok()) return "ok " + json::to_text(*r);
    return "error \"" + r.error().fmt() + "\"";
}

// Takes the input down one road and returns the first error met, whether from parsing or from the
// type's reader. Any name other than "value" or "content" falls through to the text road, so the
// caller has to reject unknown names first.
json::Res<json::Value> run_road(const json::TypeEntry& t, const std::string& road, const std::string& input) {
    if (road == "value") {
        json::Value v = CV_TRY(json::parse(input));
        return t.from_value(v);
    }
    if (road == "content") {
        json::TextReader r(input);
        json::Content c = CV_TRY(r.parse_content());
        // The end of the input is checked before the type's reader runs, so leftover text is
        // reported ahead of any fault in the value itself.
        CV_CHECK(r.end());
        return t.from_content(c);
    }
    return t.from_text(input);
}

// Counts runs, not case lines: a case on all three roads adds three.
struct Totals {
    size_t passed = 0;
    size_t failed = 0;
};

// Runs each case of one file and adds to the totals. A bad line counts as one failure and the loop
// goes on, so one mistake doesn't hide the cases after it.
void run_file(const json::Registry& reg, const std::filesystem::path& path, Totals& totals) {
    std::ifstream in(path);
    if (!in) {
        std::cout << "FAIL " << path.string() << ": cannot open\n";
        ++totals.failed;
        return;
    }
    std::string line;
    size_t lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        // The blank test comes first, so line[0] is only read from a line that has characters. A
        // comment needs its # in the first column; an indented one is parsed as a case and fails.
        if (line.find_first_not_of(" \t\r") == std::string::npos || line[0] == '#') continue;
        std::string where = path.string() + ":" + std::to_string(lineno);
        auto parsed = json::parse(line);
        if (!parsed.ok()) {
            std::cout << "FAIL " << where << ": bad case line: " << parsed.error().fmt() << "\n";
            ++totals.failed;
            continue;
        }
        const json::Value& c = *parsed;
        const json::Value* type = c.get("type");
        const json::Value* road = c.get("road");
        // The input is JSON text inside a JSON string, so a case that reads the string a writes it
        // as "\"a\"".
        const json::Value* input = c.get("input");
        const json::Value* ok = c.get("ok");
        const json::Value* error = c.get("error");
        // Any JSON value will do for "ok", but "error" has to be a string, since it is compared
        // with the formatted error text.
        if (!type || !type->is_string() || !input || !input->is_string() || (!ok && !error) ||
            (error && !error->is_string())) {
            std::cout << "FAIL " << where << ": a case needs \"type\", \"input\" and \"ok\" or \"error\"\n";
            ++totals.failed;
            continue;
        }
        const json::TypeEntry* t = reg.find(type->as_string());
        if (!t) {
            std::cout << "FAIL " << where << ": unknown type " << type->as_string() << "\n";
            ++totals.failed;
            continue;
        }
        // A road that is absent or isn't a string means all three.
        std::string road_name = road && road->is_string() ? std::string(road->as_string()) : "all";
        std::vector<std::string> roads;
        if (road_name == "all") {
            roads = {"value", "content", "text"};
        } else {
            roads = {road_name};
        }
        // Each road is judged separately, so a case can pass on one and fail on another.
        for (const std::string& rd : roads) {
            if (rd != "value" && rd != "content" && rd != "text") {
                std::cout << "FAIL " << where << ": unknown road " << rd << "\n";
                ++totals.failed;
                continue;
            }
            auto got = run_road(*t, rd, std::string(input->as_string()));
            // If a case gives both "ok" and "error", "ok" decides. Success compares JSON values,
            // while an error has to match its text exactly.
            bool pass =
                ok ? (got.ok() && *got == *ok) : (!got.ok() && got.error().fmt() == error->as_string());
            if (pass) {
                ++totals.passed;
            } else {
                ++totals.failed;
                std::string want =
                    ok ? "ok " + json::to_text(*ok) : "error \"" + std::string(error->as_string()) + "\"";
                std::cout << "FAIL " << where << " [" << type->as_string() << ", " << rd << "] input "
                          << input->as_string() << "\n    got:  " << render(got) << "\n    want: " << want
                          << "\n";
            }
        }
    }
}

}  // namespace

// Registers the types, collects the case files, runs them and turns the totals into the exit code.
// Registration comes first because run_file looks types up in a registry it can't change.
int main(int argc, char** argv) {
    json::Registry reg;
    json::register_builtin_types(reg);
    register_test_types(reg);
    corvanta::doc::register_json_types(reg);

    std::vector<std::filesystem::path> files;
    for (const char* dir : {"json/tests/data", "document/tests/data"}) {
        // The error code keeps a missing directory from throwing; it is skipped, so the program
        // can be run where only one of the two exists.
        std::error_code ec;
        if (!std::filesystem::is_directory(dir, ec)) continue;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
            if (e.is_regular_file() && e.path().extension() == ".jsonl") files.push_back(e.path());
    }
    // Directory iteration has no fixed order, so sorting keeps the output the same from run to
    // run. Files from the command line are added afterwards, in the order given, and one that was
    // also found above runs twice.
    std::sort(files.begin(), files.end());
    for (int i = 1; i < argc; ++i)
        files.emplace_back(argv[i]);

    Totals totals;
    for (const auto& f : files)
        run_file(reg, f, totals);
    std::cout << totals.passed << " passed, " << totals.failed << " failed\n";
    // A run with no passes fails too, so starting in the wrong directory, where no files are
    // found, doesn't look like success.
    return totals.failed == 0 && totals.passed > 0 ? 0 : 1;
}
