/*
 * Pins the byte form of changes and batches, the texts of their errors, and the packed form made
 * with raw deflate. Expected bytes are written as hex text, so the writer is held to fixed bytes,
 * and the byte examples are also read back and compared. Refusal tests feed hand-made or damaged
 * bytes and check the error's kind or its full text. Packed data is checked with zlib directly,
 * through raw_inflate, as well as through unpack_changes.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include "corvanta/document/changes/changes.hpp"
#include "corvanta/document/messages/messages.hpp"
#include "corvanta/document/tree/document.hpp"

namespace corvanta::doc {
namespace {

// Reads two digits at a time; spaces may stand between bytes but not inside one. On a space,
// stepping back by one and then forward by two moves on a single character: in "01 05" the index
// goes 0, 2, 3. At index 0 the unsigned step back wraps, and the following add brings it to 1.
Bytes hex(std::string_view h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        if (h[i] == ' ') {
            --i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

json::Value obj(std::vector<json::Member> m) {
    return json::Value(json::Object::from_members(std::move(m)));
}

Bytes encode_one(const Change& c) {
    Bytes b;
    ByteWriter w(b);
    write_change(w, c);
    return b;
}

TEST(ChangesBinary, ByteExamples) {
    struct Case {
        const char* what;
        Change change;
        const char* hex;
    };
    // First row, byte by byte: 01 is SetProp, 05 the node, 02 Name, 03 the length of the JSON text
    // and 22 41 22 that text, "A" with its quotes. Varints carry seven bits a byte, low bits
    // first: 300 is 2 * 128 + 44, so ac (44 with the high bit set) and then 02. 2^32 needs four
    // empty groups and then 10, bit 4 of the fifth.
    const std::vector<Case> cases = {
        {"SetProp of Name \"A\" on node 5", Change::SetProp{5, NodeProp::Name, "A"}, "01 05 02 03 22 41 22"},
        {"a page: option byte 0, no parent",
         Change::CreateNode{1, obj({{"type", "page"}}), std::nullopt, "a0", {}},
         "00 01 0f 7b2274797065223a2270616765227d 00 02 6130 00"},
        {"a node with a parent: option byte 1 and the parent's varint",
         Change::CreateNode{2, obj({{"type", "frame"}}), NodeId{1}, "a0", {{NodeProp::Visible, false}}},
         "00 02 10 7b2274797065223a226672616d65227d 01 01 02 6130 01 04 05 66616c7365"},
        {"node 2^32 takes five bytes", Change::DeleteNode{NodeId{1} << 32}, "02 80 80 80 80 10"},
        {"members b then a are written a first", Change::SetDoc{DocKey::Timer, obj({{"b", 1}, {"a", 2}})},
         "03 10 0d 7b2261223a322c2262223a317d"},
        {"a comment thread is a number", Change::RemoveEntry{EntryRef::comment_thread(300)}, "05 01 ac 02"},
        {"an image is a text", Change::PutEntry{EntryRef::image("ab"), nullptr}, "04 05 02 6162 04 6e756c6c"},
    };
    for (const auto& c : cases) {
        Bytes got = encode_one(c.change);
        EXPECT_EQ(got, hex(c.hex)) << c.what;
        ByteReader r(got);
        auto back = read_change(r);
        ASSERT_TRUE(back.ok()) << c.what;
        EXPECT_EQ(*back, c.change) << c.what;
        // Leftover bytes would mean that reader and writer disagree about the length, even if the
        // values match.
        EXPECT_TRUE(r.at_end()) << c.what;
    }
}

TEST(ChangesBinary, ListsAndBatches) {
    EXPECT_EQ(*encode_changes({}), Bytes{0x00});
    // The three numbers differ, so a swap on the wire would show; the struct's order isn't the
    // order written.
    Batch b{{Change::DeleteNode{5}}, 2, 1, 4};
    Bytes out;
    ByteWriter w(out);
    write_batch(w, b);
    EXPECT_EQ(out, hex("04 02 01 01 02 05"));  // seq, client, batch, changes
    ByteReader r(out);
    auto back = read_batch(r);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, b);
}

TEST(ChangesBinary, ReadingRefusesWhatIsOutsideTheTables) {
    struct Case {
        const char* hex;
        ByteErrorKind error;
    };
    // c3 opens a two-byte UTF-8 sequence, and 28 can't continue it. Nine ff bytes already hold 63
    // bits, so a tenth may be at most 1, and 02 overflows 64 bits. The change number has room for
    // 32 bits: four ff bytes fill 28 of them, and 10 sets bit 32. 7b7d202078 is {} followed by two
    // spaces and x, so text after the JSON value is refused too.
    const Case cases[] = {
        {"06", ByteErrorKind::Deserialize},                  // Change 6
        {"01 05 2e 03 224122", ByteErrorKind::Deserialize},  // NodeProp 46
        {"03 13 03 224122", ByteErrorKind::Deserialize},     // DocKey 19
        {"05 07 00", ByteErrorKind::Deserialize},            // EntryRef 7
        {"00 01 02 7b7d 02", ByteErrorKind::Option},         // option byte 2
        {"01 05 02 02 c328", ByteErrorKind::Utf8},
        {"01 05 02 02 5b31", ByteErrorKind::Deserialize},  // "[1" isn't one JSON value
        {"01 05 02 05 7b7d202078", ByteErrorKind::Deserialize},
        {"01 05", ByteErrorKind::EndOfInput},
        {"01 ffffffffffffffffff02", ByteErrorKind::Varint},
        {"ffffffff10", ByteErrorKind::Varint},
    };
    for (const auto& c : cases) {
        Bytes b = hex(c.hex);
        ByteReader r(b);
        auto got = read_change(r);
        ASSERT_FALSE(got.ok()) << c.hex;
        EXPECT_EQ(got.error().kind, c.error) << c.hex;
    }
}

TEST(ChangesBinary, DecodeChangesReportsTheReadersText) {
    // One change, whose number is 6: the reader's refusal comes back wrapped as a Decode error.
    auto r = decode_changes(hex("01 06"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, DocError::Kind::Decode);
    EXPECT_EQ(r.error().fmt(),
              "can't decode: Deserialization failed: the data doesn't have the expected shape");
    // The first 00 is a complete empty list, which leaves two bytes over.
    auto trailing = decode_changes(hex("00 00 00"));
    ASSERT_FALSE(trailing.ok());
    EXPECT_EQ(trailing.error().fmt(), "can't decode: 2 bytes after the changes");
}

TEST(ChangesText, EntryRefsAndErrors) {
    const std::pair<EntryRef, const char*> refs[] = {
        {EntryRef::style("S:1"), "style S:1"},
        {EntryRef::comment_thread(7), "comment thread 7"},
        {EntryRef::variable_collection("VariableCollectionId:1:2"),
         "variable collection VariableCollectionId:1:2"},
        {EntryRef::variable("VariableID:1:3"), "variable VariableID:1:3"},
        {EntryRef::dev_snapshot(NodeId{1} << 32), "ready-for-dev snapshot of 4294967296"},
        {EntryRef::image("abc"), "image abc"},
        {EntryRef::ballot("Ann"), "ballot of Ann"},
    };
    for (const auto& [ref, text] : refs)
        EXPECT_EQ(ref.describe(), text);

    const std::pair<DocError, const char*> errors[] = {
        {DocError::no_such_node(12), "no such node 12"},
        {DocError::plain("a page can't have a parent"), "a page can't have a parent"},
        {DocError::encode("x"), "can't encode: x"},
        {DocError::decode("empty message"), "can't decode: empty message"},
        {DocError::too_large(1048576), "the document is over the 1048576-byte limit"},
        {DocError::protocol("y"), "protocol error: y"},
    };
    for (const auto& [err, text] : errors)
        EXPECT_EQ(err.fmt(), text);
}

// The errors of the layers below convert into DocError one way, so CV_TRY passes them up unchanged.
DocResult<int> read_one_varint(ByteSpan data) {
    ByteReader r(data);
    return static_cast<int>(CV_TRY(r.u64()));
}

TEST(DocErrorTest, LowerLayerErrorsConvertWithTheirTexts) {
    // A JSON error becomes a plain DocError with its position folded into the text, not a Decode
    // error.
    const std::pair<DocError, DocError> cases[] = {
        {DocError(ByteError{ByteErrorKind::Utf8}), DocError::decode("Tried to parse invalid utf-8")},
        {DocError(ByteError{ByteErrorKind::Serialize}),
         DocError::encode("Serialization failed: a value couldn't be written")},
        {DocError(TreeError::missing(7)), DocError::no_such_node(7)},
        {DocError(TreeError::cycle(3, 4)), DocError::plain("moving 3 into 4 would create a cycle")},
        {DocError(KeyError::out_of_order()), DocError::plain("position keys out of order")},
        {DocError(json::Error{"missing field `id`", 2, 5}),
         DocError::plain("missing field `id` at line 2 column 5")},
    };
    for (const auto& [converted, expected] : cases)
        EXPECT_EQ(converted, expected) << converted.fmt();

    EXPECT_EQ(*read_one_varint(Bytes{0x05}), 5);
    // 80 has the high bit set, which promises another byte, and none follows.
    auto cut = read_one_varint(Bytes{0x80});
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().kind, DocError::Kind::Decode);
}

// Unpacks with zlib itself, so the packed form is checked independently of unpack_changes.
// Negative window bits mean raw deflate; 15 expects a zlib header. The result is empty unless the
// stream ends cleanly within the 64 KiB buffer, so larger data looks the same as a failure.
Bytes raw_inflate(const Bytes& in, int window_bits = -15) {
    Bytes out(1 << 16);
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, window_bits), Z_OK);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&zs, Z_FINISH);
    out.resize(rc == Z_STREAM_END ? zs.total_out : 0);
    inflateEnd(&zs);
    return out;
}

TEST(ChangesPacked, AnEmptyListPacksToARawStreamOfOneZeroByte) {
    auto packed = pack_changes({});
    ASSERT_TRUE(packed.ok());
    EXPECT_EQ(raw_inflate(*packed), Bytes{0x00});
    // No zlib header: a zlib-wrapped reader refuses it.
    EXPECT_TRUE(raw_inflate(*packed, 15).empty());
    auto back = unpack_changes(*packed, 1024);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->empty());
}

TEST(ChangesPacked, RoundTripAndRefusals) {
    std::vector<Change> changes;
    for (int i = 0; i < 2000; ++i)
        changes.push_back(Change::SetProp{static_cast<NodeId>(i), NodeProp::Name, "Layer"});
    auto packed = pack_changes(changes);
    ASSERT_TRUE(packed.ok());
    Bytes plain = *encode_changes(changes);
    // Each change takes 11 or 12 bytes plain, 23874 in all with the two-byte count, and they
    // differ only in the node id, so they pack well.
    EXPECT_LT(packed->size(), plain.size() / 4);
    // A cap equal to the inflated size is accepted; the limit is inclusive.
    auto back = unpack_changes(*packed, plain.size());
    ASSERT_TRUE(back.ok()) << back.error().fmt();
    EXPECT_EQ(*back, changes);

    // One byte under what it inflates to: refused before anything beyond the limit is kept.
    auto capped = unpack_changes(*packed, plain.size() - 1);
    ASSERT_FALSE(capped.ok());
    EXPECT_EQ(capped.error().fmt(), "can't decode: the inflated data is over the " +
                                        std::to_string(plain.size() - 1) + "-byte cap");

    Bytes cut(packed->begin(), packed->begin() + static_cast<std::ptrdiff_t>(packed->size() / 2));
    EXPECT_EQ(unpack_changes(cut, 1 << 20).error().fmt(), "can't decode: the deflate stream is cut short");
    Bytes trailing = *packed;
    trailing.push_back(0);
    EXPECT_EQ(unpack_changes(trailing, 1 << 20).error().fmt(),
              "can't decode: the deflate stream is followed by 1 more bytes");
    // The low bits of ff ask for deflate block type 3, which the format reserves, so the data is
    // corrupt and not merely short.
    EXPECT_EQ(unpack_changes(hex("ff ff ff"), 1 << 20).error().kind, DocError::Kind::Decode);
}

TEST(ChangesPacked, OnlyAWelcomeWithChangesIsPacked) {
    ServerMessage welcome = ServerMessage::Welcome{
        1, 2, 3, DocContent::Changes{{Change::DeleteNode{5}}}, 0, {}, {}, Access::Edit, 4};
    // The call rewrites the message in place: its Changes become Packed.
    ASSERT_TRUE(encode_changes_packed(welcome).ok());
    const auto& doc = std::get<ServerMessage::Welcome>(welcome.v).document;
    ASSERT_TRUE(doc.is<DocContent::Packed>());
    // Once inflated, the bytes are the plain list: a count of 1, then DeleteNode of 5.
    EXPECT_EQ(raw_inflate(doc.get_if<DocContent::Packed>()->bytes), hex("01 02 05"));

    ServerMessage missed = ServerMessage::Welcome{1, 2, 3, DocContent::Missed{}, 0, {}, {}, Access::Edit, 4};
    ServerMessage before = missed;
    ASSERT_TRUE(encode_changes_packed(missed).ok());
    EXPECT_TRUE(missed == before);
}

}  // namespace
}  // namespace corvanta::doc
