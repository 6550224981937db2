// The document core and its tree operations.
#include "corvanta/document/tree/document.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "corvanta/document/records/entry_id.hpp"
#include "corvanta/document/tree/text_ops.hpp"
#include "node_payloads.hpp"

namespace corvanta::doc {

namespace {

void erase_all(std::vector<NodeId>& list, NodeId id) {
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

}  // namespace

Document::Document() = default;
// Copies go member by member and keep sharing nodes through NodePtr. That is why the node writes
// below check sole_owner and clone a shared node first.
Document::Document(const Document& o) = default;
Document::Document(Document&& o) noexcept = default;
Document& Document::operator=(const Document& o) = default;
Document& Document::operator=(Document&& o) noexcept = default;
Document::~Document() = default;

std::string TreeError::fmt() const {
    switch (kind) {
        case Kind::Missing:
            return "no such node " + std::to_string(node);
        case Kind::NotContainer:
            return std::to_string(node) + " can't contain children";
        case Kind::Cycle:
            return "moving " + std::to_string(node) + " into " + std::to_string(parent) +
                   " would create a cycle";
        case Kind::Text:
            break;
    }
    return text;
}

// Gate for insert_node and move_node. The default answers no, so a new kind takes no children
// until it is listed here.
bool is_container(NodeKind::Index k) {
    switch (k) {
        case NodeKind::Page:
        case NodeKind::Frame:
        case NodeKind::Group:
        case NodeKind::Section:
        case NodeKind::BooleanOp:
        case NodeKind::Component:
        case NodeKind::ComponentSet:
        case NodeKind::Instance:
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------------- core

Document Document::new_empty(std::string name) {
    Document d;
    d.name_ = std::move(name);
    return d;
}

std::optional<NodeId> Document::fresh_id() {
    return fresh_node_id(next_id_, id_client_, [this](NodeId id) { return nodes_.contains(id); });
}

// Appends the page and marks it touched but leaves current_page_ alone; a caller that wants it
// current must set that, as repair does.
Result<NodeId, DocError> Document::add_page(std::string page_name) {
    const auto id = fresh_id();
    if (!id) return Err{DocError::plain("no fresh node id is left")};
    Node n = Node::new_node(*id, NodeKind(kind::Page{}), std::move(page_name), 0, 0);
    nodes_.insert(*id, std::make_shared<Node>(std::move(n)));
    touched_.insert(*id);
    pages_.push_back(*id);
    return *id;
}

const Node* Document::node(NodeId id) const {
    const NodePtr* p = nodes_.lookup(id);
    return p != nullptr ? p->get() : nullptr;
}

// Changes made through this pointer are recorded, as the id goes into touched_, and another
// Document sharing the node keeps its old contents. A missing id returns null and records nothing.
Node* Document::node_mut(NodeId id) {
    NodePtr* p = nodes_.find_mut(id);
    if (p == nullptr) return nullptr;
    // find_mut made the map path private, so a count of one means no other copy holds this node.
    if (!sole_owner(*p)) *p = std::make_shared<Node>(**p);
    touched_.insert(id);
    return p->get();
}

void Document::put_stored_image(const std::string& key, StoredImage image) {
    images_.mut()[key] = std::move(image);
}

void Document::set_id_client(ClientId client) {
    // The new counter is worked out from the old client as well as the new one, so id_client_ must
    // be overwritten last.
    next_id_ = next_id_for_client(nodes_, next_id_, id_client_, client);
    id_client_ = client;
}

// Gives 0 when no usable id exists. The reserved client part is never returned, however high: with
// client parts 3, 7 and the reserved one in use, the answer is 7.
ClientId Document::highest_client_id() const {
    ClientId best = 0;
    auto consider = [&best](std::optional<std::uint64_t> n) {
        if (!n) return;
        const ClientId c = client_part(*n);
        if (c != kReservedClientId && c > best) best = c;
    };
    // Nodes are ordered by id, so the highest usable client part is found from the top.
    for (auto it = nodes_.end(); it != nodes_.begin();) {
        --it;
        const ClientId c = client_part(it.key());
        if (c != kReservedClientId) {
            consider(it.key());
            break;
        }
    }
    // These lists keep their own order, so they are scanned in full. A text id that yields no
    // number is ignored by consider.
    for (const Comment& c : *comments_)
        consider(c.id);
    for (const Style& s : *styles_)
        consider(entry_id_number(s.id, kStyleIdPrefix));
    for (const Variable& v : variables_->variables)
        consider(entry_id_number(v.id, kVariableIdPrefix));
    for (const Collection& c : variables_->collections) {
        consider(entry_id_number(c.id, kCollectionIdPrefix));
        for (const Mode& m : c.modes)
            consider(mode_id_number(m.id));
    }
    return best;
}

namespace {

void add_image_keys(const std::vector<Paint>& paints, std::set<std::string>& out) {
    for (const Paint& p : paints) {
        if (const auto* img = std::get_if<ImagePaint>(&p.kind)) out.insert(img->image);
    }
}

void add_text_and_vector_image_keys(const Node& n, std::set<std::string>& out) {
    if (n.kind.kind() == NodeKind::Vector) {
        if (auto net = payload::vector_network(n)) {
            for (const Region& r : net->regions) {
                if (r.fills) add_image_keys(*r.fills, out);
            }
        }
    } else if (n.kind.kind() == NodeKind::Text) {
        if (auto t = payload::text_data(n)) {
            if (t->style.fills) add_image_keys(*t->style.fills, out);
            for (const StyleRun& r : t->runs) {
                if (r.style.fills) add_image_keys(*r.style.fills, out);
            }
        }
    }
}

}  // namespace

// Gathers the keys that paints refer to, in nodes and in paint styles. It doesn't look at images_,
// so a returned key may have no stored image, and a stored image may be absent here.
std::set<std::string> Document::image_keys() const {
    std::set<std::string> out;
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
        const Node& n = *it.value();
        add_image_keys(n.fills, out);
        add_image_keys(n.strokes, out);
        add_text_and_vector_image_keys(n, out);
    }
    for (const Style& s : *styles_) {
        if (const auto* p = std::get_if<StylePaints>(&s.kind)) add_image_keys(p->paints, out);
    }
    return out;
}

// ---------------------------------------------------------------------- tree

Result<NodeId, TreeError> Document::insert_page_node(Node n) {
    if (n.kind.kind() != NodeKind::Page)
        return Err{TreeError::with_text(std::to_string(n.id) + " is not a page")};
    const NodeId id = n.id;
    if (nodes_.contains(id))
        return Err{TreeError::with_text("node " + std::to_string(id) + " already exists")};
    next_id_ = next_id_after_insert(next_id_, id_client_, id);
    // A page starts as a root without children, whatever n held. Children are added later through
    // insert_node, which sets both sides of the link.
    n.parent.reset();
    n.children.clear();
    nodes_.insert(id, std::make_shared<Node>(std::move(n)));
    touched_.insert(id);
    pages_.push_back(id);
    return id;
}

// The checks come before the first write, so a refusal leaves the document unchanged.
Result<NodeId, TreeError> Document::insert_node(Node n, NodeId parent, std::optional<std::size_t> index) {
    const Node* p = node(parent);
    if (p == nullptr) return Err{TreeError::missing(parent)};
    if (!is_container(p->kind.kind())) return Err{TreeError::not_container(parent)};
    const NodeId id = n.id;
    if (nodes_.contains(id))
        return Err{TreeError::with_text("node " + std::to_string(id) + " already exists")};
    next_id_ = next_id_after_insert(next_id_, id_client_, id);
    n.parent = parent;
    nodes_.insert(id, std::make_shared<Node>(std::move(n)));
    touched_.insert(id);
    Node* pm = node_mut(parent);
    auto& kids = pm->children;
    // An index equal to the size inserts at the end, and a missing or larger one appends: with
    // three children, 3 and 7 both land last.
    if (index && *index <= kids.size()) {
        kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(*index), id);
    } else {
        kids.push_back(id);
    }
    return id;
}

// Checks everything before the first write, so an error leaves the tree as it was. On success the
// old parent, the new parent and the node itself are marked touched.
Result<void, TreeError> Document::move_node(NodeId id, NodeId parent, std::size_t index) {
    const Node* n = node(id);
    if (n == nullptr) return Err{TreeError::missing(id)};
    if (n->kind.kind() == NodeKind::Page) return Err{TreeError::with_text("pages can't be moved into nodes")};
    const Node* p = node(parent);
    if (p == nullptr) return Err{TreeError::missing(parent)};
    if (!is_container(p->kind.kind())) return Err{TreeError::not_container(parent)};
    if (id == parent) return Err{TreeError::cycle(id, parent)};
    // Walk up from the new parent, bounded by the number of nodes so that a damaged tree can't loop.
    {
        // Moving a node under its own descendant would cut the branch off from its page. In a
        // chain 1, 2, 3, moving 2 into 3 starts at 3, finds parent 2 and fails. A parent id that
        // leads nowhere ends the walk without an error.
        const Node* cur = p;
        std::size_t steps = nodes_.size();
        while (cur->parent) {
            if (steps == 0) return Err{TreeError::cycle(id, parent)};
            --steps;
            const NodeId up = *cur->parent;
            if (up == id) return Err{TreeError::cycle(id, parent)};
            cur = node(up);
            if (cur == nullptr) break;
        }
    }
    // The old link goes before the index is applied, so within one parent the index counts
    // positions without the moved node: A, B, C with A sent to 1 gives B, A, C. A larger index is
    // cut to the end.
    const std::optional<NodeId> old_parent = n->parent;
    if (old_parent) {
        if (Node* op = node_mut(*old_parent)) erase_all(op->children, id);
    }
    Node* pm = node_mut(parent);
    auto& kids = pm->children;
    kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(std::min(index, kids.size())), id);
    node_mut(id)->parent = parent;
    return {};
}

// Reorders a child under the parent it already names, with the same index meaning as move_node.
// Just the parent is touched, and a parent list that lacked the child gains it.
Result<void, TreeError> Document::place_child(NodeId id, std::size_t index) {
    const Node* n = node(id);
    if (n == nullptr) return Err{TreeError::missing(id)};
    if (!n->parent) return Err{TreeError::with_text("page")};
    const NodeId parent = *n->parent;
    if (!nodes_.contains(parent)) return Err{TreeError::missing(parent)};
    Node* pm = node_mut(parent);
    auto& kids = pm->children;
    erase_all(kids, id);
    kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(std::min(index, kids.size())), id);
    return {};
}

