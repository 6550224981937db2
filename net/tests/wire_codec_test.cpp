/*
 * Checks that messages keep their content and exact bytes between encoder and decoder. Two tests
 * send the shared samples through one helper, which encodes, decodes, encodes again and then tries
 * shortened copies. Others hold different ways to build a message, in parts, with corrections
 * encoded ahead or with the document deflated, against the plain encoders. The last two look at
 * the text form of replies, its escaping and the secrets it hides.
 */
#include <gtest/gtest.h>

#include <zlib.h>
#include <set>

#include "corvanta/net/wire/wire.hpp"
#include "wire_samples.hpp"

namespace corvanta::net::wire {
namespace {

using namespace corvanta::doc;
// At 2^30 this is far above the size of the samples, so a decode that fails here fails because of
// its bytes and not because of the limit.
constexpr uint64_t kLimit = uint64_t{1} << 30;

// Takes the codec as two callables so that client and server messages get the same checks. A
// failed ASSERT returns from this helper alone, which skips the remaining samples but not the rest
// of the calling test. Work grows with the square of the message size, so samples should stay
// short.
template <class M, class Enc, class Dec>
void check_round_trips(const std::vector<M>& samples, Enc encode, Dec decode) {
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE("sample " + std::to_string(i));
        auto bytes = encode(samples[i]);
        ASSERT_TRUE(bytes.ok()) << bytes.error().fmt();
        ASSERT_EQ(bytes->at(0), WIRE_VERSION);
        auto back = decode(*bytes);
        ASSERT_TRUE(back.ok()) << back.error().fmt();
        // Equality has to go by value: a decoded batch sits behind a new pointer and wouldn't
        // match its sample otherwise.
        EXPECT_TRUE(*back == samples[i]);
        // Deterministic: an equal message gives equal bytes.
        auto again = encode(*back);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, *bytes);
        // Every cut short of the whole fails with the codec's error, never a crash.
        for (size_t n = 0; n < bytes->size(); ++n) {
            // For a message of 3 bytes this tries the lengths 0, 1 and 2. A decoder that accepted
            // a message with its last field missing would fail here.
            auto cut = decode(Bytes(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(n)));
            ASSERT_FALSE(cut.ok()) << "prefix of " << n << " bytes decoded";
            EXPECT_EQ(cut.error().kind, DocError::Kind::Decode);
        }
    }
}

// A set drops repeats, so its size reaches the number of alternatives only when each has a sample,
// and an alternative added to a variant fails the test until it gets one. The nested requests need
// their own sets, since the 16 Manage samples add just one index to the outer set.
TEST(WireCodec, EveryClientMessageRoundTrips) {
    auto samples = wire_samples::client_samples();
    std::set<size_t> outer, manage, library, directory;
    for (const auto& m : samples) {
        outer.insert(m.index());
        if (auto* x = m.get_if<ClientMessage::Manage>()) manage.insert(x->request.index());
        if (auto* x = m.get_if<ClientMessage::Library>()) library.insert(x->request.index());
        if (auto* x = m.get_if<ClientMessage::Directory>()) directory.insert(x->request.index());
    }
    EXPECT_EQ(outer.size(), std::variant_size_v<ClientMessage::Variant>);
    EXPECT_EQ(manage.size(), std::variant_size_v<ManageRequest::Variant>);
    EXPECT_EQ(library.size(), std::variant_size_v<LibraryRequest::Variant>);
    EXPECT_EQ(directory.size(), std::variant_size_v<DirectoryRequest::Variant>);
    check_round_trips(
        samples, [](const ClientMessage& m) { return encode_client(m); },
        [](const Bytes& b) { return decode_client(b, kLimit); });
}

TEST(WireCodec, EveryServerMessageRoundTrips) {
    auto samples = wire_samples::server_samples();
    std::set<size_t> outer, manage, library, directory, content;
    for (const auto& m : samples) {
        outer.insert(m.index());
        if (auto* x = m.get_if<ServerMessage::Manage>()) manage.insert(x->reply.index());
        if (auto* x = m.get_if<ServerMessage::Library>()) library.insert(x->reply.index());
        if (auto* x = m.get_if<ServerMessage::Directory>()) directory.insert(x->reply.index());
        // The document inside a welcome is a variant too, so its forms are counted in the same
        // way.
        if (auto* x = m.get_if<ServerMessage::Welcome>()) content.insert(x->document.index());
    }
    EXPECT_EQ(outer.size(), std::variant_size_v<ServerMessage::Variant>);
    EXPECT_EQ(manage.size(), std::variant_size_v<ManageReply::Variant>);
    EXPECT_EQ(library.size(), std::variant_size_v<LibraryReply::Variant>);
    EXPECT_EQ(directory.size(), std::variant_size_v<DirectoryReply::Variant>);
    EXPECT_EQ(content.size(), std::variant_size_v<DocContent::Variant>);
    check_round_trips(
        samples, [](const ServerMessage& m) { return encode_server(m); },
        [](const Bytes& b) { return decode_server(b, kLimit); });
}

