// The in-memory design document: the node tree of every page in a persistent ordered map, the page
// list, and the document-level state (styles, variables, comments, libraries, votes, images...).
//
// A Document is a value. Copying one costs a few reference-count increments: the node map shares its
// structure, nodes are shared until a copy writes them, and every document-level list is shared whole
// until a copy writes it. A session checks a batch on a copy and keeps the copy only when the whole
// batch passes.
//
// Every walk over the tree is iterative: a client can build a chain of layers as deep as the layer
// limit allows.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/base/pmap.hpp"
#include "corvanta/base/result.hpp"
#include "corvanta/document/changes/changes.hpp"
#include "corvanta/document/records/board/comment.hpp"
#include "corvanta/document/records/board/timer.hpp"
#include "corvanta/document/records/board/vote.hpp"
#include "corvanta/document/records/color.hpp"
#include "corvanta/document/records/dev_snapshot.hpp"
#include "corvanta/document/records/image_preset.hpp"
#include "corvanta/document/records/library_links.hpp"
#include "corvanta/document/records/node.hpp"
#include "corvanta/document/records/style.hpp"
#include "corvanta/document/records/variable.hpp"
#include "corvanta/document/tree/ids.hpp"
#include "corvanta/document/tree/node_id_set.hpp"
#include "corvanta/document/tree/position_key.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::doc {

enum class DocumentKind : std::uint8_t { Design, Board };
enum class ColorProfile : std::uint8_t { Srgb, DisplayP3 };

// Nodes are shared between document copies and never written while shared (see Document::node_mut).
using NodePtr = std::shared_ptr<Node>;
using NodeMap = PMap<NodeId, NodePtr>;
// The position keys a session keeps beside its document: a node's key orders it among its siblings.
using PositionKeys = PMap<NodeId, PositionKey>;

// One image of the document: its file's bytes (shared between copies) and its size in pixels.
struct StoredImage {
    std::shared_ptr<const std::string> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const StoredImage& o) const {
        return width == o.width && height == o.height &&
               (bytes == o.bytes || (bytes && o.bytes && *bytes == *o.bytes) ||
                (!bytes && o.bytes && o.bytes->empty()) || (bytes && !o.bytes && bytes->empty()));
    }
};