Result<void, TreeError> Document::delete_node(NodeId id) {
    return remove_subtree(id, nullptr, nullptr, 0);
}

// keys and removed may be null; when given, each removed id is dropped from the first and added to
// the second. Removed ids don't go into touched_, but the former parent does.
Result<void, TreeError> Document::remove_subtree(NodeId id, PositionKeys* keys, NodeIdSet* removed,
                                                 std::size_t kept) {
    const Node* n = node(id);
    if (n == nullptr) return Err{TreeError::missing(id)};
    const std::optional<NodeId> parent = n->parent;
    if (n->kind.kind() == NodeKind::Page) {
        // The last page is refused before anything changes. If the current page is the one
        // removed, the first page still listed takes its place.
        if (pages_.size() < 2) return Err{TreeError::with_text("a file needs at least one page")};
        erase_all(pages_, id);
        if (current_page_ == id)
            current_page_ = pages_.empty() ? std::nullopt : std::optional<NodeId>(pages_.front());
    }
    if (parent) {
        if (Node* pm = node_mut(*parent)) erase_all(pm->children, id);
    }
    // The subtree in pre-order, as subtree() lists it, each node taken out as it is reached. A node being
    // walked is held by the walk, so its children are read where they are, never copied: a frame of a
    // million layers costs no list of a million ids. An id reached again (a broken tree) finds nothing.
    struct Walk {
        NodePtr node;
        std::size_t next = 0;
    };
    std::vector<Walk> stack;
    std::size_t count = 0;
    auto take = [&](NodeId at) {
        const NodePtr* p = nodes_.lookup(at);
        if (p == nullptr) return;
        // p points into the map entry that erase destroys, so a second owner is taken first. A
        // leaf needs no stack entry, and this reference to it ends with take.
        NodePtr held = *p;
        nodes_.erase(at);
        if (keys != nullptr) keys->erase(at);
        if (removed != nullptr) removed->insert_keeping(at, kept);
        ++count;
        if (!held->children.empty()) stack.push_back({std::move(held), 0});
    };
    take(id);
    while (!stack.empty() && count < kSubtreeCap) {
        Walk& top = stack.back();
        if (top.next == top.node->children.size()) {
            stack.pop_back();
            continue;
        }
        // The child id is read and next advanced before take runs. take may push to the stack and
        // move its storage, so top mustn't be used after this call.
        take(top.node->children[top.next++]);
    }
    return {};
}

