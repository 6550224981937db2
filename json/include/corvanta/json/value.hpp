// JSON values: null, boolean, number (exactly one of u64, negative i64, f64), string, array, and object
// (members sorted by the bytes of their keys, each key once).
//
// A value is 16 bytes. Strings of up to 14 bytes are kept inside it; a longer string, an array and an
// object are each one block (an empty array or object none). Values built in code, and values parsed
// from small texts, have their blocks on the heap; parse() of a large text lays the blocks of the tree
// it builds one after another in large chunks, each chunk freed when the last of its blocks is, so a
// large tree costs a few allocations and its blocks can still be moved, changed and dropped one by
// one, on any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvanta/json/error.hpp"

namespace corvanta::json {

enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class Value;

namespace detail {
// A run of blocks made by one parse; freed with the last of them.
struct Chunk;
// The block of a long string: its length and the chunk it lies in (none for a heap block), then the
// bytes.
struct LongString {
    size_t size;
    Chunk* chunk;
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
};
// A long string's block, on the heap, and its release wherever it lies.
LongString* new_long_string(const char* p, size_t n);
void free_long_string(LongString* s) noexcept;

// Up to 15 bytes as two little-endian words, the bytes past n zero; reads only [p, p + n), with no call.
inline void load_short(const char* p, size_t n, uint64_t& lo, uint64_t& hi) {
    lo = 0;
    hi = 0;
    if (n >= 8) {
        __builtin_memcpy(&lo, p, 8);
        if (n > 8) {
            uint64_t t;
            __builtin_memcpy(&t, p + n - 8, 8);
            hi = t >> (8 * (16 - n));
        }
    } else if (n >= 4) {
        uint32_t a, b;
        __builtin_memcpy(&a, p, 4);
        __builtin_memcpy(&b, p + n - 4, 4);
        lo = a | (uint64_t{b} << (8 * (n - 4)));
    } else if (n > 0) {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        lo = uint64_t{u[0]} | (uint64_t{u[n / 2]} << (8 * (n / 2))) | (uint64_t{u[n - 1]} << (8 * (n - 1)));
    }
}
// The block of a container: its size and capacity, the chunk it lies in (none for a heap block), then
// the elements.
struct BlockHeader {
    uint32_t size;
    uint32_t cap;
    Chunk* chunk;
};
struct ValueAccess;
}  // namespace detail

// An object member's key: up to 15 bytes are kept inside it, a longer key is one block. Reads as a
// std::string_view; compares by its bytes.
class Key {
  public:
    Key() { set_words(0, 0); }
    Key(std::string_view s) { set(s.data(), s.size()); }
    Key(const std::string& s) { set(s.data(), s.size()); }
    Key(const char* s) : Key(std::string_view(s)) {}
    Key(const Key& o) {
        if (o.tag_ == kLong) {
            set(o.block()->bytes(), o.block()->size);
        } else {
            __builtin_memcpy(static_cast<void*>(this), &o, sizeof(Key));
        }
    }
    Key(Key&& o) noexcept {
        __builtin_memcpy(static_cast<void*>(this), &o, sizeof(Key));
        o.set_words(0, 0);
    }
    Key& operator=(const Key& o) {
        if (this != &o) *this = Key(o);
        return *this;
    }
    Key& operator=(Key&& o) noexcept {
        if (this != &o) {
            release();
            __builtin_memcpy(static_cast<void*>(this), &o, sizeof(Key));
            o.set_words(0, 0);
        }
        return *this;
    }
    ~Key() { release(); }

    std::string_view view() const {
        if (tag_ != kLong) return {b_, tag_};
        return {block()->bytes(), block()->size};
    }
    operator std::string_view() const { return view(); }
    const char* data() const { return tag_ != kLong ? b_ : block()->bytes(); }
    size_t size() const { return tag_ != kLong ? tag_ : block()->size; }
    bool empty() const { return size() == 0; }
    std::string str() const { return std::string(view()); }

    // Two short keys compare as words: their bytes past the end are zero.
    friend bool operator==(const Key& a, const Key& b) {
        if (a.tag_ != kLong && b.tag_ != kLong) return a.word(0) == b.word(0) && a.word(1) == b.word(1);
        return a.view() == b.view();
    }
    friend std::strong_ordering operator<=>(const Key& a, const Key& b) {
        if (a.tag_ != kLong && b.tag_ != kLong) {
            // Big-endian words order as the bytes do; the length breaks a tie (a shorter key first).
            const uint64_t a0 = __builtin_bswap64(a.word(0)), b0 = __builtin_bswap64(b.word(0));
            if (a0 != b0) return a0 <=> b0;
            constexpr uint64_t kBytes = (uint64_t{1} << 56) - 1;
            const uint64_t a1 = __builtin_bswap64(a.word(1) & kBytes),
                           b1 = __builtin_bswap64(b.word(1) & kBytes);
            if (a1 != b1) return a1 <=> b1;
            return a.tag_ <=> b.tag_;
        }
        return a.view() <=> b.view();
    }
    template <class S>
    requires(std::is_convertible_v<const S&, std::string_view> && !std::is_same_v<S, Key>) friend bool
    operator==(const Key& a, const S& b) {
        return a.view() == std::string_view(b);
    }
    template <class S>
    requires(std::is_convertible_v<const S&, std::string_view> && !std::is_same_v<S, Key>) friend auto
    operator<=>(const Key& a, const S& b) {
        return a.view() <=> std::string_view(b);
    }
    friend std::ostream& operator<<(std::ostream& os, const Key& k) { return os << k.view(); }

