/*
 * Turns lists of document changes into bytes and back, and words and compares the values around
 * them. Each writer has a reader that takes the same fields in the same order, and no field is
 * named in the bytes, so the two must change together. Reading stops at the first value that fails
 * and hands that error up through CV_TRY, so no partly read list is returned. Values inside a
 * change travel as JSON text, and a per-thread flag decides whether reading builds them or only
 * checks them.
 */
#include "corvanta/document/changes/changes.hpp"

#include <string>

#include "corvanta/document/changes/values_unread.hpp"
#include "corvanta/document/messages/messages.hpp"
#include "corvanta/document/tree/document.hpp"
#include "corvanta/document/tree/position_key.hpp"
#include "corvanta/json/check.hpp"

namespace corvanta::doc {

Change::Change(const Change& o) = default;
Change::Change(Change&& o) noexcept = default;
Change& Change::operator=(const Change& o) = default;
Change& Change::operator=(Change&& o) noexcept = default;
Change::~Change() = default;
bool Change::operator==(const Change& o) const {
    return v == o.v;
}

std::string EntryRef::describe() const {
    switch (kind) {
        case Kind::Style:
            return "style " + text;
        case Kind::CommentThread:
            return "comment thread " + std::to_string(number);
        case Kind::VariableCollection:
            return "variable collection " + text;
        case Kind::Variable:
            return "variable " + text;
        case Kind::DevSnapshot:
            return "ready-for-dev snapshot of " + std::to_string(number);
        case Kind::Image:
            return "image " + text;
        case Kind::Ballot:
            return "ballot of " + text;
    }
    return text;
}

// Only a Serialize failure counts as Encode; every other byte error becomes Decode. The text is
// stored without a prefix because fmt() adds "can't encode: " or "can't decode: " itself.
DocError::DocError(const ByteError& e)
    : kind(e.kind == ByteErrorKind::Serialize ? Kind::Encode : Kind::Decode), text(e.fmt()) {}

DocError::DocError(const json::Error& e) : kind(Kind::Plain), text(e.fmt()) {}

// A missing node keeps its id in number, so the kind stays distinguishable and fmt() words it
// later. Other tree errors are reduced to their text, with kind left at its declared default.
DocError::DocError(const TreeError& e) {
    if (e.kind == TreeError::Kind::Missing) {
        kind = Kind::NoSuchNode;
        number = e.node;
    } else {
        text = e.fmt();
    }
}

DocError::DocError(const KeyError& e) : kind(Kind::Plain), text(e.fmt()) {}

// What number means depends on the kind: a node id for NoSuchNode, a byte limit for TooLarge.
// NoSuchNode with number 7 gives "no such node 7".
std::string DocError::fmt() const {
    switch (kind) {
        case Kind::NoSuchNode:
            return "no such node " + std::to_string(number);
        case Kind::Plain:
            return text;
        case Kind::Encode:
            return "can't encode: " + text;
        case Kind::Decode:
            return "can't decode: " + text;
        case Kind::TooLarge:
            return "the document is over the " + std::to_string(number) + "-byte limit";
        case Kind::Protocol:
            return "protocol error: " + text;
    }
    return text;
}

bool DocContent::Missed::operator==(const Missed& o) const {
    if (batches.size() != o.batches.size()) return false;
    for (size_t i = 0; i < batches.size(); ++i) {
        const auto& a = batches[i];
        const auto& b = o.batches[i];
        // Comparing the handles first makes two empty ones equal and spares comparing contents
        // when both are the same. Past this line, one empty handle means the lists differ, and the
        // contents are compared only when both are set.
        if (a == b) continue;
        if (!a || !b || !(*a == *b)) return false;
    }
    return true;
}

bool ServerMessage::Batch::operator==(const Batch& o) const {
    if (batch == o.batch) return true;
    return batch && o.batch && *batch == *o.batch;
}

// ---- writing ----

void write_json_value(ByteWriter& w, const json::Value& v) {
    // One scratch buffer per thread: the text is built once and copied once into the output.
    thread_local std::string scratch;
    // Clearing keeps the capacity, so later values on this thread reuse the memory.
    scratch.clear();
    if (scratch.capacity() < 128) scratch.reserve(128);
    json::append_text(scratch, v);
    w.text(scratch);
    // Don't keep a huge buffer alive after one large value.
    if (scratch.capacity() > (size_t{1} << 20)) std::string().swap(scratch);
}

// The kind goes first because it tells read_entry_ref whether a number or a text follows. Both
// sides ask EntryRef::numbered, so changing its answer for a kind changes the encoding.
void write_entry_ref(ByteWriter& w, const EntryRef& e) {
    w.varint(static_cast<uint32_t>(e.kind));
    if (EntryRef::numbered(e.kind)) {
        w.varint(e.number);
    } else {
        w.text(e.text);
    }
}

// The tag is the alternative's index in the variant, and read_change matches it against fixed case
// numbers. Reordering the alternatives would change the meaning of bytes already written.
void write_change(ByteWriter& w, const Change& c) {
    w.varint(c.v.index());
    std::visit(
        [&w](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Change::CreateNode>) {
                w.varint(x.id);
                write_json_value(w, x.kind);
                // The tag is written even without a parent, so the reader knows whether an id or
                // the position comes next.
                w.option_tag(x.parent.has_value());
                if (x.parent) w.varint(*x.parent);
                w.text(x.position);
                w.varint(x.props.size());
                for (const auto& [prop, value] : x.props) {
                    w.varint(static_cast<uint32_t>(prop));
                    write_json_value(w, value);
                }
            } else if constexpr (std::is_same_v<T, Change::SetProp>) {
                w.varint(x.id);
                w.varint(static_cast<uint32_t>(x.prop));
                write_json_value(w, x.value);
            } else if constexpr (std::is_same_v<T, Change::DeleteNode>) {
                w.varint(x.id);
            } else if constexpr (std::is_same_v<T, Change::SetDoc>) {
                w.varint(static_cast<uint32_t>(x.key));
                write_json_value(w, x.value);
            } else if constexpr (std::is_same_v<T, Change::PutEntry>) {
                write_entry_ref(w, x.entry);
                write_json_value(w, x.value);
            } else {
                // What remains here is RemoveEntry, which needs only the reference. A new
                // alternative needs its own branch above, or its other fields would be left out.
                write_entry_ref(w, x.entry);
            }
        },
        c.v);
}