// Puts a parent before its children: 1 with children 2 and 3, and 2 with child 4, gives 1, 2, 4,
// 3. A missing root gives an empty list. Repeated ids aren't filtered, so in a cyclic tree the cap
// ends the loop.
std::vector<NodeId> Document::subtree(NodeId id) const {
    std::vector<NodeId> out;
    std::vector<NodeId> stack{id};
    while (!stack.empty() && out.size() < kSubtreeCap) {
        const NodeId cur = stack.back();
        stack.pop_back();
        const Node* n = node(cur);
        if (n == nullptr) continue;
        out.push_back(cur);
        // Pushed in reverse so that the first child is on top and comes out next.
        stack.insert(stack.end(), n->children.rbegin(), n->children.rend());
    }
    return out;
}

// A result above `most` just means more than that, not the real size: a root with five children
// and most 3 returns 6, whatever lies deeper. Listed children count even if their nodes are
// missing.
std::size_t Document::subtree_size(NodeId id, std::size_t most) const {
    if (node(id) == nullptr) return 0;
    // Every id on the stack is counted when pushed, so the walk stops as soon as the count passes `most`
    // and never lists more than `most` ids.
    std::size_t count = 1;
    std::vector<NodeId> stack{id};
    while (!stack.empty() && count <= most) {
        const Node* n = node(stack.back());
        stack.pop_back();
        if (n == nullptr) continue;
        count += n->children.size();
        if (count > most) break;
        stack.insert(stack.end(), n->children.begin(), n->children.end());
    }
    return count;
}

