// What the operator commands print: tables of files, links and plugins, the reports, and the text of
// a new link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvanta/document/messages/library_messages.hpp"
#include "corvanta/document/messages/manage_messages.hpp"
#include "corvanta/server/cli/command.hpp"
#include "corvanta/server/config/address.hpp"

namespace corvanta::server {

std::string files_table(std::vector<doc::FileRow> rows, FileSort sort, std::uint64_t now);
std::string links_table(const std::vector<doc::LinkInfo>& links);
std::string plugins_table(const std::vector<doc::PluginEntry>& entries);
std::string reports_text(const std::vector<doc::ReportInfo>& reports);
// The four lines after links create.
std::string new_link_text(const ServerAddress& address, const doc::NewLink& link);
// The error for a reply the command didn't expect.
std::string reply_error(const doc::ManageReply& reply);
std::string directory_reply_error(const doc::DirectoryReply& reply);

}  // namespace corvanta::server
