// Ready-for-dev snapshots.
#include "corvanta/document/records/json/dev_snapshot.hpp"

namespace corvanta::doc {

bool DevSnapshot::operator==(const DevSnapshot& o) const {
    if (nodes.size() != o.nodes.size()) return false;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const Node* a = nodes[i].get();
        const Node* b = o.nodes[i].get();
        if (a != b && (!a || !b || !(*a == *b))) return false;
    }
    return true;
}

}  // namespace corvanta::doc