// Whether `p` is the only owner of its object, so that the holder may write it in place.
//
// Copies may cross threads, and the rule stays sound when they do. (Today none does: the store encodes a
// snapshot on the session's own thread and hands the background writer only the bytes.) While another
// thread holds a copy, every object the copies share counts at least two owners, so a writer always
// copies first and the other thread never sees a write. That thread may drop its copy at any moment.
// use_count() is a relaxed load: seeing 1 says no other owner is left, but not that the other thread's
// reads of the object are done. The acquire fence after it pairs with the release half of that thread's
// decrement, so its reads happen before our writes. Ownership cannot grow behind our back: only a holder
// can copy a shared_ptr, and these objects never have weak pointers (a weak_ptr::lock could raise a
// count of 1). The node map follows the same rule for its own tree nodes (see pmap.hpp). One Document
// object itself is used by one thread at a time, like any other value.
template <class T>
bool sole_owner(const std::shared_ptr<T>& p) {
    if (p.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

// A value shared whole between document copies and copied by the first copy that writes it.
template <class T>
class Cow {
  public:
    Cow() : p_(std::make_shared<T>()) {}
    Cow(T v) : p_(std::make_shared<T>(std::move(v))) {}  // NOLINT: implicit from the value
    const T& operator*() const { return *p_; }
    const T* operator->() const { return p_.get(); }
    const T& get() const { return *p_; }
    T& mut() {
        if (!sole_owner(p_)) p_ = std::make_shared<T>(*p_);
        return *const_cast<T*>(p_.get());
    }
    bool same(const Cow& o) const { return p_ == o.p_; }
    bool operator==(const Cow& o) const { return p_ == o.p_ || *p_ == *o.p_; }

  private:
    std::shared_ptr<const T> p_;
};

// The failure of a tree operation.
struct TreeError {
    enum class Kind : std::uint8_t { Missing, NotContainer, Cycle, Text };
    Kind kind = Kind::Text;
    NodeId node = 0;
    NodeId parent = 0;  // Cycle: the would-be parent
    std::string text;   // Text

    static TreeError missing(NodeId id) { return {Kind::Missing, id, 0, {}}; }
    static TreeError not_container(NodeId id) { return {Kind::NotContainer, id, 0, {}}; }
    static TreeError cycle(NodeId node, NodeId parent) { return {Kind::Cycle, node, parent, {}}; }
    static TreeError with_text(std::string t) { return {Kind::Text, 0, 0, std::move(t)}; }

    // "no such node {}", "{} can't contain children", "moving {} into {} would create a cycle", "{}".
    std::string fmt() const;
    bool operator==(const TreeError&) const = default;
};

// What a successful apply_changes did: the ids its deletions removed, or only the largest of them when
// more were removed than the caller keeps.
struct Applied {
    NodeIdSet deleted;
};

// The four document-level lists whose entries have ids.
enum class DocList : std::uint8_t { Styles, Comments, Collections, Variables };

// What one change touches: an entry, one property of one node, or a document-level key.
struct ChangeTarget {
    enum class Kind : std::uint8_t { Entry, Prop, Doc };
    Kind kind = Kind::Doc;
    EntryRef entry;                  // Entry
    NodeId node = 0;                 // Prop
    NodeProp prop = NodeProp::Name;  // Prop
    DocKey key = DocKey::Name;       // Doc

    static ChangeTarget of_entry(EntryRef e) {
        return {Kind::Entry, std::move(e), 0, NodeProp::Name, DocKey::Name};
    }
    static ChangeTarget of_prop(NodeId n, NodeProp p) { return {Kind::Prop, {}, n, p, DocKey::Name}; }
    static ChangeTarget of_doc(DocKey k) { return {Kind::Doc, {}, 0, NodeProp::Name, k}; }
    auto operator<=>(const ChangeTarget&) const = default;
    bool operator==(const ChangeTarget&) const = default;
};

// The change that makes the target hold `value`: a put or a removal for an entry, a SetProp or SetDoc
// when a value is given, nothing for a property or key without one.
std::optional<Change> change_from_target(const ChangeTarget& t, const std::optional<json::Value>& value);

// Whether a kind of node may have children.
bool is_container(NodeKind::Index kind);

// The most nodes a subtree walk lists: one more than the layers a session allows.
inline constexpr std::size_t kSubtreeCap = 5000001;
// The most problems the tree check reports.
inline constexpr std::size_t kMaxTreeProblems = 100;

class Document {
  public:
    // Defined in document.cpp: copying, moving and destroying every record list of a document is costly
    // to compile in every source that holds one.
    Document();
    Document(const Document& o);
    Document(Document&& o) noexcept;
    Document& operator=(const Document& o);
    Document& operator=(Document&& o) noexcept;
    ~Document();

    // ------------------------------------------------------------------ reading

    // The document record's fields, in the order of its JSON form.
    const std::string& name() const { return name_; }
    DocumentKind kind() const { return kind_; }
    const std::vector<NodeId>& pages() const { return pages_; }
    const NodeMap& nodes() const { return nodes_; }
    NodeId next_id() const { return next_id_; }
    const std::vector<Style>& styles() const { return *styles_; }
    const Variables& variables() const { return *variables_; }
    const std::optional<NodeId>& current_page() const { return current_page_; }
    const std::vector<Color>& document_colors() const { return *document_colors_; }
    const std::vector<Comment>& comments() const { return *comments_; }
    const Libraries& libraries() const { return *libraries_; }
    ColorProfile color_profile() const { return color_profile_; }
    const std::vector<ImagePreset>& image_presets() const { return *image_presets_; }
    const std::optional<std::vector<AnnotationCategory>>& annotation_categories() const {
        return *annotation_categories_;
    }
    const std::map<NodeId, std::shared_ptr<const DevSnapshot>>& dev_snapshots() const {
        return *dev_snapshots_;
    }
    const std::optional<BoardTimer>& timer() const { return timer_; }
    const std::optional<Vote>& vote() const { return vote_; }
    const BallotMap& votes() const { return *votes_; }
    const std::vector<VoteRecord>& vote_history() const { return *vote_history_; }
    // In memory only: the images by content key, the nodes written since the set was last cleared, and
    // the client whose id space fresh ids come from.
    const std::map<std::string, StoredImage>& images() const { return *images_; }
    const std::set<NodeId>& touched() const { return touched_; }
    ClientId id_client() const { return id_client_; }

    // ------------------------------------------------------------------ direct writes

    // Renames the document (the name a file is created or published under).
    void set_name(std::string name) { name_ = std::move(name); }
    // The page a file opens on; the caller names one of the listed pages (or none).
    void set_current_page(std::optional<NodeId> page) { current_page_ = page; }
    // Stores an image under its key (replacing one there), outside the change rules: for images that
    // come with a file rather than through a batch.
    void put_stored_image(const std::string& key, StoredImage image);
    // Letting go of a state a batch left behind, a slice at a time (see PMap::erase_absent): takes out of
    // this copy up to `most` nodes from `cursor` on that `kept` doesn't hold; false once all were seen.
    bool release_nodes(const NodeMap& kept, NodeId& cursor, std::size_t most) {
        return nodes_.erase_absent(kept, cursor, most);
    }
    // Forgets which nodes were written (the session keeps its own record once a state is in place).
    void clear_touched() { touched_.clear(); }

    // ------------------------------------------------------------------ core

    // An empty document of that name: no page, nothing else.
    static Document new_empty(std::string name);
    // Creates a page with a fresh id and the page defaults, appends it to the page list and records
    // it as touched. Fails only when the id space of `id_client` is used up.
    Result<NodeId, DocError> add_page(std::string page_name);
    // The next fresh id (ascending from next_id, skipping ids in use), or none when the space is used up.
    std::optional<NodeId> fresh_id();

    const Node* node(NodeId id) const;
    // Write access: the node is made private to this copy and recorded as touched.
    Node* node_mut(NodeId id);
    bool has_node(NodeId id) const { return nodes_.contains(id); }

    // Restricts the document's own ids to `client`'s space and moves next_id past that space's ids.
    void set_id_client(ClientId client);
    // The highest client part among node, comment, style, variable, collection and mode ids (the
    // reserved client 4294967295 never counts), 0 for none.
    ClientId highest_client_id() const;
    // The image keys that paints of nodes and styles refer to.
    std::set<std::string> image_keys() const;

    // ------------------------------------------------------------------ tree

    Result<NodeId, TreeError> insert_page_node(Node n);
    Result<NodeId, TreeError> insert_node(Node n, NodeId parent, std::optional<std::size_t> index);
    Result<void, TreeError> move_node(NodeId id, NodeId parent, std::size_t index);
    Result<void, TreeError> place_child(NodeId id, std::size_t index);
    // Removes the node and its subtree. What it removed is not recorded as touched: nothing of it is
    // left to check.
    Result<void, TreeError> delete_node(NodeId id);
    // The node and everything below it in pre-order; ids without a node are skipped; at most kSubtreeCap.
    std::vector<NodeId> subtree(NodeId id) const;
    // How many nodes the subtree of `id` holds, counted no further than just past `most`: the count, or
    // some number above `most`. A child id without a node counts as one.
    std::size_t subtree_size(NodeId id, std::size_t most) const;
    // The broken tree rules, at most kMaxTreeProblems; empty for a sound tree.
    std::vector<std::string> check_tree() const;
    // Rebuilds a sound tree after loading.
    Result<void, DocError> repair();
    // Nodes without a parent that are not listed pages, ascending.
    std::vector<NodeId> parentless_ids() const;
    void collect_parentless(std::set<NodeId>& into) const;

    // ------------------------------------------------------------------ text layers

    // Points every text node at the text style whose look matches its runs (see text ops).
    void relink_text_styles();

    // ------------------------------------------------------------------ node changes

    // Applies the changes in order, then rebuilds the page list and runs the closing checks. On failure
    // the document is left partly changed: apply to a copy and drop it on failure.
    // `deleted_kept`: once the deletions removed more ids than that, Applied::deleted holds only the
    // largest `deleted_kept` of them.
    Result<Applied, DocError> apply_changes(PositionKeys& keys, const std::vector<Change>& changes,
                                            std::size_t deleted_kept = SIZE_MAX);
    // Applies the list as a whole, else one change at a time, dropping image entry changes that fail;
    // the list keeps the changes applied. Gives the number dropped.
    Result<std::size_t, DocError> apply_change_list(PositionKeys& keys, std::vector<Change>& changes);

    // A node property as JSON, and a node property from JSON (Parent and Position are no fields).
    static Result<json::Value, DocError> get_prop(const Node& n, NodeProp prop);
    static Result<void, DocError> set_prop(Node& n, NodeProp prop, const json::Value& value);

    // The change that creates `n` from the fresh node of its kind.
    static Result<Change, DocError> diff_node(const Node& n, std::string position);

    // ------------------------------------------------------------------ document-level state

    // Applies a SetDoc, PutEntry or RemoveEntry; true when the libraries record changed.
    Result<bool, DocError> apply_doc_change(const Change& c);

  private:
    // One function per kind of change; apply_changes runs them in order, then the two closing steps.
    Result<void, DocError> apply_create(PositionKeys& keys, const Change::CreateNode& c,
                                        std::set<NodeId>& resort);
    Result<void, DocError> apply_set_prop(PositionKeys& keys, const Change::SetProp& s,
                                          std::set<NodeId>& resort);
    Result<void, DocError> apply_set_parent(PositionKeys& keys, NodeId id, std::optional<NodeId> parent);
    Result<void, DocError> apply_set_position(PositionKeys& keys, NodeId id, std::string key,
                                              std::set<NodeId>& resort);
    Result<void, DocError> apply_set_kind(NodeId id, NodeKind kind);
    Result<void, DocError> apply_delete(PositionKeys& keys, const Change::DeleteNode& d, Applied& applied,
                                        std::size_t deleted_kept, std::set<NodeId>& resort);
    // delete_node, also taking the removed nodes' keys out of `keys` and putting their ids in `removed`
    // when given (NodeIdSet::insert_keeping with `kept`).
    Result<void, TreeError> remove_subtree(NodeId id, PositionKeys* keys, NodeIdSet* removed,
                                           std::size_t kept);
    void rebuild_page_list(const PositionKeys& keys, std::set<NodeId> candidates, bool libraries_changed);
    Result<void, DocError> check_touched() const;
    // What a run of changes keeps about the listed entries (indexes, removals not yet closed up); the
    // lists are settled before the run ends.
    struct ListEdits;
    Result<bool, DocError> apply_doc_change(const Change& c, ListEdits& edits);
    Result<void, DocError> apply_set_doc(const Change::SetDoc& s, ListEdits& edits);
    Result<void, DocError> apply_put_entry(const Change::PutEntry& p, ListEdits& edits);
    Result<void, DocError> put_image(const std::string& key, const json::Value& v);
    Result<void, DocError> apply_remove_entry(const Change::RemoveEntry& r, ListEdits& edits);
    // Takes the entries marked removed out of the lists.
    void settle_lists(ListEdits& edits);

  public:
    // Appends the changes that turn `old_doc`'s document-level state into `new_doc`'s.
    static Result<void, DocError> diff_doc_keys(const Document& old_doc, const Document& new_doc,
                                                std::vector<Change>& out);
    // The list of changes that builds this document from nothing: every listed page's subtree in page
    // order, then the subtrees of the pages outside the list (the libraries' store page; ascending id),
    // then the document-level state compared with a new empty document. Nodes under no page are left out.
    Result<std::vector<Change>, DocError> full_state(const PositionKeys& keys) const;

    Result<json::Value, DocError> doc_value(DocKey key) const;
    Result<std::optional<json::Value>, DocError> entry_value(const EntryRef& e) const;
    bool has_entry(const EntryRef& e) const;
    std::vector<EntryRef> list_entries(DocList list) const;

  private:
    friend json::Res<Document> document_from_json_slice(std::string_view text);
    // Tests: sets up states that no operation makes (broken trees, used-up id spaces).
    friend struct DocumentTestAccess;

    std::string name_;
    DocumentKind kind_ = DocumentKind::Design;
    std::vector<NodeId> pages_;
    NodeMap nodes_;
    NodeId next_id_ = 1;
    Cow<std::vector<Style>> styles_;
    Cow<Variables> variables_;
    std::optional<NodeId> current_page_;
    Cow<std::vector<Color>> document_colors_;
    Cow<std::vector<Comment>> comments_;
    Cow<Libraries> libraries_;
    ColorProfile color_profile_ = ColorProfile::Srgb;
    Cow<std::vector<ImagePreset>> image_presets_;
    Cow<std::optional<std::vector<AnnotationCategory>>> annotation_categories_;
    Cow<std::map<NodeId, std::shared_ptr<const DevSnapshot>>> dev_snapshots_;
    std::optional<BoardTimer> timer_;
    std::optional<Vote> vote_;
    Cow<BallotMap> votes_;
    Cow<std::vector<VoteRecord>> vote_history_;
    Cow<std::map<std::string, StoredImage>> images_;
    std::set<NodeId> touched_;
    ClientId id_client_ = 0;
};

// A property's name as the change tables write it ("Parent", "Fills"...).
std::string_view node_prop_name(NodeProp p);

// An estimate of the length of a value's JSON text.
std::uint64_t json_size(const json::Value& v);

// Field decoders: the decoded value, or a plain error "{field}: {reader's message}".
Result<std::vector<Paint>, DocError> decode_paints(const json::Value& v, std::string_view field);
Result<std::vector<std::string>, DocError> decode_id_list(const json::Value& v, std::string_view field);
Result<std::optional<NodeId>, DocError> decode_optional_id(const json::Value& v, std::string_view field);
Result<NodeKind, DocError> decode_kind(const json::Value& v, std::string_view field);
Result<std::string, DocError> decode_text(const json::Value& v, std::string_view field);

// The SHA-256 digest of the bytes as 64 lower-case hex digits: an image's content key.
std::string image_hash(std::string_view bytes);
// An image as the value of its entry: width, height and the bytes as padded base64.
json::Value image_to_json(const StoredImage& img);
json::Value dev_snapshot_to_json(const DevSnapshot& s);

}  // namespace corvanta::doc

namespace corvanta::json {

template <>
struct Describe<doc::DocumentKind> {
    static constexpr auto desc = unit_enum<doc::DocumentKind>("DocumentKind", "design", "board");
};
template <>
struct Describe<doc::ColorProfile> {
    static constexpr auto desc = unit_enum<doc::ColorProfile>("ColorProfile", "srgb", "displayP3");
};
}  // namespace corvanta::json
