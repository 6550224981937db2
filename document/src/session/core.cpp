// Joining, leaving, signals, access rules, histories and the change-log entries of a session.
#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <utility>

#include "corvanta/base/hash.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/document/session/session_core.hpp"

namespace corvanta::doc {

SessionCore::SessionCore(SessionLimits l) : limits_(l) {}

// Logging is off until this call, because log_entry drops what it is given while log_ is unset. A
// second call keeps the entries already collected.
void SessionCore::start_log() {
    if (!log_) log_.emplace();
}

// The reference is to the live log, so later entries show through it and take_log empties it. With
// logging off it refers to one shared empty vector, which outlives the call.
const std::vector<JournalEntry>& SessionCore::pending_log() const {
    static const std::vector<JournalEntry> none;
    return log_ ? *log_ : none;
}

std::vector<JournalEntry> SessionCore::take_log() {
    if (!log_) return {};
    // The exchange leaves an empty vector in place rather than unsetting log_, so logging goes on
    // and each entry is handed over once.
    return std::exchange(*log_, {});
}

void SessionCore::log_entry(JournalEntry entry) {
    if (log_) log_->push_back(std::move(entry));
}

void SessionCore::owe_full_state(ClientId client) {
    // A client without a history can't be taken back by plan_join and gets the full state as a
    // newcomer, so there is nothing to note for it.
    if (histories_.contains(client)) owed_full_state_.insert(client);
}

void SessionCore::set_next_client(ClientId next) {
    next_client_ = next;
}

void SessionCore::drop_histories_from(ClientId first) {
    // Secrets stay. One without a history lets nobody back in, since plan_join asks for the
    // history first, and finish_join overwrites it when the id is given out again.
    std::erase_if(histories_, [&](const auto& kv) { return kv.first >= first; });
    std::erase_if(owed_full_state_, [&](ClientId c) { return c >= first; });
}

// Decides without changing the session: the result is either the reason for refusal or a plan for
// finish_join. A caller can therefore still give up between the two calls and leave no trace.
std::variant<std::string, JoinPlan> SessionCore::plan_join(const ClientMessage::Join& hello,
                                                           Access link_access) const {
    JoinPlan plan;
    // 1. A comment link needs a client that understands comments; any other client only views.
    plan.access = link_access;
    if (link_access == Access::Comment && !has_word(hello.client, "comments")) plan.access = Access::View;

    // 2. Protocol.
    if (hello.protocol != PROTOCOL) {
        return "protocol " + std::to_string(hello.protocol) + " isn't supported (this server speaks " +
               std::to_string(PROTOCOL) + ")";
    }
    // 3. Token: lengths first, then every byte without stopping at the first difference.
    if (!hash::equal_constant_time(std::string_view(hello.token), std::string_view(token_))) {
        return std::string(session_text::kWrongToken);
    }
    // 4. Reconnection.
    if (const auto& r = hello.resume;
        r && r->session == session_id_ && histories_.contains(r->client_id) && r->secret != 0) {
        auto s = secrets_.find(r->client_id);
        // A stored secret has to match. With none stored, as after Session::restore, which brings
        // back histories but no secrets, the id is accepted if nobody is connected under it. A
        // failed check refuses nothing here: the client goes on as a newcomer with a new id.
        const bool secret_ok =
            s != secrets_.end() ? s->second == r->secret : !clients_.contains(r->client_id);
        if (secret_ok) {
            plan.reconnecting = true;
            plan.client = r->client_id;
        }
    }
    // 5. Room. An older connection of a reconnecting client still counts and leaves room for it.
    if (clients_.size() >= limits_.max_people && !(plan.reconnecting && clients_.contains(plan.client))) {
        return std::string(session_text::kFull);
    }
    // 6. Name and colour, in characters.
    if (utf8::count_code_points(hello.name) > limits_.max_name_chars ||
        utf8::count_code_points(hello.color) > limits_.max_name_chars) {
        return std::string(session_text::kNameTooLong);
    }
    // 7. Ids.
    if (!plan.reconnecting && next_client_ == kNoClientLeft) return std::string(session_text::kNoIds);

    // 8. Missed batches, when the client's place still lies within the recent queue and its view holds
    // nothing the session refused.
    if (plan.reconnecting && !full_state_only_ && !owed_full_state_.contains(plan.client)) {
        const uint64_t last = hello.resume->seq;
        // The floor is the lowest place from which the queue can still bring a client up to date.
        // With batches 5 to 9 queued and seq_ at 9 it is 4: a client at 4 gets all five, while one
        // at 3 needs the full state because batch 4 is gone. With an empty queue only a client
        // exactly at seq_ qualifies.
        uint64_t floor = seq_;
        if (!recent_.empty()) {
            const uint64_t oldest = recent_.items().front().batch->seq;
            // Sequence numbers are unsigned, so taking one from zero would wrap to a huge floor.
            floor = oldest == 0 ? 0 : oldest - 1;
        }
        if (last >= floor && last <= seq_) {
            std::vector<BatchRef> missed;
            for (const auto& item : recent_.items()) {
                if (item.batch->seq > last) missed.push_back(item.batch);
            }
            // An empty list is still set, and means the client is up to date; an unset one makes
            // the caller send the full state.
            plan.missed = std::move(missed);
        }
    }
    return plan;
}

// Carries out a plan from plan_join for the same hello, with no change to the session in between,
// since none of the checks are repeated here. A reconnecting plan guarantees that hello.resume is
// set.
Joined SessionCore::finish_join(const JoinPlan& plan, const ClientMessage::Join& hello, DocContent content) {
    // 9. Id and secret.
    ClientId id = plan.client;
    uint64_t secret = 0;
    if (plan.reconnecting) {
        // A secret already stored is kept; only when there is none does the one the client brought
        // become its secret.
        auto [it, added] = secrets_.try_emplace(id, hello.resume->secret);
        secret = it->second;
    } else {
        id = next_client_;
        next_client_ += 1;
        histories_.insert_or_assign(id, History{});
        secret = random_u64();
        if (secret == 0) secret = 1;
        secrets_.insert_or_assign(id, secret);
        trim_histories();
        log_entry(JournalEntry::ClientAdded{id});
    }
    // The debt is settled by this join: plan_join gives such a client no missed batches, so its
    // welcome carries the full state.
    owed_full_state_.erase(id);
    // 10. History.
    History history;
    if (auto h = histories_.find(id); h != histories_.end()) history = h->second;
    // 11. Peers.
    std::vector<Person> peers;
    for (const auto& [cid, info] : clients_) {
        if (cid != id) peers.push_back(info);
    }
    // 12-13. Tables.
    ClientInfo info{id, hello.name, hello.color};
    clients_.insert_or_assign(id, info);
    // Only clients with less than full rights have an entry in access_. access_rejection reads a
    // missing entry as permission to edit, so lesser rights must be stored here.
    if (plan.access == Access::Edit) {
        access_.erase(id);
    } else {
        access_.insert_or_assign(id, plan.access);
    }
    // 14. Messages.
    Joined out;
    out.client = id;
    ServerMessage::Welcome welcome;
    welcome.session = session_id_;
    welcome.client = id;
    welcome.seq = seq_;
    welcome.document = std::move(content);
    welcome.batch = history.highest;
    welcome.rejected.assign(history.rejected.begin(), history.rejected.end());
    welcome.people = std::move(peers);
    welcome.access = plan.access;
    welcome.secret = secret;
    out.messages.push_back({Recipient::one(id), std::move(welcome)});
    out.messages.push_back({Recipient::all_but(id), info});
    if (has_word(hello.client, "signals")) {
        signal_clients_.insert(id);
        out.messages.push_back({Recipient::one(id), ServerMessage::Signal{id, "ready", {}}});
        // The signal that turned the spotlight on went out before this client joined, so it is
        // repeated for the newcomer. A client holding it itself is left out, as in handle_signal.
        if (spotlight_ && *spotlight_ != id) {
            out.messages.push_back(
                {Recipient::one(id), ServerMessage::Signal{*spotlight_, "spotlight", "on"}});
        }
    } else {
        // A client may come back with a program that lacks signals, so its earlier entry has to
        // go.
        signal_clients_.erase(id);
    }
    return out;
}

// The history and the secret stay, which is what lets the client reconnect under its id. For a
// client that isn't connected no message is produced.
Outbounds SessionCore::leave(ClientId client) {
    access_.erase(client);
    signal_clients_.erase(client);
    if (spotlight_ == client) spotlight_.reset();
    Outbounds out;
    if (clients_.erase(client) != 0) out.push_back({Recipient::all_but(client), ServerMessage::Left{client}});
    return out;
}

Outbounds SessionCore::handle_signal(ClientId sender, std::string_view kind, std::string_view text) {
    auto clean = clean_signal(kind, text);
    if (!clean) return {};
    // The session itself sends this kind when a client joins, so one coming from a client isn't
    // passed on.
    if (clean->kind == "ready") return {};
    if (clean->kind == "name") return rename(sender, clean->text);
    if (clean->kind == "spotlight") {
        // The latest client to turn the spotlight on takes it over. Turning it off clears it only
        // for its holder, though the signal is relayed either way.
        if (clean->text == "on") {
            spotlight_ = sender;
        } else if (spotlight_ == sender) {
            spotlight_.reset();
        }
    }
    Outbounds out;
    for (ClientId c : signal_clients_) {
        if (c == sender) continue;
        out.push_back({Recipient::one(c), ServerMessage::Signal{sender, clean->kind, clean->text}});
    }
    return out;
}

Outbounds SessionCore::rename(ClientId client, std::string_view name) {
    auto it = clients_.find(client);
    // An unknown client, an unchanged name or one that is too long yields no messages, so nothing
    // is broadcast without a change.
    if (it == clients_.end() || it->second.name == name ||
        utf8::count_code_points(name) > limits_.max_name_chars)
        return {};
    it->second.name = std::string(name);
    return {{Recipient::all(), it->second}};
}

std::optional<DocError> SessionCore::access_rejection(ClientId sender,
                                                      const std::vector<Change>& changes) const {
    auto it = access_.find(sender);
    if (it == access_.end() || it->second == Access::Edit) return std::nullopt;
    if (it->second == Access::View) return DocError::plain(std::string(session_text::kViewOnly));
    // The batch stands or falls as a whole: one change outside comments refuses all of it. An
    // empty batch passes here, but not for a client that may only view.
    const bool comments_only = std::all_of(changes.begin(), changes.end(), [](const Change& c) {
        if (const auto* p = std::get_if<Change::PutEntry>(&c.v)) {
            return p->entry.kind == EntryRef::Kind::CommentThread;
        }
        if (const auto* r = std::get_if<Change::RemoveEntry>(&c.v)) {
            return r->entry.kind == EntryRef::Kind::CommentThread;
        }
        if (const auto* d = std::get_if<Change::SetDoc>(&c.v)) {
            return d->key == DocKey::Comments || d->key == DocKey::CommentOrder;
        }
        return false;
    });
    if (comments_only) return std::nullopt;
    return DocError::plain(std::string(session_text::kCommentOnly));
}

bool SessionCore::is_repeat(ClientId sender, uint64_t number) const {
    auto it = histories_.find(sender);
    // One number is enough because everything up to the highest counts as seen, refused batches
    // included, as History::record raises it for them too.
    return it != histories_.end() && number <= it->second.highest;
}

// Removes at most one history, which matches callers that add at most one before each call.
// Histories of connected clients are passed over, so the limit can be exceeded while all of them
// are connected.
void SessionCore::trim_histories() {
    if (histories_.size() <= kMaxHistories) return;
    for (auto it = histories_.begin(); it != histories_.end(); ++it) {
        if (clients_.contains(it->first)) continue;
        secrets_.erase(it->first);
        owed_full_state_.erase(it->first);
        histories_.erase(it);
        return;
    }
}

void SessionCore::add_deleted_nodes(NodeIdSet ids) {
    // The smaller set goes into the larger: after a batch deleting many layers, that is the batch's own.
    if (ids.size() > deleted_nodes_.size()) std::swap(ids, deleted_nodes_);
    for (NodeId id : ids)
        deleted_nodes_.insert_keeping(id, kMaxDeletedNodes);
    // After a swap the set that came in as the argument was never checked against the limit, so it
    // is cut here.
    trim_deleted_nodes();
}

void SessionCore::trim_deleted_nodes() {
    deleted_nodes_.keep_largest(kMaxDeletedNodes);
}

}  // namespace corvanta::doc
