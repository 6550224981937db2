// The snapshot and change-log bodies byte by byte, batch histories, the recent-batch queue, feature words
// and signal cleaning.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corvanta/document/session/session_core.hpp"
#include "corvanta/document/session/session_records.hpp"
#include "corvanta/document/session/session_util.hpp"
#include "session_test_access.hpp"

namespace corvanta::doc {
namespace {

// Spaces are dropped before the digits are paired, so the grouping in the byte strings is free:
// "ffffffff0f" and "ff ff ff ff 0f" give the same five bytes. An odd last digit is ignored,
// because the loop needs a full pair.
Bytes hex(std::string_view h) {
    Bytes out;
    std::string digits;
    for (char c : h) {
        if (c != ' ') digits.push_back(c);
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Takes the sequence number first, as the stored form does, and reorders for Batch, whose own
// fields run changes, client, number, seq. Shared and const, the form in which snapshots, journal
// entries and the recent queue hold batches.
BatchRef batch(uint64_t seq, ClientId client, uint64_t number, std::vector<Change> changes = {}) {
    return std::make_shared<const Batch>(Batch{std::move(changes), client, number, seq});
}

// The values make the integers differ in stored length: 300 takes two bytes, while 4294967295 and
// node 2^32 take five each. Changing one here means changing the expected bytes in
// FieldsInStoredOrder as well.
Snapshot small_snapshot() {
    Snapshot s;
    s.session_id = 300;
    s.changes = {Change::DeleteNode{5}};
    s.seq = 2;
    s.next_client = 4294967295u;
    History h;
    h.highest = 7;
    h.rejected = {5};
    s.histories[3] = h;
    s.deleted_nodes = {NodeId{1} << 32};
    s.deleted_entries = {EntryRef::comment_thread(300)};
    s.recent = {batch(2, 3, 7)};
    return s;
}

// Integers are stored seven bits at a time, lowest first, with the high bit set while more follow:
// 300 is 2 * 128 + 44, so 44 + 128 gives ac and then comes 02. Lists begin with their count.
TEST(SessionSnapshotBody, FieldsInStoredOrder) {
    // session_id, changes, seq, next_client, histories, deleted nodes, deleted entries, recent.
    const Bytes expected =
        hex("ac02"            // session_id 300
            "01 02 05"        // one change: delete node 5
            "02"              // seq
            "ffffffff0f"      // next_client 4294967295
            "01 03 07 01 05"  // client 3: highest 7, rejected [5]
            "01 8080808010"   // deleted node 2^32
            "01 01 ac02"      // deleted comment thread 300
            "01 02 03 07 00"  // recent: seq 2, client 3, number 7, no changes
        );
    const Snapshot s = small_snapshot();
    // Encoder and decoder are each held to the same fixed bytes, so a layout change made to both
    // alike still fails, which a round trip alone would miss.
    EXPECT_EQ(encode_snapshot(s), expected);
    auto back = decode_snapshot(expected);
    ASSERT_TRUE(back.ok()) << back.error().fmt();
    EXPECT_EQ(*back, s);
}

TEST(SessionSnapshotBody, DecoderRules) {
    // An empty snapshot: eight small fields.
    auto empty = decode_snapshot(hex("00 00 00 00 00 00 00 00"));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, Snapshot{});

    // A repeated client keeps the second value; a repeated node id is dropped; keys may come in any order.
    auto dup = decode_snapshot(hex("00 00 00 00  03 05 01 00 02 00 00 05 09 00  02 07 07  00 00"));
    // The bytes read as three histories, client 5 with highest 1, client 2 with 0 and client 5
    // again with 9, then node 7 twice. The count covers stored items, so two distinct clients
    // remain out of three.
    ASSERT_TRUE(dup.ok()) << dup.error().fmt();
    ASSERT_EQ(dup->histories.size(), 2u);
    EXPECT_EQ(dup->histories.at(5).highest, 9u);
    EXPECT_EQ(dup->histories.at(2).highest, 0u);
    EXPECT_EQ(dup->deleted_nodes, NodeIdSet{7});
    // Written back in ascending order.
    EXPECT_EQ(encode_snapshot(*dup), hex("00 00 00 00  02 02 00 00 05 09 00  01 07  00 00"));

    struct Bad {
        const char* what;
        const char* bytes;
    };
    // Each row breaks one rule. A fifth byte of 10 sets bit 32, beyond a 32-bit client id. The
    // huge count is 32 * 2^35 = 2^40 recent batches with a single byte left to read, which has to
    // end in an ordinary decode error.
    const Bad bad[] = {
        {"next_client with a fifth byte above 0x0f", "00 00 00 ffffffff10 00 00 00 00"},
        {"input ends inside the histories", "00 00 00 00 02 01"},
        {"a huge list count with little input", "00 00 00 00 00 00 00 8080808080 20 00"},
        {"bytes after the body", "00 00 00 00 00 00 00 00 00"},
        {"an entry of an unknown kind", "00 00 00 00 00 00 01 09 00 00"},
    };
    for (const auto& b : bad) {
        auto r = decode_snapshot(hex(b.bytes));
        ASSERT_FALSE(r.ok()) << b.what;
        EXPECT_EQ(r.error().kind, DocError::Kind::Decode) << b.what;
    }
}

// The first byte is the kind: 0 for an added client, 1 for an accepted batch, 2 for a refusal. An
// accepted batch then uses the layout of the snapshot's recent list: seq, client, number, changes.
TEST(SessionJournalBody, Examples) {
    EXPECT_EQ(encode_journal_entry(JournalEntry::ClientAdded{3}), hex("00 03"));
    EXPECT_EQ(encode_journal_entry(JournalEntry::Rejected{2, 300}), hex("02 02 ac02"));
    const JournalEntry accepted = JournalEntry::Accepted{batch(9, 4, 2, {Change::DeleteNode{1}})};
    EXPECT_EQ(encode_journal_entry(accepted), hex("01 09 04 02 01 02 01"));
    for (const JournalEntry& e : {JournalEntry(JournalEntry::ClientAdded{4294967295u}), accepted,
                                  JournalEntry(JournalEntry::Rejected{7, 1})}) {
        auto back = decode_journal_entry(encode_journal_entry(e));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, e);
    }
    EXPECT_FALSE(decode_journal_entry(hex("03 00")).ok());  // no such kind
    EXPECT_FALSE(decode_journal_entry(hex("00")).ok());     // ends early
}

// Of 1100 refusals the oldest 76 fall out, leaving 77 to 1100. Accepted numbers are not listed;
// 2000 raises the highest, and the later 5 doesn't lower it.
TEST(SessionHistory, KeepsTheLast1024Rejections) {
    History h;
    for (uint64_t n = 1; n <= 1100; ++n)
        h.record(n, true);
    h.record(2000, false);
    h.record(5, false);
    EXPECT_EQ(h.highest, 2000u);
    ASSERT_EQ(h.rejected.size(), 1024u);
    EXPECT_EQ(h.rejected.front(), 77u);
    EXPECT_EQ(h.rejected.back(), 1100u);
}

TEST(SessionRecent, LimitsAndTotals) {
    SessionLimits limits;
    limits.max_recent_batches = 3;
    limits.max_recent_changes = 5;
    limits.max_recent_bytes = 1000;
    RecentQueue q;
    // DeleteNode weighs 16 bytes and RemoveEntry 64, whatever the ids.
    q.push(batch(1, 1, 1, {Change::DeleteNode{~NodeId{0}}}), limits);
    q.push(batch(2, 1, 2, {Change::RemoveEntry{EntryRef::style(std::string(500, 'x'))}}), limits);
    // 16 + 64: the 500-character style id adds nothing.
    EXPECT_EQ(q.bytes(), 80u);
    EXPECT_EQ(q.changes(), 2u);
    q.push(batch(3, 1, 3), limits);
    q.push(batch(4, 1, 4), limits);  // the fourth batch pushes out the first
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q.items().front().batch->seq, 2u);
    // Batch 1 took its 16 bytes and one change with it; batches 3 and 4 are empty and weigh
    // nothing, so only batch 2's 64 bytes count.
    EXPECT_EQ(q.bytes(), 64u);
    EXPECT_EQ(q.changes(), 1u);
    // Too many changes: the oldest go until the total fits.
    q.push(batch(5, 1, 5, std::vector<Change>(4, Change::DeleteNode{1})), limits);
    // Batch 5 makes four batches where three are allowed, so batch 2 goes. Batches 3 and 4 hold no
    // changes, which leaves the four deletions of batch 5.
    EXPECT_EQ(q.items().front().batch->seq, 3u);
    EXPECT_EQ(q.changes(), 4u);
    // One batch over the byte budget empties the queue and the totals.
    q.push(batch(6, 1, 6, {Change::SetDoc{DocKey::Name, std::string(2000, 'n')}}), limits);
    // The newest batch gets no exemption: the 2000-character name alone exceeds the 1000 bytes, so
    // it goes too after the older ones.
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.bytes(), 0u);
    EXPECT_EQ(q.changes(), 0u);
}

