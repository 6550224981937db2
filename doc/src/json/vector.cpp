// Vector networks: vertices, segments and regions.
#include "corvanta/doc/vector.hpp"

#include "corvanta/json/registry.hpp"

namespace corvanta::doc {

namespace {

// A conformance entry for a record that is only ever read from buffered content: every road buffers
// the input first.
template <class T>
json::TypeEntry via_content() {
    json::TypeEntry e;
    e.from_value = [](const json::Value& v) -> json::Res<json::Value> {
        return json::to_value(CV_TRY(json::Codec<T>::read(json::Content::from_value(v), json::Ctx{})));
    };
    e.from_content = [](const json::Content& c) -> json::Res<json::Value> {
        return json::to_value(CV_TRY(json::Codec<T>::read(c, json::Ctx{})));
    };
    e.from_text = [](std::string_view s) -> json::Res<json::Value> {
        json::TextReader r(s);
        json::Content c = CV_TRY(r.parse_content());
        auto res = json::Codec<T>::read(c, json::Ctx{});
        if (!res.ok()) return Err{r.fix(std::move(res).error())};
        CV_CHECK(r.end());
        return json::to_value(*res);
    };
    return e;
}

}  // namespace

json::Res<VectorNetwork> VectorNetwork::from_content(const json::Content& c) {
    return json::Codec<VectorNetwork>::read(c, json::Ctx{});
}

void register_vector_types(json::Registry& reg) {
    json::register_type<VertexMirror>(reg, "VertexMirror");
    json::register_type<WindingRule>(reg, "WindingRule");
    reg.add("Vertex", via_content<Vertex>());
    reg.add("Segment", via_content<Segment>());
    reg.add("Region", via_content<Region>());
    reg.add("RegionPaintSpace", via_content<RegionPaintSpace>());
    json::register_type<VectorNetwork>(reg, "VectorNetwork");
}

}  // namespace corvanta::doc