namespace {

// Every node reachable from the parentless pages through children that name their parent back.
std::set<NodeId> reachable_set(const Document& d) {
    std::set<NodeId> reached;
    std::vector<NodeId> stack;
    for (auto it = d.nodes().begin(); it != d.nodes().end(); ++it) {
        const Node& n = *it.value();
        if (n.kind.kind() != NodeKind::Page || n.parent) continue;
        if (!reached.insert(it.key()).second) continue;
        stack.push_back(it.key());
        while (!stack.empty()) {
            const NodeId cur = stack.back();
            stack.pop_back();
            const Node* cn = d.node(cur);
            for (auto c = cn->children.rbegin(); c != cn->children.rend(); ++c) {
                const Node* child = d.node(*c);
                // Requiring the child to name cur means a node is entered from its own parent
                // alone, so a closed loop with no page above it stays out of the result.
                if (child == nullptr || child->parent != cur || reached.contains(*c)) continue;
                reached.insert(*c);
                stack.push_back(*c);
            }
        }
    }
    return reached;
}

}  // namespace

// Changes nothing; an empty result means no problem was found. Texts past kMaxTreeProblems are
// dropped. One bad link can give several lines: if 4 lists 9 but 9 names 6, which doesn't list it,
// both ends are reported.
std::vector<std::string> Document::check_tree() const {
    std::vector<std::string> problems;
    auto add = [&problems](std::string p) {
        if (problems.size() < kMaxTreeProblems) problems.push_back(std::move(p));
    };
    std::set<std::pair<NodeId, NodeId>> listed;
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
        for (NodeId c : it.value()->children)
            listed.emplace(it.key(), c);
    }
    const std::set<NodeId> page_set(pages_.begin(), pages_.end());
    const std::optional<NodeId> store = libraries_->store;
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
        const NodeId k = it.key();
        const Node& n = *it.value();
        if (n.id != k) add("node key " + std::to_string(k) + " has id " + std::to_string(n.id));
        std::set<NodeId> seen;
        for (NodeId c : n.children) {
            if (!seen.insert(c).second)
                add("child " + std::to_string(c) + " listed twice in " + std::to_string(k));
            const Node* cn = node(c);
            if (cn == nullptr) {
                add("child " + std::to_string(c) + " of " + std::to_string(k) + " missing");
            } else if (cn->parent != k) {
                add("child " + std::to_string(c) + " of " + std::to_string(k) + " has another parent");
            }
        }
        if (n.parent && (!nodes_.contains(*n.parent) || !listed.contains({*n.parent, k}))) {
            add(std::to_string(k) + " not listed in parent " + std::to_string(*n.parent));
        }
        const bool is_page = n.kind.kind() == NodeKind::Page;
        // A listed node must be a page, and a page must be listed unless it is the libraries'
        // store, which may live outside the page list.
        const bool in_pages = page_set.contains(k);
        if ((in_pages && !is_page) || (is_page && !in_pages && store != k))
            add("page list mismatch for " + std::to_string(k));
        if (is_page && n.parent) add("page " + std::to_string(k) + " has a parent");
    }
    const std::set<NodeId> reached = reachable_set(*this);
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
        if (!reached.contains(it.key()))
            add(std::to_string(it.key()) + " is not under a page (cycle or detached)");
    }
    return problems;
}