// A JSON string counts its text plus two, so "page" is 6 and "P" is 3, while true and null count 8
// each. The sort key "a0" adds its bare 2.
TEST(SessionRecent, SizeEstimate) {
    const std::vector<Change> changes = {
        Change::CreateNode{1, json::Value("page"), std::nullopt, "a0", {{NodeProp::Name, json::Value("P")}}},
        Change::SetProp{1, NodeProp::Visible, json::Value(true)},
        Change::PutEntry{EntryRef::ballot("x"), json::Value(nullptr)},
    };
    // create 64 + 2 + 6 + (3 + 16); set 8 + 32; put 8 + 64
    EXPECT_EQ(changes_size(changes), 91u + 40u + 72u);
}

// The histories start one over the limit of 65536, so exactly one must go, and its secret goes
// with it.
TEST(SessionHistories, TrimForgetsTheLowestClientNotJoined) {
    SessionCore s;
    for (ClientId c = 1; c <= 65537; ++c) {
        SessionTestAccess::histories(s)[c] = History{};
        SessionTestAccess::secrets(s)[c] = c;
    }
    // Client 1 has the lowest id but is joined, so the trim passes over it and takes client 2.
    SessionTestAccess::clients(s)[1] = ClientInfo{1, "a", "#000000"};
    s.trim_histories();
    EXPECT_EQ(s.histories().size(), 65536u);
    EXPECT_TRUE(s.histories().contains(1));
    EXPECT_FALSE(s.histories().contains(2));
    EXPECT_FALSE(s.secrets().contains(2));
    s.trim_histories();  // 65536 is within the limit
    EXPECT_EQ(s.histories().size(), 65536u);
}

