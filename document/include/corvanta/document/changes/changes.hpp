// Changes: the edits that clients send, the change log replays and snapshots rebuild documents from, with
// their binary form (shared by the wire messages, snapshots and change logs) and the packed form of a list.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "corvanta/base/bytes.hpp"
#include "corvanta/base/result.hpp"
#include "corvanta/document/tree/id_types.hpp"
#include "corvanta/json/error.hpp"
#include "corvanta/json/value.hpp"

namespace corvanta::doc {

// One addressable property of a node; the number is its index in the binary form.
enum class NodeProp : uint8_t {
    Parent,
    Position,
    Name,
    Kind,
    Visible,
    Locked,
    Opacity,
    Blend,
    Transform,
    Width,
    Height,
    Fills,
    Strokes,
    Stroke,
    Effects,
    Corners,
    Constraints,
    Layout,
    ChildLayout,
    Clip,
    IsMask,
    MaskType,
    Grids,
    Guides,
    Exports,
    Interactions,
    Overflow,
    ScrollPosition,
    Styles,
    Bound,
    VarModes,
    BoolOp,
    ConstrainProportions,
    Source,
    Exposed,
    DevStatus,
    DevChanged,
    DevNote,
    Overrides,
    PropRefs,
    PluginData,
    Annotations,
    CodeLinks,
    DevResources,
    Measurements,
    Board,
};
inline constexpr uint32_t kNodePropCount = 46;

// One document-level key; the number is its index in the binary form.
enum class DocKey : uint8_t {
    Name,
    CurrentPage,
    DocumentColors,
    ColorProfile,
    ImagePresets,
    AnnotationCategories,
    Libraries,
    Styles,
    StyleOrder,
    Comments,
    CommentOrder,
    Collections,
    CollectionOrder,
    Variables,
    VariableOrder,
    Kind,
    Timer,
    Vote,
    VoteHistory,
};
inline constexpr uint32_t kDocKeyCount = 19;

// A reference to one entry of a document-level list. Comment threads and ready-for-dev snapshots are
// named by a number, every other kind by a text.
struct EntryRef {
    enum class Kind : uint8_t {
        Style,
        CommentThread,
        VariableCollection,
        Variable,
        DevSnapshot,
        Image,
        Ballot
    };
    static constexpr uint32_t kKindCount = 7;

    Kind kind = Kind::Style;
    std::string text;     // Style, VariableCollection, Variable, Image, Ballot
    uint64_t number = 0;  // CommentThread, DevSnapshot (a NodeId)

    static EntryRef style(std::string id) { return {Kind::Style, std::move(id), 0}; }
    static EntryRef comment_thread(uint64_t id) { return {Kind::CommentThread, {}, id}; }
    static EntryRef variable_collection(std::string id) {
        return {Kind::VariableCollection, std::move(id), 0};
    }
    static EntryRef variable(std::string id) { return {Kind::Variable, std::move(id), 0}; }
    static EntryRef dev_snapshot(NodeId node) { return {Kind::DevSnapshot, {}, node}; }
    static EntryRef image(std::string hash) { return {Kind::Image, std::move(hash), 0}; }
    static EntryRef ballot(std::string voter) { return {Kind::Ballot, std::move(voter), 0}; }

    static constexpr bool numbered(Kind k) { return k == Kind::CommentThread || k == Kind::DevSnapshot; }
    // "style {}", "comment thread {}", "variable collection {}", "variable {}",
    // "ready-for-dev snapshot of {}", "image {}", "ballot of {}".
    std::string describe() const;

    auto operator<=>(const EntryRef&) const = default;
    bool operator==(const EntryRef&) const = default;
};

// The six kinds of change (see Change).
struct ChangeTypes {
    struct CreateNode {
        NodeId id = 0;
        json::Value kind;              // the new node's kind with its payload
        std::optional<NodeId> parent;  // absent for a page, and only for a page
        std::string position;          // the position key among its siblings
        std::vector<std::pair<NodeProp, json::Value>> props;
        bool operator==(const CreateNode&) const = default;
    };
    struct SetProp {
        NodeId id = 0;
        NodeProp prop = NodeProp::Parent;
        json::Value value;
        bool operator==(const SetProp&) const = default;
    };
    struct DeleteNode {
        NodeId id = 0;
        bool operator==(const DeleteNode&) const = default;
    };
    struct SetDoc {
        DocKey key = DocKey::Name;
        json::Value value;
        bool operator==(const SetDoc&) const = default;
    };
    struct PutEntry {
        EntryRef entry;
        json::Value value;  // the whole entry
        bool operator==(const PutEntry&) const = default;
    };
    struct RemoveEntry {
        EntryRef entry;
        bool operator==(const RemoveEntry&) const = default;
    };
};

// One edit of a document. The values are JSON values; they travel as compact JSON text.
struct Change : ChangeTypes {
    using Variant = std::variant<CreateNode, SetProp, DeleteNode, SetDoc, PutEntry, RemoveEntry>;
    Variant v;

