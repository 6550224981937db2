// JSON values: null, boolean, number (exactly one of u64, negative i64, f64), string, array, and object
// (members sorted by the bytes of their keys, each key once).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/json/error.hpp"

namespace corvanta::json {

enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;

class Object;

class Value {
  public:
    Value() : kind_(Kind::Null) {}
    Value(std::nullptr_t) : kind_(Kind::Null) {}
    Value(bool b) : kind_(Kind::Bool) { u_.b = b; }
    // Integers are classified as the reader classifies them: non-negative ones are u64.
    Value(int v) : Value(from_i64(v)) {}
    Value(unsigned v) : Value(from_u64(v)) {}
    Value(long v) : Value(from_i64(v)) {}
    Value(unsigned long v) : Value(from_u64(v)) {}
    Value(long long v) : Value(from_i64(v)) {}
    Value(unsigned long long v) : Value(from_u64(v)) {}
    Value(float v) : Value(static_cast<double>(v)) {}
    Value(double v) : kind_(Kind::F64) { u_.f = v; }
    Value(std::string s) : kind_(Kind::String) { u_.s = new std::string(std::move(s)); }
    Value(std::string_view s) : kind_(Kind::String) { u_.s = new std::string(s); }
    Value(const char* s) : kind_(Kind::String) { u_.s = new std::string(s); }
    Value(Array a);
    Value(Object o);

    Value(const Value& o);
    Value(Value&& o) noexcept;
    Value& operator=(const Value& o);
    Value& operator=(Value&& o) noexcept;
    // Destruction is iterative: a value nested arbitrarily deep is freed without recursion.
    ~Value();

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
    const std::string& as_string() const { return *u_.s; }
    std::string& as_string() { return *u_.s; }
    const Array& as_array() const { return *u_.a; }
    Array& as_array() { return *u_.a; }
    const Object& as_object() const { return *u_.o; }
    Object& as_object() { return *u_.o; }

    // Member lookup on an object (nullptr when absent or not an object).
    const Value* get(std::string_view key) const;

    bool operator==(const Value& o) const;

  private:
    void destroy();
    Kind kind_;
    union {
        bool b;
        uint64_t u;
        int64_t i;
        double f;
        std::string* s;
        Array* a;
        Object* o;
    } u_{};
};

// Members sorted by key, unique.
class Object {
  public:
    Object() = default;

    size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }
    auto begin() const { return members_.begin(); }
    auto end() const { return members_.end(); }
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Sets a key, replacing the value of a key already there.
    void set(std::string key, Value v);
    // Builds from members in any order; a key given twice keeps the last value.
    static Object from_members(std::vector<Member> members);
    const std::vector<Member>& members() const { return members_; }
    bool operator==(const Object& o) const;

  private:
    std::vector<Member> members_;
};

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
