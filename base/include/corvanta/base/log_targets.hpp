// The log targets of the server, each named once. Operators filter the log by these exact strings, so a
// target never changes its text; a new one is added here.
#pragma once

#include <string_view>

namespace corvanta::target {

// The serving process itself (start and stop lines).
inline constexpr std::string_view kServer = "corvanta_server";

// The store and its parts.
inline constexpr std::string_view kStore = "corvanta_server::store";
inline constexpr std::string_view kJournal = "corvanta_server::store::journal";
inline constexpr std::string_view kBackend = "corvanta_server::store::backend";
inline constexpr std::string_view kFiles = "corvanta_server::store::files";
inline constexpr std::string_view kLinks = "corvanta_server::store::links";
inline constexpr std::string_view kLibrary = "corvanta_server::store::library";
inline constexpr std::string_view kTeam = "corvanta_server::store::team";
inline constexpr std::string_view kDirectory = "corvanta_server::directory";

// Live sessions: the hub, its connections, hosting, the host's inbox, and the network streams.
inline constexpr std::string_view kHub = "corvanta_collab_net::hub";
inline constexpr std::string_view kConn = "corvanta_collab_net::hub::conn";
inline constexpr std::string_view kHosting = "corvanta_collab_net::hub::hosting";
inline constexpr std::string_view kInbox = "corvanta_collab_net::inbox";
inline constexpr std::string_view kNet = "corvanta_collab_net::net";

}  // namespace corvanta::target
