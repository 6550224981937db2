// A count read from the wire never reserves memory ahead of the data: this test replaces the global
// allocator to watch the largest single allocation while hostile messages are decoded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "corvanta/net/wire/wire.hpp"

namespace {
std::atomic<bool> g_watch{false};
std::atomic<size_t> g_largest{0};
}  // namespace

// g++ can't tell that these replace the global pair and warns about free() on new's pointer.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
void* watched_alloc(size_t n) {
    if (g_watch.load(std::memory_order_relaxed)) {
        size_t cur = g_largest.load(std::memory_order_relaxed);
        while (n > cur && !g_largest.compare_exchange_weak(cur, n)) {
        }
    }
    return std::malloc(n == 0 ? 1 : n);
}
}  // namespace

// Every plain form of the global pair is replaced, so that each allocation and its release meet.
void* operator new(size_t n) {
    if (void* p = watched_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    if (void* p = watched_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return watched_alloc(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return watched_alloc(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace corvanta::net::wire {
namespace {

struct Hostile {
    const char* what;
    Bytes data;
    bool client;
    size_t max_allocation;  // bytes
};

TEST(WireAlloc, ForgedCountsCostNoMoreThanTheBytesSent) {
    const std::vector<Hostile> cases = {
        // 10 bytes: a Changes message announcing 2^32-1 changes with one byte behind the count.
        {"changes count", {0x01, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}, true, 4096},
        // A presence whose ids list announces 2^32 entries.
        {"ids count", {0x01, 0x02, 0x00, 0x01, 0x80, 0x80, 0x80, 0x80, 0x10, 0x05}, true, 4096},
        // A byte string of 2^60 bytes.
        {"bundle length",
         {0x01, 0x0B, 0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10},
         true,
         4096},
        // A listing of 2^32 file rows.
        {"listing count", {0x01, 0x08, 0x08, 0x80, 0x80, 0x80, 0x80, 0x10, 0x01, 0x66}, false, 4096},
    };
    for (const auto& c : cases) {
        g_largest = 0;
        g_watch = true;
        bool ok = c.client ? decode_client(c.data, 1 << 20).ok() : decode_server(c.data, 1 << 20).ok();
        g_watch = false;
        EXPECT_FALSE(ok) << c.what;
        EXPECT_LE(g_largest.load(), c.max_allocation) << c.what;
    }
}

}  // namespace
}  // namespace corvanta::net::wire
