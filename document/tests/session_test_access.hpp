// Test-only access to a session's raw state, for fixtures that no operation can build: a token to check
// joins against, clients and access rights placed without joining, histories and secrets as a restored
// file holds them, sequence numbers and id counters set ahead, the image flag turned on or off.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "corvanta/document/session/session.hpp"

namespace corvanta::doc {

struct SessionTestAccess {
    static std::string& token(SessionCore& s) { return s.token_; }
    static uint64_t& session_id(SessionCore& s) { return s.session_id_; }
    static uint64_t& seq(SessionCore& s) { return s.seq_; }
    static SessionLimits& limits(SessionCore& s) { return s.limits_; }
    static std::map<ClientId, ClientInfo>& clients(SessionCore& s) { return s.clients_; }
    static std::map<ClientId, Access>& access(SessionCore& s) { return s.access_; }
    static std::map<ClientId, History>& histories(SessionCore& s) { return s.histories_; }
    static std::map<ClientId, uint64_t>& secrets(SessionCore& s) { return s.secrets_; }
    static RecentQueue& recent(SessionCore& s) { return s.recent_; }
    static NodeIdSet& deleted_nodes(SessionCore& s) { return s.deleted_nodes_; }
    static std::set<EntryRef>& deleted_entries(SessionCore& s) { return s.deleted_entries_; }
    static bool& full_state_only(SessionCore& s) { return s.full_state_only_; }
    static DocState& state(Session& s) { return s.state_; }
};

}  // namespace corvanta::doc
