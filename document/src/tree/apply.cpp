// Applying lists of changes to a document and its position keys.
#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "corvanta/document/tree/document.hpp"
#include "list_edits.hpp"

namespace corvanta::doc {

namespace {

// A node without a key reads as the empty key, which sorts before all others. The view points into
// `keys`.
std::string_view key_of(const PositionKeys& keys, NodeId id) {
    const PositionKey* k = keys.lookup(id);
    return k != nullptr ? std::string_view(*k) : std::string_view();
}

// Where node `id` with key `key` goes among `children`: the siblings other than itself that sort before.
// `listed` says whether the node may stand in the list already (it is a child of that parent): a node
// being created, or moving in from another parent, is in no sound children list, and skipping the search
// keeps building a wide parent linear.
std::size_t sibling_index(std::span<const NodeId> children, std::string_view key, NodeId id,
                          const PositionKeys& keys, bool listed) {
    if (!listed) return insertion_index(children, key, id, keys);
    const auto it = std::find(children.begin(), children.end(), id);
    if (it == children.end()) return insertion_index(children, key, id, keys);
    const std::size_t at = static_cast<std::size_t>(it - children.begin());
    // Searching on both sides of the node's old entry leaves it out of its own comparison. If 9 in
    // [5, 9, 7] gets a key past both siblings, the parts [5] and [7] give 1 + 1 = 2, the index
    // counted as if 9 were out of the list.
    return insertion_index(children.subspan(0, at), key, id, keys) +
           insertion_index(children.subspan(at + 1), key, id, keys);
}

bool in_range(double v, double lo, double hi) {
    return v >= lo && v <= hi;
}

DocError no_parent_rule() {
    return DocError::plain("pages, and only pages, have no parent");
}

}  // namespace

// Applies the changes in order and stops at the first that fails, with the earlier ones left in
// place; a caller that needs all or nothing works on copies, as apply_change_list does. Page order
// and node bounds are dealt with once at the end, so a state in the middle of a run may break
// them.
Result<Applied, DocError> Document::apply_changes(PositionKeys& keys, const std::vector<Change>& changes,
                                                  std::size_t deleted_kept) {
    touched_.clear();
    Applied applied;
    std::set<NodeId> resort;
    bool libraries_changed = false;
    // Entries removed from the listed entries leave their lists once, when the run is over (also when it
    // stops at a failing change, so that even a dropped copy holds sound lists).
    ListEdits edits;
    struct Settle {
        Document& doc;
        ListEdits& edits;
        // `settle` is declared after `edits`, so it is destroyed first and still finds them alive.
        // On the normal path the call after the loop has settled the lists already.
        ~Settle() { doc.settle_lists(edits); }
    } settle{*this, edits};

    for (const Change& change : changes) {
        if (const auto* c = std::get_if<Change::CreateNode>(&change.v)) {
            CV_CHECK(apply_create(keys, *c, resort));
        } else if (const auto* s = std::get_if<Change::SetProp>(&change.v)) {
            CV_CHECK(apply_set_prop(keys, *s, resort));
        } else if (const auto* d = std::get_if<Change::DeleteNode>(&change.v)) {
            CV_CHECK(apply_delete(keys, *d, applied, deleted_kept, resort));
        } else {
            if (CV_TRY(apply_doc_change(change, edits))) libraries_changed = true;
        }
    }
    settle_lists(edits);

    // Must come before the closing checks, which read pages_: deleting the last page puts its id
    // in `resort`, the rebuild drops it, and check_touched then sees an empty list.
    if (!resort.empty() || libraries_changed) rebuild_page_list(keys, std::move(resort), libraries_changed);
    CV_CHECK(check_touched());
    touched_.clear();
    applied.deleted.keep_largest(deleted_kept);
    return applied;
}

// The node is built and filled in while detached, so a bad kind or property fails before the tree
// is written. The position key is stored last, once the node is in the tree.
Result<void, DocError> Document::apply_create(PositionKeys& keys, const Change::CreateNode& c,
                                              std::set<NodeId>& resort) {
    CV_CHECK(check_position_key(c.position));
    if (nodes_.contains(c.id))
        return Err{DocError::plain("node " + std::to_string(c.id) + " already exists")};
    NodeKind nk = CV_TRY(decode_kind(c.kind, "kind"));
    Node n = Node::new_node(c.id, std::move(nk), {}, 0, 0);
    for (const auto& [prop, value] : c.props) {
        if (prop == NodeProp::Kind) return Err{DocError::plain("a created node's kind is its own field")};
        CV_CHECK(set_prop(n, prop, value));
    }
    if (n.kind.kind() == NodeKind::Page) {
        if (c.parent) return Err{no_parent_rule()};
        CV_CHECK(insert_page_node(std::move(n)));
        resort.insert(c.id);
    } else {
        if (!c.parent) return Err{no_parent_rule()};
        const Node* p = node(*c.parent);
        if (p == nullptr) return Err{DocError::no_such_node(*c.parent)};
        const std::size_t at = sibling_index(p->children, c.position, c.id, keys, false);
        CV_CHECK(insert_node(std::move(n), *c.parent, at));
    }
    keys.insert_or_assign(c.id, c.position);
    return {};
}

// Parent, Position and Kind have their own methods because they bear on sibling order or the page
// rule. Their values are decoded first, so a malformed one fails before anything is written.
Result<void, DocError> Document::apply_set_prop(PositionKeys& keys, const Change::SetProp& s,
                                                std::set<NodeId>& resort) {
    switch (s.prop) {
        case NodeProp::Parent:
            return apply_set_parent(keys, s.id, CV_TRY(decode_optional_id(s.value, "parent")));
        case NodeProp::Position:
            return apply_set_position(keys, s.id, CV_TRY(decode_text(s.value, "position")), resort);
        case NodeProp::Kind:
            return apply_set_kind(s.id, CV_TRY(decode_kind(s.value, "kind")));
        default:
            if (!nodes_.contains(s.id)) return Err{DocError::no_such_node(s.id)};
            return set_prop(*node_mut(s.id), s.prop, s.value);
    }
}

// The node keeps its position key and is placed by it among the new siblings. For a page, setting
// no parent changes nothing and succeeds.
Result<void, DocError> Document::apply_set_parent(PositionKeys& keys, NodeId id,
                                                  std::optional<NodeId> parent) {
    const Node* n = node(id);
    if (n == nullptr) return Err{DocError::no_such_node(id)};
    if (n->kind.kind() == NodeKind::Page) {
        if (parent) return Err{no_parent_rule()};
        return {};
    }
    if (!parent) return Err{no_parent_rule()};
    const Node* p = node(*parent);
    if (p == nullptr) return Err{DocError::no_such_node(*parent)};
    // A node put under the parent it already has stands in that list, so its own entry must be
    // left out of the count.
    const std::size_t at = sibling_index(p->children, key_of(keys, id), id, keys, n->parent == *parent);
    CV_CHECK(move_node(id, *parent, at));
    return {};
}

Result<void, DocError> Document::apply_set_position(PositionKeys& keys, NodeId id, std::string key,
                                                    std::set<NodeId>& resort) {
    CV_CHECK(check_position_key(key));
    const Node* n = node(id);
    if (n == nullptr) return Err{DocError::no_such_node(id)};
    keys.insert_or_assign(id, key);
    // Without a parent there are no siblings to search; the new key takes effect when
    // rebuild_page_list sorts the pages.
    if (!n->parent) {
        resort.insert(id);
        return {};
    }
    const Node* p = node(*n->parent);
    if (p == nullptr) return Err{DocError::no_such_node(*n->parent)};
    const std::size_t at = sibling_index(p->children, key, id, keys, true);
    CV_CHECK(place_child(id, at));
    return {};
}

Result<void, DocError> Document::apply_set_kind(NodeId id, NodeKind kind) {
    Node* n = node_mut(id);
    if (n == nullptr) return Err{DocError::no_such_node(id)};
    // Pages have no parent and other nodes need one, so a kind that crossed this line would leave
    // the node in a place its new kind can't have.
    if ((n->kind.kind() == NodeKind::Page) != (kind.kind() == NodeKind::Page)) {
        return Err{DocError::plain("a node can't become or stop being a page")};
    }
    n->kind = std::move(kind);
    return {};
}

Result<void, DocError> Document::apply_delete(PositionKeys& keys, const Change::DeleteNode& d,
                                              Applied& applied, std::size_t deleted_kept,
                                              std::set<NodeId>& resort) {
    const Node* n = node(d.id);
    if (n == nullptr) return {};  // deleting what is gone already is no error
    // Read before remove_subtree, after which `n` may point at a node that is gone.
    const bool was_page = n->kind.kind() == NodeKind::Page;
    CV_CHECK(remove_subtree(d.id, &keys, &applied.deleted, deleted_kept));
    // The id no longer names a node. It is added so that the rebuild runs, which filters it out.
    if (was_page) resort.insert(d.id);
    return {};
}

// The page list, rebuilt as a set of candidates sorted like siblings.
void Document::rebuild_page_list(const PositionKeys& keys, std::set<NodeId> candidates,
                                 bool libraries_changed) {
    candidates.insert(pages_.begin(), pages_.end());
    // With new libraries, a page left out until now as the old store may belong in the list again,
    // though neither `resort` nor pages_ names it.
    if (libraries_changed) collect_parentless(candidates);
    const std::optional<NodeId> store = libraries_->store;
    std::vector<NodeId> list;
    for (NodeId id : candidates) {
        const Node* n = node(id);
        if (n != nullptr && n->kind.kind() == NodeKind::Page && !n->parent && store != id) list.push_back(id);
    }
    std::stable_sort(list.begin(), list.end(), [&keys](NodeId a, NodeId b) {
        const std::string_view ka = key_of(keys, a);
        const std::string_view kb = key_of(keys, b);
        // Equal keys fall back to the id, which makes the order definite: pages 4 with "b", 3 with
        // "a" and 2 with "a" come out as 2, 3, 4.
        if (ka != kb) return ka < kb;
        return a < b;
    });
    pages_ = std::move(list);
}

// The closing checks: at least one page, and every written node within its bounds.
Result<void, DocError> Document::check_touched() const {
    if (pages_.empty()) return Err{DocError::plain("a file needs at least one page")};
    for (NodeId id : touched_) {
        const Node* n = node(id);
        // A node written early in the run may have been deleted later in it.
        if (n == nullptr) continue;
        if (!n->children.empty() && !is_container(n->kind.kind())) {
            return Err{DocError::plain(std::to_string(id) + " can't contain layers")};
        }
        if (!in_range(n->width, 0, 1e9) || !in_range(n->height, 0, 1e9)) {
            return Err{DocError::plain(std::to_string(id) + " has an invalid size")};
        }
        for (double t : n->transform) {
            if (!std::isfinite(t) || std::fabs(t) > 1e9)
                return Err{DocError::plain(std::to_string(id) + " has an invalid transform")};
        }
        if (!std::isfinite(n->opacity) || n->opacity < 0 || n->opacity > 1) {
            return Err{DocError::plain(std::to_string(id) + " has an invalid opacity")};
        }
    }
    return {};
}

// Tries the whole list on copies first. If that fails, it applies the changes one by one and drops
// only failing image puts and removals. With three changes and a failing image put in the middle,
// it returns 1 and `changes` holds the first and third. On an error, the changes before the
// failing one stay applied and have been moved out of `changes`.
Result<std::size_t, DocError> Document::apply_change_list(PositionKeys& keys, std::vector<Change>& changes) {
    {
        Document copy = *this;
        PositionKeys keys_copy = keys;
        if (copy.apply_changes(keys_copy, changes).ok()) {
            *this = std::move(copy);
            keys = std::move(keys_copy);
            return std::size_t{0};
        }
    }
    std::vector<Change> kept;
    kept.reserve(changes.size());
    std::size_t dropped = 0;
    for (Change& c : changes) {
        // Each change now runs alone, so it must also pass the closing checks alone. The copies
        // keep a failed attempt from leaving traces.
        Document copy = *this;
        PositionKeys keys_copy = keys;
        std::vector<Change> one{c};
        auto r = copy.apply_changes(keys_copy, one);
        if (r.ok()) {
            *this = std::move(copy);
            keys = std::move(keys_copy);
            kept.push_back(std::move(c));
            continue;
        }
        const EntryRef* e = nullptr;
        if (const auto* p = std::get_if<Change::PutEntry>(&c.v)) e = &p->entry;
        if (const auto* m = std::get_if<Change::RemoveEntry>(&c.v)) e = &m->entry;
        if (e != nullptr && e->kind == EntryRef::Kind::Image) {
            ++dropped;
            continue;
        }
        return Err{std::move(r).error()};
    }
    changes = std::move(kept);
    return dropped;
}

}  // namespace corvanta::doc
