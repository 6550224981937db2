// A pull reader over JSON text with positions, the nesting budget and an iterative skip.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvanta/json/content.hpp"
#include "corvanta/json/error.hpp"
#include "corvanta/json/value.hpp"

namespace corvanta::json {

// A number as the reader classifies it.
struct Number {
    Kind kind;  // U64, I64 or F64
    union {
        uint64_t u;
        int64_t i;
        double f;
    };
    std::string describe() const;
    double to_f64() const {
        return kind == Kind::U64 ? static_cast<double>(u) : kind == Kind::I64 ? static_cast<double>(i) : f;
    }
};

class TextReader {
  public:
    static constexpr int kDepthBudget = 128;

    explicit TextReader(std::string_view text) : s_(text) {}

    // Skips blanks and returns the next byte without consuming it, or -1 at the end of the input.
    int peek_ws() {
        while (pos_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
                ++pos_;
            } else {
                return c;
            }
        }
        return -1;
    }
    int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
    void eat() { ++pos_; }
    size_t index() const { return pos_; }
    std::string_view text() const { return s_; }

    // An error at the last byte consumed.
    Error error(std::string message) const { return at_index(std::move(message), pos_); }
    // An error at the next byte (the last byte when the input has ended).
    Error peek_error(std::string message) const {
        return at_index(std::move(message), pos_ + 1 < s_.size() ? pos_ + 1 : s_.size());
    }
    // Gives an error without a position the position of the last byte consumed.
    Error fix(Error e) const {
        if (!e.has_position()) return at_index(std::move(e.message), pos_);
        return e;
    }
    Error at_index(std::string message, size_t index) const;

    // Nesting: enter before consuming an opening bracket or brace (the error points at it).
    Res<void> enter() {
        if (--depth_ == 0) {
            ++depth_;
            return Err{peek_error("recursion limit exceeded")};
        }
        return {};
    }
    void leave() { ++depth_; }

    // Scalars. Each expects the reader to stand on the value's first byte (after peek_ws).
    // parse_string: after the opening quote has been seen (not eaten); the text goes to `out`
    // with escapes decoded; the bytes must be valid UTF-8.
    Res<void> parse_string(std::string& out);
    // The same as a view: of the text itself when the string has no escapes, else of a scratch buffer
    // that the next string read reuses.
    Res<std::string_view> parse_str();
    Res<void> skip_string();  // escapes checked, UTF-8 not
    Res<Number> parse_number();
    // After the first letter of the literal has been seen (not eaten): "null", "true", "false".
    Res<void> parse_ident(std::string_view word);

    // Separators of arrays and objects. `first` is cleared after the first call.
    // Returns true when an element follows (the reader then stands on it), false at "]".
    Res<bool> next_element(bool& first);
    // Returns true when a member follows (the reader stands on its key's quote), false at "}".
    Res<bool> next_key(bool& first);
    Res<void> parse_colon();
    // After the last wanted element/member: requires the closing bracket and eats it.
    Res<void> end_seq();
    Res<void> end_map();

    // Whole values. `text_hint`: about how many bytes of text the value takes, when known: a large value
    // is built in runs of blocks sized from it (see value.hpp); 0 builds every block on its own.
    Res<Value> parse_value(size_t text_hint = 0);
    Res<Content> parse_content();
    // Skips one well-formed value of any depth without recursion; the budget is not used.
    Res<void> skip_value();
    // The description of the value the reader stands on, consuming a scalar ("invalid type" helper).
    // Returns the error to report: either the invalid-type text or the syntax error found.
    Error invalid_type(std::string_view expected);
    // Requires nothing but blanks after the value.
    Res<void> end();

  private:
    Res<void> parse_escaped_string(std::string& out);
    bool fast_number(Number& out);
    Res<Number> parse_number_slow();

    std::string_view s_;
    size_t pos_ = 0;
    int depth_ = kDepthBudget;
    std::string scratch_;
};

}  // namespace corvanta::json
