// The bytes of snapshot.bin and log.bin: framing, checksums, the payload wrapper and every header and
// record failure.
#include <gtest/gtest.h>

#include "corvanta/base/deflate.hpp"
#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/store/disk_format.hpp"
#include "files_test_util.hpp"

namespace corvanta::store {
namespace {

using namespace testing;
using doc::JournalEntry;

// Reads two hex digits at every third position, so each byte needs exactly one separator after it;
// the space after the last byte is optional. An empty string gives no bytes, and std::stoi throws
// on text that isn't hex.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 3)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// Gives the entry's encoding alone, without the wire version byte and the record frame that
// frame_entry puts before it. Comparing the two shows which bytes belong to which layer.
Bytes body_of(const JournalEntry& e) {
    Bytes out;
    ByteWriter w(out);
    doc::write_journal_entry(w, e);
    return out;
}

TEST(FilesFormat, ByteExactRecordsAndChecksum) {
    const std::string digits = "123456789";
    // The well-known check value of CRC-32 for these nine digits. It pins the polynomial, bit
    // order and final inversion, so another CRC variant would fail here before any record is
    // compared.
    EXPECT_EQ(crc32::of(digits), 0xCBF43926u);
    EXPECT_EQ(crc32::of(ByteSpan()), 0u);

    EXPECT_EQ(body_of(JournalEntry::ClientAdded{3}), hex("00 03 "));
    // The frame is a four-byte little-endian length, a four-byte checksum, then the payload. The
    // length is 3 because it counts the wire version byte 01 as well as the two body bytes 00 03.
    EXPECT_EQ(*disk::frame_entry(JournalEntry::ClientAdded{3}), hex("03 00 00 00 9F E2 8A 67 01 00 03 "));
    // 300 takes two bytes, low seven bits first: 300 & 0x7F is 0x2C, with the continuation bit
    // 0xAC, and 300 >> 7 is 2.
    EXPECT_EQ(body_of(JournalEntry::Rejected{2, 300}), hex("02 02 AC 02 "));

    // next_client at the end of the u32 range: written in five bytes, and one more bit is a fault.
    doc::Snapshot s;
    s.next_client = 4294967295u;
    Bytes payload;
    disk::encode_snapshot_payload(s, payload);
    EXPECT_EQ(payload, hex("01 00 00 00 FF FF FF FF 0F 00 00 00 00 "));
    auto back = disk::decode_snapshot_payload(payload);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->next_client, 4294967295u);
    // next_client starts at index 4, so index 8 is its fifth byte, which holds bits 28 and up.
    // 0x0F fills bits 28 to 31; 0x10 sets bit 32, which a u32 can't hold.
    payload[8] = 0x10;
    EXPECT_FALSE(disk::decode_snapshot_payload(payload).ok());

