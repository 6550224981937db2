// The bytes of the two binary files of a stored file: `snapshot.bin` (the whole state at one generation)
// and `log.bin` (the entries since that snapshot, as checksummed records). Apart from the store's file
// helpers (disk.hpp), which most of the store's users need without the session's records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/base/bytes.hpp"
#include "corvanta/base/result.hpp"
#include "corvanta/document/session/session_records.hpp"

namespace corvanta::store::disk {

inline constexpr std::size_t kSnapshotHeader = 17;
inline constexpr std::size_t kLogHeader = 13;
inline constexpr std::uint8_t kFormatVersion = 1;
inline constexpr std::uint8_t kPayloadVersion = 1;
inline constexpr std::uint64_t kMaxRecordPayload = 4294967295u;

struct SnapshotView {
    std::uint64_t generation = 0;
    ByteSpan payload;  // a view into the checked bytes
};
// Magic, version, length and checksum of a whole snapshot.bin.
Result<SnapshotView, std::string> check_snapshot_header(ByteSpan file);

struct ReadSnapshot {
    std::uint64_t generation = 0;
    doc::Snapshot snapshot;
};
Result<ReadSnapshot, std::string> read_snapshot(ByteSpan file);

// The complete bytes of snapshot.bin.
Result<Bytes, std::string> write_snapshot(std::uint64_t generation, const doc::Snapshot& snapshot);

// The 13 bytes of an empty log.bin.
Bytes log_header(std::uint64_t generation);

// One log record: length, CRC-32 of the payload, payload.
Result<Bytes, std::string> frame_entry(const doc::JournalEntry& entry);
// Whether a payload of that many bytes fits a record's length field.
constexpr bool fits_record(std::uint64_t payload_len) {
    return payload_len <= kMaxRecordPayload;
}

struct ParsedLog {
    std::uint64_t generation = 0;
    std::vector<doc::JournalEntry> entries;
    std::optional<std::string> stop;  // why reading ended before the end of the bytes
    // Where reading ended: the end of the last good record (13 for a log without one).
    std::uint64_t good_end = kLogHeader;
};
// The records of a whole log.bin, up to the first that is cut short, damaged or unreadable. Only a bad
// header is an error.
Result<ParsedLog, std::string> parse_log(ByteSpan file);

// The stored payload: the version byte 1, then the body. Errors are "can't encode: {}" and
// "can't decode: {}" (with "empty message", "wire version {}, expected {}", "{} bytes after the message"
// or the decoder's own description).
void encode_snapshot_payload(const doc::Snapshot& snapshot, Bytes& out);
doc::DocResult<doc::Snapshot> decode_snapshot_payload(ByteSpan payload);
void encode_entry_payload(const doc::JournalEntry& entry, Bytes& out);
doc::DocResult<doc::JournalEntry> decode_entry_payload(ByteSpan payload);

}  // namespace corvanta::store::disk
