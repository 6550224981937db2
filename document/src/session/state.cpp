// Creating a session, joining with the full state, snapshots, rebuilding and change-log replay.
#include <algorithm>
#include <string>

#include "corvanta/document/session/session.hpp"

namespace corvanta::doc {

namespace {

// Putting and removing an image both count. restore and replay_batch use this to find the batches
// after which missed changes may not be enough for a client.
bool touches_image(const std::vector<Change>& changes) {
    return std::any_of(changes.begin(), changes.end(), [](const Change& c) {
        if (const auto* p = std::get_if<Change::PutEntry>(&c.v))
            return p->entry.kind == EntryRef::Kind::Image;
        if (const auto* r = std::get_if<Change::RemoveEntry>(&c.v))
            return r->entry.kind == EntryRef::Kind::Image;
        return false;
    });
}

// The next free id never goes down: with 7 next, client 3 leaves it at 7 and client 9 makes it 10.
// The end mark is kept as it is instead of being counted past.
ClientId next_after(ClientId next, ClientId client) {
    const ClientId above = client == kNoClientLeft ? kNoClientLeft : client + 1;
    return std::max(next, above);
}

// Keys for one sibling list; a list for which no keys can be made gets none.
void key_list(PositionKeys& keys, const std::vector<NodeId>& ids) {
    if (ids.empty()) return;
    // Both ends are open, as the whole list gets new keys at once, and they are handed out in list
    // order.
    auto made = keys_between(std::nullopt, std::nullopt, ids.size());
    if (!made) return;
    for (size_t i = 0; i < ids.size(); ++i)
        keys.insert_or_assign(ids[i], std::move((*made)[i]));
}

}  // namespace

DocState Session::from_document(Document document) {
    DocState out;
    key_list(out.position_keys, document.pages());
    for (auto it = document.nodes().begin(); it != document.nodes().end(); ++it) {
        key_list(out.position_keys, it.value()->children);
    }
    for (auto it = document.nodes().begin(); it != document.nodes().end(); ++it) {
        // Nodes in no list, and those whose list got no keys, receive a common key, so every node
        // in the document ends up with one.
        if (!out.position_keys.contains(it.key())) out.position_keys.insert(it.key(), "a0");
    }
    document.clear_touched();
    out.document = std::move(document);
    return out;
}

Session Session::create(Document document, SessionLimits limits) {
    Session s;
    s.limits_ = limits;
    // Read before the document is moved away below. New clients are numbered above every client id
    // found in the document, so a newcomer doesn't share an id with an earlier author.
    const ClientId highest = document.highest_client_id();
    s.session_id_ = random_u64();
    s.state_ = from_document(std::move(document));
    s.next_client_ = highest == kNoClientLeft ? kNoClientLeft : highest + 1;
    return s;
}

JoinResult Session::join(const ClientMessage::Join& hello, Access link_access) {
    auto planned = plan_join(hello, link_access);
    // The first alternative is the reason for refusal, the second the plan.
    if (planned.index() == 0) return {ServerMessage::Refused{std::move(std::get<0>(planned))}};
    const JoinPlan& plan = std::get<1>(planned);
    DocContent content;
    if (plan.missed) {
        content = DocContent::Missed{*plan.missed};
    } else {
        auto changes = full_state();
        // This has to fail before finish_join runs, so that a client refused here has taken no id,
        // secret or place.
        if (!changes) return {ServerMessage::Refused{changes.error().fmt()}};
        content = DocContent::Changes{std::move(changes).value()};
    }
    return {finish_join(plan, hello, std::move(content))};
}

// Does the same as join but puts off building the full state, which the caller then does with
// fill_welcome. If later is unset on return, the messages are complete as they are.
JoinResult Session::join_later(const ClientMessage::Join& hello, Access link_access,
                               std::optional<DocState>& later) {
    later.reset();
    auto planned = plan_join(hello, link_access);
    if (planned.index() == 0) return {ServerMessage::Refused{std::move(std::get<0>(planned))}};
    const JoinPlan& plan = std::get<1>(planned);
    DocContent content;
    if (plan.missed) {
        content = DocContent::Missed{*plan.missed};
    } else {
        content = DocContent::Changes{};
        // The copy is taken at the same moment as the sequence number in the welcome. Batches
        // applied before fill_welcome runs therefore don't slip into the document, and the client
        // doesn't get them twice.
        later = state_;
    }
    return {finish_join(plan, hello, std::move(content))};
}

// Needs only the copied state and not the session, so the session can go on changing meanwhile.
// The welcome is changed last, so an error leaves it as it was.
DocResult<void> fill_welcome(ServerMessage::Welcome& welcome, const DocState& state, bool packed) {
    std::vector<Change> changes = CV_TRY(state.document.full_state(state.position_keys));
    if (packed) {
        welcome.document = DocContent::Packed{CV_TRY(pack_changes(std::move(changes)))};
    } else {
        welcome.document = DocContent::Changes{std::move(changes)};
    }
    return {};
}

DocResult<std::vector<Change>> Session::full_state() const {
    return state_.document.full_state(state_.position_keys);
}

DocResult<Snapshot> Session::snapshot() const {
    return finish_snapshot(snapshot_later());
}

// Copies what a snapshot needs and leaves its change list empty for finish_snapshot to build. The
// recent batches are shared, not copied, which works because they are constant.
Session::SnapshotLater Session::snapshot_later() const {
    SnapshotLater later;
    Snapshot& s = later.snapshot;
    s.session_id = session_id_;
    s.seq = seq_;
    s.next_client = next_client_;
    s.histories = histories_;
    s.deleted_nodes = deleted_nodes_;
    s.deleted_entries = deleted_entries_;
    s.recent.reserve(recent_.size());
    for (const auto& item : recent_.items())
        s.recent.push_back(item.batch);
    later.state = state_;
    return later;
}

DocResult<Snapshot> finish_snapshot(Session::SnapshotLater later) {
    Snapshot s = std::move(later.snapshot);
    // The list is built from the state copied along with the sequence number, so the two match
    // even if the session has moved on since.
    s.changes = CV_TRY(later.state.document.full_state(later.state.position_keys));
    // The copy is dropped as soon as it is read: only nodes the session has changed since are freed here.
    later.state = DocState{};
    return s;
}

// The changes are applied to an empty document, and the number that had to be dropped is returned
// with the state. The list is taken by value because applying it needs one that may be altered.
DocResult<std::pair<DocState, uint64_t>> Session::from_snapshot(std::vector<Change> changes) {
    DocState st;
    st.document = Document::new_empty("");
    const uint64_t dropped = CV_TRY(st.document.apply_change_list(st.position_keys, changes));
    if (st.document.pages().empty()) return Err{DocError::plain("a snapshot needs a page")};
    return std::pair<DocState, uint64_t>{std::move(st), dropped};
}

DocResult<Session> Session::restore(const Snapshot& snap, SessionLimits limits) {
    auto [st, dropped] = CV_TRY(from_snapshot(snap.changes));
    // An empty session supplies the limits and defaults; its state, ids and random session id are
    // replaced below. The stored session id matters most, since plan_join compares it when a
    // client reconnects.
    Session s = create(Document::new_empty(""), limits);
    s.state_ = std::move(st);
    const ClientId highest = s.state_.document.highest_client_id();
    // The snapshot may have given out ids that left nothing in the document. With 4 the highest in
    // the document and 9 next in the snapshot, 9 is used, so no earlier client's id is given out
    // again.
    s.next_client_ = std::max(highest == kNoClientLeft ? kNoClientLeft : highest + 1, snap.next_client);
    s.session_id_ = snap.session_id;
    s.seq_ = snap.seq;
    s.histories_ = snap.histories;
    // Which of its clients went before the corrections of a refused batch reached them was known only to
    // the session that refused it: every client with a refused batch gets the full state at its next join.
    s.rebuilt_from_disk_ = true;
    for (const auto& [client, history] : s.histories_) {
        if (!history.rejected.empty()) s.owed_full_state_.insert(client);
    }
    s.deleted_nodes_ = snap.deleted_nodes;
    s.trim_deleted_nodes();
    s.deleted_entries_ = snap.deleted_entries;
    // After a drop the rebuilt document differs from what clients have seen, and missed batches
    // alone wouldn't bring them level.
    s.full_state_only_ = dropped != 0;
    for (const BatchRef& b : snap.recent) {
        if (b && touches_image(b->changes)) s.full_state_only_ = true;
    }
    // The queue is taken over only if its batches are all present, follow each other without a gap
    // and end at the snapshot's number, because plan_join works out a client's place from the
    // oldest one alone. At 9, batches 7, 8, 9 are kept; 6, 8, 9 or 7, 8 leave the queue empty.
    bool follows = !snap.recent.empty() && snap.recent.back() && snap.recent.back()->seq == snap.seq;
    for (size_t i = 0; follows && i < snap.recent.size(); ++i) {
        if (!snap.recent[i] || (i > 0 && snap.recent[i]->seq != snap.recent[i - 1]->seq + 1)) follows = false;
    }
    if (follows) {
        for (const BatchRef& b : snap.recent)
            s.push_recent_batch(b);
    }
    s.start_log();
    return s;
}

// Replays one log entry on top of a restored session, and expects entries in the order they were
// made. Entries the snapshot already covers do no harm, as each kind is checked against what is
// there.
DocResult<void> Session::replay_batch(const JournalEntry& entry) {
    if (const auto* a = std::get_if<JournalEntry::ClientAdded>(&entry.v)) {
        // A history that came with the snapshot is kept, since a new one would forget which
        // batches were seen.
        histories_.try_emplace(a->client);
        next_client_ = next_after(next_client_, a->client);
        trim_histories();
        return {};
    }
    if (const auto* r = std::get_if<JournalEntry::Rejected>(&entry.v)) {
        auto h = histories_.find(r->client);
        // A number already covered is passed over, or it would be listed as refused twice.
        if (h != histories_.end() && r->number > h->second.highest) {
            h->second.record(r->number, true);
            if (rebuilt_from_disk_) owed_full_state_.insert(r->client);
        }
        return {};
    }
    const BatchRef& batch = std::get<JournalEntry::Accepted>(entry.v).batch;
    // With seq_ at 12, batches 11 and 12 are already in the state and skipped, and 13 is applied.
    // Batch 14 is an error, because 13 would be missing.
    if (!batch || batch->seq <= seq_) return {};
    if (batch->seq != seq_ + 1) {
        return Err{
            DocError::protocol("batch " + std::to_string(batch->seq) + " after " + std::to_string(seq_))};
    }
    BatchRef applied = batch;
    if (touches_image(batch->changes)) {
        // The batch is first tried on a copy, so state_ stays untouched while it is found out
        // whether some changes have to be dropped.
        DocState trial = state_;
        std::vector<Change> kept = batch->changes;
        const uint64_t dropped = CV_TRY(trial.document.apply_change_list(trial.position_keys, kept));
        if (dropped != 0) {
            full_state_only_ = true;
            // The reduced batch keeps the client, batch and sequence numbers of the first one, so
            // neither the sequence nor the client's history gets a gap.
            applied = std::make_shared<const Batch>(
                Batch{std::move(kept), batch->client, batch->batch, batch->seq});
        }
    }
    // Comes before the history, the next id and the queue are touched, so a batch that fails isn't
    // recorded as seen.
    CV_CHECK(apply_batch(applied->client, seq_, applied->changes));
    // Creates the history if the log held no entry for the client's arrival or it has been trimmed
    // since.
    auto& h = histories_[applied->client];
    h.highest = std::max(h.highest, applied->batch);
    next_client_ = next_after(next_client_, applied->client);
    push_recent_batch(applied);
    return {};
}

}  // namespace corvanta::doc
