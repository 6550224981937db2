#include "corvanta/json/value.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include "arena.hpp"
#include "corvanta/base/background.hpp"
#include "corvanta/base/memory.hpp"
#include "corvanta/json/content.hpp"
#include "corvanta/json/text_reader.hpp"
#include "utf8_check.hpp"

namespace corvanta::json {

namespace detail {
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        // ASCII fast path, eight bytes at a time.
        while (end - p >= 8) {
            uint64_t w;
            __builtin_memcpy(&w, p, 8);
            if (w & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p >= end) break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t need;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) <= need) return false;
        for (size_t k = 1; k <= need; ++k) {
            unsigned char d = p[k];
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((need == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (need == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        p += need + 1;
    }
    return true;
}
}  // namespace detail

namespace detail {
// Starts loading the block of a value that is about to be walked: a tree is read by chasing one
// pointer per container, and asking for several siblings at once overlaps their misses.
inline void prefetch_block(const Value& v) {
    if (const void* b = ValueAccess::block(v)) __builtin_prefetch(b);
}
void prefer_huge_pages(void* p, size_t n) {
    // Only the whole huge pages inside the range; the rest keeps the usual pages.
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    uintptr_t b = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    uintptr_t e = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
    if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}
}  // namespace detail

// ---- Blocks

namespace detail {

struct Chunk {
    std::atomic<uint64_t> live;
    size_t size;
};

namespace {
// The count of a chunk still being filled: more than it can ever hold.
constexpr uint64_t kFilling = uint64_t{1} << 62;
// A value read from less text than this has its blocks on the heap: values of this size are kept for
// long (a node's property, say), and each should hold no more memory than it uses, where a chunk can be
// half empty. A larger value (a document, a large vector network) is read in chunks.
constexpr size_t kChunksFrom = 64 * 1024;
// Chunks grow from the first size to this; a block above a quarter of it is a heap block of its own.
constexpr size_t kMaxChunk = size_t{1} << 20;
constexpr size_t kLargestInChunk = kMaxChunk / 4;

// Freed chunks of the largest size, kept for the next parse up to a bound: handing a large tree's
// memory back to the system only to fault it in again on the next parse costs more than the parse.
class ChunkCache {
  public:
    void* get() {
        std::lock_guard<std::mutex> lock(mu_);
        if (n_ == 0) return nullptr;
        return free_[--n_];
    }
    bool put(void* c) {
        std::lock_guard<std::mutex> lock(mu_);
        if (n_ == kKept) return false;
        free_[n_++] = c;
        return true;
    }

  private:
    static constexpr size_t kKept = 256;
    std::mutex mu_;
    void* free_[kKept];
    size_t n_ = 0;
};
ChunkCache& chunk_cache() {
    static ChunkCache* c = new ChunkCache;  // lives as long as the process: chunks are freed at exit too
    return *c;
}

void drop(Chunk* c, uint64_t n) noexcept {
    if (c->live.fetch_sub(n, std::memory_order_acq_rel) != n) return;
    if (c->size == kMaxChunk && chunk_cache().put(c)) return;
    std::free(c);
}
void* heap_bytes(size_t n) {
    return ::operator new(n);
}
}  // namespace

Arena::Arena(size_t hint) {
    // A text makes about two to four times its length in blocks: the first chunk is sized for the
    // lower end, and each next one doubles, so at most about half of the last chunk goes unused.
    next_size_ = hint < kChunksFrom ? 0 : std::min(kMaxChunk, (hint * 2 + 255) & ~size_t{255});
}

void Arena::close() {
    if (cur_) drop(cur_, kFilling - taken_);
    cur_ = nullptr;
    p_ = end_ = nullptr;
    taken_ = 0;
}

void* Arena::take_slow(size_t n, Chunk*& owner) {
    if (n > kLargestInChunk || next_size_ == 0) {
        owner = nullptr;
        return heap_bytes(n);
    }
    close();
    size_t size = next_size_;
    while (size - sizeof(Chunk) < n)
        size *= 2;
    next_size_ = std::min(kMaxChunk, size * 2);
    void* mem = size == kMaxChunk ? chunk_cache().get() : nullptr;
    if (mem == nullptr) mem = std::malloc(size);
    if (mem == nullptr) throw std::bad_alloc();
    cur_ = new (mem) Chunk{kFilling, size};
    p_ = static_cast<char*>(mem) + sizeof(Chunk);
    end_ = static_cast<char*>(mem) + size;
    void* r = p_;
    p_ += n;
    taken_ = 1;
    owner = cur_;
    return r;
}

}  // namespace detail

namespace {
template <class T>
detail::BlockHeader* new_block(size_t cap) {
    if (cap > UINT32_MAX) throw std::length_error("JSON container too large");
    auto* b =
        static_cast<detail::BlockHeader*>(detail::heap_bytes(sizeof(detail::BlockHeader) + cap * sizeof(T)));
    b->size = 0;
    b->cap = static_cast<uint32_t>(cap);
    b->chunk = nullptr;
    return b;
}
template <class T>
detail::BlockHeader* new_block(detail::Arena& a, size_t cap) {
    if (cap > UINT32_MAX) throw std::length_error("JSON container too large");
    detail::Chunk* owner;
    auto* b = static_cast<detail::BlockHeader*>(a.take(sizeof(detail::BlockHeader) + cap * sizeof(T), owner));
    b->size = 0;
    b->cap = static_cast<uint32_t>(cap);
    b->chunk = owner;
    return b;
}
void free_block(detail::BlockHeader* b) noexcept {
    if (b->chunk) {
        detail::drop(b->chunk, 1);
    } else {
        ::operator delete(b);
    }
}
}  // namespace

// ---- Dropping large containers
//
// A container of many elements (a large document's, or a large message's, values) takes a while to
// drop: every element is looked at and the memory goes back to the system page by page. Whoever drops
// one hands it to a thread that does this in the background, so that the dropping thread (the one
// that serves everyone, say) isn't held by it. Nothing refers to a dropped container's block any more,
// so the background thread is its only user.

namespace {

constexpr uint32_t kDropInBackgroundFrom = uint32_t{1} << 16;

void destroy(detail::BlockHeader* b, bool object) noexcept {
    std::size_t bytes = sizeof(detail::BlockHeader);
    if (object) {
        auto* p = reinterpret_cast<Member*>(b + 1);
        for (uint32_t i = 0, n = b->size; i < n; ++i)
            p[i].~Member();
        bytes += std::size_t{b->cap} * sizeof(Member);
    } else {
        auto* p = reinterpret_cast<Value*>(b + 1);
        for (uint32_t i = 0, n = b->size; i < n; ++i)
            p[i].~Value();
        bytes += std::size_t{b->cap} * sizeof(Value);
    }
    // A block of its own on the heap: its pages go back gently, so that unmapping it all at once
    // doesn't hold up the threads that map memory meanwhile.
    if (!b->chunk) release_pages_gently(b, bytes);
    free_block(b);
}
// The container's elements and block go on the background thread, or here when there is none.
void drop_in_background(detail::BlockHeader* b, bool object) noexcept {
    std::function<void()> work = [b, object] { destroy(b, object); };  // kept inside: nothing allocated
    if (!run_in_background(work)) destroy(b, object);
}

}  // namespace

// ---- Array

Array::Array(std::initializer_list<Value> values) {
    if (values.size() == 0) return;
    b_ = new_block<Value>(values.size());
    for (const Value& v : values)
        new (items() + b_->size++) Value(v);
}
Array::Array(size_t n, const Value& v) {
    if (n == 0) return;
    b_ = new_block<Value>(n);
    for (size_t i = 0; i < n; ++i)
        new (items() + b_->size++) Value(v);
}
Array::Array(const Array& o) {
    if (o.empty()) return;
    b_ = new_block<Value>(o.size());
    for (const Value& v : o)
        new (items() + b_->size++) Value(v);
}
Array& Array::operator=(const Array& o) {
    if (this != &o) {
        Array tmp(o);
        *this = std::move(tmp);
    }
    return *this;
}
Array& Array::operator=(Array&& o) noexcept {
    if (this != &o) {
        this->~Array();
        b_ = o.b_;
        o.b_ = nullptr;
    }
    return *this;
}
Array::~Array() {
    if (!b_) return;
    if (b_->size >= kDropInBackgroundFrom) {
        drop_in_background(std::exchange(b_, nullptr), false);
        return;
    }
    Value* p = items();
    for (uint32_t i = 0, n = b_->size; i < n; ++i)
        p[i].~Value();
    free_block(b_);
    b_ = nullptr;
}
void Array::grow(size_t min_cap) {
    size_t cap = std::max<size_t>({min_cap, capacity() * 2, 4});
    detail::BlockHeader* nb = new_block<Value>(cap);
    if (b_) {
        // Values hold nothing that points at themselves: they move bitwise.
        __builtin_memcpy(static_cast<void*>(nb + 1), static_cast<const void*>(items()),
                         b_->size * sizeof(Value));
        nb->size = b_->size;
        free_block(b_);
    }
    b_ = nb;
}
void Array::reserve(size_t n) {
    if (n > capacity()) grow(n);
}
void Array::push_back(const Value& v) {
    emplace_back(v);
}
void Array::push_back(Value&& v) {
    emplace_back(std::move(v));
}
void Array::pop_back() {
    items()[--b_->size].~Value();
}
void Array::clear() {
    if (!b_) return;
    Value* p = items();
    for (uint32_t i = 0, n = b_->size; i < n; ++i)
        p[i].~Value();
    b_->size = 0;
}
bool Array::operator==(const Array& o) const {
    if (size() != o.size()) return false;
    for (size_t i = 0, n = size(); i < n; ++i)
        if (!(items()[i] == o.items()[i])) return false;
    return true;
}
Array Array::adopt(Value* src, size_t n) {
    Array a;
    if (n == 0) return a;
    a.b_ = new_block<Value>(n);
    __builtin_memcpy(static_cast<void*>(a.items()), static_cast<const void*>(src), n * sizeof(Value));
    a.b_->size = static_cast<uint32_t>(n);
    return a;
}

Value detail::ValueAccess::array(Arena& arena, Value* src, size_t n) {
    Array a;
    if (n != 0) {
        a.b_ = new_block<Value>(arena, n);
        __builtin_memcpy(static_cast<void*>(a.items()), static_cast<const void*>(src), n * sizeof(Value));
        a.b_->size = static_cast<uint32_t>(n);
    }
    return Value(std::move(a));
}

Value detail::ValueAccess::array_room(Arena& arena, size_t n, Value*& items) {
    Array a;
    a.b_ = new_block<Value>(arena, n);
    a.b_->size = static_cast<uint32_t>(n);
    items = a.items();
    return Value(std::move(a));
}

// ---- Object

Object::Object(const Object& o) {
    if (o.empty()) return;
    b_ = new_block<Member>(o.size());
    for (const Member& m : o)
        new (items() + b_->size++) Member(m);
}
Object& Object::operator=(const Object& o) {
    if (this != &o) {
        Object tmp(o);
        *this = std::move(tmp);
    }
    return *this;
}
Object& Object::operator=(Object&& o) noexcept {
    if (this != &o) {
        this->~Object();
        b_ = o.b_;
        o.b_ = nullptr;
    }
    return *this;
}
Object::~Object() {
    if (!b_) return;
    if (b_->size >= kDropInBackgroundFrom) {
        drop_in_background(std::exchange(b_, nullptr), true);
        return;
    }
    Member* p = items();
    for (uint32_t i = 0, n = b_->size; i < n; ++i)
        p[i].~Member();
    free_block(b_);
    b_ = nullptr;
}

namespace {
// Binary search of sorted members for a key (a Key or a string view).
template <class K>
const Value* find_member(const Member* p, size_t n, const K& key) {
    size_t lo = 0, hi = n;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        auto c = p[mid].first <=> key;
        if (c == 0) return &p[mid].second;
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return nullptr;
}
}  // namespace

const Value* Object::find(std::string_view key) const {
    // A short key compares as words.
    if (key.size() <= 15) return find_member(begin(), size(), Key(key));
    return find_member(begin(), size(), key);
}
Value* Object::find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}
void Object::set(Key key, Value v) {
    size_t n = size();
    size_t at = 0;
    {
        size_t lo = 0, hi = n;
        const Member* p = begin();
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (p[mid].first < key) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        at = lo;
    }
    if (at < n && items()[at].first == key) {
        items()[at].second = std::move(v);
        return;
    }
    if (n == (b_ ? b_->cap : 0)) {
        detail::BlockHeader* nb = new_block<Member>(std::max<size_t>(4, n * 2));
        auto* q = reinterpret_cast<Member*>(nb + 1);
        for (size_t i = 0; i < n; ++i)
            new (q + i + (i >= at ? 1 : 0)) Member(std::move(items()[i]));
        new (q + at) Member(std::move(key), std::move(v));
        nb->size = static_cast<uint32_t>(n + 1);
        this->~Object();
        b_ = nb;
        return;
    }
    Member* p = items();
    if (at == n) {
        new (p + n) Member(std::move(key), std::move(v));
    } else {
        new (p + n) Member(std::move(p[n - 1]));
        for (size_t i = n - 1; i > at; --i)
            p[i] = std::move(p[i - 1]);
        p[at] = Member(std::move(key), std::move(v));
    }
    ++b_->size;
}

Object Object::from_range(Member* m, size_t n) {
    if (n == 0) return Object();
    return fill(new_block<Member>(n), m, n);
}

Value detail::ValueAccess::object(Arena& arena, Member* m, size_t n) {
    if (n == 0) return Value(Object());
    return Value(Object::fill(new_block<Member>(arena, n), m, n));
}

Object Object::fill(detail::BlockHeader* b, Member* m, size_t n) {
    Object o;
    o.b_ = b;
    Member* out = o.items();
    bool sorted = true;
    for (size_t i = 1; i < n; ++i) {
        if (!(m[i - 1].first < m[i].first)) {
            sorted = false;
            break;
        }
    }
    if (sorted) {
        for (size_t i = 0; i < n; ++i)
            new (out + i) Member(std::move(m[i]));
        o.b_->size = static_cast<uint32_t>(n);
        return o;
    }
    // Order the indices by key (stable, so repeats stay in input order), then keep the last of each
    // run of equal keys.
    uint32_t small[32];
    std::vector<uint32_t> large;
    uint32_t* idx = small;
    if (n > 32) {
        large.resize(n);
        idx = large.data();
    }
    for (size_t i = 0; i < n; ++i)
        idx[i] = static_cast<uint32_t>(i);
    auto less = [m](uint32_t a, uint32_t b) { return m[a].first < m[b].first; };
    if (n <= 32) {
        for (size_t i = 1; i < n; ++i) {
            uint32_t x = idx[i];
            size_t j = i;
            while (j > 0 && less(x, idx[j - 1])) {
                idx[j] = idx[j - 1];
                --j;
            }
            idx[j] = x;
        }
    } else {
        std::stable_sort(idx, idx + n, less);
    }
    uint32_t count = 0;
    for (size_t k = 0; k < n; ++k) {
        if (k + 1 < n && m[idx[k + 1]].first == m[idx[k]].first) continue;
        new (out + count++) Member(std::move(m[idx[k]]));
    }
    o.b_->size = count;
    return o;
}
Object Object::from_members(std::vector<Member> members) {
    return from_range(members.data(), members.size());
}
bool Object::operator==(const Object& o) const {
    if (size() != o.size()) return false;
    for (size_t i = 0, n = size(); i < n; ++i)
        if (items()[i].first != o.items()[i].first || !(items()[i].second == o.items()[i].second))
            return false;
    return true;
}

// ---- Value

void Value::set_string(const char* p, size_t n) {
    if (n <= kShortMax) {
        uint64_t lo, hi;
        detail::load_short(p, n, lo, hi);
        hi |= (uint64_t{n} << 48) | (uint64_t{static_cast<uint8_t>(Kind::String)} << 56);
        __builtin_memcpy(reinterpret_cast<char*>(this), &lo, 8);
        __builtin_memcpy(reinterpret_cast<char*>(this) + 8, &hi, 8);
        return;
    }
    kind_ = Kind::String;
    u_.s = detail::new_long_string(p, n);
    short_len_ = kLong;
}

detail::LongString* detail::new_long_string(const char* p, size_t n) {
    auto* s = static_cast<LongString*>(heap_bytes(sizeof(LongString) + n));
    s->size = n;
    s->chunk = nullptr;
    __builtin_memcpy(reinterpret_cast<char*>(s + 1), p, n);
    return s;
}

void detail::free_long_string(LongString* s) noexcept {
    if (s->chunk) {
        drop(s->chunk, 1);
    } else {
        ::operator delete(s);
    }
}

namespace {
detail::LongString* arena_long_string(detail::Arena& arena, const char* p, size_t n) {
    detail::Chunk* owner;
    auto* s = static_cast<detail::LongString*>(arena.take(sizeof(detail::LongString) + n, owner));
    s->size = n;
    s->chunk = owner;
    __builtin_memcpy(reinterpret_cast<char*>(s + 1), p, n);
    return s;
}
}  // namespace

void detail::ValueAccess::key(Arena& arena, Key& out, const char* p, size_t n) {
    if (n <= Key::kShortMax) {
        out.set(p, n);
        return;
    }
    out.release();
    out.set_block(arena_long_string(arena, p, n));
    out.tag_ = Key::kLong;
}

void detail::ValueAccess::string(Arena& arena, Value& out, const char* p, size_t n) {
    if (n <= Value::kShortMax) {
        out.set_string(p, n);
        return;
    }
    out.destroy();
    out.kind_ = Kind::String;
    out.u_.s = arena_long_string(arena, p, n);
    out.short_len_ = Value::kLong;
}

Value::Value(const Value& o) {
    switch (o.kind_) {
        case Kind::String:
            if (o.short_len_ == kLong) {
                set_string(o.u_.s->bytes(), o.u_.s->size);
            } else {
                relocate_from(o);
            }
            break;
        case Kind::Array:
            kind_ = Kind::Array;
            new (&u_.a) Array(o.u_.a);
            break;
        case Kind::Object:
            kind_ = Kind::Object;
            new (&u_.o) Object(o.u_.o);
            break;
        default:
            relocate_from(o);
    }
}
Value& Value::operator=(const Value& o) {
    if (this != &o) {
        Value tmp(o);
        *this = std::move(tmp);
    }
    return *this;
}

void Value::destroy() {
    switch (kind_) {
        case Kind::String:
            if (short_len_ == kLong) detail::free_long_string(u_.s);
            break;
        case Kind::Array:
            u_.a.~Array();
            break;
        case Kind::Object:
            u_.o.~Object();
            break;
        default:
            break;
    }
    kind_ = Kind::Null;
}

double Value::number_as_f64() const {
    switch (kind_) {
        case Kind::U64:
            return static_cast<double>(u_.u);
        case Kind::I64:
            return static_cast<double>(u_.i);
        default:
            return u_.f;
    }
}

const Value* Value::get(std::string_view key) const {
    return is_object() ? as_object().find(key) : nullptr;
}

bool Value::operator==(const Value& o) const {
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case Kind::Null:
            return true;
        case Kind::Bool:
            return u_.b == o.u_.b;
        case Kind::U64:
            return u_.u == o.u_.u;
        case Kind::I64:
            return u_.i == o.u_.i;
        case Kind::F64:
            return u_.f == o.u_.f;
        case Kind::String:
            return as_string() == o.as_string();
        case Kind::Array:
            return u_.a == o.u_.a;
        case Kind::Object:
            return u_.o == o.u_.o;
    }
    return false;
}

