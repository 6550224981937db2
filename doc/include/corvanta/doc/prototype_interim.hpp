// Stand-ins held by the prototyping types until the document's colour type and variable values
// are in this tree. Remove once they are: prototype.hpp then names `Color` and `VariableValue`.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "corvanta/json/mapping.hpp"

namespace corvanta::doc::interim {

// An RGBA colour, four 32-bit components in 0..1.
struct Color {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 1;
    bool operator==(const Color&) const = default;
};

// A variable value, held as the JSON it was given in.
using VariableValue = json::Value;

}  // namespace corvanta::doc::interim

namespace corvanta::json {

// The colour's three input forms ({"r", "g", "b", "a"}, an array of 3 or 4 numbers, a "#RRGGBB[AA]"
// text), components clamped to 0..1; written as the object of four numbers.
template <>
struct Codec<doc::interim::Color> {
    using C = doc::interim::Color;
    static float clamp(float v) {
        if (std::isnan(v)) return 0.0f;
        return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
    }
    static bool number(const Content& c, float& out) {
        switch (c.kind()) {
            case Kind::U64: out = static_cast<float>(static_cast<double>(c.as_u64())); return true;
            case Kind::I64: out = static_cast<float>(static_cast<double>(c.as_i64())); return true;
            case Kind::F64: out = static_cast<float>(c.as_f64()); return true;
            default: return false;
        }
    }
    static int hex(char ch) {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    }
    static Res<C> text(const std::string& s) {
        if ((s.size() == 7 || s.size() == 9) && s[0] == '#') {
            float comp[4] = {0, 0, 0, 1};
            for (size_t i = 0; i * 2 + 1 < s.size(); ++i) {
                int hi = hex(s[1 + 2 * i]);
                int lo = hex(s[2 + 2 * i]);
                if (hi < 0 || lo < 0) return Err{custom("not a colour: " + s)};
                comp[i] = static_cast<float>(hi * 16 + lo) / 255.0f;
            }
            return C{comp[0], comp[1], comp[2], comp[3]};
        }
        return Err{custom("not a colour: " + s)};
    }
    static Res<C> read(const Content& c, Ctx) {
        if (c.kind() == Kind::Object) {
            float v[4] = {0, 0, 0, 1};
            bool seen[4] = {false, false, false, false};
            bool ok = true;
            for (const auto& [k, e] : c.as_map()) {
                int i = k == "r" ? 0 : k == "g" ? 1 : k == "b" ? 2 : k == "a" ? 3 : -1;
                if (i < 0) continue;
                if (seen[i] || !number(e, v[i])) ok = false;
                seen[i] = true;
            }
            if (ok && seen[0] && seen[1] && seen[2]) return C{clamp(v[0]), clamp(v[1]), clamp(v[2]), clamp(v[3])};
        } else if (c.kind() == Kind::Array) {
            const auto& a = c.as_seq();
            float v[4] = {0, 0, 0, 1};
            bool ok = true;
            for (size_t i = 0; i < a.size(); ++i) {
                float x = 0;
                if (!number(a[i], x)) ok = false;
                if (i < 4) v[i] = x;
            }
            if (ok) {
                if (a.size() != 3 && a.size() != 4) return Err{custom("colour arrays have 3 or 4 components")};
                return C{clamp(v[0]), clamp(v[1]), clamp(v[2]), clamp(v[3])};
            }
        } else if (c.kind() == Kind::String) {
            return text(c.as_string());
        }
        return Err{untagged_failure("ColorRepr")};
    }
    static Res<C> read(const Value& v) { return read(Content::from_value(v), Ctx{}); }
    static Res<C> read(TextReader& r) {
        if (r.peek_ws() == -1) return Err{r.peek_error("EOF while parsing a value")};
        Content c = CV_TRY(r.parse_content());
        auto res = read(c, Ctx{});
        if (!res.ok()) return Err{r.fix(std::move(res).error())};
        return res;
    }
    template <class W>
    static void write(const C& c, W& w) {
        w.begin_object();
        w.key("r");
        w.f64(c.r);
        w.key("g");
        w.f64(c.g);
        w.key("b");
        w.f64(c.b);
        w.key("a");
        w.f64(c.a);
        w.end_object();
    }
};

}  // namespace corvanta::json
