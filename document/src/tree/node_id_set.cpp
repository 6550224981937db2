/*
 * Keeps a sorted set of node ids as a list of blocks, each an ascending vector of one to kBlock
 * ids, with the blocks themselves in ascending order. Lookups, insertions and removals pick one
 * block through block_for and search inside it, so a change shifts only that block's ids and the
 * list of blocks. insert splits a full block, while erase drops an empty one and merges a small
 * one. size_ is counted apart from the blocks and must change with them.
 */
#include "corvanta/document/tree/node_id_set.hpp"

#include <algorithm>

namespace corvanta::doc {

namespace {

std::vector<NodeId> new_block() {
    std::vector<NodeId> block;
    block.reserve(NodeIdSet::kBlock);
    return block;
}

}  // namespace

NodeIdSet::NodeIdSet(std::initializer_list<NodeId> ids) {
    for (NodeId id : ids)
        insert(id);
}

// Gives the first block whose last id is not below id, or the last block when id is past them all:
// with blocks ending in 10, 20 and 30, id 15 gives block 1 and id 40 gives block 2. There must be
// at least one block, or at - 1 would wrap.
std::size_t NodeIdSet::block_for(NodeId id) const {
    const auto it = std::partition_point(blocks_.begin(), blocks_.end(),
                                         [id](const std::vector<NodeId>& b) { return b.back() < id; });
    const auto at = static_cast<std::size_t>(it - blocks_.begin());
    return at == blocks_.size() ? at - 1 : at;
}

bool NodeIdSet::contains(NodeId id) const {
    if (blocks_.empty()) return false;
    const std::vector<NodeId>& b = blocks_[block_for(id)];
    return std::binary_search(b.begin(), b.end(), id);
}

bool NodeIdSet::insert(NodeId id) {
    if (blocks_.empty()) {
        blocks_.push_back(new_block());
        blocks_.back().push_back(id);
        size_ = 1;
        return true;
    }
    const std::size_t b = block_for(id);
    std::vector<NodeId>& ids = blocks_[b];
    const auto at = std::lower_bound(ids.begin(), ids.end(), id);
    if (at != ids.end() && *at == id) return false;
    ++size_;
    if (ids.size() < kBlock) {
        if (ids.capacity() < kBlock) {
            // A copied block holds exactly its ids: give it its full room once rather than let it double.
            const auto pos = at - ids.begin();
            // The place is kept as an offset because reserve moves the ids and invalidates the
            // iterator.
            ids.reserve(kBlock);
            ids.insert(ids.begin() + pos, id);
        } else {
            ids.insert(at, id);
        }
        return true;
    }
    // A full block. An id past the last block or before the first starts a block of its own, so ids
    // arriving in order fill every block; anywhere else the block splits in halves.
    std::vector<NodeId> fresh = new_block();
    if (at == ids.end()) {
        fresh.push_back(id);
        blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(fresh));
        return true;
    }
    if (at == ids.begin() && b == 0) {
        fresh.push_back(id);
        blocks_.insert(blocks_.begin(), std::move(fresh));
        return true;
    }
    const auto half = ids.begin() + kBlock / 2;
    fresh.assign(half, ids.end());
    ids.erase(half, ids.end());
    // The id goes in before the new block is linked, because inserting into blocks_ can move its
    // vectors and leave ids dangling.
    if (id < fresh.front()) {
        ids.insert(std::lower_bound(ids.begin(), ids.end(), id), id);
    } else {
        fresh.insert(std::lower_bound(fresh.begin(), fresh.end(), id), id);
    }
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(fresh));
    return true;
}

bool NodeIdSet::erase(NodeId id) {
    if (blocks_.empty()) return false;
    const std::size_t b = block_for(id);
    std::vector<NodeId>& ids = blocks_[b];
    const auto at = std::lower_bound(ids.begin(), ids.end(), id);
    if (at == ids.end() || *at != id) return false;
    ids.erase(at);
    --size_;
    if (ids.empty()) {
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
    } else if (ids.size() < kBlock / 4) {
        merge_small(b);
    }
    return true;
}

// A block that erasing left at under a quarter full joins a neighbour it fits in: otherwise ids taken
// out could leave a block of 2 KiB for every few ids kept.
void NodeIdSet::merge_small(std::size_t b) {
    std::size_t into = b;
    if (b > 0 && blocks_[b - 1].size() + blocks_[b].size() <= kBlock) {
        into = b - 1;
    } else if (b + 1 < blocks_.size() && blocks_[b].size() + blocks_[b + 1].size() <= kBlock) {
        into = b;
    } else {
        return;
    }
    std::vector<NodeId>& first = blocks_[into];
    const std::vector<NodeId>& second = blocks_[into + 1];
    if (first.capacity() < kBlock) first.reserve(kBlock);
    first.insert(first.end(), second.begin(), second.end());
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(into) + 1);
}

void NodeIdSet::clear() {
    blocks_ = {};
    size_ = 0;
}

void NodeIdSet::keep_largest(std::size_t kept) {
    if (size_ <= kept) return;
    // The smallest ids stand in the first blocks. With three blocks of 5 and kept at 7, drop is 8:
    // one whole block goes, then 3 ids of the next.
    std::size_t drop = size_ - kept;
    std::size_t whole = 0;
    while (whole < blocks_.size() && blocks_[whole].size() <= drop) {
        drop -= blocks_[whole].size();
        ++whole;
    }
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(whole));
    if (drop > 0) {
        std::vector<NodeId>& first = blocks_.front();
        first.erase(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    size_ = kept;
}

void NodeIdSet::insert_keeping(NodeId id, std::size_t kept) {
    // kept is tested first because smallest needs an id to return, and with kept at 0 the set may
    // be empty.
    if (size_ >= kept && (kept == 0 || id < smallest())) return;
    insert(id);
    // The set may run up to kBlock ids over kept before it is trimmed, so that trimming is not
    // paid for on each insertion.
    if (size_ > kept && size_ - kept > kBlock) keep_largest(kept);
}

bool NodeIdSet::operator==(const NodeIdSet& o) const {
    // Equal sets can be divided into blocks differently, so the ids are compared in order. Testing
    // the sizes first keeps the walk over o within its end.
    return size_ == o.size_ && std::equal(begin(), end(), o.begin());
}

}  // namespace corvanta::doc