Res<Value> parse(std::string_view text) {
    TextReader r(text);
    Value v = CV_TRY(r.parse_value(text.size()));
    CV_CHECK(r.end());
    return v;
}

namespace {

// Writes compact text straight into the bytes of a string: room is made in large steps and each piece
// is stored through a cursor, so a value costs no per-byte appends. finish() cuts the string back to the
// bytes written.
class TextOut {
  public:
    TextOut(std::string& s, size_t hint) : s_(s), start_(s.size()) {
        size_t used = s_.size();
        size_t want = used + std::max<size_t>(hint, 64);
        if (want > s_.capacity() && want >= kLarge) {
            s_.reserve(want);
            detail::prefer_huge_pages(s_.data(), s_.capacity());
        }
        s_.resize(want);
        p_ = s_.data() + used;
        end_ = s_.data() + s_.size();
    }
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;
    void finish() { s_.resize(static_cast<size_t>(p_ - s_.data())); }

    // Makes room for n more bytes and returns the cursor.
    char* room(size_t n) {
        if (static_cast<size_t>(end_ - p_) < n) [[unlikely]]
            grow(n);
        return p_;
    }
    void advance(char* to) { p_ = to; }
    void put(char c) {
        room(1);
        *p_++ = c;
    }
    void put_unchecked(char c) { *p_++ = c; }
    void write_value(const Value& v);
    void write_quoted(std::string_view s);

