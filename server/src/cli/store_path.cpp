#include "corvanta/server/cli/store_path.hpp"

#include <chrono>

#include "corvanta/server/cli/command.hpp"

namespace corvanta::server {

std::uint64_t now_secs() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

namespace {
constexpr const char* kNoStore = "this build has no file store to run the command on";
}

Result<doc::ManageReply, std::string> Command::manage(const doc::ManageRequest&) const {
    return Err{std::string(kNoStore)};
}

Result<doc::DirectoryReply, std::string> Command::plugins(const doc::DirectoryRequest&) const {
    return Err{std::string(kNoStore)};
}

Result<std::string, std::string> Command::key(bool) const {
    return Err{std::string(kNoStore)};
}

Result<std::string, std::string> Command::create_link(const doc::NewLink&) const {
    return Err{std::string(kNoStore)};
}

}  // namespace corvanta::server