TEST(WireCodec, EncodingAppendsToTheGivenBuffer) {
    // 0xAA plays the part of bytes already in the buffer. It must come out first and untouched,
    // followed by the version 0x01 and by 0x07 for Pong, which has no fields to write.
    Bytes start{0xAA};
    auto out = encode_server(ServerMessage::Pong{}, start);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, (Bytes{0xAA, 0x01, 0x07}));
}

TEST(WireCodec, AWelcomeEncodedInPartsIsTheWholeWelcome) {
    size_t welcomes = 0;
    for (const auto& m : wire_samples::server_samples()) {
        const auto* w = m.get_if<ServerMessage::Welcome>();
        if (!w) continue;
        ++welcomes;
        auto whole = encode_server(m, Bytes{0xAA});
        ASSERT_TRUE(whole.ok());
        // Each step takes over the buffer so far and appends to it, so the order head, document,
        // tail is fixed. The 0xAA shows that the head also keeps what it was given.
        auto parts = encode_welcome_document(w->document, encode_welcome_head(*w, Bytes{0xAA}));
        ASSERT_TRUE(parts.ok());
        EXPECT_EQ(encode_welcome_tail(*w, std::move(parts).value()), *whole);
    }
    // Without this the loop would pass having compared nothing if the samples lost their welcomes.
    EXPECT_GE(welcomes, 3u);
}

TEST(WireCodec, AMissingRelayedBatchIsAnEncodeErrorWithNoBytes) {
    auto out = encode_server(ServerMessage::Batch{nullptr});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, DocError::Kind::Encode);
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the prefix.
    EXPECT_EQ(out.error().fmt().rfind("can't encode: ", 0), 0u);
}

TEST(WireCodec, ARejectionWithCorrectionsEncodedAheadIsTheSameMessage) {
    // No corrections, one, and over 127 (a count of two bytes), with a reason of its own each.
    for (const size_t n : {size_t{0}, size_t{1}, size_t{300}}) {
        std::vector<Change> corrections;
        for (size_t i = 0; i < n; ++i)
            corrections.push_back(Change::DeleteNode{NodeId{1000 + i}});
        // The count is kept apart from the bytes and must equal the number of write_change calls,
        // because it goes in front of them in the message. 300 becomes the two bytes 0xAC 0x02,
        // seven bits at a time with the lowest first.
        EncodedChanges encoded;
        encoded.count = n;
        ByteWriter w(encoded.bytes);
        for (const Change& c : corrections)
            write_change(w, c);
        const std::string reason = "reason " + std::to_string(n);
        const ServerMessage whole{ServerMessage::Rejected{7 + n, reason, corrections}};
        auto ahead = encode_rejected(7 + n, reason, encoded);
        ASSERT_TRUE(ahead.ok()) << n;
        EXPECT_EQ(*ahead, *encode_server(whole)) << n;
        EXPECT_EQ(*decode_server(*ahead, UINT64_MAX), whole) << n;
    }
}

TEST(WireCodec, BatchesCompareByContentNotByPointer) {
    // Each call to sample_batch allocates anew, so a and b hold different pointers to equal
    // content, while c differs in its sequence alone.
    auto a = ServerMessage::Batch{wire_samples::sample_batch(1)};
    auto b = ServerMessage::Batch{wire_samples::sample_batch(1)};
    auto c = ServerMessage::Batch{wire_samples::sample_batch(2)};
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
}

TEST(WireCodec, PackedWelcomeInflatesToTheChangesBody) {
    auto changes = wire_samples::sample_changes();
    ServerMessage welcome =
        ServerMessage::Welcome{1, 2, 3, DocContent::Changes{changes}, 0, {}, {}, Access::Edit, 4};
    // Packing rewrites the message in place, so the copy for the last comparison has to be taken
    // first.
    ServerMessage unpacked = welcome;
    ASSERT_TRUE(encode_changes_packed(welcome).ok());
    const auto& packed =
        std::get<DocContent::Packed>(std::get<ServerMessage::Welcome>(welcome.v).document.v).bytes;

    // Raw deflate: inflating with windowBits -15 gives exactly what the Changes form carries after its index.
    Bytes inflated(1 << 20);
    z_stream zs{};
    ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
    zs.next_in = const_cast<Bytef*>(packed.data());
    zs.avail_in = static_cast<uInt>(packed.size());
    zs.next_out = inflated.data();
    zs.avail_out = static_cast<uInt>(inflated.size());
    // A single call with Z_FINISH reaches Z_STREAM_END only if the whole output fits, so samples
    // that grow past 1 MiB need a larger buffer.
    ASSERT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(zs.avail_in, 0u);
    inflated.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_EQ(inflated, *encode_changes(changes));

    // The bytes on the wire differ from the unpacked welcome only in the document.
    auto packed_bytes = encode_server(welcome);
    auto decoded = decode_server(*packed_bytes, kLimit);
    ASSERT_TRUE(decoded.ok());
    const auto& content = std::get<ServerMessage::Welcome>(decoded->v).document;
    ASSERT_TRUE(content.is<DocContent::Packed>());
    auto back = unpack_changes(content.get_if<DocContent::Packed>()->bytes, kLimit);
    ASSERT_TRUE(back.ok()) << back.error().fmt();
    EXPECT_EQ(*back, changes);
    EXPECT_FALSE(unpacked == welcome);
}

