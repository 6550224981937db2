// Vector networks: vertices, segments and regions.
#include "corvanta/doc/vector.hpp"

#include "corvanta/json/registry.hpp"
#include "json/flat_tagged.hpp"

namespace corvanta::doc {

// Reads with a default-constructed context, so a caller that needs other context settings has to
// use the codec directly.
json::Res<VectorNetwork> VectorNetwork::from_content(const json::Content& c) {
    return json::Codec<VectorNetwork>::read(c, json::Ctx{});
}

void register_vector_types(json::Registry& reg) {
    json::register_type<VertexMirror>(reg, "VertexMirror");
    json::register_type<WindingRule>(reg, "WindingRule");
    // These four are added through a via_content adapter instead of register_type, so a change to
    // how register_type works doesn't reach them.
    reg.add("Vertex", detail::via_content<Vertex>());
    reg.add("Segment", detail::via_content<Segment>());
    reg.add("Region", detail::via_content<Region>());
    reg.add("RegionPaintSpace", detail::via_content<RegionPaintSpace>());
    json::register_type<VectorNetwork>(reg, "VectorNetwork");
}

}  // namespace corvanta::doc
