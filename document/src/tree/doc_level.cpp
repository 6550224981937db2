// Document-level changes (doc_values.cpp has the values, entry lookups and the comparison of
// document-level state).
#include <deque>
#include <map>
#include <string>

#include "corvanta/base/encoding.hpp"
#include "corvanta/base/hash.hpp"
#include "corvanta/base/quote.hpp"
#include "corvanta/document/records/json/all.hpp"
#include "corvanta/document/records/json/image.hpp"
#include "corvanta/document/tree/document.hpp"
#include "corvanta/document/tree/to_json.hpp"
#include "list_edits.hpp"

namespace corvanta::doc {

namespace {

constexpr std::uint32_t kMaxImageSide = 65535;
constexpr std::uint64_t kMaxImageBytes = 268435456;
constexpr std::uint64_t kMaxImageBase64 = kMaxImageBytes / 3 * 4 + 4;

template <class T>
Result<T, DocError> read_as(const json::Value& v, std::string_view context) {
    auto r = json::from_value<T>(v);
    if (!r.ok()) return Err{DocError::plain(std::string(context) + ": " + r.error().fmt())};
    return std::move(r).value();
}

// A record that must arrive as an object.
template <class T>
Result<T, DocError> read_object(const json::Value& v, std::string_view context, std::string_view expected) {
    if (!v.is_object()) {
        return Err{DocError::plain(std::string(context) + ": " +
                                   json::invalid_type(json::describe(v), expected).fmt())};
    }
    return read_as<T>(v, context);
}

DocError plain(std::string t) {
    return DocError::plain(std::move(t));
}

// An image key written inside an error: in double quotes, with quotes, backslashes and control characters
// escaped.
std::string quoted_key(std::string_view key) {
    return debug_quote(key);
}

bool valid_image_key(std::string_view key) {
    if (key.empty() || key.size() > 128) return false;
    for (unsigned char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_content_key(std::string_view key) {
    if (key.size() != 64) return false;
    for (unsigned char c : key) {
        if (!std::isxdigit(c)) return false;
    }
    return true;
}

// Moves the entries named by `order` to the front, in its order (each id takes the next unused entry
// of that id), followed by the rest in their old order.
template <class T, class Id>
void reorder(std::vector<T>& list, const std::vector<Id>& order) {
    std::map<Id, std::deque<std::size_t>> queues;
    for (std::size_t i = 0; i < list.size(); ++i)
        queues[Id(id_of(list[i]))].push_back(i);
    std::vector<bool> moved(list.size(), false);
    std::vector<T> out;
    out.reserve(list.size());
    for (const Id& id : order) {
        auto it = queues.find(id);
        if (it == queues.end() || it->second.empty()) continue;
        const std::size_t at = it->second.front();
        it->second.pop_front();
        moved[at] = true;
        out.push_back(std::move(list[at]));
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!moved[i]) out.push_back(std::move(list[i]));
    }
    list = std::move(out);
}

template <class T, class Id>
void put_in_list(std::vector<T>& list, const Id& id, T entry) {
    for (T& e : list) {
        if (id_of(e) == id) {
            e = std::move(entry);
            return;
        }
    }
    list.push_back(std::move(entry));
}

template <class T, class Id>
void remove_from_list(std::vector<T>& list, const Id& id) {
    std::erase_if(list, [&id](const T& e) { return id_of(e) == id; });
}

// Whether this change to the list goes through its index: the list is indexed once it has seen more
// changes in this run than a scan per change is worth.
template <class T, class Id>
bool through_index(ListIndex<Id>& x, const std::vector<T>& list) {
    if (x.indexed) return true;
    if (++x.changes <= ListIndex<Id>::kScanned) return false;
    x.forget();
    x.next_same.assign(list.size(), ListIndex<Id>::kNone);
    x.removed.assign(list.size(), false);
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto [it, added] = x.by_id.try_emplace(Id(id_of(list[i])), typename ListIndex<Id>::Places{i, i});
        if (!added) {
            x.next_same[it->second.last] = i;
            it->second.last = i;
        }
    }
    x.indexed = true;
    return true;
}

// Where a list is kept: the list itself, or a member of what is kept. `pick(*cow)` reads the list and
// `pick(cow.mut())` writes it, made private to this document first.
constexpr auto whole = [](auto& list) -> auto& {
    return list;
};
constexpr auto collections_of = [](auto& v) -> auto& {
    return v.collections;
};
constexpr auto variables_of = [](auto& v) -> auto& {
    return v.variables;
};

// Puts the entry in place of the first entry of its id, or at the end when there is none.
template <class T, class Id, class Held, class Pick>
void put_entry(ListIndex<Id>& x, Cow<Held>& cow, Pick pick, const Id& id, T entry) {
    if (!through_index(x, pick(*cow))) {
        put_in_list(pick(cow.mut()), id, std::move(entry));
        return;
    }
    std::vector<T>& list = pick(cow.mut());
    if (auto it = x.by_id.find(id); it != x.by_id.end()) {
        list[it->second.first] = std::move(entry);
        return;
    }
    x.by_id.emplace(id, typename ListIndex<Id>::Places{list.size(), list.size()});
    list.push_back(std::move(entry));
    x.next_same.push_back(ListIndex<Id>::kNone);
    x.removed.push_back(false);
}

// Removes every entry of the id; a list without one is left unwritten. Through the index, the entries are
// only marked: they leave the list when it is settled.
template <class Id, class Held, class Pick>
void remove_entry(ListIndex<Id>& x, Cow<Held>& cow, Pick pick, const Id& id) {
    if (!through_index(x, pick(*cow))) {
        if (list_has(pick(*cow), id)) remove_from_list(pick(cow.mut()), id);
        return;
    }
    auto it = x.by_id.find(id);
    if (it == x.by_id.end()) return;
    pick(cow.mut());  // private now, so that settling it later copies nothing
    for (std::size_t at = it->second.first; at != ListIndex<Id>::kNone; at = x.next_same[at]) {
        x.removed[at] = true;
        ++x.removed_count;
    }
    x.by_id.erase(it);
}

// Takes the marked entries out of the list, keeping the order of the rest, in one pass. The places have
// moved after that, so the index goes with them (the next change through it builds it again).
template <class Id, class Held, class Pick>
void settle(ListIndex<Id>& x, Cow<Held>& cow, Pick pick) {
    if (x.removed_count == 0) return;
    auto& list = pick(cow.mut());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (x.removed[i]) continue;
        if (kept != i) list[kept] = std::move(list[i]);
        ++kept;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
    x.forget();
}

DocError id_mismatch() {
    return plain("an entry's id must match the entry it is put at");
}

}  // namespace

std::string image_hash(std::string_view bytes) {
    const hash::Sha256Digest d = hash::Sha256().update(bytes).finish();
    return digest_hex(d);
}

json::Value image_to_json(const StoredImage& img) {
    ImageValue v;
    v.width = img.width;
    v.height = img.height;
    if (img.bytes) v.bytes = base64::encode(std::string_view(*img.bytes));
    return json::to_value(v);
}

json::Value dev_snapshot_to_json(const DevSnapshot& s) {
    return json::to_value(s);
}

Result<bool, DocError> Document::apply_doc_change(const Change& change) {
    ListEdits edits;
    auto r = apply_doc_change(change, edits);
    settle_lists(edits);
    return r;
}

Result<bool, DocError> Document::apply_doc_change(const Change& change, ListEdits& edits) {
    if (const auto* s = std::get_if<Change::SetDoc>(&change.v)) {
        CV_CHECK(apply_set_doc(*s, edits));
        return s->key == DocKey::Libraries;
    }
    if (const auto* p = std::get_if<Change::PutEntry>(&change.v)) {
        CV_CHECK(apply_put_entry(*p, edits));
        return false;
    }
    if (const auto* r = std::get_if<Change::RemoveEntry>(&change.v)) {
        CV_CHECK(apply_remove_entry(*r, edits));
        return false;
    }
    return Err{plain("not a document-level change")};
}

void Document::settle_lists(ListEdits& edits) {
    settle(edits.styles, styles_, whole);
    settle(edits.comments, comments_, whole);
    settle(edits.collections, variables_, collections_of);
    settle(edits.variables, variables_, variables_of);
}

Result<void, DocError> Document::apply_set_doc(const Change::SetDoc& s, ListEdits& edits) {
    const json::Value& v = s.value;
    switch (s.key) {
        case DocKey::Name:
            name_ = CV_TRY(decode_text(v, "name"));
            break;
        case DocKey::CurrentPage:
            current_page_ = CV_TRY(decode_optional_id(v, "current_page"));
            break;
        case DocKey::DocumentColors:
            document_colors_ = CV_TRY(read_as<std::vector<Color>>(v, "document_colors"));
            break;
        case DocKey::ColorProfile:
            color_profile_ = CV_TRY(read_as<ColorProfile>(v, "color_profile"));
            break;
        case DocKey::ImagePresets:
            image_presets_ = CV_TRY(read_as<std::vector<ImagePreset>>(v, "image_presets"));
            break;
        case DocKey::AnnotationCategories:
            annotation_categories_ =
                CV_TRY(read_as<std::optional<std::vector<AnnotationCategory>>>(v, "annotation_categories"));
            break;
        case DocKey::Libraries:
            libraries_ = CV_TRY(read_as<Libraries>(v, "libraries"));
            break;
        // A list replaced whole drops what the run kept about the old one; a reorder first takes out the
        // entries marked removed, then the places it moves leave the index behind.
        case DocKey::Styles:
            styles_ = CV_TRY(read_as<std::vector<Style>>(v, "list"));
            edits.styles.forget();
            break;
        case DocKey::StyleOrder: {
            auto order = CV_TRY(read_as<std::vector<std::string>>(v, "order"));
            settle(edits.styles, styles_, whole);
            reorder(styles_.mut(), order);
            edits.styles.forget();
            break;
        }
        case DocKey::Comments:
            comments_ = CV_TRY(read_as<std::vector<Comment>>(v, "list"));
            edits.comments.forget();
            break;
        case DocKey::CommentOrder: {
            auto order = CV_TRY(read_as<std::vector<std::uint64_t>>(v, "order"));
            settle(edits.comments, comments_, whole);
            reorder(comments_.mut(), order);
            edits.comments.forget();
            break;
        }
        case DocKey::Collections: {
            auto list = CV_TRY(read_as<std::vector<Collection>>(v, "list"));
            variables_.mut().collections = std::move(list);
            edits.collections.forget();
            break;
        }
        case DocKey::CollectionOrder: {
            auto order = CV_TRY(read_as<std::vector<std::string>>(v, "order"));
            settle(edits.collections, variables_, collections_of);
            reorder(variables_.mut().collections, order);
            edits.collections.forget();
            break;
        }
        case DocKey::Variables: {
            auto list = CV_TRY(read_as<std::vector<Variable>>(v, "list"));
            variables_.mut().variables = std::move(list);
            edits.variables.forget();
            break;
        }
        case DocKey::VariableOrder: {
            auto order = CV_TRY(read_as<std::vector<std::string>>(v, "order"));
            settle(edits.variables, variables_, variables_of);
            reorder(variables_.mut().variables, order);
            edits.variables.forget();
            break;
        }
        case DocKey::Kind:
            kind_ = CV_TRY(read_as<DocumentKind>(v, "kind"));
            break;
        case DocKey::Timer:
            timer_ = CV_TRY(read_as<std::optional<BoardTimer>>(v, "timer"));
            break;
        case DocKey::Vote:
            vote_ = CV_TRY(read_as<std::optional<Vote>>(v, "vote"));
            break;
        case DocKey::VoteHistory:
            vote_history_ = CV_TRY(read_as<std::vector<VoteRecord>>(v, "vote_history"));
            break;
    }
    return {};
}

Result<void, DocError> Document::apply_put_entry(const Change::PutEntry& p, ListEdits& edits) {
    const EntryRef& e = p.entry;
    const json::Value& v = p.value;
    switch (e.kind) {
        case EntryRef::Kind::Style: {
            Style s = CV_TRY(read_object<Style>(v, "entry", "struct Style"));
            if (s.id != e.text) return Err{id_mismatch()};
            put_entry(edits.styles, styles_, whole, e.text, std::move(s));
            break;
        }
        case EntryRef::Kind::CommentThread: {
            Comment c = CV_TRY(read_object<Comment>(v, "entry", "struct Comment"));
            if (c.id != e.number) return Err{id_mismatch()};
            put_entry(edits.comments, comments_, whole, e.number, std::move(c));
            break;
        }
        case EntryRef::Kind::VariableCollection: {
            Collection c = CV_TRY(read_as<Collection>(v, "entry"));
            if (c.id != e.text) return Err{id_mismatch()};
            put_entry(edits.collections, variables_, collections_of, e.text, std::move(c));
            break;
        }
        case EntryRef::Kind::Variable: {
            Variable x = CV_TRY(read_as<Variable>(v, "entry"));
            if (x.id != e.text) return Err{id_mismatch()};
            put_entry(edits.variables, variables_, variables_of, e.text, std::move(x));
            break;
        }
        case EntryRef::Kind::DevSnapshot: {
            DevSnapshot snap = CV_TRY(read_as<DevSnapshot>(v, "dev snapshot"));
            // {"nodes": [{.., "interactions": [..]}]}: what is stored must read back within the budget.
            for (const auto& n : snap.nodes) {
                if (3 + written_depth(n->interactions) > kMaxWrittenDepth)
                    return Err{plain("dev snapshot: recursion limit exceeded")};
            }
            dev_snapshots_.mut()[e.number] = std::make_shared<const DevSnapshot>(std::move(snap));
            break;
        }
        case EntryRef::Kind::Image:
            return put_image(e.text, v);
        case EntryRef::Kind::Ballot: {
            auto ids = CV_TRY(read_as<std::vector<NodeId>>(v, "ballot"));
            votes_.mut()[e.text] = std::move(ids);
            break;
        }
    }
    return {};
}

// An image entry: a key that can name an image, a size within bounds, base64 bytes within bounds and, for a
// content key, bytes that hash to it; a key already holding other bytes keeps them.
Result<void, DocError> Document::put_image(const std::string& key, const json::Value& v) {
    if (!valid_image_key(key)) {
        return Err{
            plain("image: " + quoted_key(key) + " can't name an image (1–128 letters, digits, - or _)")};
    }
    ImageValue iv = CV_TRY(read_as<ImageValue>(v, "image"));
    if (iv.width > kMaxImageSide || iv.height > kMaxImageSide) {
        return Err{plain("image: " + std::to_string(iv.width) + "×" + std::to_string(iv.height) +
                         " passes the " + std::to_string(kMaxImageSide) + " a side may be")};
    }
    if (iv.bytes.size() > kMaxImageBase64) {
        return Err{plain("image: base64 text longer than " + std::to_string(kMaxImageBase64) + " bytes for " +
                         std::to_string(kMaxImageBytes) + " of bytes")};
    }
    auto decoded = base64::decode(iv.bytes);
    if (!decoded.ok()) return Err{plain("image: " + decoded.error())};
    const auto& raw = decoded.value();
    if (raw.size() > kMaxImageBytes) {
        return Err{plain("image: " + std::to_string(raw.size()) + " bytes pass the " +
                         std::to_string(kMaxImageBytes) + " an image may be")};
    }
    auto bytes = std::make_shared<const std::string>(raw.begin(), raw.end());
    if (is_content_key(key) && image_hash(*bytes) != key) {
        return Err{plain("image: the bytes aren't what their key " + key + " hashes to")};
    }
    if (auto it = images_->find(key); it != images_->end()) {
        const auto& old = it->second.bytes;
        const std::string_view old_bytes = old ? std::string_view(*old) : std::string_view();
        if (old_bytes != *bytes) return Err{plain("image: " + key + " already holds other bytes")};
        bytes = old ? old : bytes;  // keep sharing the stored bytes
    }
    images_.mut()[key] = StoredImage{std::move(bytes), iv.width, iv.height};
    return {};
}

Result<void, DocError> Document::apply_remove_entry(const Change::RemoveEntry& r, ListEdits& edits) {
    const EntryRef& e = r.entry;
    switch (e.kind) {
        case EntryRef::Kind::Style:
            remove_entry(edits.styles, styles_, whole, e.text);
            break;
        case EntryRef::Kind::CommentThread:
            remove_entry(edits.comments, comments_, whole, e.number);
            break;
        case EntryRef::Kind::VariableCollection:
            remove_entry(edits.collections, variables_, collections_of, e.text);
            break;
        case EntryRef::Kind::Variable:
            remove_entry(edits.variables, variables_, variables_of, e.text);
            break;
        case EntryRef::Kind::DevSnapshot:
            if (dev_snapshots_->contains(e.number)) dev_snapshots_.mut().erase(e.number);
            break;
        case EntryRef::Kind::Image:
            if (!images_->contains(e.text)) break;
            settle(edits.styles, styles_, whole);  // styles removed earlier in the run use no image
            if (image_keys().contains(e.text)) return Err{plain("image: " + e.text + " is still in use")};
            images_.mut().erase(e.text);
            break;
        case EntryRef::Kind::Ballot:
            if (votes_->contains(e.text)) votes_.mut().erase(e.text);
            break;
    }
    return {};
}

}  // namespace corvanta::doc
