/*
 * Turns the bytes of a Zip archive into a library's manifest and document, with the document's
 * images stored in it. Control runs from open_bundle through Archive::open to read_bundle, which
 * reads manifest, document and images by way of read_entry, in that order. One ReadBudget is
 * shared by those reads: a successful read takes its size off what remains, and a failed image
 * pays for what it inflated. A fault in the manifest or document ends the reading with an error,
 * while an image that can't be read is skipped. Manifest rows that the document doesn't bear out
 * are removed at the end.
 */
#include "corvanta/store/library/bundle.hpp"

#include <zip.h>

#include <algorithm>

#include "corvanta/base/utf8.hpp"

namespace corvanta::store::library {

namespace {

zip_t* za_of(void* p) {
    return static_cast<zip_t*>(p);
}

// The archive reader's error in one of its five described kinds.
std::string describe_zip_error(zip_error_t* err) {
    // The error owns this string, so it is copied into `text` here, and callers may finish the
    // error once they have the result.
    const char* detail = zip_error_strerror(err);
    std::string text = detail ? detail : "unknown error";
    switch (zip_error_code_zip(err)) {
        case ZIP_ER_READ:
        case ZIP_ER_SEEK:
        case ZIP_ER_MEMORY:
        case ZIP_ER_INTERNAL:
        case ZIP_ER_OPEN:
        case ZIP_ER_TELL:
        case ZIP_ER_CLOSE:
        case ZIP_ER_WRITE:
        case ZIP_ER_TMPOPEN:
        case ZIP_ER_REMOVE:
            return "i/o error";
        case ZIP_ER_COMPNOTSUPP:
        case ZIP_ER_ENCRNOTSUPP:
        case ZIP_ER_MULTIDISK:
        case ZIP_ER_OPNOTSUPP:
            return "unsupported Zip archive: " + text;
        case ZIP_ER_NOENT:
            return "specified file not found in archive";
        case ZIP_ER_NOPASSWD:
        case ZIP_ER_WRONGPASSWD:
            return "provided password is incorrect";
        default:
            return "invalid Zip archive: " + text;
    }
}

std::string describe_zip_code(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = describe_zip_error(&err);
    zip_error_fini(&err);
    return text;
}

// Faults found in this file's own checks share the Invalid kind; those of the document's JSON
// reader pass through read_bundle unchanged.
doc::DocFileError invalid(std::string text) {
    return doc::DocFileError{doc::DocFileError::Kind::Invalid, std::move(text), 0};
}

// The first `max` Unicode scalar values of valid UTF-8 text.
void cut_chars(std::string& text, std::size_t max) {
    // `pos` counts bytes and `count` characters, so a cut falls between characters. With max 2,
    // "aéb" (61 C3 A9 62) moves pos to 1 and then 3, and is cut to the 3 bytes of "aé". Text of
    // max characters or fewer ends the loop untouched.
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < text.size()) {
        if (count == max) {
            text.resize(pos);
            return;
        }
        utf8::decode_next(text, pos);
        ++count;
    }
}

constexpr std::size_t kReadChunk = 1 << 16;

}  // namespace

// Discarding closes the archive without writing anything back.
Archive::~Archive() {
    if (za_) zip_discard(za_of(za_));
}

Result<Archive, std::string> Archive::open(ByteSpan bytes) {
    // An empty source would open as a new, empty archive; as received bytes it is simply no archive.
    if (bytes.empty()) return Err{describe_zip_code(ZIP_ER_NOZIP)};
    zip_error_t err;
    zip_error_init(&err);
    // The 0 leaves the buffer with the caller: libzip reads from it in place and doesn't free it,
    // so `bytes` must outlive the Archive and the entries opened from it.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (!src) {
        std::string text = describe_zip_error(&err);
        zip_error_fini(&err);
        return Err{std::move(text)};
    }
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!za) {
        // A failed open leaves the source with its creator, so it is freed here; after a
        // successful one the archive owns it and freeing it again would be a double free.
        zip_source_free(src);
        std::string text = describe_zip_error(&err);
        zip_error_fini(&err);
        return Err{std::move(text)};
    }
    zip_error_fini(&err);
    return Archive(za);
}

std::optional<std::uint64_t> Archive::find(std::string_view name) const {
    std::string n(name);
    // c_str() would end at an embedded NUL, so "a\0b" would find the entry "a"; such a name is
    // treated as absent instead.
    if (n.find('\0') != std::string::npos) return std::nullopt;
    // The raw flag compares the name with the bytes stored in the archive, without converting
    // their encoding.
    zip_int64_t i = zip_name_locate(za_of(za_), n.c_str(), ZIP_FL_ENC_RAW);
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
}

