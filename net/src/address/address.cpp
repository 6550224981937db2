/*
 * Limits what a single network address may use. AddressSlots counts connections per key: one for
 * IPv4, and the /64, /56 and /48 networks together for IPv6. Its take method returns a SlotGuard
 * that owns the counted slots until it is released. AddressCounters lends shared counters per
 * address, and TokenBucket meters a rate. The two maps are guarded by mutexes, while TokenBucket
 * takes no lock of its own.
 */
#include "corvanta/net/address/address.hpp"

#include <algorithm>
#include <cmath>

namespace corvanta::net {

namespace {

IpAddr v6_prefix(const IpAddr& ip, std::size_t keep) {
    std::array<uint8_t, 16> b{};
    std::copy_n(ip.bytes().begin(), keep, b.begin());
    return IpAddr::v6_bytes(b);
}

bool is_v4_mapped(const IpAddr& ip) {
    const auto& b = ip.bytes();
    for (int i = 0; i < 10; ++i)
        if (b[i] != 0) return false;
    return b[10] == 0xff && b[11] == 0xff;
}

uint64_t mul_sat(uint64_t a, uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

}  // namespace

IpAddr AddrKey::canonical_ip(const IpAddr& ip) {
    if (ip.is_v4()) return ip;
    if (is_v4_mapped(ip)) {
        const auto& b = ip.bytes();
        return IpAddr::v4(b[12], b[13], b[14], b[15]);
    }
    return v6_prefix(ip, 8);
}

std::vector<AddrKey> AddrKey::keys_of(const IpAddr& ip) {
    if (ip.is_v4()) return {AddrKey{ip, 32, 1}};
    return {AddrKey{v6_prefix(ip, 8), 64, 1}, AddrKey{v6_prefix(ip, 7), 56, 2},
            AddrKey{v6_prefix(ip, 6), 48, 4}};
}

IpAddr AddrKey::widest(const IpAddr& ip) {
    return ip.is_v4() ? ip : v6_prefix(ip, 6);
}

SlotGuard& SlotGuard::operator=(SlotGuard&& o) noexcept {
    if (this != &o) {
        // The slots already held go back first; overwriting keys_ would leave them counted for
        // good.
        release();
        slots_ = std::move(o.slots_);
        keys_ = std::move(o.keys_);
    }
    return *this;
}

void SlotGuard::release() {
    if (slots_)
        for (const auto& key : keys_)
            slots_->release(key);
    keys_.clear();
    slots_.reset();
}

// Wider networks get a larger share, but at least 1. With a cap of 10 and 1024 connections, a /56
// may hold min(64, 20) = 20 and a /48 min(128, 40) = 40.
uint64_t AddressSlots::allowance(const AddrKey& key, uint64_t cap, uint64_t max_connections) {
    switch (key.prefix) {
        case 56:
            return std::max<uint64_t>(1, std::min(max_connections / 16, mul_sat(cap, 2)));
        case 48:
            return std::max<uint64_t>(1, std::min(max_connections / 8, mul_sat(cap, 4)));
        default:
            return cap;
    }
}

std::optional<SlotGuard> AddressSlots::take(const IpAddr& ip, uint64_t cap, uint64_t max_connections) {
    SlotGuard guard;
    guard.slots_ = shared_from_this();
    for (const auto& key : AddrKey::keys_of(ip)) {
        const uint64_t allowed = allowance(key, cap, max_connections);
        bool taken = false;
        {
            const std::lock_guard lock(mutex_);
            auto it = counts_.find(key);
            const uint64_t count = it == counts_.end() ? 0 : it->second;
            // A cap of 0 means no limit, yet the slot is still counted because the guard will
            // release it later.
            if (cap == 0 || count < allowed) {
                ++counts_[key];
                taken = true;
            }
        }
        // A refusal drops the guard built so far, which gives back its slots outside the lock.
        if (!taken) return std::nullopt;
        guard.keys_.push_back(key);
    }
    return guard;
}

void AddressSlots::release(const AddrKey& key) {
    const std::lock_guard lock(mutex_);
    auto it = counts_.find(key);
    if (it == counts_.end()) return;
    if (it->second <= 1)
        counts_.erase(it);
    else
        --it->second;
}

uint64_t AddressSlots::count(const AddrKey& key) const {
    const std::lock_guard lock(mutex_);
    auto it = counts_.find(key);
    return it == counts_.end() ? 0 : it->second;
}

std::size_t AddressSlots::entries() const {
    const std::lock_guard lock(mutex_);
    return counts_.size();
}

AddressCounters::Pair AddressCounters::get(const IpAddr& address) {
    const std::lock_guard lock(mutex_);
    // One holder means that only the map still has the counter. Pairs idle on both sides are swept
    // on each call, so the map doesn't keep every address ever seen.
    std::erase_if(
        map_, [](const auto& e) { return e.second.queued.holders() == 1 && e.second.read.holders() == 1; });
    auto it = map_.find(address);
    if (it == map_.end()) it = map_.emplace(address, Pair{}).first;
    return it->second;
}

std::size_t AddressCounters::entries() const {
    const std::lock_guard lock(mutex_);
    return map_.size();
}

void TokenBucket::refill(clock::Instant now) {
    double elapsed = 0.0;
    if (now > last_refill_) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_refill_).count();
        elapsed = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
    }
    last_refill_ = now;
    const double filled = tokens_ + elapsed * rate_;
    // With a NaN capacity std::min would return the NaN and spoil the balance, so the sum is kept
    // uncapped.
    tokens_ = std::isnan(capacity_) ? filled : std::min(capacity_, filled);
}

void TokenBucket::spend(clock::Instant now, double cost) {
    refill(now);
    tokens_ -= cost;
}

bool TokenBucket::take(clock::Instant now, double cost) {
    refill(now);
    if (cost <= capacity_) {
        if (cost > tokens_) return false;
        tokens_ -= cost;
        return true;
    }
    // A cost above the capacity could never be covered, so it passes only on a full bucket and
    // leaves a debt: capacity 10 and cost 25 give -15, which a rate of 5 repays in 3 seconds.
    if (tokens_ >= capacity_) {
        tokens_ = capacity_ - cost;
        return true;
    }
    return false;
}

}  // namespace corvanta::net
