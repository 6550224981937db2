/*
 * Turns the JSON text of a saved document into a Document, or into an error with a message to
 * show. Loading goes over the text twice: the first pass picks out the version and the image
 * index, the second reads the full record, so a file from a newer format is refused before its
 * contents are judged by this one. The record is a plain struct whose members are then moved into
 * the Document. Last, the tree is checked and, if problems turn up, repaired; the caller gets
 * those problems along with the document.
 */
#include "corvanta/document/tree/doc_file.hpp"

#include <limits>
#include <map>

#include "corvanta/document/records/json/all.hpp"
#include "corvanta/json/text_reader.hpp"

namespace corvanta::doc {

namespace {

// The document record as the file holds it; turned into a Document once read.
struct DocumentRecord {
    std::string name;
    DocumentKind kind = DocumentKind::Design;
    std::vector<std::uint64_t> pages;
    std::map<std::uint64_t, Node> nodes;
    std::uint64_t next_id = 0;
    std::vector<Style> styles;
    Variables variables;
    std::optional<std::uint64_t> current_page;
    std::vector<Color> document_colors;
    std::vector<Comment> comments;
    Libraries libraries;
    ColorProfile color_profile = ColorProfile::Srgb;
    std::vector<ImagePreset> image_presets;
    std::optional<std::vector<AnnotationCategory>> annotation_categories;
    std::map<std::uint64_t, DevSnapshot> dev_snapshots;
    std::optional<BoardTimer> timer;
    std::optional<Vote> vote;
    BallotMap votes;
    std::vector<VoteRecord> vote_history;
};

}  // namespace

}  // namespace corvanta::doc

namespace corvanta::json {

// Ties the keys in the file to the members of the record. A new member needs an entry here and a
// line in document_from_json_slice, or its value never reaches the Document.
template <>
struct Describe<doc::DocumentRecord> {
    using D = doc::DocumentRecord;
    static constexpr auto desc = record<D>(
        "Document", field("name", &D::name), field("kind", &D::kind).def(), field("pages", &D::pages),
        field("nodes", &D::nodes), field("next_id", &D::next_id), field("styles", &D::styles).def(),
        field("variables", &D::variables).def(), field("current_page", &D::current_page),
        field("document_colors", &D::document_colors).def(), field("comments", &D::comments).def(),
        field("libraries", &D::libraries).def(), field("color_profile", &D::color_profile).def(),
        field("image_presets", &D::image_presets).def(),
        field("annotation_categories", &D::annotation_categories),
        field("dev_snapshots", &D::dev_snapshots).def(), field("timer", &D::timer), field("vote", &D::vote),
        field("votes", &D::votes).def(), field("vote_history", &D::vote_history).def());
};

}  // namespace corvanta::json

