// corvanta-server: parses the command line, then serves or runs one operator command.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/base/fs.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/server/cli/command.hpp"
#include "corvanta/server/cli/data_owner.hpp"
#include "corvanta/server/serve.hpp"

namespace {

// Writes the whole text and flushes it; 0 when it all went out, else the system's error number.
int write_all(std::FILE* f, const std::string& text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const bool flushed = std::fflush(f) == 0;
    if (written && flushed && !std::ferror(f)) return 0;
    return errno != 0 ? errno : EIO;
}

bool data_dir_exists(const std::string& data) {
    std::error_code ec;
    return std::filesystem::exists(data, ec) || ec;
}

// The data directory as the notes about it name it: its absolute path when that can be had.
std::string shown_data(const std::string& data) {
    std::error_code ec;
    const auto where = std::filesystem::absolute(data, ec);
    return ec ? data : where.lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvanta::server;
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::string> wrong;
    for (std::size_t i = 0; i < args.size() && !wrong; ++i) {
        if (!corvanta::utf8::is_valid(args[i]))
            wrong = "argument " + std::to_string(i + 1) + " isn't valid UTF-8";
    }
    auto command = wrong ? corvanta::Result<Command, std::string>(corvanta::Err{std::move(*wrong)})
                         : Command::parse(args);
    if (!command) {
        // The server's start says it in its log, where the failures of its start are looked for; a
        // command says it to the person who typed it.
        const std::string text = command.error() + "\n(corvanta-server --help lists what it takes)";
        if (Command::starts_server(args)) return refuse_start(text);
        write_all(stderr, "corvanta-server: " + text + "\n");
        return exit_status::kUsage;
    }
    if (std::holds_alternative<kind::Serve>(command->kind)) return serving_run(std::move(command).value());
    // Run as root on a data directory of another user, a command works as that user: a file it made
    // there as root (a new server.key, LOCK) would be one the server can't open.
    const bool on_data = !std::holds_alternative<kind::Help>(command->kind) &&
                         !std::holds_alternative<kind::Version>(command->kind);
    if (on_data) {
        if (auto as_owner = act_as_data_owner(command->config.data); !as_owner) {
            write_all(stderr, "corvanta-server: " + as_owner.error() + "\n");
            return exit_status::kFailed;
        }
    }
    // check says what serving would warn about at start, in the same words, before its verdict.
    if (std::holds_alternative<kind::Check>(command->kind)) {
        for (const auto& w : start_warnings(command->config, open_files_reachable()))
            write_all(stderr, "corvanta-server: warning: " + w + "\n");
    }
    const bool had_data = data_dir_exists(command->config.data);
    // A --data (or a settings file's `data`) that names no directory is most often a typo or another
    // folder than the server's: check says so. (Without either, ./corvanta-data is made by the first
    // server or command, and check says nothing of it.) A command that has just made a data directory
    // says that no server uses it, whether what it shows is a result or an error.
    if (std::holds_alternative<kind::Check>(command->kind) && !had_data &&
        shown_data(command->config.data) != shown_data(Config{}.data)) {
        write_all(stderr, "corvanta-server: there is no data directory at " +
                              shown_data(command->config.data) +
                              ", so a server started with these settings would make a new, empty one; give "
                              "check the same --config or --data as the server\n");
    }
    auto out = command->run();
    if (!had_data && data_dir_exists(command->config.data)) {
        write_all(stderr, "corvanta-server: there was no data directory at " +
                              shown_data(command->config.data) +
                              ", so this command made a new one that no server uses; give commands the same "
                              "--config or --data as the server\n");
    }
    if (!out) {
        write_all(stderr, "corvanta-server: " + out.error() + "\n");
        return exit_status::kFailed;
    }
    // What a command prints may exist nowhere else (a new link's token is shown once): output that
    // couldn't be written is a failure, not a success.
    if (const int e = write_all(stdout, *out); e != 0) {
        write_all(stderr, "corvanta-server: write error: " + corvanta::fs::sys_error(e).text + "\n");
        return exit_status::kFailed;
    }
    return exit_status::kDone;
}
