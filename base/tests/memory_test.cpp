#include "corvanta/base/memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace corvanta {
namespace {

// The whole pages inside the range read as zeros afterwards; the partial pages at either end, and
// everything outside the range, keep their bytes; a range under the threshold is left alone.
TEST(ReleasePagesGently, ZeroesOnlyTheWholePagesInsideALargeRange) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    struct Case {
        std::size_t offset;  // where the range starts in the buffer
        std::size_t length;
        bool released;
    };
    const Case cases[] = {
        {0, kGentleReleaseFrom - 1, false},
        {17, kGentleReleaseFrom, true},
        {page, 3 * kGentleReleaseFrom + 5, true},  // many slices
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buf(c.offset + c.length + 2 * page, 0xAB);
        uint8_t* p = buf.data() + c.offset;
        release_pages_gently(p, c.length);
        const auto start = reinterpret_cast<uintptr_t>(p);
        const uintptr_t first = (start + page) & ~(page - 1);
        const uintptr_t last = (start + c.length) & ~(page - 1);
        std::size_t zeros = 0;
        bool outside_kept = true;
        for (std::size_t i = 0; i < buf.size(); ++i) {
            const auto at = reinterpret_cast<uintptr_t>(buf.data() + i);
            const bool inside = c.released && at >= first && at < last;
            if (inside) {
                zeros += buf[i] == 0;
            } else if (buf[i] != 0xAB) {
                outside_kept = false;
            }
        }
        EXPECT_TRUE(outside_kept) << c.offset << "+" << c.length;
        EXPECT_EQ(zeros, c.released ? last - first : 0) << c.offset << "+" << c.length;
    }
    release_pages_gently(nullptr, kGentleReleaseFrom);  // nothing to do
}

// A buffer handed over is freed in the background; one that someone else still holds keeps its bytes.
TEST(FreeInBackground, FreesWhatItIsGivenAndSparesAShareHeldElsewhere) {
    auto only = std::make_shared<const Bytes>(2 * kGentleReleaseFrom, uint8_t{0xAB});
    const std::weak_ptr<const Bytes> watch = only;
    free_in_background(std::move(only));
    for (int i = 0; i < 500 && !watch.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(watch.expired());

    auto shared = std::make_shared<const Bytes>(2 * kGentleReleaseFrom, uint8_t{0xCD});
    const std::shared_ptr<const Bytes> kept = shared;
    free_in_background(std::move(shared));
    for (int i = 0; i < 500 && kept.use_count() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(kept.use_count(), 1);
    std::size_t intact = 0;
    for (uint8_t b : *kept)
        intact += b == 0xCD;
    EXPECT_EQ(intact, kept->size());
    free_in_background(nullptr);  // nothing to do
}

}  // namespace
}  // namespace corvanta