  private:
    void grow(size_t n) {
        size_t used = static_cast<size_t>(p_ - s_.data());
        // Twice what this piece has room for so far: a piece appended to a long string doesn't zero-fill
        // (and, cut back at its end, waste) room the length of everything before it.
        size_t want = std::max(start_ + (s_.size() - start_) * 2, used + n);
        if (want > s_.capacity() && want >= kLarge) {
            s_.reserve(want);
            detail::prefer_huge_pages(s_.data(), s_.capacity());
        }
        s_.resize(want);
        p_ = s_.data() + used;
        end_ = s_.data() + s_.size();
    }
    // Above malloc's largest mapping threshold, so the string is a mapping of its own: asking for huge
    // pages there leaves the pages of the heap alone.
    static constexpr size_t kLarge = size_t{33} << 20;
    std::string& s_;
    size_t start_;
    char* p_;
    char* end_;
};

void TextOut::write_quoted(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    const size_t n = s.size();
    char* p = room(n + 2);
    *p++ = '"';
    size_t start = 0;
    bool high = false;
    for (;;) {
        size_t i = detail::scan_plain(s.data(), start, n, high);
        __builtin_memcpy(p, s.data() + start, i - start);
        p += i - start;
        if (i >= n) break;
        start = i + 1;
        // An escape takes up to six bytes for one: room for it and the rest of the string.
        advance(p);
        p = room(6 + (n - start) + 1);
        unsigned char c = static_cast<unsigned char>(s[i]);
        char e = 0;
        switch (c) {
            case '"':
                e = '"';
                break;
            case '\\':
                e = '\\';
                break;
            case '\b':
                e = 'b';
                break;
            case '\f':
                e = 'f';
                break;
            case '\n':
                e = 'n';
                break;
            case '\r':
                e = 'r';
                break;
            case '\t':
                e = 't';
                break;
            default:
                break;
        }
        *p++ = '\\';
        if (e) {
            *p++ = e;
        } else {
            __builtin_memcpy(p, "u00", 3);
            p[3] = hex[c >> 4];
            p[4] = hex[c & 15];
            p += 5;
        }
    }
    *p++ = '"';
    advance(p);
}

// How many elements ahead of the one being written their blocks are asked for.
constexpr size_t kAhead = 8;

void TextOut::write_value(const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            __builtin_memcpy(room(4), "null", 4);
            p_ += 4;
            break;
        case Kind::Bool:
            if (v.as_bool()) {
                __builtin_memcpy(room(4), "true", 4);
                p_ += 4;
            } else {
                __builtin_memcpy(room(5), "false", 5);
                p_ += 5;
            }
            break;
        case Kind::U64: {
            char* p = room(24);
            p_ = std::to_chars(p, p + 24, v.as_u64()).ptr;
            break;
        }
        case Kind::I64: {
            char* p = room(24);
            p_ = std::to_chars(p, p + 24, v.as_i64()).ptr;
            break;
        }
        case Kind::F64: {
            double d = v.as_f64();
            char* p = room(kDoubleTextMax);
            if (std::isfinite(d)) {
                p_ = write_double(p, d);
            } else {
                __builtin_memcpy(p, "null", 4);
                p_ += 4;
            }
            break;
        }
        case Kind::String:
            write_quoted(v.as_string());
            break;
        case Kind::Array: {
            const Array& a = v.as_array();
            const size_t n = a.size();
            const Value* e = a.data();
            for (size_t i = 0; i < n && i < kAhead; ++i)
                detail::prefetch_block(e[i]);
            put('[');
            for (size_t i = 0; i < n; ++i) {
                if (i) put(',');
                if (i + kAhead < n) detail::prefetch_block(e[i + kAhead]);
                write_value(e[i]);
            }
            put(']');
            break;
        }
        case Kind::Object: {
            const Object& o = v.as_object();
            const size_t n = o.size();
            const Member* m = o.begin();
            for (size_t i = 0; i < n && i < kAhead; ++i)
                detail::prefetch_block(m[i].second);
            put('{');
            for (size_t i = 0; i < n; ++i) {
                if (i) put(',');
                if (i + kAhead < n) detail::prefetch_block(m[i + kAhead].second);
                write_quoted(m[i].first);
                put(':');
                write_value(m[i].second);
            }
            put('}');
            break;
        }
    }
}

