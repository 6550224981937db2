// SharedCounter: an unsigned 64-bit count shared between threads, changed only by atomic add, subtract
// and swap. Copies share one count, which lives as long as its last holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace corvanta::net {

class SharedCounter {
  public:
    // A new count at 0.
    SharedCounter() : c_(std::make_shared<std::atomic<uint64_t>>(0)) {}
    static SharedCounter create() { return SharedCounter(); }

    // Adds `n` (the sum stays at the largest value instead of wrapping) and returns the new total.
    uint64_t add(uint64_t n) const {
        uint64_t cur = c_->load(std::memory_order_relaxed);
        for (;;) {
            const uint64_t next = cur > UINT64_MAX - n ? UINT64_MAX : cur + n;
            if (c_->compare_exchange_weak(cur, next, std::memory_order_acq_rel, std::memory_order_relaxed))
                return next;
        }
    }
    // Subtracts `n`, stopping at 0; returns the new value.
    uint64_t sub(uint64_t n) const {
        uint64_t cur = c_->load(std::memory_order_relaxed);
        for (;;) {
            const uint64_t next = cur < n ? 0 : cur - n;
            if (c_->compare_exchange_weak(cur, next, std::memory_order_acq_rel, std::memory_order_relaxed))
                return next;
        }
    }
    // Sets the count and returns the old value.
    uint64_t swap(uint64_t v) const { return c_->exchange(v, std::memory_order_acq_rel); }
    uint64_t load() const { return c_->load(std::memory_order_acquire); }

    // Whether two handles share one count (the identity of an address's counter in a delivery).
    bool same(const SharedCounter& o) const { return c_ == o.c_; }
    const void* identity() const { return c_.get(); }
    // Number of handles sharing the count.
    long holders() const { return c_.use_count(); }

  private:
    std::shared_ptr<std::atomic<uint64_t>> c_;
};

}  // namespace corvanta::net
