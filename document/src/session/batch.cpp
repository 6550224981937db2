// The batch rules of a session, the corrections sent after a rejection, and message handling.
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "corvanta/base/background.hpp"
#include "corvanta/document/records/entry_id.hpp"
#include "corvanta/document/records/json/all.hpp"
#include "corvanta/document/session/session.hpp"

namespace corvanta::doc {

namespace {

// A state from which a batch removed this many nodes or more is let go on the background thread, a
// slice at a time with a pause between slices: freeing a million layers at once holds up every thread of
// the server that allocates or maps memory meanwhile (tens of milliseconds seen).
constexpr std::size_t kGentleNodes = 65536;
constexpr std::size_t kReleasedPerSlice = 512;
constexpr std::chrono::milliseconds kReleasePause{1};

// Lets go of the state a batch replaced by `now`. What the two share stays with `now`; a copy of its
// maps is held meanwhile, so that the slices never copy what they leave (see PMap::erase_absent).
void let_go(DocState before, const DocState& now) {
    const std::size_t had = before.document.nodes().size();
    const std::size_t has = now.document.nodes().size();
    if (had < has || had - has < kGentleNodes) return;
    std::function<void()> work = [before = std::move(before), nodes = now.document.nodes(),
                                  keys = now.position_keys]() mutable {
        NodeId node_cursor = 0;
        NodeId key_cursor = 0;
        bool more_nodes = true;
        bool more_keys = true;
        while (more_nodes || more_keys) {
            if (more_nodes) more_nodes = before.document.release_nodes(nodes, node_cursor, kReleasedPerSlice);
            if (more_keys) more_keys = before.position_keys.erase_absent(keys, key_cursor, kReleasedPerSlice);
            std::this_thread::sleep_for(kReleasePause);
        }
    };
    // Without the background thread the state is let go here, at once.
    (void)run_in_background(work);
}

bool is_listed_entry(EntryRef::Kind k) {
    return k == EntryRef::Kind::Style || k == EntryRef::Kind::CommentThread ||
           k == EntryRef::Kind::VariableCollection || k == EntryRef::Kind::Variable;
}

std::optional<DocList> whole_list(DocKey key) {
    switch (key) {
        case DocKey::Styles:
            return DocList::Styles;
        case DocKey::Comments:
            return DocList::Comments;
        case DocKey::Collections:
            return DocList::Collections;
        case DocKey::Variables:
            return DocList::Variables;
        default:
            return std::nullopt;
    }
}

DocList list_of(EntryRef::Kind k) {
    switch (k) {
        case EntryRef::Kind::Style:
            return DocList::Styles;
        case EntryRef::Kind::CommentThread:
            return DocList::Comments;
        case EntryRef::Kind::VariableCollection:
            return DocList::Collections;
        default:
            return DocList::Variables;
    }
}

// Listed entries of a document: whether each is there and its value. A lookup scans its whole list, so
// when many entries are asked about, each list is indexed once instead (an id's first place in its
// list, the one a lookup finds).
class EntryLookup {
  public:
    EntryLookup(const Document& doc, bool many) : doc_(doc), many_(many) {}
    bool has(const EntryRef& e) {
        if (!many_) return doc_.has_entry(e);
        return place(e).has_value();
    }
    DocResult<std::optional<json::Value>> value(const EntryRef& e) {
        if (!many_ || !is_listed_entry(e.kind)) return doc_.entry_value(e);
        const std::optional<size_t> at = place(e);
        if (!at) return std::optional<json::Value>{};
        switch (list_of(e.kind)) {
            case DocList::Styles:
                return std::optional<json::Value>(json::to_value(doc_.styles()[*at]));
            case DocList::Comments:
                return std::optional<json::Value>(json::to_value(doc_.comments()[*at]));
            case DocList::Collections:
                return std::optional<json::Value>(json::to_value(doc_.variables().collections[*at]));
            default:
                return std::optional<json::Value>(json::to_value(doc_.variables().variables[*at]));
        }
    }

  private:
    std::optional<size_t> place(const EntryRef& e) {
        auto& index = index_[static_cast<size_t>(list_of(e.kind))];
        if (!index) {
            index.emplace();
            std::vector<EntryRef> listed = doc_.list_entries(list_of(e.kind));
            for (size_t i = 0; i < listed.size(); ++i)
                index->try_emplace(std::move(listed[i]), i);
        }
        auto it = index->find(e);
        if (it == index->end()) return std::nullopt;
        return it->second;
    }

