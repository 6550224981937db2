// A count read from the wire never reserves memory ahead of the data, and a message cut into many small
// frames costs no more memory than one sent whole: these tests replace the global allocator to watch the
// largest single allocation and the bytes allocated in all while hostile messages are read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "corvanta/net/websocket/websocket.hpp"
#include "corvanta/net/wire/wire.hpp"
#include "ws_test_stream.hpp"

namespace {
std::atomic<bool> g_watch{false};
std::atomic<size_t> g_largest{0};
std::atomic<size_t> g_total{0};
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
        g_total.fetch_add(n, std::memory_order_relaxed);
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

TEST(WsAlloc, AMessageInTinyFragmentsCostsNoMoreThanOneFrame) {
    // A 64 KiB binary message sent as one-byte (or 100-byte) fragments and read the way the event loops
    // read (resumable, in one block or in pieces past 16 KiB): what the reader allocates in all stays
    // within a few times the message, as for one frame, instead of growing with each fragment.
    struct Case {
        std::size_t fragment;
        std::size_t pieces_from;
    };
    const std::vector<Case> cases = {{1, 0}, {1, 16384}, {100, 0}, {100, 16384}};
    constexpr std::size_t kMessage = 65536;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "fragment " << c.fragment << ", pieces from " << c.pieces_from);
        Bytes input;
        Bytes sent;
        for (std::size_t at = 0; at < kMessage; at += c.fragment) {
            const std::size_t n = std::min(c.fragment, kMessage - at);
            const Bytes payload(n, static_cast<uint8_t>(at / c.fragment));
            sent.insert(sent.end(), payload.begin(), payload.end());
            const Bytes f =
                ws::encode_frame(ws::Role::Client, at == 0 ? ws::Opcode::Binary : ws::Opcode::Continuation,
                                 at + n == kMessage, payload);
            input.insert(input.end(), f.begin(), f.end());
        }
        net::testing::MemoryStream stream(std::move(input), 4096);
        ws::Reader reader(stream, ws::Role::Server, 1u << 20);
        reader.set_resumable(true);
        reader.set_pieces_from(c.pieces_from);
        g_total = 0;
        g_watch = true;
        auto m = reader.next();
        g_watch = false;
        const size_t total = g_total.load();
        ASSERT_TRUE(m.ok()) << m.error().text;
        Bytes got = std::move(m->data);
        for (const Bytes& piece : reader.take_pieces())
            got.insert(got.end(), piece.begin(), piece.end());
        EXPECT_TRUE(got == sent);
        EXPECT_LE(total, 8 * kMessage);
    }
}

}  // namespace
}  // namespace corvanta::net::wire
