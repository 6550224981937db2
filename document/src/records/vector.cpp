// Vector networks: vertices, segments and regions.
#include "corvanta/document/records/vector.hpp"

#include "records/flat_tagged.hpp"

namespace corvanta::doc {

json::Res<VectorNetwork> VectorNetwork::from_content(const json::Content& c) {
    return json::Codec<VectorNetwork>::read(c, json::Ctx{});
}


}  // namespace corvanta::doc
