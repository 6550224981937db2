/*
 * Checks that the first check ties an OwnerThread to the calling thread, and that a release or a
 * copy starts without an owner.
 */
#include "corvanta/base/owner_thread.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace corvanta {
namespace {

#ifndef NDEBUG
TEST(OwnerThreadDeathTest, AnotherThreadAbortsNamingThePlace) {
    OwnerThread owner;
    owner.check("the store");
    EXPECT_DEATH(std::thread([&] { owner.check("the store"); }).join(),
                 "the store used off its owner thread");
}
#endif

TEST(OwnerThread, ReleaseHandsTheObjectOnAndCopiesStartUnbound) {
    OwnerThread owner;
    owner.check("first");
    owner.release();
    std::thread([&] {
        owner.check("second");
        OwnerThread copy(owner);
        copy.check("copy");
        owner.release();
    }).join();
    owner.check("back");  // released by the other thread, so this binds again
    OwnerThread copy(owner);
    // The original is bound to this thread here; the copy passes on another one only because the
    // binding is not copied.
    std::thread([&] { copy.check("a copy binds to its first user"); }).join();
}

}  // namespace
}  // namespace corvanta
