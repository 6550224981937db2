// The live editing state of one open file: its document with the position keys kept beside it, and the
// people side of `SessionCore`. The hub calls join, leave and handle_message and delivers the messages
// they return in order; the file store creates, snapshots, rebuilds and replays sessions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "corvanta/document/session/session_core.hpp"
#include "corvanta/document/tree/document.hpp"

namespace corvanta::doc {

// A document with the position keys of its nodes: what batches apply to. Copies share everything.
struct DocState {
    Document document;
    PositionKeys position_keys;
};

// How the corrections of a rejected batch are paid for while they are built: `pay` is asked with the
// bytes of their binary form built so far, each time another kCorrectionsPayStep bytes are built and once
// at the end, before anything more is built. When it refuses, building stops and nothing is answered.
struct CorrectionsPayment {
    std::function<bool(uint64_t bytes)> pay;
};
inline constexpr uint64_t kCorrectionsPayStep = 16 * 1024;

// A rejection whose corrections are left to be built elsewhere: a copy of the document state at the
// rejection (it shares everything) and the rejected batch's changes.
struct CorrectionsLater {
    DocState state;
    std::vector<Change> changes;
};

class Session : public SessionCore {
  public:
    // The document being edited and the position keys of its nodes among their siblings.
    const DocState& state() const { return state_; }
    const Document& document() const { return state_.document; }

    // A session for a document: a random session id, the position keys of every child list given afresh,
    // the next client id above every client part the document's ids hold.
    static Session create(Document document, SessionLimits limits);
    // The position-key step: every page list and children list keyed evenly from scratch, every node
    // still without a key "a0"; the document's touched set is emptied.
    static DocState from_document(Document document);

    // Joining and leaving. A refusal leaves the session as it was.
    JoinResult join(const ClientMessage::Join& hello, Access link_access);
    // A join that leaves its welcome's full state to be built elsewhere, so that a large document costs
    // the session's thread no more than a small one. The same as join, except that a welcome needing the
    // full state carries an empty list of changes and `later` receives a copy of the document state as
    // it is now (a copy shares everything; the session never writes what it shares), from which
    // fill_welcome builds the list on any thread. `later` stays empty when the welcome carries missed
    // batches or the join is refused.
    JoinResult join_later(const ClientMessage::Join& hello, Access link_access,
                          std::optional<DocState>& later);
    using SessionCore::leave;

    // Every message of a joined client (anything else is answered "say hello first").
    // With `later`, a rejected batch is answered with no corrections and `later` receives what
    // build_corrections needs to build them on any thread.
    Outbounds handle_message(ClientId sender, ClientMessage message,
                             std::optional<CorrectionsLater>* later = nullptr);

    // The batch rules: on success the document state is replaced and seq grows by one; on failure
    // nothing changed.
    DocResult<void> apply_batch(ClientId client, uint64_t base, const std::vector<Change>& changes);
    // The changes that put everything a rejected batch touched back to the session's state.
    DocResult<std::vector<Change>> corrections(const std::vector<Change>& changes) const;
    // The session's current value of what a change touches (none for a missing node or entry).
    DocResult<std::optional<json::Value>> target_value(const ChangeTarget& target) const;

    // The changes that build the document from an empty one: every page's subtree in page order, then
    // the subtrees of pages outside the page list (the libraries' store page), then the document-level
    // changes.
    DocResult<std::vector<Change>> full_state() const;
    DocResult<Snapshot> snapshot() const;
    // A snapshot whose full state is left to be built elsewhere: every field but the changes now, and a
    // copy of the document state (it shares everything) from which finish_snapshot builds them.
    struct SnapshotLater {
        Snapshot snapshot;
        DocState state;
    };
    SnapshotLater snapshot_later() const;
    // Rebuilds a document state from a snapshot's changes; gives it with the number of image changes
    // that were dropped because they failed.
    static DocResult<std::pair<DocState, uint64_t>> from_snapshot(std::vector<Change> changes);
    // A session from a decoded snapshot, as the store opens a file: the rebuilt document, the snapshot's
    // ids, histories and deleted sets, its recent batches when they follow each other up to seq, and
    // full_state_only when changes were dropped or a recent batch touches an image, and the full state
    // owed to every client whose history lists a refused batch. The log is turned on.
    static DocResult<Session> restore(const Snapshot& snapshot, SessionLimits limits);
    // Brings the session forward by one change-log entry; records nothing in the log. A refused batch
    // replayed over a session rebuilt from disk owes its client the full state.
    DocResult<void> replay_batch(const JournalEntry& entry);

  private:
    friend struct SessionTestAccess;

    Outbounds handle_batch(ClientId sender, uint64_t base, uint64_t number, std::vector<Change> changes,
                           std::optional<CorrectionsLater>* later);

    DocState state_;
};

// Puts the full state of `state` into a welcome, in its packed form when `packed` (as
// encode_changes_packed gives it). Reads only `state` and the welcome, so it may run on any thread that
// owns both. On failure the welcome is left as it was.
DocResult<void> fill_welcome(ServerMessage::Welcome& welcome, const DocState& state, bool packed);

// The changes of a snapshot taken by snapshot_later, built from its copy of the document state (which is
// then let go). Reads only `later`, so it may run on any thread that owns it.
DocResult<Snapshot> finish_snapshot(Session::SnapshotLater later);

// The changes that put everything `changes` touched back to `state` (Session::corrections). Reads only
// its arguments, so it may run on any thread that owns them. None when the payment refused.
DocResult<std::optional<std::vector<Change>>> build_corrections(const DocState& state,
                                                                const std::vector<Change>& changes,
                                                                const CorrectionsPayment* payment);

// The same in their binary form (each change as write_change writes it), never held as a list: what the
// wire form of a rejection carries after the count of its corrections.
struct EncodedChanges {
    uint64_t count = 0;
    Bytes bytes;
};
DocResult<std::optional<EncodedChanges>> encode_corrections(const DocState& state,
                                                            const std::vector<Change>& changes,
                                                            const CorrectionsPayment* payment);

// The rejection text a client reads for a failed batch.
std::string conflict_message(const DocError& error);

}  // namespace corvanta::doc