TEST(WireCodec, PackingLeavesOtherMessagesAlone) {
    // Packing applies only to a welcome whose document is in the Changes form. Anything else must
    // succeed unchanged, even a rejection that carries changes of its own.
    std::vector<ServerMessage> others = {
        ServerMessage::Welcome{1, 2, 3, DocContent::Missed{{}}, 0, {}, {}, Access::Edit, 4},
        ServerMessage::Welcome{1, 2, 3, DocContent::Packed{Bytes{1}}, 0, {}, {}, Access::Edit, 4},
        ServerMessage::Pong{},
        ServerMessage::Rejected{1, "no", wire_samples::sample_changes()},
    };
    for (auto m : others) {
        ServerMessage before = m;
        ASSERT_TRUE(encode_changes_packed(m).ok());
        EXPECT_TRUE(m == before);
    }
}

TEST(WireTextForm, RepliesReadAsNameAndFields) {
    struct Case {
        ManageReply reply;
        std::string text;
    };
    const std::vector<Case> cases = {
        {ManageReply::Ready{}, "Ready"},
        {ManageReply::Done{}, "Done"},
        {ManageReply::Failed{"say \"hi\"\n\\"}, "Failed { reason: \"say \\\"hi\\\"\\n\\\\\" }"},
        {ManageReply::Blocked{{"192.0.2.1", "::1"}}, "Blocked([\"192.0.2.1\", \"::1\"])"},
        {ManageReply::Blocked{{}}, "Blocked([])"},
        {ManageReply::Code{"AB\x01"}, "Code { code: \"AB\\u{1}\" }"},
        {ManageReply::Owned{{std::nullopt, OwnedFile{"D", {"l1"}, 5}}},
         "Owned([None, Some(OwnedFile { name: \"D\", links: [\"l1\"], expires: Some(5) })])"},
        {ManageReply::Team{"w", {TeamFile{FileInfo{"f", "n", 1, 2, 3, 4, 5}, Access::Comment}}},
         "Team { web: \"w\", files: [TeamFile { file: FileInfo { id: \"f\", name: \"n\", created: 1, "
         "updated: 2, "
         "seq: 3, bytes: 4, people: 5 }, access: Comment }] }"},
        {ManageReply::Listing{{FileRow{FileInfo{"f", "n", 1, 2, 3, 4, 0}, 6, std::nullopt, false, "", 0}}},
         "Listing([FileRow { info: FileInfo { id: \"f\", name: \"n\", created: 1, updated: 2, seq: 3, bytes: "
         "4, "
         "people: 0 }, opened: 6, expires: None, open: false, ip: \"\", reports: 0 }])"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reply_text(c.reply), c.text);
}

TEST(WireTextForm, TokensAndFileContentsNeverShow) {
    auto link = NewLink{LinkInfo{"l1", "f1", Access::Edit, "x", 9}, "SECRET-link-token"};
    std::string t = reply_text(ManageReply::Link{link});
    EXPECT_EQ(
        t,
        "Link(NewLink { link: LinkInfo { id: \"l1\", file: \"f1\", access: Edit, label: \"x\", created: 9 }, "
        "token: <hidden> })");
    std::string hosted =
        reply_text(ManageReply::Hosted{FileInfo{}, link, link, "SECRET-owner", std::nullopt});
    // All three tokens begin with SECRET, so one search covers both links and the owner.
    EXPECT_EQ(hosted.find("SECRET"), std::string::npos) << hosted;
    EXPECT_NE(hosted.find("owner: <hidden>"), std::string::npos) << hosted;

    std::string bundle = reply_text(DirectoryReply::Bundle{wire_samples::sample_entry(), Bytes(1000, 'Z')});
    EXPECT_EQ(bundle.find("ZZ"), std::string::npos);
    EXPECT_NE(bundle.find("bundle: <1000 bytes>"), std::string::npos) << bundle;
    EXPECT_EQ(reply_text(DirectoryReply::Ready{true}), "Ready { publisher: true }");
    EXPECT_EQ(reply_text(DirectoryReply::Removed{{"1.0"}}), "Removed([\"1.0\"])");
}

}  // namespace
}  // namespace corvanta::net::wire
