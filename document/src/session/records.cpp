// The batch history of a client and the binary bodies of snapshots and change-log entries.
#include <memory>
#include <string>
#include <utility>

#include "corvanta/document/session/session_records.hpp"

namespace corvanta::doc {

namespace {

// Equal pointers, two null ones included, settle it without comparing contents. One null and one
// set pointer are unequal.
bool same_batch(const BatchRef& a, const BatchRef& b) {
    if (a == b) return true;
    return a && b && *a == *b;
}

}  // namespace

void History::record(uint64_t number, bool was_rejected) {
    // A number arriving late never lowers the highest: after 7, recording 5 leaves it at 7, since
    // is_repeat relies on it only rising.
    if (number > highest) highest = number;
    if (!was_rejected) return;
    rejected.push_back(number);
    // The oldest refused numbers go first. They still count as seen, because the highest number
    // covers them.
    while (rejected.size() > kMaxRejected)
        rejected.pop_front();
}

bool JournalEntryTypes::Accepted::operator==(const Accepted& o) const {
    // Batches are compared by content, since a decoded entry holds its own copy and would never
    // share a pointer with the one that was written.
    return same_batch(batch, o.batch);
}

bool Snapshot::operator==(const Snapshot& o) const {
    // The lengths of both recent lists are compared here, so the loop below can index the other
    // list without a check.
    if (session_id != o.session_id || changes != o.changes || seq != o.seq || next_client != o.next_client ||
        histories != o.histories || deleted_nodes != o.deleted_nodes ||
        deleted_entries != o.deleted_entries || recent.size() != o.recent.size()) {
        return false;
    }
    for (size_t i = 0; i < recent.size(); ++i) {
        if (!same_batch(recent[i], o.recent[i])) return false;
    }
    return true;
}

// ---- writing ----

void write_snapshot(ByteWriter& w, const Snapshot& s) {
    // The order of these writes is the format: there are no field tags, so read_snapshot must read
    // the same values in the same order. Each list is preceded by its length.
    w.varint(s.session_id);
    write_changes(w, s.changes);
    w.varint(s.seq);
    w.varint(s.next_client);
    w.varint(s.histories.size());
    for (const auto& [client, h] : s.histories) {
        w.varint(client);
        w.varint(h.highest);
        w.varint(h.rejected.size());
        for (uint64_t n : h.rejected)
            w.varint(n);
    }
    w.varint(s.deleted_nodes.size());
    for (NodeId id : s.deleted_nodes)
        w.varint(id);
    w.varint(s.deleted_entries.size());
    for (const EntryRef& e : s.deleted_entries)
        write_entry_ref(w, e);
    w.varint(s.recent.size());
    // A null batch is written as an empty one, because the count before it has already promised a
    // batch for every place. It reads back as an empty batch, not as null.
    static const Batch kEmpty;
    for (const BatchRef& b : s.recent)
        write_batch(w, b ? *b : kEmpty);
}

void write_journal_entry(ByteWriter& w, const JournalEntry& e) {
    // The position of the type in the variant is its tag in stored data, and read_journal_entry
    // switches on the same numbers. Reordering the alternatives would make existing entries read
    // as the wrong kind.
    w.varint(e.v.index());
    if (const auto* a = std::get_if<JournalEntry::ClientAdded>(&e.v)) {
        w.varint(a->client);
    } else if (const auto* b = std::get_if<JournalEntry::Accepted>(&e.v)) {
        static const Batch kEmpty;
        write_batch(w, b->batch ? *b->batch : kEmpty);
    } else {
        const auto& r = std::get<JournalEntry::Rejected>(e.v);
        w.varint(r.client);
        w.varint(r.number);
    }
}

// ---- reading ----

ByteResult<Snapshot> read_snapshot(ByteReader& r) {
    Snapshot s;
    s.session_id = CV_TRY(r.u64());
    s.changes = CV_TRY(read_changes(r));
    s.seq = CV_TRY(r.u64());
    s.next_client = CV_TRY(r.u32());

    // Maps and sets reserve nothing: they grow as their elements arrive.
    const uint64_t clients = CV_TRY(r.count());
    for (uint64_t i = 0; i < clients; ++i) {
        const ClientId client = CV_TRY(r.u32());
        History h;
        h.highest = CV_TRY(r.u64());
        const uint64_t n = CV_TRY(r.count());
        for (uint64_t j = 0; j < n; ++j)
            h.rejected.push_back(CV_TRY(r.u64()));
        // If the data lists a client twice, the later history replaces the earlier one.
        s.histories.insert_or_assign(client, std::move(h));
    }
    const uint64_t nodes = CV_TRY(r.count());
    for (uint64_t i = 0; i < nodes; ++i)
        s.deleted_nodes.insert(CV_TRY(r.u64()));
    const uint64_t entries = CV_TRY(r.count());
    for (uint64_t i = 0; i < entries; ++i)
        s.deleted_entries.insert(CV_TRY(read_entry_ref(r)));
    const uint64_t batches = CV_TRY(r.count());
    // The count comes from the data and may be far larger than what follows, so it goes through
    // reserve_hint with the element size instead of being reserved directly.
    s.recent.reserve(r.reserve_hint(batches, sizeof(BatchRef)));
    for (uint64_t i = 0; i < batches; ++i) {
        s.recent.push_back(std::make_shared<const Batch>(CV_TRY(read_batch(r))));
    }
    return s;
}

ByteResult<JournalEntry> read_journal_entry(ByteReader& r) {
    // The cases follow the variant's order: 0 for an added client, 1 for an accepted batch, 2 for
    // a refused one. Any other number is an error, as the length of an unknown entry can't be
    // told.
    const uint32_t kind = CV_TRY(r.u32());
    switch (kind) {
        case 0:
            return JournalEntry(JournalEntry::ClientAdded{CV_TRY(r.u32())});
        case 1:
            return JournalEntry(JournalEntry::Accepted{std::make_shared<const Batch>(CV_TRY(read_batch(r)))});
        case 2: {
            JournalEntry::Rejected x;
            x.client = CV_TRY(r.u32());
            x.number = CV_TRY(r.u64());
            return JournalEntry(x);
        }
        default:
            return byte_error(ByteErrorKind::Deserialize);
    }
}

// ---- whole buffers ----

namespace {

// The readers stop where their value ends, so this check is what makes a buffer hold exactly one
// value. Three bytes left after a snapshot give the error "3 bytes after the snapshot".
template <class T, class Read>
DocResult<T> decode_whole(ByteSpan data, Read read, const char* what) {
    ByteReader r(data);
    auto v = CV_TRY(read(r));
    if (!r.at_end()) {
        return Err{DocError::decode(std::to_string(r.remaining()) + " bytes after the " + what)};
    }
    return v;
}

}  // namespace

// The buffer is taken by value, written to and returned, so a caller can move in storage it
// already has.
Bytes encode_snapshot(const Snapshot& s, Bytes out) {
    ByteWriter w(out);
    write_snapshot(w, s);
    return out;
}

DocResult<Snapshot> decode_snapshot(ByteSpan data) {
    return decode_whole<Snapshot>(data, read_snapshot, "snapshot");
}

// The entry carries no length of its own. Whoever stores several must keep their bounds, because
// decode_journal_entry refuses a buffer with anything after the first.
Bytes encode_journal_entry(const JournalEntry& e, Bytes out) {
    ByteWriter w(out);
    write_journal_entry(w, e);
    return out;
}

DocResult<JournalEntry> decode_journal_entry(ByteSpan data) {
    return decode_whole<JournalEntry>(data, read_journal_entry, "log entry");
}

}  // namespace corvanta::doc