// The size the archive's directory states, or none where it states none. It is a claim, good for
// an early refusal; Entry::read counts the real bytes itself.
std::optional<std::uint64_t> Archive::declared_size(std::uint64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za_of(za_), index, 0, &st) != 0) return std::nullopt;
    if (!(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
    return st.size;
}

Result<Archive::Entry, std::string> Archive::open_entry(std::uint64_t index) const {
    zip_file_t* zf = zip_fopen_index(za_of(za_), index, 0);
    if (!zf) return Err{describe_zip_error(zip_get_error(za_of(za_)))};
    return Entry(zf);
}

Archive::Entry::~Entry() {
    if (zf_) zip_fclose(static_cast<zip_file_t*>(zf_));
}

// Inflates up to `max` bytes. One byte more is asked for, which tells an entry of exactly `max`
// from a longer one: with max 10 and an entry of 25 bytes, want is 11, the read stops at 11 bytes,
// `over` is set and the text returned is empty. An error in the archive's data comes back as Err
// instead, with `over` still false.
Result<std::string, std::string> Archive::Entry::read(std::uint64_t max, std::uint64_t expected, bool& over) {
    auto* zf = static_cast<zip_file_t*>(zf_);
    over = false;
    std::string out;
    // The honest case needs one allocation; a size that lies is only ever grown into up to max + 1.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, max)));
    std::uint64_t want = max + 1;
    std::string chunk(kReadChunk, '\0');
    while (out.size() < want) {
        std::uint64_t ask = std::min<std::uint64_t>(kReadChunk, want - out.size());
        zip_int64_t n = zip_fread(zf, chunk.data(), ask);
        if (n < 0) return Err{describe_zip_error(zip_file_get_error(zf))};
        if (n == 0) break;
        // Counted before the outcome is known, so that inflated() also covers entries that then
        // fail or prove too long.
        inflated_ += static_cast<std::uint64_t>(n);
        out.append(chunk.data(), static_cast<std::size_t>(n));
    }
    if (out.size() > max) {
        over = true;
        out.clear();
        out.shrink_to_fit();
    }
    return out;
}

// Reads one entry within both its own cap and what the budget has left. `inflated` is written once
// the entry has been read, whether or not that worked; on an earlier return it keeps the caller's
// value. The budget is reduced on success alone, so a caller that carries on after a failure has
// to charge for it, as read_image_entry does.
Result<std::string, doc::DocFileError> read_entry(ReadBudget& budget, const Archive& archive,
                                                  std::string_view name, std::uint64_t cap,
                                                  std::uint64_t* inflated) {
    std::string n(name);
    auto index = archive.find(name);
    std::optional<std::uint64_t> declared;
    if (index) declared = archive.declared_size(*index);
    // Tells the two limits apart in the message. With cap 50 and 10 remaining, a declared 20 is
    // the budget's fault and is reported so; a declared 60 passes the entry's own cap and gets the
    // plain "is too large" further down.
    if (declared && *declared > budget.remaining && *declared <= cap) {
        // Below 1048576 the division used for the other message would give "0 MB", so the limit is
        // given in bytes.
        if (budget.limit < 1048576)
            return Err{invalid(n + ": too large: the file's contents together pass " +
                               std::to_string(budget.limit) + " bytes")};
        return Err{invalid(n + ": too large: the file's contents together pass " +
                           std::to_string(budget.limit / 1048576) + " MB")};
    }
    // The lower of the two limits holds for the real bytes, whatever size was declared.
    std::uint64_t c = std::min(cap, budget.remaining);
    if (!index) return Err{invalid(n + ": " + describe_zip_code(ZIP_ER_NOENT))};
    auto entry = archive.open_entry(*index);
    if (!entry.ok()) return Err{invalid(n + ": " + entry.error())};
    if (declared && *declared > c) return Err{invalid(n + " is too large")};
    bool over = false;
    auto bytes = entry.value().read(c, declared.value_or(0), over);
    if (inflated) *inflated = entry.value().inflated();
    if (!bytes.ok()) return Err{invalid(n + ": " + bytes.error())};
    if (over) return Err{invalid(n + " is too large")};
    budget.remaining -= bytes.value().size();
    return std::move(bytes).value();
}

std::optional<std::string> read_image_entry(ReadBudget& budget, const Archive& archive,
                                            std::uint64_t allowance, std::string_view name) {
    std::uint64_t inflated = 0;
    auto r = read_entry(budget, archive, name, std::min(kImageCap, allowance), &inflated);
    // The charge is held to what remains because a read stopped for length has inflated one byte
    // past its limit: with 100 remaining as the limit, inflated is 101, and a plain subtraction
    // would wrap to a huge budget.
    if (!r.ok()) {
        // Images that fail are skipped, so their inflating is paid for here: each could otherwise inflate
        // up to what the budget leaves, as often as the document names images.
        budget.remaining -= std::min(budget.remaining, inflated);
        return std::nullopt;
    }
    return std::move(r).value();
}

// Accepts 1 to `max` ASCII letters, digits, '-' and '_'. With no '/' or '.' possible, an id put
// into an entry's path can't lead to another folder.
bool is_plain_id(std::string_view id, std::size_t max) {
    if (id.empty() || id.size() > max) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

// Describes the first fault in the text, or returns none when it is valid UTF-8. For 'a', 'b',
// 0xC3 the fault is at 2 and decoding reaches the end at 3; 0xC3 can start a sequence, so it is
// "incomplete ... from index 2". The bytes 0xC0, 0xC1 and those above 0xF4 start no valid
// sequence, so they are invalid even at the end.
std::optional<std::string> utf8_fault(std::string_view bytes) {
    auto at = utf8::first_invalid(bytes);
    if (!at) return std::nullopt;
    std::size_t pos = *at;
    auto lead = static_cast<unsigned char>(bytes[pos]);
    utf8::decode_next(bytes, pos);
    // A valid start of a sequence that the end of the text cut short.
    if (pos == bytes.size() && lead >= 0xC2 && lead <= 0xF4)
        return "incomplete utf-8 byte sequence from index " + std::to_string(*at);
    return "invalid utf-8 sequence of " + std::to_string(pos - *at) + " bytes from index " +
           std::to_string(*at);
}

Result<LibraryManifest, std::string> decode_manifest(std::string_view text) {
    auto r = json::from_text<LibraryManifest>(text);
    if (!r.ok()) return Err{r.error().fmt()};
    return std::move(r).value();
}

BundleResult open_bundle(ByteSpan bundle, std::uint64_t budget_total) {
    auto archive = Archive::open(bundle);
    if (!archive.ok()) return Err{invalid(archive.error())};
    ReadBudget budget{budget_total, budget_total};
    return read_bundle(archive.value(), budget);
}

BundleResult read_bundle(const Archive& archive, ReadBudget& budget) {
    // An archive without a manifest is no error: the result is ok but empty, and callers have to
    // check for both.
    if (!archive.find(kManifestEntry)) return std::optional<LibraryBundle>{};
    std::string manifest_text = CV_TRY(read_entry(budget, archive, kManifestEntry, kManifestCap));
    auto decoded = decode_manifest(manifest_text);
    if (!decoded.ok()) return Err{invalid(decoded.error())};
    LibraryManifest manifest = std::move(decoded).value();
    // Releases the manifest's text before the much larger entries are read.
    manifest_text = std::string();
    if (!is_plain_id(manifest.id, 64)) return Err{invalid("the library has an invalid id")};

    std::string doc_text = CV_TRY(read_entry(budget, archive, kDocumentEntry, kDocumentCap));
    if (auto fault = utf8_fault(doc_text)) return Err{invalid(*fault)};
    auto read = doc::read_document_json(doc_text);
    if (!read.ok()) return Err{read.error()};
    doc_text = std::string();
    doc::Document document = std::move(read.value().document);

    std::uint64_t allowance = kImagesAllowance;
    for (const std::string& key : document.image_keys()) {
        // The key becomes part of an entry's name below, so one with other characters is passed
        // over without a lookup.
        if (!is_plain_id(key, 128)) continue;
        std::string name = "library/images/" + key;
        if (!archive.find(name)) {
            name = "images/" + key;
            if (!archive.find(name)) continue;
        }
        auto bytes = read_image_entry(budget, archive, allowance, name);
        if (!bytes) continue;
        // The allowance spans all images together and applies on top of the budget and of
        // kImageCap for a single one.
        allowance -= std::min<std::uint64_t>(allowance, bytes->size());
        document.put_stored_image(key, probe_image(std::move(*bytes)));
    }

    // The manifest may list things the document doesn't hold; from here on such rows are removed,
    // so that what stays can be looked up in the document.
    std::erase_if(manifest.components, [&](const LibraryAsset& a) {
        const doc::Node* n = document.node(a.id);
        return !n ||
               (n->kind.kind() != doc::NodeKind::Component && n->kind.kind() != doc::NodeKind::ComponentSet);
    });
    std::erase_if(manifest.styles, [&](const LibraryStyle& s) {
        return std::none_of(document.styles().begin(), document.styles().end(),
                            [&](const doc::Style& d) { return d.id == s.id; });
    });
    const auto& vars = document.variables();
    std::erase_if(manifest.collections, [&](const LibraryCollection& c) {
        return std::none_of(vars.collections.begin(), vars.collections.end(),
                            [&](const doc::Collection& d) { return d.id == c.id; });
    });
    // A variable has to match in its collection too: the same id under another collection doesn't
    // keep the row.
    std::erase_if(manifest.variables, [&](const LibraryVariable& v) {
        return std::none_of(vars.variables.begin(), vars.variables.end(), [&](const doc::Variable& d) {
            return d.id == v.id && d.collection == v.collection;
        });
    });
    cut_chars(manifest.name, 200);
    cut_chars(manifest.description, 2000);

    LibraryBundle out;
    out.manifest = std::move(manifest);
    // Moved last, because `vars` above refers into `document`.
    out.document = std::make_shared<const doc::Document>(std::move(document));
    return std::optional<LibraryBundle>(std::move(out));
}

}  // namespace corvanta::store::library
