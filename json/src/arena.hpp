// Blocks for the tree one parse builds, laid one after another in chunks.
//
// A chunk counts its live blocks. While the parse still fills it the count starts from a large bias, so
// taking a block is a plain increment of the parse's own counter and only dropping one touches the shared
// count; when the parse moves on (or ends) it removes the bias less what it took, and whoever brings the
// count to zero frees the chunk. Blocks are dropped through free_block() / free_string(), from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvanta/json/value.hpp"

namespace corvanta::json::detail {

class Arena {
  public:
    // `hint`: the length of the text being parsed; the first chunk is sized from it. A short or unknown
    // length (0) takes every block from the heap.
    explicit Arena(size_t hint);
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() { close(); }

    // n bytes, 8-aligned; `owner` is the chunk they lie in, or null when they were taken from the heap.
    void* take(size_t n, Chunk*& owner) {
        n = (n + 7) & ~size_t{7};
        if (static_cast<size_t>(end_ - p_) < n) [[unlikely]]
            return take_slow(n, owner);
        void* r = p_;
        p_ += n;
        ++taken_;
        owner = cur_;
        return r;
    }

  private:
    void* take_slow(size_t n, Chunk*& owner);
    void close();
    Chunk* cur_ = nullptr;
    char* p_ = nullptr;
    char* end_ = nullptr;
    uint64_t taken_ = 0;
    size_t next_size_;
};

// What the parser and the writer reach inside values.
struct ValueAccess {
    // The block a value owns (a long string's bytes, a non-empty container's elements), if any.
    static const void* block(const Value& v) {
        switch (v.kind_) {
            case Kind::String:
                return v.short_len_ == Value::kLong ? v.u_.s : nullptr;
            case Kind::Array:
            case Kind::Object:
                // Both hold only their block pointer.
                return *reinterpret_cast<void* const*>(&v.u_);
            default:
                return nullptr;
        }
    }
    // A string value; a long one's bytes in the arena.
    static void string(Arena& a, Value& out, const char* p, size_t n);
    // A key; a long one's bytes in the arena.
    static void key(Arena& a, Key& out, const char* p, size_t n);
    // An array of n values moved bitwise out of `src` (which must not destroy them afterwards).
    static Value array(Arena& a, Value* src, size_t n);
    // An array of n values whose room is given back uninitialised: the caller fills all n bitwise
    // before the array is used or dropped.
    static Value array_room(Arena& a, size_t n, Value*& items);
    // An object of n members moved out of `m`, sorted, the last repeat of a key kept.
    static Value object(Arena& a, Member* m, size_t n);
};

}  // namespace corvanta::json::detail
