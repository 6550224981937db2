// The people side of a live session: who is joined and with what access, the ids and resume secrets
// handed out, batch histories, signals, the recent-batch queue and the change-log entries waiting to be
// written. The document side (batches, corrections, full state, replay) is `Session` (session.hpp),
// which builds on this.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvanta/document/changes/changes.hpp"
#include "corvanta/document/messages/access.hpp"
#include "corvanta/document/messages/messages.hpp"
#include "corvanta/document/session/session_records.hpp"
#include "corvanta/document/session/session_util.hpp"

namespace corvanta::doc {

// A joined client as the room knows it.
using ClientInfo = Person;

// Who gets a message.
struct Recipient {
    enum class Kind : uint8_t { One, All, AllBut };
    Kind kind = Kind::All;
    ClientId client = 0;  // One, AllBut

    static Recipient one(ClientId c) { return {Kind::One, c}; }
    static Recipient all() { return {Kind::All, 0}; }
    static Recipient all_but(ClientId c) { return {Kind::AllBut, c}; }
    bool operator==(const Recipient&) const = default;
};

// One message a session operation wants delivered, in the order of the list it came in.
struct Outbound {
    Recipient to;
    ServerMessage message;
    bool operator==(const Outbound&) const = default;
};
using Outbounds = std::vector<Outbound>;

// The result of a join: the refusal sentence, or the client's id and the messages to deliver.
struct Joined {
    ClientId client = 0;
    Outbounds messages;
};
struct JoinResult {
    std::variant<ServerMessage::Refused, Joined> v;
    bool refused() const { return v.index() == 0; }
    const std::string& reason() const { return std::get<0>(v).reason; }
    const Joined& joined() const { return std::get<1>(v); }
    Joined& joined() { return std::get<1>(v); }
};

inline constexpr ClientId kNoClientLeft = 4294967295u;
inline constexpr size_t kMaxHistories = 65536;
inline constexpr size_t kMaxDeletedNodes = 262144;

// The sentences a session sends.
namespace session_text {
inline constexpr std::string_view kWrongToken = "wrong session token";
inline constexpr std::string_view kFull = "the session is full";
inline constexpr std::string_view kNameTooLong = "name or colour too long";
inline constexpr std::string_view kNoIds = "no client ids left in this session";
inline constexpr std::string_view kSayHello = "say hello first";
inline constexpr std::string_view kAlreadyJoined = "already joined";
inline constexpr std::string_view kOtherConnection =
    "managing files and libraries needs a connection of its own";
inline constexpr std::string_view kViewOnly = "you can only view this file (your link is view-only)";
inline constexpr std::string_view kCommentOnly =
    "you can only view and comment on this file (your link is a comment link)";
}  // namespace session_text

// What the checks of a join decided before anything changed.
struct JoinPlan {
    Access access = Access::Edit;  // the effective access
    bool reconnecting = false;
    ClientId client = 0;  // reconnecting: its old id
    // Reconnecting in time: the batches it missed (possibly none). Absent: it needs the full state.
    std::optional<std::vector<BatchRef>> missed;
};

class SessionCore {
  public:
    SessionCore() = default;
    explicit SessionCore(SessionLimits limits);

    // ---- what the session holds ----
    // The token a join must present.
    const std::string& token() const { return token_; }
    uint64_t session_id() const { return session_id_; }
    // The number of the last accepted batch.
    uint64_t seq() const { return seq_; }
    const SessionLimits& limits() const { return limits_; }
    // The joined clients.
    const std::map<ClientId, ClientInfo>& clients() const { return clients_; }
    // The joined clients that may not edit (view or comment).
    const std::map<ClientId, Access>& access() const { return access_; }
    // The joined clients that understand signals.
    const std::set<ClientId>& signal_clients() const { return signal_clients_; }
    // The client whose spotlight is on.
    std::optional<ClientId> spotlight() const { return spotlight_; }
    // Every client id handed out (until trimmed) with its batch numbers.
    const std::map<ClientId, History>& histories() const { return histories_; }
    // The resume secrets of the clients that got one from this session.
    const std::map<ClientId, uint64_t>& secrets() const { return secrets_; }
    // The id the next new client gets (kNoClientLeft: none is left).
    ClientId next_client() const { return next_client_; }
    // The recently accepted batches, for clients that reconnect.
    const RecentQueue& recent() const { return recent_; }
    // Ids of deleted nodes that a client may create again whoever's id space they are in.
    const NodeIdSet& deleted_nodes() const { return deleted_nodes_; }
    // Removed entries that a client may put back whoever's id space they are in.
    const std::set<EntryRef>& deleted_entries() const { return deleted_entries_; }
    // True when reconnecting clients always get the full state (the recent batches can't rebuild it).
    bool full_state_only() const { return full_state_only_; }
    // Clients whose view may still show a change the session refused (they went before its corrections
    // reached them): their next join brings the full state. While the session lives the hub marks them
    // as they go; a session rebuilt from disk has lost those marks and owes the full state to every
    // client whose history lists a refused batch (Session::restore, Session::replay_batch).
    const std::set<ClientId>& owed_full_state() const { return owed_full_state_; }
    void owe_full_state(ClientId client);
    // True for a session the file store rebuilt from disk rather than one that stayed in memory.
    bool rebuilt_from_disk() const { return rebuilt_from_disk_; }