    Change() = default;
    // Copying, moving, destroying and comparing are defined in changes.cpp: a variant of large
    // alternatives is costly to compile in every source that passes changes around.
    Change(const Change& o);
    Change(Change&& o) noexcept;
    Change& operator=(const Change& o);
    Change& operator=(Change&& o) noexcept;
    ~Change();
    template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Change> && std::is_constructible_v<Variant, T&&>)
        Change(T&& x)
        : v(std::forward<T>(x)) {}  // NOLINT: implicit from each kind

    // True for CreateNode, SetProp and DeleteNode.
    bool is_node_change() const { return v.index() <= 2; }
    bool operator==(const Change& o) const;
};

// The changes one client sent in one message, as the session accepted them.
struct Batch {
    std::vector<Change> changes;
    ClientId client = 0;
    uint64_t batch = 0;  // the sender's own number for it
    uint64_t seq = 0;    // the sequence number the session gave it
    bool operator==(const Batch&) const = default;
};
// Batches are shared by the recent queue, the change log and the relay, never copied.
using BatchRef = std::shared_ptr<const Batch>;

struct TreeError;
struct KeyError;

// The error shared by the document model, the binary codecs and the file store.
struct DocError {
    enum class Kind : uint8_t { NoSuchNode, Plain, Encode, Decode, TooLarge, Protocol };
    Kind kind = Kind::Plain;
    std::string text;     // Plain, Encode, Decode, Protocol
    uint64_t number = 0;  // NoSuchNode (the node id), TooLarge (the byte limit)

    DocError() = default;
    DocError(Kind k, std::string t, uint64_t n) : kind(k), text(std::move(t)), number(n) {}
    // The one way the errors of the layers below become a DocError, so that CV_TRY passes them up from
    // a function returning DocResult: a failure reading the binary form is a decode error (writing it, an
    // encode error); a missing node is NoSuchNode; a JSON error, any other tree failure and a bad
    // position key are plain errors with the same text.
    explicit DocError(const ByteError& e);
    explicit DocError(const json::Error& e);
    explicit DocError(const TreeError& e);
    explicit DocError(const KeyError& e);

    static DocError no_such_node(NodeId id) { return {Kind::NoSuchNode, {}, id}; }
    static DocError plain(std::string t) { return {Kind::Plain, std::move(t), 0}; }
    static DocError encode(std::string t) { return {Kind::Encode, std::move(t), 0}; }
    static DocError decode(std::string t) { return {Kind::Decode, std::move(t), 0}; }
    static DocError too_large(uint64_t limit) { return {Kind::TooLarge, {}, limit}; }
    static DocError protocol(std::string t) { return {Kind::Protocol, std::move(t), 0}; }

    // "no such node {}", "{}", "can't encode: {}", "can't decode: {}",
    // "the document is over the {}-byte limit", "protocol error: {}".
    std::string fmt() const;
    bool operator==(const DocError&) const = default;
};

template <class T>
using DocResult = Result<T, DocError>;

// The binary form. Writing cannot fail: every JSON value has a compact text.
void write_json_value(ByteWriter& w, const json::Value& v);
void write_entry_ref(ByteWriter& w, const EntryRef& e);
void write_change(ByteWriter& w, const Change& c);
void write_changes(ByteWriter& w, const std::vector<Change>& changes);
// seq, client, batch, then the changes.
void write_batch(ByteWriter& w, const Batch& b);

// Reading refuses truncated input, over-long varints, kind indices outside the tables, bad option bytes,
// texts that aren't UTF-8 and values whose text isn't one JSON value (nesting budget 128, only JSON
// blanks after it).
ByteResult<json::Value> read_json_value(ByteReader& r);
ByteResult<EntryRef> read_entry_ref(ByteReader& r);
ByteResult<Change> read_change(ByteReader& r);
ByteResult<std::vector<Change>> read_changes(ByteReader& r);
ByteResult<Batch> read_batch(ByteReader& r);

// Appends the binary form of a list of changes to the buffer and gives the buffer back.
DocResult<Bytes> encode_changes(const std::vector<Change>& changes, Bytes out = {});
// Reads a whole buffer as a list of changes; bytes left after the list are an error.
DocResult<std::vector<Change>> decode_changes(ByteSpan data);

// The packed form: the binary form of the list compressed as one raw deflate stream (no header, no
// checksum) at level 1.
DocResult<Bytes> pack_changes(const std::vector<Change>& changes);
// The same, dropping the list once it is encoded (it is left empty, also on failure).
DocResult<Bytes> pack_changes(std::vector<Change>&& changes);
// Inflates a packed list (refusing more than `limit` inflated bytes) and reads it.
DocResult<std::vector<Change>> unpack_changes(ByteSpan packed, uint64_t limit);

}  // namespace corvanta::doc
