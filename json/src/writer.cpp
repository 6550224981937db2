/*
 * Turns a stream of write calls into either a Value tree or indented text. ValueWriter keeps a
 * stack of open containers: a finished value goes into the innermost one, or becomes the root when
 * none is open, so begin and end calls must pair up. PrettyWriter appends straight to out_ and
 * keeps one flag per open container telling whether it has items yet, from which it derives
 * commas, line breaks and depth.
 */
#include "corvanta/json/writer.hpp"

#include <cmath>

namespace corvanta::json {

void ValueWriter::f64(double v) {
    if (std::isfinite(v)) {
        put(Value(v));
    } else {
        put(Value());
    }
}

void ValueWriter::put(Value v) {
    if (stack_.empty()) {
        root_ = std::move(v);
        return;
    }
    Frame& f = stack_.back();
    if (f.object) {
        f.members.emplace_back(std::move(f.key), std::move(v));
    } else {
        f.array.push_back(std::move(v));
    }
}

void ValueWriter::begin_array() {
    stack_.push_back(Frame{false, {}, {}, {}});
}
void ValueWriter::end_array() {
    // The array is moved out before the pop because the pop destroys its frame; put then finds the
    // parent on top of the stack.
    Array a = std::move(stack_.back().array);
    stack_.pop_back();
    put(Value(std::move(a)));
}
void ValueWriter::begin_object() {
    stack_.push_back(Frame{true, {}, {}, {}});
}
void ValueWriter::key(std::string_view k) {
    stack_.back().key.assign(k);
}
void ValueWriter::end_object() {
    std::vector<Member> m = std::move(stack_.back().members);
    stack_.pop_back();
    put(Value(Object::from_members(std::move(m))));
}

void PrettyWriter::newline_indent() {
    out_ += '\n';
    out_.append(has_items_.size() * 2, ' ');
}

void PrettyWriter::before_value() {
    // After a key the comma and indentation are already written, so the value follows on the same
    // line.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_items_.empty()) {
        if (has_items_.back()) out_ += ',';
        has_items_.back() = true;
        newline_indent();
    }
}

void PrettyWriter::key(std::string_view k) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    newline_indent();
    append_quoted(out_, k);
    out_ += ": ";
    after_key_ = true;
}

void PrettyWriter::f64(double v) {
    before_value();
    if (!append_double(out_, v)) out_ += "null";
}

void PrettyWriter::string(std::string_view s) {
    before_value();
    append_quoted(out_, s);
}

void PrettyWriter::open(char c) {
    before_value();
    out_ += c;
    has_items_.push_back(false);
}

void PrettyWriter::close(char c) {
    // Popping before the line break puts the bracket at the parent's depth. A container without
    // items closes on its own line, as [] or {}.
    bool items = has_items_.back();
    has_items_.pop_back();
    if (items) newline_indent();
    out_ += c;
}

void PrettyWriter::raw(const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            null();
            break;
        case Kind::Bool:
            boolean(v.as_bool());
            break;
        case Kind::U64:
            u64(v.as_u64());
            break;
        case Kind::I64:
            i64(v.as_i64());
            break;
        case Kind::F64:
            f64(v.as_f64());
            break;
        case Kind::String:
            string(v.as_string());
            break;
        case Kind::Array:
            begin_array();
            for (const Value& e : v.as_array())
                raw(e);
            end_array();
            break;
        case Kind::Object:
            begin_object();
            for (const auto& [k, e] : v.as_object()) {
                key(k);
                raw(e);
            }
            end_object();
            break;
    }
}

}  // namespace corvanta::json
