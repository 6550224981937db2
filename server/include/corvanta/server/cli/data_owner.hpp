// A command and the owner of its data directory. The server runs as the directory's owner, so a command
// run as root there works as that user: whatever it makes or replaces (server.key, LOCK, a file's links)
// is that user's, and the files are met as the server meets them. And check's look at whether the
// directory and its files can be read and written.
#pragma once

#include <string>

#include "corvanta/base/result.hpp"

namespace corvanta::server {

// Run as root on an existing data directory that another user owns: takes on that user's identity for
// good (the user, the directory's group and the user's other groups). Nothing happens otherwise. Error:
// "{data} belongs to {user}, and this command, run as root, can't act as that user ({why}): run it as
// {user}".
Result<void, std::string> act_as_data_owner(const std::string& data);

// Whether this process can read and write the data directory and what it holds (folders searched as
// well), down to a few levels and up to some tens of thousands of entries; nothing to look at when the
// directory doesn't exist. Error: "can't read and write {path} as {user}: {error}" followed by
// store::owner_hint's text, or by " (its mode is 0NNN)" for a file of this user.
Result<void, std::string> check_data_access(const std::string& data);

}  // namespace corvanta::server
