// Ready-for-dev snapshots.
#include "corvanta/doc/dev_snapshot.hpp"

#include "corvanta/json/registry.hpp"

namespace corvanta::doc {

// Order matters. Entries that share a pointer, or are both null, match without a deep comparison;
// a null against a node differs. The size check keeps o.nodes[i] in range.
bool DevSnapshot::operator==(const DevSnapshot& o) const {
    if (nodes.size() != o.nodes.size()) return false;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const Node* a = nodes[i].get();
        const Node* b = o.nodes[i].get();
        if (a != b && (!a || !b || !(*a == *b))) return false;
    }
    return true;
}

void register_dev_snapshot_types(json::Registry& reg) {
    json::register_type<DevSnapshot>(reg, "DevSnapshot");
}

}  // namespace corvanta::doc