    // The length field of a record has four bytes, so the largest payload size that fits is 2^32 -
    // 1.
    EXPECT_TRUE(disk::fits_record(4294967295ull));
    EXPECT_FALSE(disk::fits_record(4294967296ull));
}

TEST(FilesFormat, PayloadWrapperFailures) {
    struct Case {
        Bytes payload;
        std::string error;
    };
    // The wire version is checked before the body, and the body must use up the whole payload: in
    // the last case 00 03 is a complete ClientAdded, and the three bytes after it are the fault.
    const std::vector<Case> cases = {
        {{}, "can't decode: empty message"},
        {hex("02 00 03 "), "can't decode: wire version 2, expected 1"},
        {hex("01 03 "), ""},  // variant 3: the decoder's own words
        {hex("01 00 "), ""},  // input ended early
        {hex("01 00 03 AA BB CC "), "can't decode: 3 bytes after the message"},
    };
    for (const auto& c : cases) {
        auto r = disk::decode_entry_payload(c.payload);
        ASSERT_FALSE(r.ok());
        const std::string text = r.error().fmt();
        // An empty expected text means that only the prefix is fixed; the rest is the decoder's
        // wording, which this test leaves free to change.
        if (c.error.empty()) {
            EXPECT_TRUE(text.starts_with("can't decode: ")) << text;
        } else {
            EXPECT_EQ(text, c.error);
        }
    }
    // A snapshot whose clients map repeats an id keeps the second value.
    Bytes p = hex("01 00 00 00 05 02 07 01 00 07 09 00 00 00 00 ");
    // After next_client 5 comes the count 02, then two three-byte entries that both have id 7,
    // with highest 1 and then 9. One history with highest 9 must remain.
    auto s = disk::decode_snapshot_payload(p);
    ASSERT_TRUE(s.ok()) << s.error().fmt();
    ASSERT_EQ(s->histories.size(), 1u);
    EXPECT_EQ(s->histories.at(7).highest, 9u);
    // A huge count in a short input fails without reserving for it.
    Bytes huge = hex("01 00 80 80 80 80 80 20 ");
    EXPECT_FALSE(disk::decode_snapshot_payload(huge).ok());
}

TEST(FilesFormat, SnapshotHeaderChecksInOrder) {
    doc::Session session = new_session();
    const Bytes good = *disk::write_snapshot(7, *session.snapshot());
    Bytes bad_version = good;
    // Index 4 is the format version, right after the four identifying bytes.
    bad_version[4] = 2;
    Bytes bad_crc = good;
    // Changes the last payload byte and leaves the stored checksum as it was, so the two no longer
    // agree.
    bad_crc.back() ^= 1;
    struct Case {
        Bytes file;
        std::string error;
    };
    // The order of the checks shows in which error wins: identifying bytes, version, length,
    // checksum, then decoding. Four correct bytes alone report the format and not a cut, because
    // the version is looked at before the length. The 16-byte file is one short of the 17-byte
    // header.
    const std::vector<Case> cases = {
        {{}, "the snapshot isn't one (wrong header)"},
        {hex("43 56 "), "the snapshot isn't one (wrong header)"},
        {hex("43 56 4C 47 01 "), "the snapshot isn't one (wrong header)"},
        {hex("43 56 53 4E "), "the snapshot is in a format this version doesn't read"},
        {bad_version, "the snapshot is in a format this version doesn't read"},
        {hex("43 56 53 4E 01 "), "the snapshot is cut short"},
        {Bytes(good.begin(), good.begin() + 16), "the snapshot is cut short"},
        {bad_crc, "the snapshot is damaged (checksum mismatch)"},
        // 17 bytes with a zero checksum: the header passes, the empty payload doesn't decode.
        {hex("43 56 53 4E 01 00 00 00 00 00 00 00 00 00 00 00 00 "),
         "the snapshot can't be read: can't decode: empty message"},
    };
    for (const auto& c : cases) {
        auto r = disk::read_snapshot(c.file);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
    // The generation is outside the checksum; the payload is inside it.
    for (std::size_t i = 5; i <= 12; ++i) {
        Bytes g = good;
        g[i] ^= 0xFF;
        EXPECT_TRUE(disk::check_snapshot_header(g).ok()) << i;
    }
    // The payload starts at byte 17. CRC-32 detects every single-bit change, so each flip must be
    // refused wherever it falls.
    for (std::size_t i = 17; i < good.size(); ++i) {
        Bytes g = good;
        g[i] ^= 0x01;
        EXPECT_FALSE(disk::check_snapshot_header(g).ok()) << i;
    }
    // Payload faults read through the file.
    auto with_payload = [](Bytes payload) {
        Bytes f = hex("43 56 53 4E 01 01 00 00 00 00 00 00 00 00 00 00 00 ");
        f.insert(f.end(), payload.begin(), payload.end());
        const std::uint32_t crc = crc32::of(ByteSpan(f).subspan(17));
        for (int i = 0; i < 4; ++i)
            f[13 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
        return f;
    };
    EXPECT_EQ(disk::read_snapshot(with_payload(hex("02 00 "))).error(),
              "the snapshot can't be read: can't decode: wire version 2, expected 1");
    Bytes extra;
    disk::encode_snapshot_payload(*session.snapshot(), extra);
    extra.insert(extra.end(), {1, 2, 3});
    EXPECT_EQ(disk::read_snapshot(with_payload(extra)).error(),
              "the snapshot can't be read: can't decode: 3 bytes after the message");
}

TEST(FilesFormat, LogRecordsReadToTheFirstBadOne) {
    const Bytes header = disk::log_header(5);
    ASSERT_EQ(header, hex("43 56 4C 47 01 05 00 00 00 00 00 00 00 "));
    const Bytes r1 = *disk::frame_entry(JournalEntry::ClientAdded{1});
    const Bytes r2 = *disk::frame_entry(JournalEntry::Rejected{1, 300});
    const Bytes r3 = *disk::frame_entry(JournalEntry::ClientAdded{2});
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Header failures are errors of the whole read.
    EXPECT_EQ(disk::parse_log(hex("43 56 ")).error(), "the log isn't one (wrong header)");
    EXPECT_EQ(disk::parse_log(hex("43 56 53 4E 01 ")).error(), "the log isn't one (wrong header)");
    EXPECT_EQ(disk::parse_log(hex("43 56 4C 47 ")).error(),
              "the log is in a format this version doesn't read");
    EXPECT_EQ(disk::parse_log(hex("43 56 4C 47 02 ")).error(),
              "the log is in a format this version doesn't read");
    // The log header has 13 bytes: four identifying ones, the version and an eight-byte
    // generation. Unlike a snapshot's, it holds no checksum; each record brings its own.
    EXPECT_EQ(disk::parse_log(Bytes(header.begin(), header.begin() + 12)).error(), "the log is cut short");

    auto empty = disk::parse_log(header);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->generation, 5u);
    EXPECT_TRUE(empty->entries.empty());
    EXPECT_FALSE(empty->stop);

    const Bytes whole = cat({header, r1, r2, r3});
    auto all = disk::parse_log(whole);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->entries,
              (std::vector<JournalEntry>{JournalEntry::ClientAdded{1}, JournalEntry::Rejected{1, 300},
                                         JournalEntry::ClientAdded{2}}));
    EXPECT_FALSE(all->stop);

    // Offsets count from the start of the file, header included: 13 + 11 + 13 puts the third
    // record at byte 37.
    const std::size_t third = header.size() + r1.size() + r2.size();
    struct Case {
        Bytes file;
        std::size_t entries;
        std::string stop;
    };
    Bytes damaged_second = whole;
    // Skips the eight bytes of length and checksum to hit the first payload byte, the wire
    // version. The record is reported as damaged, not as a wrong version, because the checksum is
    // compared before decoding.
    damaged_second[header.size() + r1.size() + 8] ^= 0x40;
    // The checksum of no bytes is 0, so this record passes that check and fails only in decoding.
    // The next one stores 1 and already fails at the checksum. The intact r3 behind either of them
    // must not be read.
    Bytes zero_len_ok_crc = cat({header, r1, hex("00 00 00 00 00 00 00 00 "), r3});
    Bytes zero_len_bad_crc = cat({header, r1, hex("00 00 00 00 01 00 00 00 "), r3});
    // A bad record isn't an error of the read: the entries before it are kept and stop says where
    // and why reading ended. A tail of one or seven bytes is too short for the eight-byte frame,
    // and a length of FF FF FF FF must be held against the bytes left, here one.
    const std::vector<Case> cases = {
        {Bytes(whole.begin(), whole.end() - 1), 2, "a record cut short at byte " + std::to_string(third)},
        {cat({whole, hex("00 ")}), 3, "a record cut short at byte " + std::to_string(whole.size())},
        {cat({whole, hex("01 02 03 04 05 06 07 ")}), 3,
         "a record cut short at byte " + std::to_string(whole.size())},
        {damaged_second, 1, "a damaged record at byte " + std::to_string(header.size() + r1.size())},
        {zero_len_ok_crc, 1,
         "an unreadable record at byte " + std::to_string(header.size() + r1.size()) +
             " (can't decode: empty message)"},
        {zero_len_bad_crc, 1, "a damaged record at byte " + std::to_string(header.size() + r1.size())},
        {cat({header, hex("FF FF FF FF 00 00 00 00 01 ")}), 0, "a record cut short at byte 13"},
    };
    for (const auto& c : cases) {
        auto p = disk::parse_log(c.file);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p->entries.size(), c.entries) << c.stop;
        EXPECT_EQ(p->stop.value_or(""), c.stop);
    }
}