// About the length of the compact text, so a large text is written into one allocation instead of
// growing through copies. Exact but for escapes, except that a long array or object is judged from its
// first elements: the estimate reads a small part of a large tree, not all of it. A text that outgrows
// the estimate still grows as needed.
constexpr size_t kSampled = 8;
size_t text_size_estimate(const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            return 4;
        case Kind::Bool:
            return v.as_bool() ? 4 : 5;
        case Kind::U64: {
            char b[24];
            return static_cast<size_t>(std::to_chars(b, b + 24, v.as_u64()).ptr - b);
        }
        case Kind::I64: {
            char b[24];
            return static_cast<size_t>(std::to_chars(b, b + 24, v.as_i64()).ptr - b);
        }
        case Kind::F64: {
            char b[kDoubleTextMax];
            return std::isfinite(v.as_f64()) ? static_cast<size_t>(write_double(b, v.as_f64()) - b) : 4;
        }
        case Kind::String:
            return v.as_string().size() + 2;
        case Kind::Array: {
            const Array& a = v.as_array();
            const size_t n = a.size();
            const size_t seen = n > 2 * kSampled ? kSampled : n;
            size_t t = 0;
            for (size_t i = 0; i < seen; ++i)
                t += text_size_estimate(a[i]);
            if (seen < n) t = t / seen * n + t % seen;
            return t + n + 2;
        }
        case Kind::Object: {
            const Object& o = v.as_object();
            const size_t n = o.size();
            const size_t seen = n > 2 * kSampled ? kSampled : n;
            const Member* m = o.begin();
            size_t t = 0;
            for (size_t i = 0; i < seen; ++i)
                t += m[i].first.size() + 3 + text_size_estimate(m[i].second);
            if (seen < n) t = t / seen * n + t % seen;
            return t + n + 2;
        }
    }
    return 0;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    TextOut t(out, s.size() + 2);
    t.write_quoted(s);
    t.finish();
}

