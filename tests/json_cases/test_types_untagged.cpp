// The untagged enumeration among the mapping-rule test types, and the record holding enumerations.
#include "test_types.hpp"

namespace cases {

void register_untagged_types(corvanta::json::Registry& reg) {
    namespace json = corvanta::json;
    json::register_type<Operand>(reg, "Operand");
    json::register_type<std::vector<Operand>>(reg, "list<Operand>");
    json::register_type<Scene>(reg, "Scene");
}

}  // namespace cases
