// Buffered content: the untyped copy of a JSON value that is looked at before its type is known.
// Unlike a Value, a map keeps its members in input order, repeats included.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "corvanta/json/value.hpp"

namespace corvanta::json {

class Content {
  public:
    using Map = std::vector<std::pair<std::string, Content>>;
    using Seq = std::vector<Content>;

    Content() : kind_(Kind::Null) {}
    static Content null() { return Content(); }
    static Content boolean(bool b) {
        Content c;
        c.kind_ = Kind::Bool;
        c.n_.b = b;
        return c;
    }
    static Content u64(uint64_t v) {
        Content c;
        c.kind_ = Kind::U64;
        c.n_.u = v;
        return c;
    }
    static Content i64(int64_t v) {
        Content c;
        c.kind_ = Kind::I64;
        c.n_.i = v;
        return c;
    }
    static Content f64(double v) {
        Content c;
        c.kind_ = Kind::F64;
        c.n_.f = v;
        return c;
    }
    static Content string(std::string s) {
        Content c;
        c.kind_ = Kind::String;
        c.s_ = std::move(s);
        return c;
    }
    static Content seq(Seq s) {
        Content c;
        c.kind_ = Kind::Array;
        c.seq_ = std::move(s);
        return c;
    }
    static Content map(Map m) {
        Content c;
        c.kind_ = Kind::Object;
        c.map_ = std::move(m);
        return c;
    }
    // A copy of a value: maps come out sorted and unique, as the value holds them.
    static Content from_value(const Value& v);

    Kind kind() const { return kind_; }
    bool as_bool() const { return n_.b; }
    uint64_t as_u64() const { return n_.u; }
    int64_t as_i64() const { return n_.i; }
    double as_f64() const { return n_.f; }
    const std::string& as_string() const { return s_; }
    const Seq& as_seq() const { return seq_; }
    Seq& as_seq() { return seq_; }
    const Map& as_map() const { return map_; }
    Map& as_map() { return map_; }

    // Conversion to a value: maps are sorted, a repeated key keeps its last value.
    Value to_value() const;

  private:
    Kind kind_;
    union {
        bool b;
        uint64_t u;
        int64_t i;
        double f;
    } n_{};
    std::string s_;
    Seq seq_;
    Map map_;
};

std::string describe(const Content& c);

}  // namespace corvanta::json