namespace corvanta::doc {

std::string DocFileError::fmt() const {
    switch (kind) {
        case Kind::Message:
            return text;
        case Kind::Invalid:
            return "not a valid Corvanta file: " + text;
        case Kind::Newer:
            return "this file was saved by a newer Corvanta (format version " + std::to_string(version) + ")";
    }
    return text;
}

// Passes over elements that aren't objects or have no string under "hash", and merges repeats:
// [{"hash":"a"}, {"hash":"a"}, 3] gives just "a".
std::set<std::string> image_hashes(const json::Array& elements) {
    std::set<std::string> out;
    for (const json::Value& e : elements) {
        if (!e.is_object()) continue;
        const json::Value* h = e.get("hash");
        if (h != nullptr && h->is_string()) out.emplace(h->as_string());
    }
    return out;
}

// Walks the members of the outer object and keeps two of them, skipping the values of the rest.
// When a key is repeated, the last one counts.
json::Res<DocumentHeader> read_file_header(std::string_view text) {
    json::TextReader r(text);
    const int c = r.peek_ws();
    if (c == -1) return Err{r.peek_error("EOF while parsing a value")};
    if (c != '{') return Err{r.invalid_type("a Corvanta document object")};
    CV_CHECK(r.enter());
    r.eat();
    // A lambda, so that the early returns hidden in CV_TRY and CV_CHECK end only the body, and
    // r.leave() still runs to match r.enter().
    auto body = [&r]() -> json::Res<DocumentHeader> {
        DocumentHeader h;
        bool first = true;
        std::string key;
        while (CV_TRY(r.next_key(first))) {
            key.clear();
            CV_CHECK(r.parse_string(key));
            CV_CHECK(r.parse_colon());
            if (key == "version") {
                json::Value v = CV_TRY(r.parse_value());
                // A version that isn't an unsigned integer, such as "3" in quotes, counts as none,
                // and load_document_json lets a file without a version go on to the full read.
                h.version =
                    v.kind() == json::Kind::U64 ? std::optional<std::uint64_t>(v.as_u64()) : std::nullopt;
            } else if (key == "imageIndex") {
                json::Value v = CV_TRY(r.parse_value());
                // No index and an empty one stay distinct: a value that isn't an array gives
                // nullopt, [] gives an empty set.
                h.image_index = v.is_array() ? std::optional(image_hashes(v.as_array())) : std::nullopt;
            } else {
                CV_CHECK(r.skip_value());
            }
        }
        return h;
    };
    auto res = body();
    r.leave();
    if (!res.ok()) return Err{r.fix(std::move(res).error())};
    if (auto e = r.end_map(); !e.ok()) return Err{r.fix(std::move(e).error())};
    if (auto e = r.end(); !e.ok()) return Err{r.fix(std::move(e).error())};
    return std::move(res).value();
}

// Only converts: links between nodes are taken as the file has them, and it is load_document_json
// that checks the tree.
json::Res<Document> document_from_json_slice(std::string_view text) {
    DocumentRecord rec = CV_TRY(json::from_text<DocumentRecord>(text));
    Document d;
    d.name_ = std::move(rec.name);
    d.kind_ = rec.kind;
    d.pages_ = std::move(rec.pages);
    for (auto& [id, n] : rec.nodes)
        d.nodes_.insert(id, std::make_shared<Node>(std::move(n)));
    rec.nodes.clear();
    d.next_id_ = rec.next_id;
    d.styles_ = std::move(rec.styles);
    d.variables_ = std::move(rec.variables);
    d.current_page_ = rec.current_page;
    d.document_colors_ = std::move(rec.document_colors);
    d.comments_ = std::move(rec.comments);
    d.libraries_ = std::move(rec.libraries);
    d.color_profile_ = rec.color_profile;
    d.image_presets_ = std::move(rec.image_presets);
    d.annotation_categories_ = std::move(rec.annotation_categories);
    {
        std::map<NodeId, std::shared_ptr<const DevSnapshot>> snaps;
        for (auto& [id, snap] : rec.dev_snapshots)
            snaps.emplace(id, std::make_shared<const DevSnapshot>(std::move(snap)));
        d.dev_snapshots_ = std::move(snaps);
    }
    d.timer_ = std::move(rec.timer);
    d.vote_ = std::move(rec.vote);
    d.votes_ = std::move(rec.votes);
    d.vote_history_ = std::move(rec.vote_history);
    return d;
}

Result<LoadedDocument, DocFileError> load_document_json(std::string_view text) {
    auto invalid = [](const json::Error& e) { return DocFileError{DocFileError::Kind::Invalid, e.fmt(), 0}; };
    auto header = read_file_header(text);
    if (!header.ok()) return Err{invalid(header.error())};
    if (header->version && *header->version > kDocFileVersion) {
        const std::uint64_t v = *header->version;
        // Clamped before the cast to 32 bits: version 5000000000 is shown as 4294967295, where a
        // bare cast would wrap to 705032704.
        const auto shown =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
        return Err{DocFileError{DocFileError::Kind::Newer, {}, shown}};
    }
    auto doc = document_from_json_slice(text);
    if (!doc.ok()) return Err{invalid(doc.error())};
    LoadedDocument out{std::move(doc).value(), {}, std::move(header->image_index)};
    // Holds what was wrong before the repair, so a repaired document still comes with a list of
    // problems. A repair that fails ends the load.
    out.problems = out.document.check_tree();
    if (!out.problems.empty()) {
        auto r = out.document.repair();
        if (!r.ok()) return Err{DocFileError{DocFileError::Kind::Message, r.error().fmt(), 0}};
    }
    return out;
}

// The same load for callers that have no use for the image index.
Result<ReadDocument, DocFileError> read_document_json(std::string_view text) {
    auto loaded = load_document_json(text);
    if (!loaded.ok()) return Err{std::move(loaded).error()};
    return ReadDocument{std::move(loaded->document), std::move(loaded->problems)};
}

}  // namespace corvanta::doc
