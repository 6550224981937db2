#include "corvanta/doc/json_registry.hpp"

namespace corvanta::doc {

// Each module of the document JSON form registers its types here.
void register_json_types(json::Registry& reg) { (void)reg; }

}  // namespace corvanta::doc
