#include "corvanta/doc/json_registry.hpp"

namespace corvanta::doc {

void register_records_types(json::Registry& reg);
void register_board_types(json::Registry& reg);

// Each module of the document JSON form registers its types here.
void register_json_types(json::Registry& reg) {
    register_records_types(reg);
    register_board_types(reg);
}

}  // namespace corvanta::doc
