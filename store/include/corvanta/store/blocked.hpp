// The blocked addresses as the store keeps them: sorted, each once, in chunks that never change once
// made. A change makes a new list that shares every chunk but the one it changes, so that another thread
// may lay out or list the old one meanwhile, and a change of a list of 100,000 costs a chunk's copy.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "corvanta/net/address/ip.hpp"

namespace corvanta::store {

class BlockedList {
  public:
    using Chunk = std::vector<net::IpAddr>;  // never empty
    using Chunks = std::vector<std::shared_ptr<const Chunk>>;
    static constexpr std::size_t kChunk = 1024;  // a chunk is split once it holds twice this

    bool contains(const net::IpAddr& ip) const;
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Every address, in order.
    std::vector<net::IpAddr> all() const;
    // The list as it is now, to share with another thread.
    const std::shared_ptr<const Chunks>& share() const { return chunks_; }
    // A new list: this one with `ip` blocked, or not.
    BlockedList changed(const net::IpAddr& ip, bool block) const;
    // Many at once, in any order.
    void assign(std::vector<net::IpAddr> list);

  private:
    std::shared_ptr<const Chunks> chunks_ = std::make_shared<const Chunks>();
    std::size_t size_ = 0;
};

}  // namespace corvanta::store
