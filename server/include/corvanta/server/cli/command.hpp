// The command line: the effective settings plus one command kind with its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvanta/base/result.hpp"
#include "corvanta/document/messages/access.hpp"
#include "corvanta/document/messages/library_messages.hpp"
#include "corvanta/document/messages/manage_messages.hpp"
#include "corvanta/server/config/config.hpp"

namespace corvanta::server {

enum class FileSort : std::uint8_t { None = 0, Size = 1, Age = 2, Idle = 3 };

namespace kind {
struct Serve {};
struct Key {
    bool rotate = false;
};
struct FilesList {
    FileSort sort = FileSort::None;
};
struct FilesRemove {
    std::string file;
};
struct LinksList {
    std::string file;
};
struct LinksCreate {
    std::string file;
    doc::Access access = doc::Access::View;
    std::string label;
};
struct LinksRevoke {
    std::string file;
    std::string link;
};
struct PluginsList {};
struct PluginsRemove {
    std::string id;
    std::optional<std::string> version;
};
struct Reports {};
struct Check {};
struct BlockIp {
    std::string ip;
};
struct UnblockIp {
    std::string ip;
};
struct Blocked {};
struct Help {};
struct Version {};
}  // namespace kind

using CommandKind =
    std::variant<kind::Serve, kind::Key, kind::FilesList, kind::FilesRemove, kind::LinksList,
                 kind::LinksCreate, kind::LinksRevoke, kind::PluginsList, kind::PluginsRemove, kind::Reports,
                 kind::Check, kind::BlockIp, kind::UnblockIp, kind::Blocked, kind::Help, kind::Version>;

extern const std::string_view kUsageText;
// "corvanta-server 0.13.1\n".
std::string version_text();

struct Command {
    Config config;
    CommandKind kind;

    // The arguments without the program name.
    static Result<Command, std::string> parse(const std::vector<std::string>& args);
    // Whether the arguments start the server, rather than run a command or ask for the help or the
    // version: a failure to parse them is then the server's, told in its log.
    static bool starts_server(const std::vector<std::string>& args);
    // Carries out every kind but serve: the text for standard output, or an error text.
    Result<std::string, std::string> run() const;

    // One management request, run on the data directory when its lock is free, else sent to the
    // server that holds it.
    Result<doc::ManageReply, std::string> manage(const doc::ManageRequest& request) const;
    // One plugin directory request, the same way.
    Result<doc::DirectoryReply, std::string> plugins(const doc::DirectoryRequest& request) const;

  private:
    Result<std::string, std::string> key(bool rotate) const;
    // Where a new link points, worked out before the link is made.
    Result<ServerAddress, std::string> new_link_address() const;
};

}  // namespace corvanta::server