// A session with content, a snapshot and a log written to files, read back and compared byte for byte.
TEST(FilesFormat, SnapshotAndLogRoundTripThroughFiles) {
    TempDir dir;
    doc::Session s = new_session();
    const doc::ClientId a = join(s);
    add_frame(s, a, 1, "One");
    add_frame(s, a, 2, "Two");
    auto snapshot = s.snapshot();
    ASSERT_TRUE(snapshot.ok());
    const Bytes snap_bytes = *disk::write_snapshot(3, *snapshot);
    ASSERT_TRUE(disk::write_atomic(dir / "snapshot.bin", snap_bytes, false).ok());

    std::vector<JournalEntry> entries = s.take_log();
    // Without entries the log comparisons below would pass while checking nothing but the header.
    ASSERT_FALSE(entries.empty());
    Bytes log = disk::log_header(3);
    for (const auto& e : entries) {
        Bytes r = *disk::frame_entry(e);
        log.insert(log.end(), r.begin(), r.end());
    }
    ASSERT_TRUE(disk::write_atomic(dir / "log.bin", log, false).ok());

    const Bytes snap_read = *disk::read_capped(dir / "snapshot.bin", 1 << 20);
    EXPECT_EQ(snap_read, snap_bytes);
    auto back = disk::read_snapshot(snap_read);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->generation, 3u);
    EXPECT_EQ(back->snapshot, *snapshot);
    // Encoding the decoded snapshot again must give the same bytes, which also catches an encoder
    // whose output depends on something that equality ignores.
    EXPECT_EQ(*disk::write_snapshot(3, back->snapshot), snap_bytes);

    const Bytes log_read = *disk::read_capped(dir / "log.bin", 1 << 20);
    EXPECT_EQ(log_read, log);
    auto parsed = disk::parse_log(log_read);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->entries, entries);
    // Takes the generation from the parsed log and not the literal 3, so the final comparison
    // covers the header as well as the records.
    Bytes again = disk::log_header(parsed->generation);
    for (const auto& e : parsed->entries) {
        Bytes r = *disk::frame_entry(e);
        again.insert(again.end(), r.begin(), r.end());
    }
    EXPECT_EQ(again, log);
}

}  // namespace
}  // namespace corvanta::store
