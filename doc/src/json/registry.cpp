#include "corvanta/doc/json_registry.hpp"

#include "corvanta/doc/prototype.hpp"

namespace corvanta::doc {

// Each module of the document JSON form registers its types here.
void register_json_types(json::Registry& reg) {
    register_prototype_types(reg);
}

}  // namespace corvanta::doc
