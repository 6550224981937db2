/*
 * Checks how Zip archives holding a manifest, a document and images are opened as library bundles,
 * and how image sizes are read from raw headers. Small builders assemble just enough bytes of an
 * image format for its size to be found. The bundle tests pack such images with a document from
 * library_document and pass the archive to open_bundle, or to read_entry and read_bundle where the
 * budget left over matters. Outcomes are mostly compared as text through failure(), so exact error
 * wording is pinned here. Tests share only constant manifest text and build their own archives.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanta/document/records/json/node.hpp"
#include "corvanta/document/records/json/style.hpp"
#include "corvanta/document/records/json/variable.hpp"
#include "corvanta/store/library/bundle.hpp"
#include "library_fixture.hpp"
#include "zip_fixture.hpp"

namespace corvanta::store::library {
namespace {

using testing::library_document;
using testing::make_zip;
using testing::span;
using testing::ZipEntry;

// The cast to char keeps the low eight bits, so the shifts pick out one byte at a time, highest
// first: 640 is 0x280 and becomes 00 00 02 80. The braced list fixes the length at four, so zero
// bytes stay in the string.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
// Bits above the sixteenth are dropped without notice: 70000 would come out as 4464. A size
// written through this must stay at or below 65535.
std::string le16(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8)};
}
// The low half goes first, so 70000 (0x11170) becomes 70 11 01 00.
std::string le32(std::uint32_t v) {
    return le16(v & 0xFFFF) + le16(v >> 16);
}

// The chunk length 13 covers the two sizes and the five zero bytes. Width starts at offset 16 and
// height at 20, so cutting the result to 20 bytes leaves a whole width and no height. The chunk's
// checksum is not written, so the sizes must be found without it.
std::string png(std::uint32_t w, std::uint32_t h) {
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) + std::string(5, '\0');
}
std::string be16(std::uint32_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Height comes before width in a JPEG frame header, the reverse of the other builders' usual
// order.
std::string jpeg(std::uint32_t w, std::uint32_t h) {
    // The segment length 0x10 counts its own two bytes but not the marker: 2 + 16 gives the 18
    // bytes built here. The explicit count of 9 is needed because the literal holds zero bytes, at
    // which a plain C string would end.
    std::string app0 = std::string("\xff\xe0\x00\x10JFIF\0", 9) + std::string(9, '\0');
    // Starts at the marker's second byte, since the return statement supplies the 0xff. The length
    // 0x11 is 2 for itself, 1 for the 08, 4 for the sizes and 10 for the zeros.
    std::string sof = std::string("\xc2\x00\x11\x08", 4) + be16(h) + be16(w) + std::string(10, '\0');
    // A fill byte before the frame header's marker.
    return std::string("\xff\xd8", 2) + app0 + "\xff\xff" + sof;
}
std::string gif(std::uint32_t w, std::uint32_t h) {
    return "GIF89a" + le16(w) + le16(h) + std::string(3, '\0');
}
// Sizes are signed: a negative height marks rows stored top-down, and -80 is written as its two's
// complement 0xFFFFFFB0. The header length 40 covers itself, both sizes and the 28 zero bytes.
std::string bmp(std::int32_t w, std::int32_t h) {
    return "BM" + std::string(12, '\0') + le32(40) + le32(static_cast<std::uint32_t>(w)) +
           le32(static_cast<std::uint32_t>(h)) + std::string(28, '\0');
}
// The header length 12 is what tells this form from the one above, and it means the sizes are 16
// bits wide. The bytes end right after the height, short of the 12 announced.
std::string bmp_core(std::uint32_t w, std::uint32_t h) {
    return "BM" + std::string(12, '\0') + le32(12) + le16(w) + le16(h);
}
// The directory sits at offset 8 and has two entries of tag, type, count and value. Width uses
// type 3, a 16-bit value padded with two zero bytes to fill its four-byte slot; height uses type
// 4, a full 32 bits, which lets a case use 70000.
std::string tiff_le(std::uint32_t w, std::uint32_t h) {
    return std::string("II*\0", 4) + le32(8) + le16(2) + le16(256) + le16(3) + le32(1) + le16(w) + le16(0) +
           le16(257) + le16(4) + le32(1) + le32(h);
}
// Differs from the little-endian builder in more than byte order: the height entry comes first and
// the value types are swapped. A reader that relies on entry position or on one fixed type per tag
// fails here. The 16-bit value stays at the front of its slot, before the padding.
std::string tiff_be(std::uint32_t w, std::uint32_t h) {
    auto b16 = be16;
    return std::string("MM\0*", 4) + be32(8) + b16(2) + b16(257) + b16(3) + be32(1) + b16(h) + b16(0) +
           b16(256) + b16(4) + be32(1) + be32(w);
}
// The outer size counts what follows it: 4 bytes for WEBP, 8 for the chunk's name and length, then
// the payload.
std::string webp(std::string_view chunk, std::string payload) {
    return "RIFF" + le32(4 + 8 + static_cast<std::uint32_t>(payload.size())) + "WEBP" + std::string(chunk) +
           le32(static_cast<std::uint32_t>(payload.size())) + payload;
}
// The lowest bit of the first byte is clear for a key frame, and only key frames carry the sizes.
// The refused case in the table below starts with 11 instead of 10 for that reason.
std::string webp_vp8(std::uint32_t w, std::uint32_t h) {
    return webp("VP8 ",
                std::string("\x10\x02\x00\x9d\x01\x2a", 6) + le16(w) + le16(h) + std::string(4, '\0'));
}
// Both sizes are stored less one in 14 bits, width in the low ones. For 16384 by 1 the packed
// value is 0x3FFF, the largest width the field can hold.
std::string webp_vp8l(std::uint32_t w, std::uint32_t h) {
    return webp("VP8L", "\x2f" + le32((w - 1) | (h - 1) << 14) + std::string(4, '\0'));
}
// Sizes are stored less one in three bytes, and substr drops the top byte of the four. 16777216
// becomes ff ff ff, the upper limit of the field.
std::string webp_vp8x(std::uint32_t w, std::uint32_t h) {
    return webp("VP8X", le32(0) + le32(w - 1).substr(0, 3) + le32(h - 1).substr(0, 3));
}

// Sizes at the edges of their fields are chosen on purpose, such as 16384 for 14 bits. The later
// cases expect 0 by 0: a header that is cut, damaged or unknown gives no partial answer, even
// where one side can be read, as in the TIFF that only has a width of 7.
TEST(LibraryImages, HeadersOfEachFormat) {
    struct Case {
        std::string what;
        std::string bytes;
        std::uint32_t w, h;
    } cases[] = {
        {"png", png(640, 480), 640, 480},
        {"jpeg progressive after an APP0 and fill bytes", jpeg(300, 200), 300, 200},
        {"gif", gif(17, 9), 17, 9},
        {"bmp info header, bottom-up", bmp(120, 80), 120, 80},
        {"bmp info header, top-down", bmp(120, -80), 120, 80},
        {"bmp core header", bmp_core(33, 44), 33, 44},
        {"tiff little-endian", tiff_le(1024, 70000), 1024, 70000},
        {"tiff big-endian", tiff_be(5, 6), 5, 6},
        {"webp lossy", webp_vp8(1000, 500), 1000, 500},
        {"webp lossless", webp_vp8l(16384, 1), 16384, 1},
        {"webp extended", webp_vp8x(16777216, 3), 16777216, 3},
        {"png cut inside the header", png(640, 480).substr(0, 20), 0, 0},
        {"jpeg without a frame header", std::string("\xff\xd8\xff\xd9", 4), 0, 0},
        {"jpeg whose segment runs past the end", std::string("\xff\xd8\xff\xe0\xff\xff", 6), 0, 0},
        {"tiff whose directory lies outside the bytes", std::string("II*\0", 4) + le32(1u << 31), 0, 0},
        {"tiff without a height",
         std::string("II*\0", 4) + le32(8) + le16(1) + le16(256) + le16(3) + le32(1) + le32(7), 0, 0},
        {"webp lossy that is no key frame",
         webp("VP8 ", std::string("\x11\x02\x00\x9d\x01\x2a", 6) + le32(0) + le32(0)), 0, 0},
        {"svg text", "<svg width='10' height='10'/>", 0, 0},
        {"nothing", "", 0, 0},
    };
    for (const auto& c : cases) {
        auto img = probe_image(c.bytes);
        EXPECT_EQ(img.width, c.w) << c.what;
        EXPECT_EQ(img.height, c.h) << c.what;
        // The bytes must be kept even when no size was found. This has to be an ASSERT because the
        // next line dereferences them.
        ASSERT_TRUE(img.bytes) << c.what;
        EXPECT_EQ(*img.bytes, c.bytes) << c.what;
    }
}

// Mixes good and stale entries on purpose. Records appear both as objects and as positional
// arrays, and several name things the document from library_document doesn't have, or has in
// another role: 4 is a frame there and 99 doesn't exist.
const std::string kManifest = R"({
  "id": "brand-kit_2",
  "name": "Brand kit",
  "version": 3,
  "description": "Shared parts",
  "time": 1700000000,
  "author": "someone",
  "components": [
    {"id": 2, "name": "Button", "version": 1, "published": true},
    [3, "Buttons", true],
    {"id": 4, "name": "Just a frame"},
    {"id": 99, "name": "Gone"}
  ],
  "styles": [{"id": "S:1", "name": "Brand", "type": "FILL"}, {"id": "S:2"}, {"name": "no id"}],
  "collections": [["C:1", "Colours"], {"id": "C:9"}],
  "variables": [{"id": "V:1", "collection": "C:1"}, {"id": "V:1", "collection": "C:9"}, {"id": "V:2", "collection": "C:1"}]
})";

// Folds the three outcomes into one string: an error gives its text, success without a value means
// the archive is no library, and success with a value is a bundle.
std::string failure(const BundleResult& r) {
    if (r.ok()) return r.value() ? "a bundle" : "not a library";
    return r.error().fmt();
}

TEST(LibraryBundle, ReadsAndReconcilesAValidBundle) {
    // With seven keys the first three go to the component and the other four to the rectangle, so
    // images are wanted by two different nodes.
    std::string doc =
        library_document({"img-png", "img_jpeg", "lonely", "nowhere", "../escape", "img-gif", "bad"});
    std::string zip = make_zip({
        {"library/manifest.json", kManifest},
        {"library/document.json", doc},
        {"library/images/img-png", png(64, 32), 0},
        {"images/img_jpeg", jpeg(7, 8)},
        {"images/img-gif", gif(3, 4)},
        {"library/images/img-gif", gif(5, 6)},  // the library's own folder wins
        {"library/images/bad", "not an image"},
        {"library/images/lonely", webp_vp8l(9, 9)},
        {"../escape", png(1, 1)},
        {"images/../escape", png(1, 1)},
        {"extra/readme.txt", "ignored"},
    });
    auto r = open_bundle(span(zip), 64 << 20);
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    ASSERT_TRUE(r.value());
    // Refers into r, so r has to stay alive for the rest of the test.
    const LibraryBundle& b = *r.value();
    EXPECT_EQ(b.manifest.id, "brand-kit_2");
    EXPECT_EQ(b.manifest.name, "Brand kit");
    EXPECT_EQ(b.manifest.version, 3u);
    EXPECT_EQ(b.manifest.time, 1700000000u);
    // The frame and the missing node are dropped; the component set stays, in order.
    ASSERT_EQ(b.manifest.components.size(), 2u);
    EXPECT_EQ(b.manifest.components[0], (LibraryAsset{2, "Button", false, 1, true}));
    // Comes from the positional form, which stops after three values; the version and the
    // published flag fall back to 0 and false.
    EXPECT_EQ(b.manifest.components[1], (LibraryAsset{3, "Buttons", true, 0, false}));
    // Of three styles only S:1 survives: S:2 isn't in the document, and the one without an id is
    // dropped without failing the manifest. A component without an id, by contrast, is refused in
    // the table further down.
    ASSERT_EQ(b.manifest.styles.size(), 1u);
    EXPECT_EQ(b.manifest.styles[0].type, "FILL");
    ASSERT_EQ(b.manifest.collections.size(), 1u);
    EXPECT_EQ(b.manifest.collections[0].name, "Colours");
    // A variable of another collection is dropped even though its id exists.
    ASSERT_EQ(b.manifest.variables.size(), 1u);
    EXPECT_EQ(b.manifest.variables[0].collection, "C:1");

    const auto& images = b.document->images();
    // A missing key yields 99999 by 99999, so it can't be confused with an image that is present
    // but has no readable size, which is 0 by 0.
    auto size_of = [&](const std::string& k) -> std::pair<std::uint32_t, std::uint32_t> {
        auto it = images.find(k);
        if (it == images.end()) return {99999, 99999};
        return {it->second.width, it->second.height};
    };
    EXPECT_EQ(size_of("img-png"), std::make_pair(64u, 32u));
    // Has no entry under library/images, so this one is found in the plain images folder.
    EXPECT_EQ(size_of("img_jpeg"), std::make_pair(7u, 8u));
    EXPECT_EQ(size_of("img-gif"), std::make_pair(5u, 6u));
    EXPECT_EQ(size_of("lonely"), std::make_pair(9u, 9u));
    // Unrecognised content is still stored under its key, with its bytes unchanged and no size.
    EXPECT_EQ(size_of("bad"), std::make_pair(0u, 0u));
    EXPECT_EQ(*images.at("bad").bytes, "not an image");
    EXPECT_EQ(images.count("nowhere"), 0u);
    // The archive holds entries under both spellings of this path, so the key is left out because
    // of its form and not for want of data.
    EXPECT_EQ(images.count("../escape"), 0u);
    // Reconciling trims the manifest only: the frame, dropped from the components, is still a node
    // of the document.
    EXPECT_EQ(b.document->nodes().size(), 5u);
}

// One row of the table below; expected is compared with the text from failure(), so it can also
// name a success.
struct Refusal {
    std::string what;
    std::string zip;
    std::uint64_t budget;
    std::string expected;
};

// The document defaults to a valid one without images, so a row that changes only the manifest
// fails, if at all, because of the manifest.
std::string with_manifest(std::string manifest, std::string doc = library_document({})) {
    return make_zip(
        {{"library/manifest.json", std::move(manifest)}, {"library/document.json", std::move(doc)}});
}

TEST(LibraryBundle, RefusalsAndOutcomes) {
    const std::string doc = library_document({});
    const std::uint64_t big = 64 << 20;
    const std::string bad_id = "not a valid Corvanta file: the library has an invalid id";
    // A skipped value may nest 5000 deep and the bundle must still open, so skipping unknown keys
    // can't be bound to a small depth limit.
    std::string deep_unknown = R"({"id":"x","skip":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
    // The first bracket opens the list and the second a positional record, so the third stands
    // where the numeric id belongs. The error comes there, at column 25, long before the 200
    // levels are reached.
    std::string deep_known =
        R"({"id":"x","components":)" + std::string(200, '[') + std::string(200, ']') + "}";
    // Several rows pin which check comes first. The document with only a version lacks a name too,
    // yet the version is reported. One declared at nearly 4 GiB is over the budget as well, yet
    // its own cap is named. Columns count the bytes read so far: the repeated key ends at byte 27.
    // The look-alike names show that the manifest's path must match exactly, in case and slashes
    // too.
    std::vector<Refusal> cases = {
        {"no bytes", "", big, "not a valid Corvanta file: invalid Zip archive: Not a zip archive"},
        {"not an archive", "PK\x03\x04 but nothing after", big,
         "not a valid Corvanta file: invalid Zip archive: Not a zip archive"},
        {"an archive without a manifest", make_zip({{"library/document.json", doc}}), big, "not a library"},
        {"manifest names that only look alike",
         make_zip({{"../library/manifest.json", "{}"},
                   {"/library/manifest.json", "{}"},
                   {"Library/manifest.json", "{}"},
                   {"library\\manifest.json", "{}"},
                   {"library/document.json", doc}}),
         big, "not a library"},
        {"a valid bundle", with_manifest(R"({"id":"x"})"), big, "a bundle"},
        {"no id", with_manifest("{}"), big, bad_id},
        {"an empty id", with_manifest(R"({"id":""})"), big, bad_id},
        {"a 65-byte id", with_manifest(R"({"id":")" + std::string(65, 'a') + "\"}"), big, bad_id},
        {"an id with a dot", with_manifest(R"({"id":"a.b"})"), big, bad_id},
        {"a 64-byte id", with_manifest(R"({"id":"aZ09-_)" + std::string(58, 'q') + "\"}"), big, "a bundle"},
        {"a repeated key", with_manifest(R"({"id":"x","name":"a","name":"b"})"), big,
         "not a valid Corvanta file: duplicate field `name` at line 1 column 27"},
        {"a component without an id",
         with_manifest("{\n  \"id\": \"x\",\n  \"components\": [\n    {\"name\": \"b\"}\n  ]\n}"), big,
         "not a valid Corvanta file: missing field `id` at line 4 column 17"},
        {"a manifest of the wrong type", with_manifest("[1]"), big,
         "not a valid Corvanta file: invalid type: integer `1`, expected a string at line 1 column 2"},
        {"a manifest that is no JSON", with_manifest("{"), big,
         "not a valid Corvanta file: EOF while parsing an object at line 1 column 1"},
        {"a version below zero", with_manifest(R"({"id":"x","version":-1})"), big,
         "not a valid Corvanta file: invalid value: integer `-1`, expected u64 at line 1 column 22"},
        {"deep nesting under an unknown key", with_manifest(deep_unknown), big, "a bundle"},
        {"nesting where a record's field is expected", with_manifest(deep_known), big,
         "not a valid Corvanta file: invalid type: sequence, expected u64 at line 1 column 25"},
        {"no document", make_zip({{"library/manifest.json", R"({"id":"x"})"}}), big,
         "not a valid Corvanta file: library/document.json: specified file not found in archive"},
        {"a document that isn't UTF-8", with_manifest(R"({"id":"x"})", "{\"name\":\"\xff\"}"), big,
         "not a valid Corvanta file: invalid utf-8 sequence of 1 bytes from index 9"},
        {"a document cut inside a character", with_manifest(R"({"id":"x"})", "{\"name\":\"\xe2\x82"), big,
         "not a valid Corvanta file: incomplete utf-8 byte sequence from index 9"},
        {"a document from a newer version", with_manifest(R"({"id":"x"})", R"({"version":2})"), big,
         "this file was saved by a newer Corvanta (format version 2)"},
        {"a document the reader refuses", with_manifest(R"({"id":"x"})", "{}"), big,
         "not a valid Corvanta file: missing field `name` at line 1 column 2"},
        {"an encrypted manifest",
         make_zip({{"library/manifest.json", R"({"id":"x"})", 0, std::nullopt, std::nullopt, 1}}), big,
         "not a valid Corvanta file: library/manifest.json: provided password is incorrect"},
        {"an unknown compression method", make_zip({{"library/manifest.json", R"({"id":"x"})", 6}}), big,
         "not a valid Corvanta file: library/manifest.json: unsupported Zip archive: Compression method not "
         "supported"},
        {"a damaged checksum", make_zip({{"library/manifest.json", R"({"id":"x"})", 8, std::nullopt, 1234}}),
         big, "not a valid Corvanta file: library/manifest.json: invalid Zip archive: CRC error"},
        {"a document past a 10 MiB budget",
         make_zip({{"library/manifest.json", R"({"id":"x"})"}, {"library/document.json", doc, 0, 11u << 20}}),
         10 << 20,
         "not a valid Corvanta file: library/document.json: too large: the file's contents together pass 10 "
         "MB"},
        {"a document past a budget under 1 MiB",
         make_zip({{"library/manifest.json", R"({"id":"x"})"}, {"library/document.json", doc, 0, 11u << 20}}),
         500000,
         "not a valid Corvanta file: library/document.json: too large: the file's contents together pass "
         "500000 bytes"},
        {"a document declared past its own cap",
         make_zip(
             {{"library/manifest.json", R"({"id":"x"})"}, {"library/document.json", doc, 0, 0xFFFFFFFE}}),
         big, "not a valid Corvanta file: library/document.json is too large"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the row's name says which one
    // failed.
    for (const auto& c : cases) {
        auto r = open_bundle(span(c.zip), c.budget);
        EXPECT_EQ(failure(r), c.expected) << c.what;
    }
}

TEST(LibraryBundle, ManifestAtItsCap) {
    std::string exact = R"({"id":"x"})";
    // Trailing spaces are valid JSON padding, so the manifest reaches the cap exactly without
    // changing its meaning; one more space is then refused.
    exact.resize(kManifestCap, ' ');
    std::string over = exact + " ";
    const std::uint64_t budget = 64 << 20;
    EXPECT_EQ(failure(open_bundle(span(with_manifest(exact)), budget)), "a bundle");
    // The 64 MiB budget is far from used up here, so it is the manifest's own cap that refuses it.
    EXPECT_EQ(failure(open_bundle(span(with_manifest(over)), budget)),
              "not a valid Corvanta file: library/manifest.json is too large");
    // The same bytes under a budget: what the manifest took is gone for the document.
    EXPECT_EQ(failure(open_bundle(span(with_manifest(exact)), kManifestCap + 10)),
              "not a valid Corvanta file: library/document.json: too large: the file's contents together "
              "pass 16 MB");
}

TEST(LibraryBundle, InflationStopsAtTheCapWhateverTheArchiveDeclares) {
    // 64 MiB of zeros deflate to less than 100 KiB.
    std::string zeros(64u << 20, '\0');
    std::string honest =
        make_zip({{"library/manifest.json", R"({"id":"x"})"}, {"library/document.json", zeros}});
    // Same content, but the entry claims to inflate to 100 bytes, so a check of the declared size
    // alone would let it through.
    std::string lying =
        make_zip({{"library/manifest.json", R"({"id":"x"})"}, {"library/document.json", zeros, 8, 100}});
    // Lets go of the 64 MiB buffer before the reads start; both archives already hold their
    // compressed copies.
    zeros = std::string();
    // Below 128 KiB, which shows that the archive itself is small and that only inflating it would
    // be costly.
    EXPECT_LT(honest.size(), 1u << 17);
    EXPECT_EQ(failure(open_bundle(span(honest), 1 << 20)),
              "not a valid Corvanta file: library/document.json: too large: the file's contents together "
              "pass 1 MB");
    // The declared size lies: reading stops one byte past what the budget leaves.
    auto archive = Archive::open(span(lying));
    ASSERT_TRUE(archive.ok());
    // Calls read_entry directly so that the budget can be examined after the failure, which
    // open_bundle doesn't allow.
    ReadBudget budget{1 << 20, 1 << 20};
    auto entry = read_entry(budget, archive.value(), kDocumentEntry, kDocumentCap);
    ASSERT_FALSE(entry.ok());
    EXPECT_EQ(entry.error().fmt(), "not a valid Corvanta file: library/document.json is too large");
    // This failure leaves the budget as it was. The test of failing images below expects
    // read_bundle to have spent its budget on them.
    EXPECT_EQ(budget.remaining, 1u << 20);
}

// One image declares 600 MiB against a 64 MiB budget and one has a wrong checksum. Both are left
// out, while the good one and the bundle itself must come through.
TEST(LibraryBundle, ImagesNeverFailTheBundle) {
    std::string doc = library_document({"huge", "fine", "damaged"});
    std::string zip = make_zip({
        {"library/manifest.json", R"({"id":"x"})"},
        {"library/document.json", doc},
        {"library/images/huge", png(1, 1), 0, 600u << 20},
        {"library/images/fine", png(2, 3)},
        {"library/images/damaged", png(4, 5), 8, std::nullopt, 77},
    });
    auto r = open_bundle(span(zip), 64 << 20);
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    ASSERT_TRUE(r.value());
    const auto& images = r.value()->document->images();
    // Images that can't be read are absent from the map, unlike readable bytes of no known format,
    // which stay with size 0 by 0.
    EXPECT_EQ(images.count("huge"), 0u);
    EXPECT_EQ(images.count("damaged"), 0u);
    ASSERT_EQ(images.count("fine"), 1u);
    EXPECT_EQ(images.at("fine").width, 2u);
}

TEST(LibraryBundle, ImagesThatFailToReadStillSpendTheBudget) {
    // Sixteen images that inflate a lot before they fail, under a budget of 4 MiB: past its first image
    // the bundle may inflate no more than what the budget holds.
    struct Case {
        std::string what;
        std::uint32_t size;
        std::optional<std::uint32_t> declared, crc;
    } cases[] = {
        {"damaged checksums at the end of 1 MiB", 1u << 20, std::nullopt, 77},
        {"5 MiB declared as 100 bytes", 5u << 20, 100, std::nullopt},
    };
    for (const auto& c : cases) {
        // The good image comes first both in the document and in name order, so it is read while
        // there is still budget.
        std::vector<std::string> keys = {"a-fine"};
        std::vector<ZipEntry> entries = {{"library/manifest.json", R"({"id":"x"})"},
                                         {"library/images/a-fine", png(2, 3)}};
        for (int i = 0; i < 16; ++i) {
            keys.push_back("broken-" + std::to_string(i));
            // An empty optional leaves that field at its true value, so a row spoils either the
            // checksum or the declared size, not both.
            entries.push_back(
                {"library/images/" + keys.back(), std::string(c.size, '\0'), 8, c.declared, c.crc});
        }
        entries.push_back({"library/document.json", library_document(keys)});
        std::string zip = make_zip(entries);
        // The sixteen entries inflate to 16 or 80 MiB in total, yet the archive stays below 128
        // KiB.
        EXPECT_LT(zip.size(), 1u << 17) << c.what;

        auto archive = Archive::open(span(zip));
        ASSERT_TRUE(archive.ok()) << c.what;
        // In the first case the manifest, document and good image take a little of the 4 MiB, and
        // three failed reads of 1 MiB bring the rest below 1 MiB. A fourth no longer fits, which
        // is why the final check can ask for less than 1 MiB.
        ReadBudget budget{4u << 20, 4u << 20};
        auto r = read_bundle(archive.value(), budget);
        ASSERT_TRUE(r.ok() && r.value()) << c.what;
        const auto& images = r.value()->document->images();
        ASSERT_EQ(images.count("a-fine"), 1u) << c.what;
        EXPECT_EQ(images.at("a-fine").width, 2u) << c.what;
        EXPECT_EQ(images.count("broken-0"), 0u) << c.what;
        // What the failed reads inflated is gone from the budget; the rest were refused before inflating.
        EXPECT_LT(budget.remaining, 1u << 20) << c.what;
    }
}

// The limits are 200 characters for a name and 2000 for a description. A cut by bytes would give a
// different length here and could split the two-byte letter.
TEST(LibraryBundle, NamesAreCutByCharacters) {
    std::string name;
    for (int i = 0; i < 125; ++i)
        name += "a\xc3\xa9";  // 250 characters, 375 bytes
    std::string description(2500, 'd');
    // The archive is a temporary that is gone after this statement, so the bundle checked below
    // must own its text.
    auto r = open_bundle(
        span(with_manifest(R"({"id":"x","name":")" + name + R"(","description":")" + description + "\"}")),
        64 << 20);
    ASSERT_TRUE(r.ok() && r.value());
    // 200 characters are 100 pairs of one and two bytes, hence 300 bytes.
    EXPECT_EQ(r.value()->manifest.name, name.substr(0, 300));
    EXPECT_EQ(r.value()->manifest.description.size(), 2000u);
}

}  // namespace
}  // namespace corvanta::store::library
