// The tagged, adjacent and external enumerations among the mapping-rule test types.
#include "test_types.hpp"

namespace cases {

void register_tagged_types(corvanta::json::Registry& reg) {
    namespace json = corvanta::json;
    json::register_type<Shape>(reg, "Shape");
    json::register_type<Fill>(reg, "Fill");
    json::register_type<Action>(reg, "Command");
}

}  // namespace cases
