// The id types the document model and the messages share.
#pragma once

#include <cstdint>

namespace corvanta::doc {

// A node id: the creating client's id in the high 32 bits, a counter in the low 32 bits.
using NodeId = uint64_t;
// The id of a participant in a live session.
using ClientId = uint32_t;

}  // namespace corvanta::doc
