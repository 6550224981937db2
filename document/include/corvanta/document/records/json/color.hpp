// How the records of records/color.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/color.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

template <>
struct Codec<doc::Color> {
    static Res<doc::Color> read(const Value& v) { return doc::ColorRepr::from_json(v); }
    static Res<doc::Color> read(const Content& c, Ctx) { return doc::ColorRepr::from_content(c); }
    static Res<doc::Color> read(TextReader& r) {
        auto res = doc::ColorRepr::from_json_slice(r);
        if (!res.ok()) return Err{r.fix(std::move(res).error())};
        return res;
    }
    template <class W>
    static void write(const doc::Color& c, W& w) {
        doc::write_color(c, w);
    }
};

}  // namespace corvanta::json
