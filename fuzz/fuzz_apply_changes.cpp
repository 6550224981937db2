// Random change lists applied to a small document, as a session applies a client's batch: on a copy,
// kept only when the whole list passes. Never crashes; every accepted list leaves a sound tree with at
// least one page; a refused list leaves the original document exactly as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/document/tree/document.hpp"
#include "target.hpp"

namespace json = corvanta::json;
using namespace corvanta::doc;

namespace {

// Decodes the fuzzer's bytes into change lists and folds them, one list after another, into a
// single growing document. Bytes hands out the input, make_change picks the operation and
// value_for supplies a property value, some of them out of range or of the wrong type so that
// refusals are reached too. The document and its PositionKeys are copied together and replaced
// together, because later lists build on both. Conditions go through require, which aborts in any
// build, so the fuzzer sees a broken rule as a crash.
void require(bool ok) {
    if (!ok) std::abort();
}

// A cursor over input that it does not own. Past the end it yields zeros, so decoding needs no
// length checks and a cut-off change is still completed.
struct Bytes {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t next() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
};

// Users of this table reduce their index modulo 8, which must change along with its length.
const char* const kKeys[] = {"a0", "a1", "Zz", "a0V", "b0", "zz", "", "a00"};

json::Value value_for(NodeProp p, std::uint8_t v) {
    switch (p) {
        case NodeProp::Parent:
            // Null asks for no parent. Other values use the same range of 0 to 11 as node ids, so
            // 13 names node 1, which may or may not exist.
            return v % 5 == 0 ? json::Value() : json::Value(v % 12);
        case NodeProp::Position:
            return json::Value(kKeys[v % 8]);
        case NodeProp::Kind:
            return json::to_value(NodeKind::of(static_cast<NodeKind::Index>(v % NodeKind::kCount)));
        case NodeProp::Name:
            return json::Value(std::string(v % 4, 'x'));
        case NodeProp::Width:
            // Multiples of 7 give a negative width; the rest go up to 255 * 1e7.
            return v % 7 == 0 ? json::Value(-1) : json::Value(double(v) * 1e7);
        case NodeProp::Opacity:
            // Bytes above 200 give an opacity over 1, for example 255 gives 1.275.
            return json::Value(double(v) / 200.0);
        case NodeProp::Transform: {
            // Six zeros with one entry replaced by a number of up to 255 * 1e8, so most matrices
            // are degenerate.
            json::Array a(6, json::Value(0));
            a[v % 6] = json::Value(double(v) * 1e8);
            return json::Value(std::move(a));
        }
        case NodeProp::Fills:
            return v % 2 ? json::Value(json::Array{}) : json::Value();
        default:
            // Properties without a case above get a boolean whatever type they hold.
            return json::Value(bool(v & 1));
    }
}

Change make_change(Bytes& in) {
    const std::uint8_t op = in.next();
    // Twelve possible ids make collisions, missing nodes and parent cycles likely within a short
    // list.
    const NodeId id = in.next() % 12;
    const std::uint8_t v = in.next();
    switch (op % 8) {
        case 0:
        case 1: {
            const auto k = static_cast<NodeKind::Index>(v % NodeKind::kCount);
            std::optional<NodeId> parent;
            // The low three bits of `op` choose the operation, so higher bits are free to say
            // whether a parent and a property follow. Extra bytes are read only when their bit is
            // set.
            if (op & 0x10) parent = in.next() % 12;
            std::vector<std::pair<NodeProp, json::Value>> props;
            if (op & 0x20) {
                const auto p = static_cast<NodeProp>(in.next() % kNodePropCount);
                props.emplace_back(p, value_for(p, in.next()));
            }
            return Change::CreateNode{id, json::to_value(NodeKind::of(k)), parent, kKeys[(op >> 6) % 8],
                                      std::move(props)};
        }
        case 2:
        case 3:
        case 4: {
            static constexpr NodeProp props[] = {NodeProp::Parent,    NodeProp::Position, NodeProp::Kind,
                                                 NodeProp::Name,      NodeProp::Width,    NodeProp::Opacity,
                                                 NodeProp::Transform, NodeProp::Fills,    NodeProp::Visible};
            // The 9 must match the length of the array above.
            const NodeProp p = props[in.next() % 9];
            return Change::SetProp{id, p, value_for(p, v)};
        }
        case 5:
            return Change::DeleteNode{id};
        case 6:
            return Change::SetDoc{DocKey::Libraries, v % 2 ? json::Value(json::Object{}) : [&] {
                                      json::Object o;
                                      o.set("store", json::Value(id));
                                      return json::Value(std::move(o));
                                  }()};
        default:
            // The ballot belongs to "a", "b" or "c" and votes for an id that need not name a node.
            return Change::PutEntry{EntryRef::ballot(std::string(1, char('a' + v % 3))),
                                    json::Value(json::Array{json::Value(id)})};
    }
}

}  // namespace

// Input: a sequence of lists; each list is a length byte followed by that many encoded changes.
CORVANTA_FUZZ_TARGET(data, size) {
    Bytes in{data, size};
    Document doc = Document::new_empty("");
    PositionKeys keys;
    // Node 1 is made a page first, so the rule that a page remains holds before the first random
    // list arrives.
    if (!doc.apply_changes(
                keys,
                {Change::CreateNode{1, json::to_value(NodeKind::of(NodeKind::Page)), std::nullopt, "a0", {}}})
             .ok()) {
        std::abort();
    }
    while (in.n > 0) {
        // Reading the count uses up a byte, so the outer loop ends. If input runs out inside a
        // list, the remaining changes decode from zeros as creations of node 0.
        const std::size_t count = in.next() % 16;
        std::vector<Change> list;
        for (std::size_t i = 0; i < count; ++i)
            list.push_back(make_change(in));

        // A deep copy of every node record, to show that a refused list changes nothing.
        std::vector<std::pair<NodeId, Node>> before;
        for (auto it = doc.nodes().begin(); it != doc.nodes().end(); ++it)
            before.emplace_back(it.key(), *it.value());
        const std::vector<NodeId> pages_before = doc.pages();

        Document copy = doc;
        PositionKeys kcopy = keys;
        // A refused list may have been applied in part, which is why the work happens on copies
        // that are then dropped.
        auto r = copy.apply_changes(kcopy, list);
        if (r.ok()) {
            require(copy.check_tree().empty());
            require(!copy.pages().empty());
            require(copy.nodes().check_structure());
            doc = std::move(copy);
            keys = std::move(kcopy);
        } else {
            require(!r.error().fmt().empty());
            // Equal sizes are required first, which keeps before[i] in range in the loop below.
            require(doc.nodes().size() == before.size() && doc.pages() == pages_before);
            std::size_t i = 0;
            for (auto it = doc.nodes().begin(); it != doc.nodes().end(); ++it, ++i) {
                require(it.key() == before[i].first && *it.value() == before[i].second);
            }
        }
    }
    return 0;
}
