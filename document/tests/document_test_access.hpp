// Test-only access to a document's raw state, for fixtures that no operation can build: a broken tree as
// a damaged file holds it, an id counter placed at the end of its space, lists holding odd ids.
#pragma once

#include <vector>

#include "corvanta/document/tree/document.hpp"

namespace corvanta::doc {

struct DocumentTestAccess {
    static NodeMap& nodes(Document& d) { return d.nodes_; }
    static void set_next_id(Document& d, NodeId id) { d.next_id_ = id; }
    static std::vector<Style>& styles(Document& d) { return d.styles_.mut(); }
    static Variables& variables(Document& d) { return d.variables_.mut(); }
};

}  // namespace corvanta::doc
