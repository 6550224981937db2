// Document-level values, entry lookups and the comparison of document-level state.
#include <map>
#include <set>
#include <string>

#include "corvanta/document/records/json/all.hpp"
#include "corvanta/document/tree/document.hpp"
#include "corvanta/document/tree/to_json.hpp"
#include "list_edits.hpp"

namespace corvanta::doc {

// ---------------------------------------------------------------------- values

namespace {

// Keeps list order, so styles b, a give [b, a]. The order keys in doc_value and the order change
// in diff_list both use this, which keeps them in one form.
template <class T>
json::Value ids_of(const std::vector<T>& list) {
    json::Array a;
    a.reserve(list.size());
    for (const T& e : list)
        a.emplace_back(id_of(e));
    return json::Value(std::move(a));
}

}  // namespace

// The four lists have a pair of keys each: one gives the whole records, the other just their ids
// in order. diff_doc_keys takes the new side's value from here, so a key compared there needs a
// case here.
Result<json::Value, DocError> Document::doc_value(DocKey key) const {
    switch (key) {
        case DocKey::Name:
            return json::Value(name_);
        case DocKey::CurrentPage:
            return current_page_ ? json::Value(*current_page_) : json::Value();
        case DocKey::DocumentColors:
            return json::to_value(*document_colors_);
        case DocKey::ColorProfile:
            return json::to_value(color_profile_);
        case DocKey::ImagePresets:
            return json::to_value(*image_presets_);
        case DocKey::AnnotationCategories:
            return json::to_value(*annotation_categories_);
        case DocKey::Libraries:
            return json::to_value(*libraries_);
        case DocKey::Styles:
            return json::to_value(*styles_);
        case DocKey::StyleOrder:
            return ids_of(*styles_);
        case DocKey::Comments:
            return json::to_value(*comments_);
        case DocKey::CommentOrder:
            return ids_of(*comments_);
        case DocKey::Collections:
            return json::to_value(variables_->collections);
        case DocKey::CollectionOrder:
            return ids_of(variables_->collections);
        case DocKey::Variables:
            return json::to_value(variables_->variables);
        case DocKey::VariableOrder:
            return ids_of(variables_->variables);
        case DocKey::Kind:
            return json::to_value(kind_);
        case DocKey::Timer:
            return json::to_value(timer_);
        case DocKey::Vote:
            return json::to_value(vote_);
        case DocKey::VoteHistory:
            return json::to_value(*vote_history_);
    }
    return json::Value();
}

namespace {

// Linear scan returning a pointer into the list, so it holds only until the list is changed. When
// an id is repeated, the first record wins.
template <class T, class Id>
const T* first_with(const std::vector<T>& list, const Id& id) {
    for (const T& e : list) {
        if (id_of(e) == id) return &e;
    }
    return nullptr;
}

}  // namespace

// An empty optional in a successful Result means there is nothing to read; it isn't an error. That
// covers a dev snapshot key stored with a null pointer. change_from_target turns an empty entry
// value into a removal.
Result<std::optional<json::Value>, DocError> Document::entry_value(const EntryRef& e) const {
    using R = std::optional<json::Value>;
    switch (e.kind) {
        case EntryRef::Kind::Style:
            if (const auto* s = first_with(*styles_, e.text)) return R(json::to_value(*s));
            break;
        case EntryRef::Kind::CommentThread:
            if (const auto* c = first_with(*comments_, e.number)) return R(json::to_value(*c));
            break;
        case EntryRef::Kind::VariableCollection:
            if (const auto* c = first_with(variables_->collections, e.text)) return R(json::to_value(*c));
            break;
        case EntryRef::Kind::Variable:
            if (const auto* v = first_with(variables_->variables, e.text)) return R(json::to_value(*v));
            break;
        case EntryRef::Kind::DevSnapshot:
            if (auto it = dev_snapshots_->find(e.number); it != dev_snapshots_->end() && it->second) {
                return R(dev_snapshot_to_json(*it->second));
            }
            break;
        case EntryRef::Kind::Image:
            if (auto it = images_->find(e.text); it != images_->end()) return R(image_to_json(it->second));
            break;
        case EntryRef::Kind::Ballot:
            if (auto it = votes_->find(e.text); it != votes_->end()) return R(json::to_value(it->second));
            break;
    }
    return R();
}

// Looks in the same key field as entry_value but converts nothing to JSON. For a dev snapshot the
// key alone counts, whatever the pointer holds.
bool Document::has_entry(const EntryRef& e) const {
    switch (e.kind) {
        case EntryRef::Kind::Style:
            return list_has(*styles_, e.text);
        case EntryRef::Kind::CommentThread:
            return list_has(*comments_, e.number);
        case EntryRef::Kind::VariableCollection:
            return list_has(variables_->collections, e.text);
        case EntryRef::Kind::Variable:
            return list_has(variables_->variables, e.text);
        case EntryRef::Kind::DevSnapshot:
            return dev_snapshots_->contains(e.number);
        case EntryRef::Kind::Image:
            return images_->contains(e.text);
        case EntryRef::Kind::Ballot:
            return votes_->contains(e.text);
    }
    return false;
}

// References come out in list order, and repeated ids are kept. Images, ballots and dev snapshots
// live in maps and have no case here.
std::vector<EntryRef> Document::list_entries(DocList list) const {
    std::vector<EntryRef> out;
    switch (list) {
        case DocList::Styles:
            for (const auto& s : *styles_)
                out.push_back(EntryRef::style(s.id));
            break;
        case DocList::Comments:
            for (const auto& c : *comments_)
                out.push_back(EntryRef::comment_thread(c.id));
            break;
        case DocList::Collections:
            for (const auto& c : variables_->collections)
                out.push_back(EntryRef::variable_collection(c.id));
            break;
        case DocList::Variables:
            for (const auto& v : variables_->variables)
                out.push_back(EntryRef::variable(v.id));
            break;
    }
    return out;
}

// A value becomes the write that sets it. Without one, an entry becomes a removal, while a
// property or document key gives nullopt, so callers must check the result before using it.
std::optional<Change> change_from_target(const ChangeTarget& t, const std::optional<json::Value>& value) {
    switch (t.kind) {
        case ChangeTarget::Kind::Entry:
            if (value) return Change(Change::PutEntry{t.entry, *value});
            return Change(Change::RemoveEntry{t.entry});
        case ChangeTarget::Kind::Prop:
            if (value) return Change(Change::SetProp{t.node, t.prop, *value});
            return std::nullopt;
        case ChangeTarget::Kind::Doc:
            if (value) return Change(Change::SetDoc{t.key, *value});
            return std::nullopt;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------- comparison

namespace {

// The id type picks the overload: text ids fill text and leave number 0, numeric ids fill number
// and leave text empty. entry_value and has_entry read back the same field for each kind.
EntryRef ref_for(EntryRef::Kind k, const std::string& id) {
    return EntryRef{k, id, 0};
}
EntryRef ref_for(EntryRef::Kind k, std::uint64_t id) {
    return EntryRef{k, {}, id};
}

// Stops at the first id that insert reports as already there. The front() call sits inside
// decltype and is never run, so an empty list is fine and gives false.
template <class T>
bool has_repeats(const std::vector<T>& list) {
    using Id = std::remove_cvref_t<decltype(id_of(list.front()))>;
    std::set<Id> seen;
    for (const T& e : list) {
        if (!seen.insert(id_of(e)).second) return true;
    }
    return false;
}

// Emits puts for new or altered records, then removals, then an order change if one is still
// needed. Old a, b, c and new c, a, d give put d, remove b and the order c, a, d.
template <class T>
void diff_list(const std::vector<T>& old_list, const std::vector<T>& new_list, DocKey whole, DocKey order_key,
               EntryRef::Kind kind, std::vector<Change>& out) {
    if (old_list == new_list) return;
    // Ids can't tell repeated records apart, so changes by entry would be ambiguous. A repeat on
    // either side sends the whole new list, and nothing else is emitted for it.
    if (has_repeats(old_list) || has_repeats(new_list)) {
        out.push_back(Change::SetDoc{whole, json::to_value(new_list)});
        return;
    }
    using Id = std::remove_cvref_t<decltype(id_of(new_list.front()))>;
    std::map<Id, const T*> old_by_id;
    for (const T& e : old_list)
        old_by_id.emplace(id_of(e), &e);
    std::set<Id> new_ids;
    for (const T& e : new_list)
        new_ids.insert(id_of(e));
    for (const T& e : new_list) {
        auto it = old_by_id.find(id_of(e));
        if (it != old_by_id.end() && *it->second == e) continue;
        out.push_back(Change::PutEntry{ref_for(kind, id_of(e)), json::to_value(e)});
    }
    for (const T& e : old_list) {
        if (!new_ids.contains(id_of(e))) out.push_back(Change::RemoveEntry{ref_for(kind, id_of(e))});
    }
    // The order expected after the changes above: surviving entries in old order, then added ones
    // in new order. It holds if a put of a known id stays in place and a put of an unknown id
    // appends. From a, b, c to a, c, d this already gives a, c, d, so no order change is sent.
    std::vector<Id> left;
    for (const T& e : old_list) {
        if (new_ids.contains(id_of(e))) left.push_back(id_of(e));
    }
    for (const T& e : new_list) {
        if (!old_by_id.contains(id_of(e))) left.push_back(id_of(e));
    }
    std::vector<Id> wanted;
    for (const T& e : new_list)
        wanted.push_back(id_of(e));
    if (left != wanted) out.push_back(Change::SetDoc{order_key, ids_of(new_list)});
}

// Maps have no order to restore, so puts and removals are enough. equal and write are passed in
// because snapshots sit behind pointers that may be null, while images and ballots are compared
// directly.
template <class K, class V, class Eq, class Write>
void diff_map(const std::map<K, V>& old_map, const std::map<K, V>& new_map, EntryRef::Kind kind, Eq&& equal,
              Write&& write, std::vector<Change>& out) {
    for (const auto& [k, v] : new_map) {
        auto it = old_map.find(k);
        if (it != old_map.end() && equal(it->second, v)) continue;
        out.push_back(Change::PutEntry{ref_for(kind, k), write(v)});
    }
    for (const auto& [k, v] : old_map) {
        if (!new_map.contains(k)) out.push_back(Change::RemoveEntry{ref_for(kind, k)});
    }
}

}  // namespace

// Expresses the document as changes from an empty one. Nodes come before document values, so the
// current page and the libraries' store name nodes already written. A node without an entry in
// keys gets an empty position string.
Result<std::vector<Change>, DocError> Document::full_state(const PositionKeys& keys) const {
    std::vector<Change> out;
    out.reserve(nodes_.size() + 8);
    auto write_subtree = [&](NodeId root) -> Result<void, DocError> {
        for (NodeId id : subtree(root)) {
            const PositionKey* k = keys.lookup(id);
            out.push_back(CV_TRY(diff_node(*node(id), k != nullptr ? *k : std::string())));
        }
        return {};
    };
    // A page listed twice (a loaded file may list one so) is written once: a second create would fail.
    std::set<NodeId> written;
    for (NodeId page : pages_) {
        if (written.insert(page).second) CV_CHECK(write_subtree(page));
    }
    // Pages outside the page list, such as the libraries' store, are written too. parentless_ids
    // leaves out listed pages, so none is written twice; parentless nodes of other kinds are
    // skipped.
    for (NodeId id : parentless_ids()) {
        if (node(id)->kind.kind() == NodeKind::Page) CV_CHECK(write_subtree(id));
    }
    // The baseline has an empty name and default values, so a value equal to its default yields no
    // change.
    CV_CHECK(diff_doc_keys(Document::new_empty(""), *this, out));
    return out;
}

// Appends the document-level changes that lead from a to b and leaves nodes to the caller. Values
// are read from b, so swapping the arguments gives the reverse changes.
Result<void, DocError> Document::diff_doc_keys(const Document& a, const Document& b,
                                               std::vector<Change>& out) {
    auto single = [&](DocKey key, bool equal) -> Result<void, DocError> {
        if (!equal) out.push_back(Change::SetDoc{key, CV_TRY(b.doc_value(key))});
        return {};
    };
    CV_CHECK(single(DocKey::Name, a.name_ == b.name_));
    CV_CHECK(single(DocKey::CurrentPage, a.current_page_ == b.current_page_));
    CV_CHECK(single(DocKey::DocumentColors, a.document_colors_ == b.document_colors_));
    CV_CHECK(single(DocKey::ColorProfile, a.color_profile_ == b.color_profile_));
    CV_CHECK(single(DocKey::ImagePresets, a.image_presets_ == b.image_presets_));
    CV_CHECK(single(DocKey::AnnotationCategories, a.annotation_categories_ == b.annotation_categories_));
    CV_CHECK(single(DocKey::Libraries, a.libraries_ == b.libraries_));
    CV_CHECK(single(DocKey::Kind, a.kind_ == b.kind_));
    CV_CHECK(single(DocKey::Timer, a.timer_ == b.timer_));
    CV_CHECK(single(DocKey::Vote, a.vote_ == b.vote_));
    CV_CHECK(single(DocKey::VoteHistory, a.vote_history_ == b.vote_history_));
    // Going through diff_list lets one edited style send one PutEntry instead of the whole list.
    // Of the two keys, the first serves a full rewrite and the second an order change.
    diff_list(*a.styles_, *b.styles_, DocKey::Styles, DocKey::StyleOrder, EntryRef::Kind::Style, out);
    diff_list(*a.comments_, *b.comments_, DocKey::Comments, DocKey::CommentOrder,
              EntryRef::Kind::CommentThread, out);
    diff_list(a.variables_->collections, b.variables_->collections, DocKey::Collections,
              DocKey::CollectionOrder, EntryRef::Kind::VariableCollection, out);
    diff_list(a.variables_->variables, b.variables_->variables, DocKey::Variables, DocKey::VariableOrder,
              EntryRef::Kind::Variable, out);
    diff_map(
        *a.dev_snapshots_, *b.dev_snapshots_, EntryRef::Kind::DevSnapshot,
        [](const auto& x, const auto& y) { return x == y || (x && y && *x == *y); },
        [](const auto& s) { return s ? dev_snapshot_to_json(*s) : json::Value(); }, out);
    diff_map(
        *a.images_, *b.images_, EntryRef::Kind::Image,
        [](const StoredImage& x, const StoredImage& y) { return x == y; },
        [](const StoredImage& s) { return image_to_json(s); }, out);
    diff_map(
        *a.votes_, *b.votes_, EntryRef::Kind::Ballot, [](const auto& x, const auto& y) { return x == y; },
        [](const auto& v) { return json::to_value(v); }, out);
    return {};
}

}  // namespace corvanta::doc
