// Per-address limits: the limit keys of a peer address (one for IPv4, three nested networks for IPv6,
// so a client owning a whole IPv6 network can't multiply its allowance), the connection slots counted
// under every key, the byte counters of each address, and the token bucket used for rates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "corvanta/base/clock.hpp"
#include "corvanta/net/address/counter.hpp"
#include "corvanta/net/address/ip.hpp"

namespace corvanta::net {

// One limit key: a network and its prefix length, with the weight (how many addresses' worth of
// allowance the key gets). Two keys are equal when network and prefix are equal.
struct AddrKey {
    IpAddr network;
    uint8_t prefix = 32;  // 32, 64, 56 or 48
    uint32_t weight = 1;  // 1 for /32 and /64, 2 for /56, 4 for /48

    bool operator==(const AddrKey& o) const { return network == o.network && prefix == o.prefix; }
    bool operator<(const AddrKey& o) const {
        return network != o.network ? network < o.network : prefix < o.prefix;
    }

    // The address every live-session table uses: an IPv4-mapped IPv6 address becomes IPv4, any other
    // IPv6 address its /64 network; IPv4 is unchanged.
    static IpAddr canonical_ip(const IpAddr& ip);
    // IPv4: the address itself (/32). IPv6: its /64, /56 and /48 networks, narrowest first.
    static std::vector<AddrKey> keys_of(const IpAddr& ip);
    // The network of the widest key: an IPv4 address itself, an IPv6 address's /48.
    static IpAddr widest(const IpAddr& ip);
};

class AddressSlots;

// The slots one connection holds, in the order they were taken. Dropping it gives one slot back under
// each key, in that order.
class SlotGuard {
  public:
    SlotGuard() = default;
    SlotGuard(SlotGuard&& o) noexcept = default;
    SlotGuard& operator=(SlotGuard&& o) noexcept;
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
    ~SlotGuard() { release(); }

    const std::vector<AddrKey>& keys() const { return keys_; }
    // Gives every slot back now.
    void release();

  private:
    friend class AddressSlots;
    std::shared_ptr<AddressSlots> slots_;
    std::vector<AddrKey> keys_;
};

// Live connections counted under every key of their address. Thread-safe; the lock is held for one
// key's count at a time.
class AddressSlots : public std::enable_shared_from_this<AddressSlots> {
  public:
    static std::shared_ptr<AddressSlots> create() {
        return std::shared_ptr<AddressSlots>(new AddressSlots());
    }

    // The allowance of one key with the per-address cap (0 = none) and the server's connection cap.
    static uint64_t allowance(const AddrKey& key, uint64_t cap, uint64_t max_connections);

    // Takes one slot under every key of `ip` (an address in canonical form). Nothing when a key is
    // full; the slots taken before it are given back. With cap 0 nothing is refused but every key is
    // still counted.
    std::optional<SlotGuard> take(const IpAddr& ip, uint64_t cap, uint64_t max_connections);
    // Gives back one slot under the key; a key without an entry is left alone.
    void release(const AddrKey& key);

    // The count under a key (0 when it has no entry) and the number of entries, for tests and status.
    uint64_t count(const AddrKey& key) const;
    std::size_t entries() const;

  private:
    AddressSlots() = default;
    mutable std::mutex mutex_;
    std::map<AddrKey, uint64_t> counts_;
};

// The queued-bytes and read-bytes counters of each address (keyed by AddrKey::widest). An entry lives
// while anyone but the map holds one of its counters; the next lookup prunes it after that.
class AddressCounters {
  public:
    struct Pair {
        SharedCounter queued;
        SharedCounter read;
    };
    static std::shared_ptr<AddressCounters> create() { return std::make_shared<AddressCounters>(); }

    Pair get(const IpAddr& address);
    std::size_t entries() const;

  private:
    mutable std::mutex mutex_;
    std::map<IpAddr, Pair> map_;
};

// A rate limiter: `rate` tokens a second up to `capacity`. Owned by one thread; no lock.
class TokenBucket {
  public:
    // A full bucket.
    TokenBucket(double rate, double capacity, clock::Instant now = clock::monotonic_now())
        : rate_(rate), capacity_(capacity), tokens_(capacity), last_refill_(now) {}

    // Refills for the time since the last refill, then takes `cost` if it fits. A cost above the
    // capacity passes only a full bucket and leaves a debt (negative tokens).
    bool take(clock::Instant now, double cost);
    // Refills, then takes `cost` whatever the bucket holds (it may go below zero).
    void spend(clock::Instant now, double cost);

    double rate() const { return rate_; }
    double capacity() const { return capacity_; }
    double tokens() const { return tokens_; }

  private:
    void refill(clock::Instant now);

    double rate_;
    double capacity_;
    double tokens_;
    clock::Instant last_refill_;
};

}  // namespace corvanta::net