void append_text(std::string& out, const Value& v) {
    TextOut t(out, v.kind() >= Kind::Array ? 256 : 32);
    t.write_value(v);
    t.finish();
}

std::string to_text(const Value& v) {
    std::string out;
    size_t est = text_size_estimate(v);
    TextOut t(out, est + est / 16);
    t.write_value(v);
    t.finish();
    return out;
}

std::string describe(const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            return std::string(found::null);
        case Kind::Bool:
            return found::boolean(v.as_bool());
        case Kind::U64:
            return found::integer(v.as_u64());
        case Kind::I64:
            return found::integer(v.as_i64());
        case Kind::F64:
            return found::floating(v.as_f64());
        case Kind::String:
            return found::string(v.as_string());
        case Kind::Array:
            return std::string(found::seq);
        case Kind::Object:
            return std::string(found::map);
    }
    return {};
}

// ---- Content

Content Content::from_value(const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            return null();
        case Kind::Bool:
            return boolean(v.as_bool());
        case Kind::U64:
            return u64(v.as_u64());
        case Kind::I64:
            return i64(v.as_i64());
        case Kind::F64:
            return f64(v.as_f64());
        case Kind::String:
            return string(std::string(v.as_string()));
        case Kind::Array: {
            Seq s;
            s.reserve(v.as_array().size());
            for (const Value& e : v.as_array())
                s.push_back(from_value(e));
            return seq(std::move(s));
        }
        case Kind::Object: {
            Map m;
            m.reserve(v.as_object().size());
            for (const auto& [k, e] : v.as_object())
                m.emplace_back(k, from_value(e));
            return map(std::move(m));
        }
    }
    return null();
}

