/*
 * Decides whether a request from an address may go ahead, using token buckets kept for each key
 * derived from the address and a publish bucket shared by all addresses. A request passes only if
 * every key can pay, so a check first probes all keys and then charges them. Wrong codes are
 * counted on the same records and lock a key for a while once they pile up. Records are created on
 * first use, and the least recently used ones are dropped when the map grows large.
 */
#include "corvanta/store/limits.hpp"

#include <algorithm>
#include <vector>

#include "corvanta/store/store.hpp"

namespace corvanta::store {

// The shared publish bucket allows 32 times the hourly limit of a key of weight 1: with p = 10 it
// holds 320 and regains 320 an hour.
Limits::Limits(std::uint32_t c, std::uint32_t p, std::uint32_t m, bool open, clock::Instant now)
    : connects_per_minute(c),
      publishes_per_hour(p),
      messages_per_second(m),
      open_publish(open),
      publish_bucket(32.0 * p / 3600.0, std::max(32.0 * p, 1.0), now),
      code_bucket(1000.0 / 3600.0, 1000.0, now) {}

// The order of the buckets is a contract: check() indexes them by the numeric value of LimitKind.
// Weight scales both refill and burst, so c = 30 and weight 2 give one token a second and room for
// 60. The floor of 1.0 lets a bucket pay for one whole action even when its limit is 0.
AddressRecord Limits::new_record(const AddrKey& key, clock::Instant now) const {
    const double w = key.weight;
    const double c = connects_per_minute, p = publishes_per_hour, m = messages_per_second;
    return AddressRecord{
        now,
        now,
        {
            TokenBucket(c * w / 60.0, std::max(c * w, 1.0), now),
            TokenBucket(p * w / 3600.0, std::max(p * w, 1.0), now),
            TokenBucket(m * w, 4.0 * m * w, now),
            TokenBucket(2.0 * m * w, 8.0 * m * w, now),
            TokenBucket(10.0 * w / 3600.0, std::max(10.0 * w, 1.0), now),
            TokenBucket(1048576.0 * w, 16777216.0 * w, now),
            TokenBucket(10.0 * w / 60.0, std::max(10.0 * w, 1.0), now),
            TokenBucket(60.0 * w / 60.0, std::max(60.0 * w, 1.0), now),
        },
        std::nullopt,
        0,
    };
}

AddressRecord& Limits::record_for(const AddrKey& key, clock::Instant now) {
    auto it = records.find(key);
    if (it != records.end()) {
        it->second.last_used = now;
        return it->second;
    }
    // Pruning comes before the insertion, so the new record can't be dropped by it. Last uses of
    // 1, 2, 3, 4 and 5 have median 3, and the first three go; ties with the median go too.
    if (records.size() >= kPruneAt) {
        std::vector<clock::Instant> used;
        used.reserve(records.size());
        for (const auto& [k, r] : records)
            used.push_back(r.last_used);
        std::sort(used.begin(), used.end());
        const clock::Instant median = used[used.size() / 2];
        std::erase_if(records, [&](const auto& kv) { return kv.second.last_used <= median; });
    }
    return records.emplace(key, new_record(key, now)).first->second;
}

bool Limits::check(const IpAddr& ip, LimitKind kind, std::uint64_t amount, clock::Instant now) {
    const auto k = static_cast<std::size_t>(kind);
    if (k <= 3 && !open_publish) return true;
    const std::vector<AddrKey> keys = AddrKey::keys_of(ip);
    const double cost = kind == LimitKind::Downloads ? static_cast<double>(amount) : 1.0;
    // Probe every key first: a take on a copy is the take and its give-back at once, so a refusal at a
    // later key leaves no key charged. (Refilling later gives the same level as refilling now.)
    for (const AddrKey& key : keys) {
        TokenBucket probe = record_for(key, now).buckets[k];
        if (!probe.take(now, cost)) return false;
    }
    // The shared bucket is charged only after every key has passed, so a refused address uses up
    // none of everyone's allowance.
    if (kind == LimitKind::Publishes && !publish_bucket.take(now, 1.0)) return false;
    for (const AddrKey& key : keys)
        (void)record_for(key, now).buckets[k].take(now, cost);
    return true;
}

void Limits::count_code(const IpAddr& ip, bool right, clock::Instant now) {
    if (!right) (void)code_bucket.take(now, 1.0);
    for (const AddrKey& key : AddrKey::keys_of(ip)) {
        AddressRecord& r = record_for(key, now);
        // Each wrong code restarts the window, so the count clears only after a gap longer than
        // kCodeWindow. A right code within the window leaves the count standing.
        const bool window_over = now > r.last_wrong_code && now - r.last_wrong_code > kCodeWindow;
        if (right) {
            if (window_over) r.wrong_codes = 0;
            continue;
        }
        if (window_over) r.wrong_codes = 0;
        r.wrong_codes += 1;
        r.last_wrong_code = now;
        // Weight 1 locks at the tenth wrong code. The count then restarts from zero while the
        // lockout runs.
        const std::uint64_t limit = 10ull * key.weight;
        const std::uint32_t threshold =
            limit > 4294967295ull ? 4294967295u : static_cast<std::uint32_t>(limit);
        if (r.wrong_codes >= threshold) {
            r.wrong_codes = 0;
            r.locked_until = now + kLockout;
        }
    }
}

// Looks records up without record_for(), so asking neither creates a record nor refreshes its last
// use. The longest lockout wins: keys locked for 20 and 50 more seconds give 50.
std::optional<clock::Instant::duration> Limits::code_lockout(const IpAddr& ip, clock::Instant now) const {
    std::optional<clock::Instant> latest;
    for (const AddrKey& key : AddrKey::keys_of(ip)) {
        auto it = records.find(key);
        if (it == records.end() || !it->second.locked_until) continue;
        if (!latest || *it->second.locked_until > *latest) latest = it->second.locked_until;
    }
    if (!latest || *latest <= now) return std::nullopt;
    return *latest - now;
}

std::string_view limit_refusal(LimitKind kind) {
    switch (kind) {
        case LimitKind::Connections:
            return "too many connections from your address lately: wait a minute and try again";
        case LimitKind::Publishes:
            return "too many files published from your address lately: try again in an hour";
        case LimitKind::Messages:
        case LimitKind::LightMessages:
            return "too many messages from your address: wait a minute and try again";
        case LimitKind::Reports:
            return "too many reports from your address lately: try again in an hour";
        case LimitKind::Downloads:
            return "too many downloads from your address or from everyone right now: try again in a minute";
        case LimitKind::JoinCodes:
            return "Too many codes tried from your address: wait a minute and try again";
        case LimitKind::AdminChanges:
            return "too many changes to this server's files from your address: wait a minute and try again";
    }
    return {};
}

bool Store::check_limit(const IpAddr& address, LimitKind kind, clock::Instant now) {
    owner_.check("the store");
    return limits_.check(address, kind, 1, now);
}

}  // namespace corvanta::store
