// Ready-for-dev snapshots: copies of node records kept under a node's id. A snapshot holds its nodes
// by shared reference, so copying a snapshot (or the document holding it) copies no node.
#pragma once

#include <memory>
#include <vector>

#include "corvanta/document/records/node.hpp"

namespace corvanta::doc {

struct DevSnapshot {
    // In the order given; may repeat a node; never null.
    std::vector<std::shared_ptr<const Node>> nodes;

    // Equal when the nodes are equal one by one (not the same shared records).
    bool operator==(const DevSnapshot& o) const;
};

}  // namespace corvanta::doc