    const Document& doc_;
    bool many_;
    std::array<std::optional<std::map<EntryRef, size_t>>, 4> index_;
};

// The owner of an entry's id: the client part of a thread id, or of the number inside a text id.
ClientId entry_owner(const EntryRef& e) {
    switch (e.kind) {
        case EntryRef::Kind::CommentThread:
            return client_part(e.number);
        case EntryRef::Kind::Style:
            return entry_id_client(e.text, "S:");
        case EntryRef::Kind::VariableCollection:
            return entry_id_client(e.text, "VariableCollectionId:");
        default:
            return entry_id_client(e.text, "VariableID:");
    }
}

}  // namespace

std::string conflict_message(const DocError& error) {
    if (error.kind == DocError::Kind::NoSuchNode) return "a layer it changes was deleted by someone else";
    return error.fmt();
}

DocResult<void> Session::apply_batch(ClientId client, uint64_t base, const std::vector<Change>& changes) {
    // 1. Size.
    if (changes.size() > limits_.max_batch_changes) {
        return Err{DocError::plain(std::to_string(changes.size()) + " changes in one batch (at most " +
                                   std::to_string(limits_.max_batch_changes) + ")")};
    }
    // 2. Base.
    if (base > seq_) {
        return Err{DocError::protocol("based on sequence " + std::to_string(base) +
                                      ", but the server is at " + std::to_string(seq_))};
    }
    // 3. New nodes only in the sender's id space, unless the id was deleted before.
    for (const Change& c : changes) {
        const auto* cr = std::get_if<Change::CreateNode>(&c.v);
        if (!cr) continue;
        if (state_.document.has_node(cr->id) || deleted_nodes_.contains(cr->id)) continue;
        if (client_part(cr->id) != client) {
            return Err{DocError::plain("new node " + std::to_string(cr->id) + " isn't in client " +
                                       std::to_string(client) + "'s id space")};
        }
    }
    // 4. Apply to a copy.
    DocState copy = state_;
    Applied applied = CV_TRY(copy.document.apply_changes(copy.position_keys, changes, kMaxDeletedNodes));
    // 5. Layers.
    if (copy.document.nodes().size() > limits_.max_layers) {
        return Err{DocError::plain("more than " + std::to_string(limits_.max_layers) + " layers")};
    }
    // 6. New entries only in the sender's id space.
    std::set<EntryRef> collected;
    std::set<DocList> listed;  // each whole list once, however many changes replace it
    for (const Change& c : changes) {
        if (const auto* p = std::get_if<Change::PutEntry>(&c.v)) {
            if (is_listed_entry(p->entry.kind)) collected.insert(p->entry);
        } else if (const auto* r = std::get_if<Change::RemoveEntry>(&c.v)) {
            if (is_listed_entry(r->entry.kind)) collected.insert(r->entry);
        } else if (const auto* d = std::get_if<Change::SetDoc>(&c.v)) {
            if (auto list = whole_list(d->key); list && listed.insert(*list).second) {
                for (auto& e : state_.document.list_entries(*list))
                    collected.insert(std::move(e));
                for (auto& e : copy.document.list_entries(*list))
                    collected.insert(std::move(e));
            }
        }
    }
    std::vector<EntryRef> created;
    std::vector<EntryRef> removed;
    const bool many = collected.size() > 32;
    EntryLookup in_before(state_.document, many);
    EntryLookup in_after(copy.document, many);
    for (const EntryRef& e : collected) {
        const bool before = in_before.has(e);
        const bool after = in_after.has(e);
        if (before == after) continue;
        if (before) {
            removed.push_back(e);
            continue;
        }
        created.push_back(e);
        if (deleted_entries_.contains(e)) continue;
        const ClientId owner = entry_owner(e);
        if (owner == client || (owner < 2147483648u && !histories_.contains(owner))) continue;
        return Err{DocError::plain("new " + e.describe() + " isn't in client " + std::to_string(client) +
                                   "'s id space (it is client " + std::to_string(owner) + "'s)")};
    }
    // 7. Commit. The state it replaces is let go first (gently when the batch removed many layers).
    DocState before = std::move(state_);
    state_ = std::move(copy);
    let_go(std::move(before), state_);
    for (const Change& c : changes) {
        if (const auto* cr = std::get_if<Change::CreateNode>(&c.v)) deleted_nodes_.erase(cr->id);
    }
    add_deleted_nodes(std::move(applied.deleted));
    for (const EntryRef& e : created)
        deleted_entries_.erase(e);
    for (EntryRef& e : removed)
        deleted_entries_.insert(std::move(e));
    seq_ += 1;
    return {};
}

namespace {

// The current value in `state` of what a change touches (none for a missing node or entry).
DocResult<std::optional<json::Value>> value_in(const DocState& state, const ChangeTarget& target) {
    const Document& doc = state.document;
    switch (target.kind) {
        case ChangeTarget::Kind::Prop: {
            const Node* node = doc.node(target.node);
            if (!node) return std::optional<json::Value>{};
            if (target.prop == NodeProp::Parent) {
                return std::optional<json::Value>(node->parent ? json::Value(*node->parent)
                                                               : json::Value(nullptr));
            }
            if (target.prop == NodeProp::Position) {
                const PositionKey* key = state.position_keys.lookup(target.node);
                return std::optional<json::Value>(json::Value(key ? *key : std::string()));
            }
            return std::optional<json::Value>(CV_TRY(Document::get_prop(*node, target.prop)));
        }
        case ChangeTarget::Kind::Doc:
            return std::optional<json::Value>(CV_TRY(doc.doc_value(target.key)));
        default:
            return doc.entry_value(target.entry);
    }
}

// Asks a payment for the bytes built so far, every kCorrectionsPayStep bytes and at the end.
class Meter {
  public:
    explicit Meter(const CorrectionsPayment* payment)
        : payment_(payment && payment->pay ? payment : nullptr) {}