  private:
    friend struct detail::ValueAccess;
    static constexpr uint8_t kLong = 0xFF;
    static constexpr size_t kShortMax = 15;
    void set(const char* p, size_t n) {
        if (n <= kShortMax) {
            uint64_t lo, hi;
            detail::load_short(p, n, lo, hi);
            set_words(lo, hi | (uint64_t{n} << 56));
        } else {
            set_block(detail::new_long_string(p, n));
            tag_ = kLong;
        }
    }
    void release() noexcept {
        if (tag_ == kLong) detail::free_long_string(block());
    }
    detail::LongString* block() const {
        detail::LongString* s;
        __builtin_memcpy(&s, b_, sizeof s);
        return s;
    }
    void set_block(detail::LongString* s) { __builtin_memcpy(b_, &s, sizeof s); }
    uint64_t word(size_t i) const {
        uint64_t w;
        __builtin_memcpy(&w, reinterpret_cast<const char*>(this) + 8 * i, 8);
        return w;
    }
    // The whole key as two words; the second's top byte is the tag.
    void set_words(uint64_t lo, uint64_t hi) {
        __builtin_memcpy(reinterpret_cast<char*>(this), &lo, 8);
        __builtin_memcpy(reinterpret_cast<char*>(this) + 8, &hi, 8);
    }
    // Bytes 0-14 hold a short key (the bytes past its end zero), or bytes 0-7 the block of a long one;
    // byte 15 the length of a short key, or kLong.
    alignas(8) char b_[15];
    uint8_t tag_;
};
static_assert(sizeof(Key) == 16);

using Member = std::pair<Key, Value>;

// A sequence of values in one heap block (a vector's interface, sized for the parser's needs).
class Array {
  public:
    using value_type = Value;
    using iterator = Value*;
    using const_iterator = const Value*;

    Array() = default;
    Array(std::initializer_list<Value> values);
    Array(size_t n, const Value& v);
    Array(const Array& o);
    Array(Array&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
    Array& operator=(const Array& o);
    Array& operator=(Array&& o) noexcept;
    ~Array();

    size_t size() const { return b_ ? b_->size : 0; }
    bool empty() const { return size() == 0; }
    size_t capacity() const { return b_ ? b_->cap : 0; }
    Value* data() { return b_ ? items() : nullptr; }
    const Value* data() const { return b_ ? items() : nullptr; }
    Value* begin() { return data(); }
    Value* end();
    const Value* begin() const { return data(); }
    const Value* end() const;
    Value& operator[](size_t i);
    const Value& operator[](size_t i) const;
    Value& front() { return (*this)[0]; }
    const Value& front() const { return (*this)[0]; }
    Value& back() { return (*this)[b_->size - 1]; }
    const Value& back() const { return (*this)[b_->size - 1]; }

    void reserve(size_t n);
    void push_back(const Value& v);
    void push_back(Value&& v);
    template <class... A>
    Value& emplace_back(A&&... a);
    void pop_back();
    void clear();

    bool operator==(const Array& o) const;

    // Takes `n` values that are moved bitwise out of `src` (which must not destroy them afterwards).
    static Array adopt(Value* src, size_t n);

  private:
    friend struct detail::ValueAccess;
    Value* items() const { return reinterpret_cast<Value*>(b_ + 1); }
    void grow(size_t min_cap);
    detail::BlockHeader* b_ = nullptr;
};

// Members sorted by key, unique, in one heap block.
class Object {
  public:
    using value_type = Member;
    using const_iterator = const Member*;