Value Content::to_value() const {
    switch (kind_) {
        case Kind::Null:
            return Value();
        case Kind::Bool:
            return Value(n_.b);
        case Kind::U64:
            return Value::from_u64(n_.u);
        case Kind::I64:
            return Value::from_i64(n_.i);
        case Kind::F64:
            return Value(n_.f);
        case Kind::String:
            return Value(s_);
        case Kind::Array: {
            Array a;
            a.reserve(seq_.size());
            for (const Content& e : seq_)
                a.push_back(e.to_value());
            return Value(std::move(a));
        }
        case Kind::Object: {
            std::vector<Member> m;
            m.reserve(map_.size());
            for (const auto& [k, e] : map_)
                m.emplace_back(k, e.to_value());
            return Value(Object::from_range(m.data(), m.size()));
        }
    }
    return Value();
}

std::string describe(const Content& c) {
    switch (c.kind()) {
        case Kind::Null:
            return std::string(found::null);
        case Kind::Bool:
            return found::boolean(c.as_bool());
        case Kind::U64:
            return found::integer(c.as_u64());
        case Kind::I64:
            return found::integer(c.as_i64());
        case Kind::F64:
            return found::floating(c.as_f64());
        case Kind::String:
            return found::string(c.as_string());
        case Kind::Array:
            return std::string(found::seq);
        case Kind::Object:
            return std::string(found::map);
    }
    return {};
}

}  // namespace corvanta::json
