// The document's JSON types by name, for conformance data.
#pragma once

#include "registry.hpp"

namespace corvanta::doc {

void register_json_types(json::Registry& reg);

}  // namespace corvanta::doc
