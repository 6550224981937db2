// Node and client ids.
//
// A NodeId carries the id of the client that created the node in its high 32 bits and a counter in
// that client's id space in its low 32 bits. The ids of comment threads and the numbers inside the
// text ids of styles, variables, collections and modes follow the same scheme.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "corvanta/base/pmap.hpp"

namespace corvanta::doc {

using ClientId = std::uint32_t;
using NodeId = std::uint64_t;

// A client part with all 32 bits set never counts as a client in use.
inline constexpr ClientId kReservedClientId = std::numeric_limits<ClientId>::max();
inline constexpr NodeId kLastNodeId = std::numeric_limits<NodeId>::max();

constexpr ClientId client_part(std::uint64_t id) {
    return static_cast<ClientId>(id >> 32);
}
constexpr std::uint32_t counter_part(std::uint64_t id) {
    return static_cast<std::uint32_t>(id);
}
constexpr NodeId make_node_id(ClientId client, std::uint32_t counter) {
    return (static_cast<NodeId>(client) << 32) | counter;
}
// The ids of a client's space, counter 0 to 4294967295.
constexpr NodeId first_id_of_client(ClientId client) {
    return make_node_id(client, 0);
}
constexpr NodeId last_id_of_client(ClientId client) {
    return make_node_id(client, std::numeric_limits<std::uint32_t>::max());
}

// One step of a document's id counter: next_id + 1 (staying at the top of the 64-bit range), taken
// only while it stays in the space of `id_client` (any space when id_client is 0).
constexpr NodeId advance_next_id(NodeId next_id, ClientId id_client) {
    const NodeId n = next_id == kLastNodeId ? kLastNodeId : next_id + 1;
    if (id_client == 0 || client_part(n) == id_client) return n;
    return next_id;
}

// The counter after a node was stored under an id the document did not hand out itself: moved past
// that id when the id is in the counter's space and not below it.
constexpr NodeId next_id_after_insert(NodeId next_id, ClientId id_client, NodeId inserted) {
    if (id_client != 0 && client_part(inserted) != id_client) return next_id;
    if (inserted < next_id) return next_id;
    return inserted == kLastNodeId ? kLastNodeId : inserted + 1;
}

// Hands out the next free id: ascending from next_id, skipping ids for which exists(id) holds, and
// advancing next_id past it. Absent when the counter can't move past a taken id (the space of
// id_client, or the 64-bit range, is used up); a taken id is never handed out.
template <class Exists>
std::optional<NodeId> fresh_node_id(NodeId& next_id, ClientId id_client, Exists&& exists) {
    NodeId candidate = next_id;
    next_id = advance_next_id(next_id, id_client);
    while (exists(candidate)) {
        const NodeId v = next_id;
        next_id = advance_next_id(next_id, id_client);
        if (v == candidate) return std::nullopt;
        candidate = v;
    }
    return candidate;
}

// The highest key of `ids` in the space of `client` (every id when client is 0).
template <class V, class C, unsigned B>
std::optional<NodeId> highest_id_of_client(const PMap<NodeId, V, C, B>& ids, ClientId client) {
    if (ids.empty()) return std::nullopt;
    auto it = client == 0 ? ids.end() : ids.upper_bound(last_id_of_client(client));
    if (it == ids.begin()) return std::nullopt;
    --it;
    if (client != 0 && client_part(it.key()) != client) return std::nullopt;
    return it.key();
}

// The counter of a document whose own ids move to the space of `client`: the counter as it is when
// the space stays the same (else the space's first id with counter 1, or 1 for no restriction),
// moved past the highest id that `ids` already holds in that space.
template <class V, class C, unsigned B>
NodeId next_id_for_client(const PMap<NodeId, V, C, B>& ids, NodeId next_id, ClientId id_client,
                          ClientId client) {
    NodeId start = client == id_client ? next_id : 0;
    const NodeId floor = client == 0 ? 1 : make_node_id(client, 1);
    if (start < floor) start = floor;
    if (auto highest = highest_id_of_client(ids, client); highest && *highest >= start) {
        start = *highest == kLastNodeId ? kLastNodeId : *highest + 1;
    }
    return start;
}

}  // namespace corvanta::doc