void write_changes(ByteWriter& w, const std::vector<Change>& changes) {
    w.varint(changes.size());
    for (const auto& c : changes)
        write_change(w, c);
}

void write_batch(ByteWriter& w, const Batch& b) {
    w.varint(b.seq);
    w.varint(b.client);
    w.varint(b.batch);
    write_changes(w, b.changes);
}

// ---- reading ----

namespace {

// The range is checked before the cast, so an index of kNodePropCount or more fails instead of
// becoming a property that doesn't exist.
ByteResult<NodeProp> read_node_prop(ByteReader& r) {
    uint32_t i = CV_TRY(r.u32());
    if (i >= kNodePropCount) return byte_error(ByteErrorKind::Deserialize);
    return static_cast<NodeProp>(i);
}

}  // namespace

namespace {
thread_local bool t_values_unread = false;
}  // namespace

// Saving the previous setting lets scopes nest: with true outside and false inside, the end of the
// inner scope brings back true. Scopes must end in reverse order, on the thread that began them.
ValuesUnread::ValuesUnread(bool unread) : outer_(t_values_unread) {
    t_values_unread = unread;
}

ValuesUnread::~ValuesUnread() {
    t_values_unread = outer_;
}

// With the flag set, the text is still consumed and checked, so the reader stands at the next
// field and malformed JSON still fails. The caller then gets a default value in place of the real
// one and must not rely on it.
ByteResult<json::Value> read_json_value(ByteReader& r) {
    std::string_view text = CV_TRY(r.text_view());
    // The reader's own message and position are dropped: a peer only learns that the value didn't read.
    if (t_values_unread) {
        if (!json::check(text).ok()) return byte_error(ByteErrorKind::Deserialize);
        return json::Value();
    }
    auto v = json::parse(text);
    if (!v) return byte_error(ByteErrorKind::Deserialize);
    return std::move(v).value();
}

ByteResult<EntryRef> read_entry_ref(ByteReader& r) {
    uint32_t k = CV_TRY(r.u32());
    if (k >= EntryRef::kKindCount) return byte_error(ByteErrorKind::Deserialize);
    EntryRef e;
    e.kind = static_cast<EntryRef::Kind>(k);
    if (EntryRef::numbered(e.kind)) {
        e.number = CV_TRY(r.u64());
    } else {
        e.text = CV_TRY(r.text());
    }
    return e;
}