// The order of steps matters: links are cleaned before reachability is judged, and nodes are
// erased before the snapshots, store and page list that name them are checked. Ids are gathered up
// front so that writes and erases don't disturb an iteration.
Result<void, DocError> Document::repair() {
    // 1. Ids match keys; pages have no parent.
    std::vector<NodeId> all;
    all.reserve(nodes_.size());
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it)
        all.push_back(it.key());
    // Clones a shared node like node_mut but leaves touched_ alone, so these changes aren't
    // recorded there. It needs an id that is still in the map, as p isn't checked for null.
    auto write = [this](NodeId id) -> Node* {
        NodePtr* p = nodes_.find_mut(id);
        if (!sole_owner(*p)) *p = std::make_shared<Node>(**p);
        return p->get();
    };
    for (NodeId id : all) {
        const Node& n = *node(id);
        if (n.id != id || (n.kind.kind() == NodeKind::Page && n.parent)) {
            Node* m = write(id);
            m->id = id;
            if (m->kind.kind() == NodeKind::Page) m->parent.reset();
        }
    }
    // 2. Children lists keep the existing children that name the node back, first occurrences only.
    for (NodeId id : all) {
        const Node& n = *node(id);
        std::vector<NodeId> kept;
        std::set<NodeId> seen;
        // The child's own parent field decides. If 2 and 3 both list 8 and 8 names 3, it stays in
        // 3 alone. A node that its parent doesn't list isn't added back and falls to step 3.
        for (NodeId c : n.children) {
            const Node* cn = node(c);
            if (cn != nullptr && cn->parent == id && seen.insert(c).second) kept.push_back(c);
        }
        if (kept != n.children) write(id)->children = std::move(kept);
    }
    // 3. Unreachable nodes go.
    const std::set<NodeId> reached = reachable_set(*this);
    // After step 2 no remaining list names an erased node: a child kept by a reached parent is
    // reached as well.
    for (NodeId id : all) {
        if (!reached.contains(id)) nodes_.erase(id);
    }
    // 4. Ready-for-dev snapshots must belong to a node that is ready and changed.
    {
        std::vector<NodeId> drop;
        for (const auto& [k, snap] : *dev_snapshots_) {
            const Node* n = node(k);
            if (n == nullptr || n->dev_status != DevStatus::ReadyForDev || !n->dev_changed || !snap ||
                snap->nodes.empty() || !snap->nodes.front() || snap->nodes.front()->id != k) {
                drop.push_back(k);
            }
        }
        // The keys were gathered first because erasing a map element ends the iterator on it.
        // mut() is called just when there is something to drop.
        if (!drop.empty()) {
            auto& m = dev_snapshots_.mut();
            for (NodeId k : drop)
                m.erase(k);
        }
    }
    // 5. The libraries' store must be a page.
    if (libraries_->store) {
        const Node* s = node(*libraries_->store);
        if (s == nullptr || s->kind.kind() != NodeKind::Page) libraries_.mut().store.reset();
    }
    // 6. The page list: existing pages other than the store, then the pages it lacks.
    {
        // Read after step 5, so it is empty or names a real page. Surviving pages keep their order
        // and unlisted ones follow in id order: 7, 3, 9 with 9 gone and 5 unlisted becomes 7, 3,
        // 5.
        const std::optional<NodeId> store = libraries_->store;
        std::vector<NodeId> kept;
        for (NodeId p : pages_) {
            const Node* n = node(p);
            if (n != nullptr && n->kind.kind() == NodeKind::Page && store != p) kept.push_back(p);
        }
        const std::set<NodeId> listed(kept.begin(), kept.end());
        for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
            if (it.value()->kind.kind() == NodeKind::Page && store != it.key() &&
                !listed.contains(it.key())) {
                kept.push_back(it.key());
            }
        }
        pages_ = std::move(kept);
    }
    // 7. A file needs a page.
    if (pages_.empty()) {
        const NodeId id = CV_TRY(add_page("Page 1"));
        current_page_ = id;
    }
    // 8. The id counter.
    set_id_client(id_client_);
    // 9. The current page.
    if (!current_page_ || std::find(pages_.begin(), pages_.end(), *current_page_) == pages_.end()) {
        current_page_ = pages_.empty() ? std::nullopt : std::optional<NodeId>(pages_.front());
    }
    // 10. Text styles.
    relink_text_styles();
    return {};
}