// Low ids are the ones given up: of 1 to 300000, the first 37856 go and 37857 becomes the lowest
// kept.
TEST(SessionDeletedNodes, KeepsTheHighest262144) {
    SessionCore s;
    std::vector<NodeId> ids;
    for (NodeId i = 1; i <= 300000; ++i)
        ids.push_back(i);
    s.add_deleted_nodes(NodeIdSet(ids.begin(), ids.end()));
    EXPECT_EQ(s.deleted_nodes().size(), 262144u);
    EXPECT_EQ(*s.deleted_nodes().begin(), 300000u - 262144u + 1);
}

// Words match whole and by case, so "pack" isn't found in "packed". An empty word is never found,
// even where two spaces stand together.
TEST(SessionWords, HasWord) {
    const std::string words = "corvanta-app/0.13 signals  packed\u3000comments";
    EXPECT_TRUE(has_word(words, "signals"));
    EXPECT_TRUE(has_word(words, "packed"));
    EXPECT_TRUE(has_word(words, "comments"));  // after an ideographic space
    EXPECT_FALSE(has_word(words, "pack"));
    EXPECT_FALSE(has_word(words, "Signals"));
    EXPECT_FALSE(has_word(words, ""));
    EXPECT_FALSE(has_word("", "signals"));
    EXPECT_TRUE(has_word("  signals\t", "signals"));
}

// The hash depends on its two keys alone: equal keys repeat the result, and a changed first key
// gives another.
TEST(SessionRandom, SuccessiveNumbersDiffer) {
    EXPECT_NE(siphash13_empty(0, 0), siphash13_empty(1, 0));
    EXPECT_EQ(siphash13_empty(5, 6), siphash13_empty(5, 6));
    const uint64_t a = random_u64();
    const uint64_t b = random_u64();
    EXPECT_NE(a, b);
}

// An absent result and an empty one differ: blank chat still yields a signal with empty text,
// while a name with nothing left yields none.
TEST(SessionSignals, Cleaning) {
    struct Case {
        const char* what;
        std::string kind;
        std::string text;
        std::optional<std::string> out;  // absent: dropped
    };
    const std::string chat150(150, 'c');
    const std::string euro100 = [] {
        std::string s;
        for (int i = 0; i < 120; ++i)
            s += "\u20ac";
        return s;
    }();
    // A name is trimmed, loses its controls, is cut to 64 characters and then trimmed at the end
    // only. So " \x01 Ann \x02 " keeps the space that stood behind the first control, and 63 x's
    // with two spaces and "yz" are cut after the first space, which then goes. The size limit
    // covers kind and text together: "chat" with 1020 bytes makes 1024 and passes, with 1021 it
    // doesn't.
    const std::vector<Case> cases = {
        {"chat keeps 100 characters", "chat", chat150, std::string(100, 'c')},
        {"chat counts characters, not bytes", "chat", euro100, euro100.substr(0, 300)},
        {"chat of blanks becomes empty", "chat", "   ", ""},
        {"chat: a tab becomes a space", "chat", "a\tb", "a b"},
        {"chat: C1 controls become spaces", "chat", "a\u0085b\x7f", "a b "},
        {"chat keeps its outer spaces", "chat", " hi ", " hi "},
        {"name is trimmed", "name", "  Ann  ", "Ann"},
        {"name loses its controls", "name", "A\x01n\x1fn", "Ann"},
        {"name of controls only is dropped", "name", "\x01\x02", std::nullopt},
        {"name: only the end is trimmed after controls go", "name", " \x01 Ann \x02 ", " Ann"},
        {"name keeps 64 characters, then trims", "name", std::string(63, 'x') + "  yz", std::string(63, 'x')},
        {"ready with empty text", "ready", "", ""},
        {"ready with text is dropped", "ready", "x", std::nullopt},
        {"spotlight on", "spotlight", "on", "on"},
        {"spotlight off", "spotlight", "", ""},
        {"spotlight with other text is dropped", "spotlight", "On", std::nullopt},
        {"unknown kind", "wave", "", std::nullopt},
        {"1024 bytes pass", "chat", std::string(1020, ' '), ""},
        {"1025 bytes are dropped", "chat", std::string(1021, 'a'), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = clean_signal(c.kind, c.text);
        if (!c.out) {
            EXPECT_FALSE(got.has_value()) << c.what;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.what;
        EXPECT_EQ(got->kind, c.kind) << c.what;
        EXPECT_EQ(got->text, *c.out) << c.what;
    }
}

}  // namespace
}  // namespace corvanta::doc