    Object() = default;
    Object(const Object& o);
    Object(Object&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
    Object& operator=(const Object& o);
    Object& operator=(Object&& o) noexcept;
    ~Object();

    size_t size() const { return b_ ? b_->size : 0; }
    bool empty() const { return size() == 0; }
    const Member* begin() const { return b_ ? items() : nullptr; }
    const Member* end() const;
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Sets a key, replacing the value of a key already there.
    void set(Key key, Value v);
    // Builds from members in any order; a key given twice keeps the last value.
    static Object from_members(std::vector<Member> members);
    // The same from a run of members, which are moved from.
    static Object from_range(Member* first, size_t n);
    std::span<const Member> members() const;
    bool operator==(const Object& o) const;

  private:
    friend struct detail::ValueAccess;
    // Moves the members into `b` (room for n), sorted with the last repeat of a key kept.
    static Object fill(detail::BlockHeader* b, Member* m, size_t n);
    Member* items() const { return reinterpret_cast<Member*>(b_ + 1); }
    detail::BlockHeader* b_ = nullptr;
};

class Value {
  public:
    Value() {
        u_.u = 0;
        kind_ = Kind::Null;
    }
    Value(std::nullptr_t) : Value() {}
    Value(bool b) {
        kind_ = Kind::Bool;
        u_.b = b;
    }
    // Integers are classified as the reader classifies them: non-negative ones are u64.
    Value(int v) : Value(from_i64(v)) {}
    Value(unsigned v) : Value(from_u64(v)) {}
    Value(long v) : Value(from_i64(v)) {}
    Value(unsigned long v) : Value(from_u64(v)) {}
    Value(long long v) : Value(from_i64(v)) {}
    Value(unsigned long long v) : Value(from_u64(v)) {}
    Value(float v) : Value(static_cast<double>(v)) {}
    Value(double v) {
        kind_ = Kind::F64;
        u_.f = v;
    }
    Value(std::string_view s) { set_string(s.data(), s.size()); }
    Value(const std::string& s) { set_string(s.data(), s.size()); }
    Value(const char* s) : Value(std::string_view(s)) {}
    Value(Array a) {
        kind_ = Kind::Array;
        new (&u_.a) Array(std::move(a));
    }
    Value(Object o) {
        kind_ = Kind::Object;
        new (&u_.o) Object(std::move(o));
    }

    Value(const Value& o);
    Value(Value&& o) noexcept {
        relocate_from(o);
        o.kind_ = Kind::Null;
    }
    Value& operator=(const Value& o);
    Value& operator=(Value&& o) noexcept {
        if (this != &o) {
            destroy();
            relocate_from(o);
            o.kind_ = Kind::Null;
        }
        return *this;
    }
    ~Value() {
        if (kind_ >= Kind::String) destroy();
    }

    static Value from_u64(uint64_t v) {
        Value x;
        x.kind_ = Kind::U64;
        x.u_.u = v;
        return x;
    }
    // A negative i64 is kept as I64; a non-negative one becomes U64.
    static Value from_i64(int64_t v) {
        if (v >= 0) return from_u64(static_cast<uint64_t>(v));
        Value x;
        x.kind_ = Kind::I64;
        x.u_.i = v;
        return x;
    }

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_number() const { return kind_ == Kind::U64 || kind_ == Kind::I64 || kind_ == Kind::F64; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }

    bool as_bool() const { return u_.b; }
    uint64_t as_u64() const { return u_.u; }
    int64_t as_i64() const { return u_.i; }
    double as_f64() const { return u_.f; }
    // Any number as a double.
    double number_as_f64() const;
    // The bytes of a string; valid while the value lives unchanged.
    std::string_view as_string() const {
        if (short_len_ != kLong) return {reinterpret_cast<const char*>(this), short_len_};
        return {u_.s->bytes(), u_.s->size};
    }
    const Array& as_array() const { return u_.a; }
    Array& as_array() { return u_.a; }
    const Object& as_object() const { return u_.o; }
    Object& as_object() { return u_.o; }

    // Member lookup on an object (nullptr when absent or not an object).
    const Value* get(std::string_view key) const;

    bool operator==(const Value& o) const;

  private:
    friend class Array;
    friend struct detail::ValueAccess;
    static constexpr uint8_t kLong = 0xFF;
    static constexpr size_t kShortMax = 14;
    using LongString = detail::LongString;
    void set_string(const char* p, size_t n);
    void destroy();
    void relocate_from(const Value& o) { __builtin_memcpy(static_cast<void*>(this), &o, sizeof(Value)); }

    // Bytes 0-13 hold a short string; byte 14 its length (kLong for a heap string); byte 15 the kind.
    union Payload {
        Payload() {}
        ~Payload() {}
        bool b;
        uint64_t u;
        int64_t i;
        double f;
        LongString* s;
        Array a;
        Object o;
    } u_;
    [[maybe_unused]] char tail_[6];
    uint8_t short_len_ = 0;
    Kind kind_;
};
static_assert(sizeof(Value) == 16);

inline Value* Array::end() {
    return data() + size();
}
inline const Value* Array::end() const {
    return data() + size();
}
inline Value& Array::operator[](size_t i) {
    return items()[i];
}
inline const Value& Array::operator[](size_t i) const {
    return items()[i];
}
inline const Member* Object::end() const {
    return begin() + size();
}
inline std::span<const Member> Object::members() const {
    return {begin(), size()};
}

template <class... A>
Value& Array::emplace_back(A&&... a) {
    if (size() == capacity()) grow(size() + 1);
    Value* p = new (items() + b_->size) Value(std::forward<A>(a)...);
    ++b_->size;
    return *p;
}

// Parses one whole JSON text (blanks allowed around it) into a value, with the nesting budget of 128.
// Errors carry their line and column.
Res<Value> parse(std::string_view text);

// Compact text: no blanks, keys in their sorted order, floats by format_double (non-finite as null).
std::string to_text(const Value& v);
void append_text(std::string& out, const Value& v);
// Appends a JSON string literal with the escapes of the writer.
void append_quoted(std::string& out, std::string_view s);

// Description of a value for error texts: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

}  // namespace corvanta::json