// Treats text nodes that refer to a text style while none of their segments carries a style id.
// The style is applied to the text, and the reference is then taken from what the segments hold.
// touched_ isn't updated.
void Document::relink_text_styles() {
    // Holds pointers into styles_, which must not change while the table is in use. emplace keeps
    // the first of repeated ids, as first_with does for lookups.
    std::map<std::string, const TextStyle*> table;
    for (const Style& s : *styles_) {
        if (const auto* t = std::get_if<StyleText>(&s.kind)) table.emplace(s.id, &t->style);
    }
    std::vector<NodeId> selected;
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
        const Node& n = *it.value();
        if (n.kind.kind() != NodeKind::Text) continue;
        if (!payload::style_refs(n).text) continue;
        const auto data = payload::text_data(n);
        if (!data) continue;
        bool carries = false;
        for (const StyleSegment& seg : segments(*data))
            carries = carries || seg.style->style_id.has_value();
        if (!carries) selected.push_back(it.key());
    }
    for (NodeId id : selected) {
        NodePtr* p = nodes_.find_mut(id);
        if (!sole_owner(*p)) *p = std::make_shared<Node>(**p);
        Node& n = **p;
        TextData data = *payload::text_data(n);
        StyleRefs refs = payload::style_refs(n);
        if (auto hit = table.find(*refs.text); hit != table.end()) {
            apply_text_style(data, *hit->second, hit->first);
            payload::set_text_data(n, data);
        }
        // Runs even when the style wasn't found, so the reference stays set only if
        // common_style_id reports an id for the text, and is cleared otherwise.
        const CommonStyleId common = common_style_id(data);
        if (common.kind == CommonStyleId::Kind::Id) {
            refs.text = common.id;
        } else {
            refs.text.reset();
        }
        payload::set_style_refs(n, refs);
    }
}

// Comes out in id order. When check_tree has no complaint, the libraries' store page is all that
// can turn up here.
std::vector<NodeId> Document::parentless_ids() const {
    const std::set<NodeId> page_set(pages_.begin(), pages_.end());
    std::vector<NodeId> out;
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
        if (!it.value()->parent && !page_set.contains(it.key())) out.push_back(it.key());
    }
    return out;
}

// Adds to the caller's set without clearing it and, unlike parentless_ids, includes the listed
// pages.
void Document::collect_parentless(std::set<NodeId>& into) const {
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
        if (!it.value()->parent) into.insert(it.key());
    }
}

}  // namespace corvanta::doc
