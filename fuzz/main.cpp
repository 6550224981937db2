// The fuzz program: libFuzzer's entry points, handing each input to the target named by the program's
// name (the last part of argv[0], as build-san/fuzz/fuzz_NAME calls it). See target.hpp.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "target.hpp"

namespace corvanta::fuzz {
namespace {

std::map<std::string, Entry, std::less<>>& targets() {
    static std::map<std::string, Entry, std::less<>> all;
    return all;
}

Entry chosen = nullptr;

}  // namespace

bool add_target(const char* name, Entry entry) {
    targets().emplace(name, entry);
    return true;
}

}  // namespace corvanta::fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    using namespace corvanta::fuzz;
    std::string_view called = *argc > 0 ? std::string_view((*argv)[0]) : std::string_view();
    if (auto slash = called.rfind('/'); slash != std::string_view::npos) called.remove_prefix(slash + 1);
    if (auto it = targets().find(called); it != targets().end()) {
        chosen = it->second;
        return 0;
    }
    std::fprintf(stderr, "no fuzz target is called %.*s; run this program by one of these names:\n",
                 static_cast<int>(called.size()), called.data());
    for (const auto& [name, entry] : targets())
        std::fprintf(stderr, "  %s\n", name.c_str());
    std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return corvanta::fuzz::chosen(data, size);
}
