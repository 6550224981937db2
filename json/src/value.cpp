#include "corvanta/json/value.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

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

// ---- Object

const Value* Object::find(std::string_view key) const {
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, std::string_view k) { return m.first < k; });
    return it != members_.end() && it->first == key ? &it->second : nullptr;
}
Value* Object::find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}
void Object::set(std::string key, Value v) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, const std::string& k) { return m.first < k; });
    if (it != members_.end() && it->first == key) {
        it->second = std::move(v);
    } else {
        members_.emplace(it, std::move(key), std::move(v));
    }
}
Object Object::from_members(std::vector<Member> members) {
    Object o;
    auto less = [](const Member& a, const Member& b) { return a.first < b.first; };
    if (members.size() <= 32) {
        // Small objects (nearly all): a stable insertion sort in place.
        for (size_t i = 1; i < members.size(); ++i) {
            if (!less(members[i], members[i - 1])) continue;
            Member m = std::move(members[i]);
            size_t j = i;
            while (j > 0 && less(m, members[j - 1])) {
                members[j] = std::move(members[j - 1]);
                --j;
            }
            members[j] = std::move(m);
        }
    } else if (!std::is_sorted(members.begin(), members.end(), less)) {
        std::stable_sort(members.begin(), members.end(), less);
    }
    // Keep the last of each run of equal keys, in place.
    size_t out = 0;
    for (size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        if (out != i) members[out] = std::move(members[i]);
        ++out;
    }
    members.resize(out);
    o.members_ = std::move(members);
    return o;
}
bool Object::operator==(const Object& o) const {
    return members_ == o.members_;
}

// ---- Value

Value::Value(Array a) : kind_(Kind::Array) {
    u_.a = new Array(std::move(a));
}
Value::Value(Object o) : kind_(Kind::Object) {
    u_.o = new Object(std::move(o));
}

Value::Value(const Value& o) : kind_(o.kind_) {
    switch (kind_) {
        case Kind::String:
            u_.s = new std::string(*o.u_.s);
            break;
        case Kind::Array:
            u_.a = new Array(*o.u_.a);
            break;
        case Kind::Object:
            u_.o = new Object(*o.u_.o);
            break;
        default:
            u_ = o.u_;
    }
}
Value::Value(Value&& o) noexcept : kind_(o.kind_), u_(o.u_) {
    o.kind_ = Kind::Null;
}
Value& Value::operator=(const Value& o) {
    if (this != &o) {
        Value tmp(o);
        *this = std::move(tmp);
    }
    return *this;
}
Value& Value::operator=(Value&& o) noexcept {
    if (this != &o) {
        destroy();
        kind_ = o.kind_;
        u_ = o.u_;
        o.kind_ = Kind::Null;
    }
    return *this;
}
Value::~Value() {
    destroy();
}

void Value::destroy() {
    switch (kind_) {
        case Kind::String:
            delete u_.s;
            break;
        case Kind::Array:
            delete u_.a;
            break;
        case Kind::Object:
            delete u_.o;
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
            return *u_.s == *o.u_.s;
        case Kind::Array:
            return *u_.a == *o.u_.a;
        case Kind::Object:
            return *u_.o == *o.u_.o;
    }
    return false;
}

Res<Value> parse(std::string_view text) {
    TextReader r(text);
    Value v = CV_TRY(r.parse_value());
    CV_CHECK(r.end());
    return v;
}

void append_quoted(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + start, i - start);
        start = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
        }
    }
    out.append(s.data() + start, s.size() - start);
    out += '"';
}

void append_text(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            out += "null";
            break;
        case Kind::Bool:
            out += v.as_bool() ? "true" : "false";
            break;
        case Kind::U64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.as_u64());
            out.append(buf, r.ptr);
            break;
        }
        case Kind::I64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.as_i64());
            out.append(buf, r.ptr);
            break;
        }
        case Kind::F64:
            if (!append_double(out, v.as_f64())) out += "null";
            break;
        case Kind::String:
            append_quoted(out, v.as_string());
            break;
        case Kind::Array: {
            out += '[';
            bool first = true;
            for (const Value& e : v.as_array()) {
                if (!first) out += ',';
                first = false;
                append_text(out, e);
            }
            out += ']';
            break;
        }
        case Kind::Object: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v.as_object()) {
                if (!first) out += ',';
                first = false;
                append_quoted(out, k);
                out += ':';
                append_text(out, e);
            }
            out += '}';
            break;
        }
    }
}

std::string to_text(const Value& v) {
    std::string out;
    append_text(out, v);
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
            return string(v.as_string());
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
            return Value(Object::from_members(std::move(m)));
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
