// Streaming writers used by the typed mapping: into a Value (objects sorted by key), and into pretty
// text that keeps fields in the order they are written (the store's record files).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json/value.hpp"

namespace corvanta::json {

class ValueWriter {
  public:
    void null() { put(Value()); }
    void boolean(bool b) { put(Value(b)); }
    void u64(uint64_t v) { put(Value::from_u64(v)); }
    void i64(int64_t v) { put(Value::from_i64(v)); }
    // A non-finite float is written as null.
    void f64(double v);
    void string(std::string_view s) { put(Value(s)); }
    void raw(const Value& v) { put(v); }
    void begin_array();
    void end_array();
    void begin_object();
    void key(std::string_view k);
    void end_object();
    Value take() { return std::move(root_); }

  private:
    struct Frame {
        bool object;
        Array array;
        std::vector<Member> members;
        std::string key;
    };
    void put(Value v);
    std::vector<Frame> stack_;
    Value root_;
};

// Pretty text: two blanks of indent per level, "key": value, empty containers as [] and {}.
class PrettyWriter {
  public:
    void null() { scalar("null"); }
    void boolean(bool b) { scalar(b ? "true" : "false"); }
    void u64(uint64_t v) { scalar(std::to_string(v)); }
    void i64(int64_t v) { scalar(std::to_string(v)); }
    void f64(double v);
    void string(std::string_view s);
    void raw(const Value& v);
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void begin_object() { open('{'); }
    void key(std::string_view k);
    void end_object() { close('}'); }
    std::string take() { return std::move(out_); }

  private:
    void before_value();
    void scalar(std::string_view text) {
        before_value();
        out_ += text;
    }
    void open(char c);
    void close(char c);
    void newline_indent();
    std::string out_;
    std::vector<bool> has_items_;  // per open container
    bool after_key_ = false;
};

}  // namespace corvanta::json
