// Abuse limits: what one network address may do (connect, publish without the key, send messages,
// report files, download, try join codes, change the server's files). Each address is charged under
// every limit key of its address (an IPv6 network gets a larger but shared budget), and two server-wide
// buckets cap publishing without the key and wrong join codes from everyone together. Nothing here is
// written to disk: a restart forgives everyone.
//
// Used only by the thread that owns the store; no locking.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "corvanta/base/clock.hpp"
#include "corvanta/net/address/address.hpp"
#include "corvanta/net/address/ip.hpp"

namespace corvanta::store {

using net::AddrKey;
using net::IpAddr;
using net::TokenBucket;

enum class LimitKind : std::uint8_t {
    Connections = 0,
    Publishes = 1,
    Messages = 2,
    LightMessages = 3,
    Reports = 4,
    Downloads = 5,
    JoinCodes = 6,
    AdminChanges = 7,
};
inline constexpr std::size_t kLimitKinds = 8;

// What the limits of one key hold.
struct AddressRecord {
    clock::Instant last_wrong_code;
    clock::Instant last_used;
    std::array<TokenBucket, kLimitKinds> buckets;
    std::optional<clock::Instant> locked_until;
    std::uint32_t wrong_codes = 0;
};

class Limits {
  public:
    static constexpr std::size_t kPruneAt = 10000;
    static constexpr std::chrono::seconds kCodeWindow{900};
    static constexpr std::chrono::seconds kLockout{900};

    Limits(std::uint32_t connects_per_minute, std::uint32_t publishes_per_hour,
           std::uint32_t messages_per_second, bool open_publish, clock::Instant now = clock::monotonic_now());

    // Allowed or refused; nothing is charged when refused. `amount` counts for Downloads only (every
    // other kind charges 1). Kinds 0 to 3 are free unless the server is open to the public.
    bool check(const IpAddr& ip, LimitKind kind, std::uint64_t amount, clock::Instant now);
    // The key's record, made when missing (pruning the older half when 10000 are held).
    AddressRecord& record_for(const AddrKey& key, clock::Instant now);
    // Counts a join code that was right or wrong.
    void count_code(const IpAddr& ip, bool right, clock::Instant now);
    // The wait left before join codes are taken again from the address, or none.
    std::optional<clock::Instant::duration> code_lockout(const IpAddr& ip, clock::Instant now) const;

    std::map<AddrKey, AddressRecord> records;
    std::uint32_t connects_per_minute;
    std::uint32_t publishes_per_hour;
    std::uint32_t messages_per_second;
    bool open_publish;
    TokenBucket publish_bucket;  // publishes without the key, from everyone
    TokenBucket code_bucket;     // wrong join codes, from everyone

  private:
    AddressRecord new_record(const AddrKey& key, clock::Instant now) const;
};

// The text a client reads when a kind's limit refuses it.
std::string_view limit_refusal(LimitKind kind);

}  // namespace corvanta::store
