// A compact ordered set of node ids.
//
// Ids live in sorted blocks of at most 256 (2 KiB each) under a sorted list of the blocks: about 8 bytes
// an id when ids arrive in ascending order (an id past the end starts a new block instead of splitting a
// full one), about 16 otherwise, where a balanced tree spends a 48-byte allocation on each. A block that
// erasing leaves under a quarter full joins a neighbour it fits in, so no pattern of inserts and erases
// leaves more than a block for every 32 ids. A session keeps up to a quarter of a million deleted ids; in
// a tree they took 12 MiB.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "corvanta/document/tree/ids.hpp"

namespace corvanta::doc {

class NodeIdSet {
  public:
    static constexpr std::size_t kBlock = 256;

    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = NodeId;
        using difference_type = std::ptrdiff_t;
        using pointer = const NodeId*;
        using reference = const NodeId&;

        const_iterator() = default;
        reference operator*() const { return (*blocks_)[block_][at_]; }
        const_iterator& operator++() {
            if (++at_ == (*blocks_)[block_].size()) {
                ++block_;
                at_ = 0;
            }
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator was = *this;
            ++*this;
            return was;
        }
        bool operator==(const const_iterator& o) const { return block_ == o.block_ && at_ == o.at_; }

      private:
        friend class NodeIdSet;
        const_iterator(const std::vector<std::vector<NodeId>>* blocks, std::size_t block)
            : blocks_(blocks), block_(block) {}
        const std::vector<std::vector<NodeId>>* blocks_ = nullptr;
        std::size_t block_ = 0;
        std::size_t at_ = 0;
    };
    using iterator = const_iterator;
    using value_type = NodeId;
    using size_type = std::size_t;

    NodeIdSet() = default;
    NodeIdSet(std::initializer_list<NodeId> ids);
    template <typename It>
    NodeIdSet(It first, It last) {
        for (; first != last; ++first)
            insert(*first);
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const_iterator begin() const { return {&blocks_, 0}; }
    const_iterator end() const { return {&blocks_, blocks_.size()}; }
    // The smallest id; the set must not be empty.
    NodeId smallest() const { return blocks_.front().front(); }
    // How many blocks hold the ids.
    std::size_t blocks() const { return blocks_.size(); }

    bool contains(NodeId id) const;
    // Whether the id was not there before.
    bool insert(NodeId id);
    // Whether the id was there.
    bool erase(NodeId id);
    void clear();
    // Drops the smallest ids until at most `kept` are left.
    void keep_largest(std::size_t kept);
    // Inserts `id` unless `kept` ids larger than it are there already. The set may hold up to a block
    // more than `kept` in between (the smallest are dropped a block at a time); keep_largest(kept) ends it.
    void insert_keeping(NodeId id, std::size_t kept);

    bool operator==(const NodeIdSet& o) const;

  private:
    // The block where `id` is or would go: the first whose largest id is not below it, else the last.
    std::size_t block_for(NodeId id) const;
    void merge_small(std::size_t b);

    std::vector<std::vector<NodeId>> blocks_;  // each sorted and non-empty, in order
    std::size_t size_ = 0;
};

}  // namespace corvanta::doc