    // ---- the change log: the entries the file store has yet to write ----
    // Starts keeping entries; entries already waiting stay.
    void start_log();
    // True while entries are kept.
    bool logging() const { return log_.has_value(); }
    // The entries waiting to be written (none while the log is off).
    const std::vector<JournalEntry>& pending_log() const;
    // Hands over the entries waiting to be written; the log stays on (and off when it was off).
    std::vector<JournalEntry> take_log();
    // Appends the entry to the log when it is on.
    void log_entry(JournalEntry entry);

    // ---- repairs the file store makes to a session it opens ----
    // The next client id to hand out.
    void set_next_client(ClientId next);
    // Forgets the histories (and what is owed) of every client id from `first` up, ids that were never
    // handed out.
    void drop_histories_from(ClientId first);

    // Steps of a join before the document is read: access, protocol, token, resumption, room, name
    // length and ids, and whether missed batches will do. Changes nothing.
    std::variant<std::string, JoinPlan> plan_join(const ClientMessage::Join& hello, Access link_access) const;
    // The rest of a join, with the document content the plan called for: ids, secret, tables, messages.
    Joined finish_join(const JoinPlan& plan, const ClientMessage::Join& hello, DocContent content);
    Outbounds leave(ClientId client);

    // Signals and renaming.
    Outbounds handle_signal(ClientId sender, std::string_view kind, std::string_view text);
    Outbounds rename(ClientId client, std::string_view name);

    // The access rule for a batch: the rejection of a view client, or of a comment client whose batch
    // holds anything but comment changes.
    std::optional<DocError> access_rejection(ClientId sender, const std::vector<Change>& changes) const;
    // True when the batch number was seen already from this client (no answer then).
    bool is_repeat(ClientId sender, uint64_t number) const;

    // Appends an accepted batch to the recent queue.
    void push_recent_batch(BatchRef batch) { recent_.push(std::move(batch), limits_); }
    // Forgets the history (and secret) of the lowest client that isn't joined, when more than 65536
    // clients have one.
    void trim_histories();
    // Adds deleted node ids, dropping the smallest beyond 262144.
    void add_deleted_nodes(NodeIdSet ids);
    void trim_deleted_nodes();

  protected:
    static ServerMessage refused(std::string_view reason) {
        return ServerMessage::Refused{std::string(reason)};
    }

  private:
    friend class Session;
    friend struct SessionTestAccess;

    std::string token_;
    uint64_t session_id_ = 0;
    uint64_t seq_ = 0;
    SessionLimits limits_;
    std::map<ClientId, ClientInfo> clients_;
    std::map<ClientId, Access> access_;
    std::set<ClientId> signal_clients_;
    std::optional<ClientId> spotlight_;
    std::map<ClientId, History> histories_;
    std::map<ClientId, uint64_t> secrets_;
    ClientId next_client_ = 1;
    RecentQueue recent_;
    NodeIdSet deleted_nodes_;
    std::set<EntryRef> deleted_entries_;
    std::optional<std::vector<JournalEntry>> log_;
    bool full_state_only_ = false;
    std::set<ClientId> owed_full_state_;
    bool rebuilt_from_disk_ = false;
};

}  // namespace corvanta::doc
