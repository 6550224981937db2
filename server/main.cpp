// corvanta-server: parses the command line, then serves or runs one operator command.
#include <cstdio>
#include <string>
#include <vector>

#include "corvanta/base/utf8.hpp"
#include "corvanta/server/cli/command.hpp"
#include "corvanta/server/serve.hpp"

namespace {

void write_all(std::FILE* f, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvanta::server;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a(argv[i]);
        if (!corvanta::utf8::is_valid(a)) {
            write_all(stderr, "corvanta-server: argument " + std::to_string(i) +
                                  " isn't valid UTF-8\n(corvanta-server --help lists what it takes)\n");
            return 2;
        }
        args.push_back(std::move(a));
    }
    auto command = Command::parse(args);
    if (!command) {
        write_all(stderr,
                  "corvanta-server: " + command.error() + "\n(corvanta-server --help lists what it takes)\n");
        return 2;
    }
    if (std::holds_alternative<kind::Serve>(command->kind)) return serving_run(std::move(command).value());
    auto out = command->run();
    if (!out) {
        write_all(stderr, "corvanta-server: " + out.error() + "\n");
        return 1;
    }
    write_all(stdout, *out);
    return 0;
}