ByteResult<Change> read_change(ByteReader& r) {
    uint32_t k = CV_TRY(r.u32());
    switch (k) {
        case 0: {
            Change::CreateNode c;
            c.id = CV_TRY(r.u64());
            c.kind = CV_TRY(read_json_value(r));
            if (CV_TRY(r.option_tag())) c.parent = CV_TRY(r.u64());
            c.position = CV_TRY(r.text());
            uint64_t n = CV_TRY(r.count());
            // The count comes from the input, so the reservation goes through reserve_hint instead
            // of using n directly. The loop still expects n pairs and fails if one can't be read.
            c.props.reserve(r.reserve_hint(n, sizeof(c.props[0])));
            for (uint64_t i = 0; i < n; ++i) {
                NodeProp p = CV_TRY(read_node_prop(r));
                json::Value v = CV_TRY(read_json_value(r));
                c.props.emplace_back(p, std::move(v));
            }
            return Change(std::move(c));
        }
        case 1: {
            Change::SetProp c;
            c.id = CV_TRY(r.u64());
            c.prop = CV_TRY(read_node_prop(r));
            c.value = CV_TRY(read_json_value(r));
            return Change(std::move(c));
        }
        case 2:
            return Change(Change::DeleteNode{CV_TRY(r.u64())});
        case 3: {
            uint32_t key = CV_TRY(r.u32());
            if (key >= kDocKeyCount) return byte_error(ByteErrorKind::Deserialize);
            json::Value v = CV_TRY(read_json_value(r));
            return Change(Change::SetDoc{static_cast<DocKey>(key), std::move(v)});
        }
        case 4: {
            EntryRef e = CV_TRY(read_entry_ref(r));
            json::Value v = CV_TRY(read_json_value(r));
            return Change(Change::PutEntry{std::move(e), std::move(v)});
        }
        case 5:
            return Change(Change::RemoveEntry{CV_TRY(read_entry_ref(r))});
        // A change carries no length of its own, so an unknown tag can't be skipped and the whole
        // list fails.
        default:
            return byte_error(ByteErrorKind::Deserialize);
    }
}

ByteResult<std::vector<Change>> read_changes(ByteReader& r) {
    uint64_t n = CV_TRY(r.count());
    std::vector<Change> out;
    out.reserve(r.reserve_hint(n, sizeof(Change)));
    for (uint64_t i = 0; i < n; ++i)
        out.push_back(CV_TRY(read_change(r)));
    return out;
}

ByteResult<Batch> read_batch(ByteReader& r) {
    Batch b;
    b.seq = CV_TRY(r.u64());
    b.client = CV_TRY(r.u32());
    b.batch = CV_TRY(r.u64());
    b.changes = CV_TRY(read_changes(r));
    return b;
}

DocResult<Bytes> encode_changes(const std::vector<Change>& changes, Bytes out) {
    ByteWriter w(out);
    write_changes(w, changes);
    return out;
}

DocResult<std::vector<Change>> decode_changes(ByteSpan data) {
    ByteReader r(data);
    auto list = CV_TRY(read_changes(r));
    // The list must fill the input exactly. With 3 bytes left over, the result is an error reading
    // "3 bytes after the changes", even though every change was read.
    if (!r.at_end()) {
        return Err{DocError::decode(std::to_string(r.remaining()) + " bytes after the changes")};
    }
    return list;
}

// Swaps the plain change list of a Welcome for its packed form. Any other message, or a Welcome
// whose document holds something else, is left as it is and counts as success.
DocResult<void> encode_changes_packed(ServerMessage& message) {
    auto* welcome = message.get_if<ServerMessage::Welcome>();
    if (!welcome) return {};
    auto* list = welcome->document.get_if<DocContent::Changes>();
    if (!list) return {};
    // Packing finishes before the message is touched, so a failure returns with the plain list
    // still in place.
    Bytes packed = CV_TRY(pack_changes(list->changes));
    // This assignment replaces the content that list points into, so list must not be used
    // afterwards.
    welcome->document = DocContent::Packed{std::move(packed)};
    return {};
}

}  // namespace corvanta::doc
