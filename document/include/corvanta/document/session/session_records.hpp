// The records a live session shares with the file store: its limits, the batch history of one client,
// the change-log entries it records, and the snapshot it is saved as, with the one binary codec of the
// snapshot body and of a log entry body that the session and the store both use.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <variant>
#include <vector>

#include "corvanta/base/bytes.hpp"
#include "corvanta/document/changes/changes.hpp"
#include "corvanta/document/tree/id_types.hpp"
#include "corvanta/document/tree/node_id_set.hpp"

namespace corvanta::doc {

// The limits of one session, copied when it is created.
struct SessionLimits {
    uint64_t max_message_bytes = 0;         // not checked by the session rules
    uint64_t max_batch_changes = 500000;    // changes in one batch
    uint64_t max_layers = 5000000;          // nodes in the document after a batch
    uint64_t max_people = 4096;             // joined clients (at most 4096)
    uint64_t max_name_chars = 64;           // characters in a client's name or colour
    uint64_t max_recent_batches = 10000;    // batches kept for reconnecting clients
    uint64_t max_recent_changes = 1000000;  // changes in those batches
    uint64_t max_recent_bytes = 0;          // estimated bytes of those batches
    bool operator==(const SessionLimits&) const = default;
};

// One client's batch history: the highest batch number seen (accepted or rejected) and the numbers of
// its latest rejected batches, oldest first.
struct History {
    static constexpr size_t kMaxRejected = 1024;
    uint64_t highest = 0;
    std::deque<uint64_t> rejected;

    // Notes one batch number of the client.
    void record(uint64_t number, bool was_rejected);
    bool operator==(const History&) const = default;
};

// One record of a file's change log.
struct JournalEntryTypes {
    // A new client got its id.
    struct ClientAdded {
        ClientId client = 0;
        bool operator==(const ClientAdded&) const = default;
    };
    // A batch was accepted; it carries the sequence number it got.
    struct Accepted {
        BatchRef batch;
        bool operator==(const Accepted& o) const;  // compares the batches, not the pointers
    };
    // A batch of that client was rejected (its changes are not kept).
    struct Rejected {
        ClientId client = 0;
        uint64_t number = 0;
        bool operator==(const Rejected&) const = default;
    };
};
struct JournalEntry : JournalEntryTypes {
    using Variant = std::variant<ClientAdded, Accepted, Rejected>;
    Variant v;

    JournalEntry() = default;
    JournalEntry(ClientAdded x) : v(x) {}          // NOLINT: implicit from each kind
    JournalEntry(Accepted x) : v(std::move(x)) {}  // NOLINT
    JournalEntry(Rejected x) : v(x) {}             // NOLINT
    bool operator==(const JournalEntry& o) const { return v == o.v; }
};

// The saved state of a session, fields in their binary order. Joined clients, secrets, access, the
// token, the limits and pending log entries are not part of it.
struct Snapshot {
    uint64_t session_id = 0;
    std::vector<Change> changes;  // the full state
    uint64_t seq = 0;
    ClientId next_client = 0;
    std::map<ClientId, History> histories;  // one entry for every client id given out (up to 65536)
    NodeIdSet deleted_nodes;
    std::set<EntryRef> deleted_entries;
    std::vector<BatchRef> recent;  // oldest first

    bool operator==(const Snapshot& o) const;  // compares the recent batches, not the pointers
};

// The body of a snapshot payload: session_id, changes, seq, next_client, histories, deleted_nodes,
// deleted entries, recent. Writing cannot fail (every JSON value has a compact text).
void write_snapshot(ByteWriter& w, const Snapshot& s);
// Reads the eight fields and leaves the reader behind them. Maps keep the last value of a repeated key,
// sets drop repeated elements; the session's limits are not applied here.
ByteResult<Snapshot> read_snapshot(ByteReader& r);

// The body of one change-log record: the kind's index, then its fields.
void write_journal_entry(ByteWriter& w, const JournalEntry& e);
ByteResult<JournalEntry> read_journal_entry(ByteReader& r);

// Whole-buffer forms: bytes left after the body are an error ("can't decode: ...").
Bytes encode_snapshot(const Snapshot& s, Bytes out = {});
DocResult<Snapshot> decode_snapshot(ByteSpan data);
Bytes encode_journal_entry(const JournalEntry& e, Bytes out = {});
DocResult<JournalEntry> decode_journal_entry(ByteSpan data);

}  // namespace corvanta::doc