    bool active() const { return payment_ != nullptr; }
    // False once the payment refused: nothing more is to be built.
    bool grown_to(uint64_t bytes) {
        bytes_ = bytes;
        if (payment_ == nullptr || bytes_ - asked_ < kCorrectionsPayStep) return true;
        return ask();
    }
    bool finish() { return payment_ == nullptr || ask(); }

  private:
    bool ask() {
        asked_ = bytes_;
        return payment_->pay(bytes_);
    }

    const CorrectionsPayment* payment_;
    uint64_t bytes_ = 0;
    uint64_t asked_ = 0;
};

// Builds the corrections in their order, handing each to `emit` (false: stop). False when stopped.
DocResult<bool> correct(const DocState& state, const std::vector<Change>& changes,
                        const std::function<bool(Change&&)>& emit) {
    const Document& doc = state.document;
    std::map<NodeId, std::set<NodeProp>> node_props;
    std::set<NodeId> deleted;
    // A set, not a list: a rejected batch may name hundreds of thousands of targets.
    std::set<ChangeTarget> seen_targets;
    std::vector<Change> doc_level;
    const bool many = std::count_if(changes.begin(), changes.end(), [](const Change& c) {
                          return std::holds_alternative<Change::PutEntry>(c.v) ||
                                 std::holds_alternative<Change::RemoveEntry>(c.v);
                      }) > 32;
    EntryLookup entries(doc, many);
    auto first_time = [&](const ChangeTarget& t) { return seen_targets.insert(t).second; };
    for (const Change& c : changes) {
        if (const auto* cr = std::get_if<Change::CreateNode>(&c.v)) {
            auto& props = node_props[cr->id];
            for (uint32_t p = 0; p < kNodePropCount; ++p)
                props.insert(static_cast<NodeProp>(p));
        } else if (const auto* sp = std::get_if<Change::SetProp>(&c.v)) {
            node_props[sp->id].insert(sp->prop);
        } else if (const auto* dn = std::get_if<Change::DeleteNode>(&c.v)) {
            deleted.insert(dn->id);
        } else if (const auto* sd = std::get_if<Change::SetDoc>(&c.v)) {
            const ChangeTarget t = ChangeTarget::of_doc(sd->key);
            if (!first_time(t)) continue;
            DocKey key = sd->key;
            if (key == DocKey::StyleOrder) key = DocKey::Styles;
            if (key == DocKey::CommentOrder) key = DocKey::Comments;
            if (key == DocKey::CollectionOrder) key = DocKey::Collections;
            if (key == DocKey::VariableOrder) key = DocKey::Variables;
            doc_level.push_back(Change::SetDoc{key, CV_TRY(doc.doc_value(key))});
        } else {
            const EntryRef& e = std::holds_alternative<Change::PutEntry>(c.v)
                                    ? std::get<Change::PutEntry>(c.v).entry
                                    : std::get<Change::RemoveEntry>(c.v).entry;
            const ChangeTarget t = ChangeTarget::of_entry(e);
            if (!first_time(t)) continue;
            auto value = CV_TRY(entries.value(e));
            if (auto ch = change_from_target(t, value)) doc_level.push_back(std::move(*ch));
        }
    }
    for (const auto& [id, props] : node_props) {
        if (!doc.node(id)) {
            if (!emit(Change::DeleteNode{id})) return false;
            continue;
        }
        for (NodeProp p : props) {
            auto value = CV_TRY(value_in(state, ChangeTarget::of_prop(id, p)));
            if (!emit(Change::SetProp{id, p, value ? std::move(*value) : json::Value(nullptr)})) return false;
        }
    }
    std::set<NodeId> recreated;
    for (NodeId id : deleted) {
        if (!doc.node(id) || recreated.contains(id)) continue;
        // The subtree in pre-order, without walking into a node re-created already: everything under it
        // came back with it (walking it again would make a deep chain quadratic).
        std::vector<NodeId> stack{id};
        while (!stack.empty()) {
            const NodeId n = stack.back();
            stack.pop_back();
            const Node* node = doc.node(n);
            if (node == nullptr || !recreated.insert(n).second) continue;
            const PositionKey* key = state.position_keys.lookup(n);
            if (!emit(CV_TRY(Document::diff_node(*node, key ? *key : std::string())))) return false;
            stack.insert(stack.end(), node->children.rbegin(), node->children.rend());
        }
    }
    for (Change& c : doc_level) {
        if (!emit(std::move(c))) return false;
    }
    return true;
}

}  // namespace

DocResult<std::optional<json::Value>> Session::target_value(const ChangeTarget& target) const {
    return value_in(state_, target);
}

DocResult<std::vector<Change>> Session::corrections(const std::vector<Change>& changes) const {
    auto built = CV_TRY(build_corrections(state_, changes, nullptr));
    return std::move(*built);
}

DocResult<std::optional<std::vector<Change>>> build_corrections(const DocState& state,
                                                                const std::vector<Change>& changes,
                                                                const CorrectionsPayment* payment) {
    using Built = std::optional<std::vector<Change>>;
    Meter meter(payment);
    std::vector<Change> out;
    Bytes scratch;
    uint64_t bytes = 0;
    const bool paid = CV_TRY(correct(state, changes, [&](Change&& c) {
        out.push_back(std::move(c));
        if (!meter.active()) return true;
        scratch.clear();
        ByteWriter w(scratch);
        write_change(w, out.back());
        bytes += scratch.size();
        return meter.grown_to(bytes);
    }));
    if (!paid || !meter.finish()) return Built{};
    return Built{std::move(out)};
}

DocResult<std::optional<EncodedChanges>> encode_corrections(const DocState& state,
                                                            const std::vector<Change>& changes,
                                                            const CorrectionsPayment* payment) {
    using Built = std::optional<EncodedChanges>;
    Meter meter(payment);
    EncodedChanges out;
    ByteWriter w(out.bytes);
    const bool paid = CV_TRY(correct(state, changes, [&](Change&& c) {
        write_change(w, c);
        ++out.count;
        return meter.grown_to(out.bytes.size());
    }));
    if (!paid || !meter.finish()) return Built{};
    return Built{std::move(out)};
}

Outbounds Session::handle_batch(ClientId sender, uint64_t base, uint64_t number, std::vector<Change> changes,
                                std::optional<CorrectionsLater>* later) {
    // 1. A repeated number gets no answer.
    if (is_repeat(sender, number)) return {};
    // 2-3. Access, then the batch rules.
    std::optional<DocError> error = access_rejection(sender, changes);
    if (!error) {
        auto applied = apply_batch(sender, base, changes);
        if (!applied) error = std::move(applied).error();
    }
    // 4. History.
    if (auto h = histories_.find(sender); h != histories_.end()) h->second.record(number, error.has_value());
    // 5. Rejected.
    if (error) {
        log_entry(JournalEntry::Rejected{sender, number});
        ServerMessage::Rejected rejected;
        rejected.batch = number;
        rejected.reason = conflict_message(*error);
        if (later) {
            later->emplace(CorrectionsLater{state_, std::move(changes)});
        } else if (auto fixes = corrections(changes)) {
            rejected.corrections = std::move(fixes).value();
        }
        return {{Recipient::one(sender), std::move(rejected)}};
    }
    // 6. Accepted.
    auto batch = std::make_shared<const Batch>(Batch{std::move(changes), sender, number, seq_});
    push_recent_batch(batch);
    log_entry(JournalEntry::Accepted{batch});
    return {{Recipient::all(), ServerMessage::Batch{std::move(batch)}}};
}

Outbounds Session::handle_message(ClientId sender, ClientMessage message,
                                  std::optional<CorrectionsLater>* later) {
    if (!clients_.contains(sender)) return {{Recipient::one(sender), refused(session_text::kSayHello)}};
    if (message.is<ClientMessage::Join>())
        return {{Recipient::one(sender), refused(session_text::kAlreadyJoined)}};
    if (auto* c = message.get_if<ClientMessage::Changes>()) {
        return handle_batch(sender, c->base, c->batch, std::move(c->changes), later);
    }
    if (const auto* p = message.get_if<Presence>()) {
        return {{Recipient::all_but(sender), ServerMessage::Presence{sender, *p}}};
    }
    if (message.is<ClientMessage::Seen>()) return {};
    if (message.is<ClientMessage::Ping>()) return {{Recipient::one(sender), ServerMessage::Pong{}}};
    if (const auto* s = message.get_if<ClientMessage::Signal>())
        return handle_signal(sender, s->kind, s->text);
    return {{Recipient::one(sender), refused(session_text::kOtherConnection)}};
}

}  // namespace corvanta::doc
