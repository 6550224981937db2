// The equality of a connection's session kind, compiled once, and the message bucket's charges.
#include "corvanta/live/conn/admission.hpp"

#include <cmath>

namespace corvanta::live::conn {

CV_MESSAGE_VARIANT_EQ(SessionKind)

void MessageBudget::settle(clock::Instant now) {
    bucket_.spend(now, 0.0);
    if (charged_ && bucket_.tokens() >= bucket_.capacity()) charged_ = false;
}

void MessageBudget::bound_debt(clock::Instant now) {
    const double least = -kMostOwedBuckets * bucket_.capacity();
    // Spending a negative amount gives back what is owed beyond the bound.
    if (bucket_.tokens() < least) bucket_.spend(now, bucket_.tokens() - least);
}

bool MessageBudget::take(clock::Instant now, double cost) {
    const std::lock_guard lock(mutex_);
    settle(now);
    if (!charged_) {
        const bool taken = bucket_.take(now, cost);
        bound_debt(now);
        return taken;
    }
    bucket_.spend(now, cost);
    bound_debt(now);
    return true;
}

void MessageBudget::charge(clock::Instant now, double cost) {
    const std::lock_guard lock(mutex_);
    bucket_.spend(now, cost);
    bound_debt(now);
    charged_ = true;
    settle(now);
}

double MessageBudget::owed(clock::Instant now) {
    const std::lock_guard lock(mutex_);
    settle(now);
    return std::max(0.0, -bucket_.tokens());
}

std::chrono::nanoseconds MessageBudget::owing(clock::Instant now) {
    const std::lock_guard lock(mutex_);
    settle(now);
    if (!charged_ || bucket_.tokens() >= 1.0) return std::chrono::nanoseconds(0);
    const double seconds = (1.0 - bucket_.tokens()) / bucket_.rate();
    if (!std::isfinite(seconds)) return std::chrono::hours(24);
    // Rounded up, so that the bucket holds a message when the reading comes back.
    return std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(seconds * 1e9)) + 1);
}

}  // namespace corvanta::live::conn
