// A table of readers by type name, for conformance data that names the type each case reads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "corvanta/json/mapping.hpp"
#include "corvanta/json/text_reader.hpp"

namespace corvanta::json {

struct TypeEntry {
    // Each reads the input on its road and returns the value read, written back as a JSON value.
    std::function<Res<Value>(const Value&)> from_value;
    std::function<Res<Value>(const Content&)> from_content;
    std::function<Res<Value>(std::string_view)> from_text;  // a whole text
};

class Registry {
  public:
    void add(std::string name, TypeEntry e) { types_[std::move(name)] = std::move(e); }
    const TypeEntry* find(std::string_view name) const {
        auto it = types_.find(name);
        return it == types_.end() ? nullptr : &it->second;
    }

  private:
    std::map<std::string, TypeEntry, std::less<>> types_;
};

template <class T>
TypeEntry entry_for() {
    TypeEntry e;
    e.from_value = [](const Value& v) -> Res<Value> { return to_value(CV_TRY(from_value<T>(v))); };
    e.from_content = [](const Content& c) -> Res<Value> {
        return to_value(CV_TRY(json::from_content<T>(c)));
    };
    e.from_text = [](std::string_view s) -> Res<Value> { return to_value(CV_TRY(json::from_text<T>(s))); };
    return e;
}

// Registers T under `name`. Wrapped forms are registered the same way under their own names, and only
// where a case file reads them: register_type<std::vector<Flow>>(reg, "list<Flow>").
template <class T>
void register_type(Registry& reg, std::string name) {
    reg.add(std::move(name), entry_for<T>());
}

// A conformance entry for a record that is only ever read from buffered content: every road buffers
// the input first.
template <class T>
TypeEntry via_content() {
    TypeEntry e;
    e.from_value = [](const Value& v) -> Res<Value> {
        return to_value(CV_TRY(Codec<T>::read(Content::from_value(v), Ctx{})));
    };
    e.from_content = [](const Content& c) -> Res<Value> {
        return to_value(CV_TRY(Codec<T>::read(c, Ctx{})));
    };
    e.from_text = [](std::string_view s) -> Res<Value> {
        TextReader r(s);
        Content c = CV_TRY(r.parse_content());
        auto res = Codec<T>::read(c, Ctx{});
        if (!res.ok()) return Err{r.fix(std::move(res).error())};
        CV_CHECK(r.end());
        return to_value(*res);
    };
    return e;
}

// The scalar readers: u8, u32, u64, i32, i64, f32, f64, bool, string, any, set<string>, idmap<string>
// (a map keyed by u64) and the fixed arrays f64x4, f64x6.
void register_builtin_types(Registry& reg);

}  // namespace corvanta::json
