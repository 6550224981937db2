// The mapping-rule test types by name for the conformance data; their readers are instantiated in
// three sources so that none of them is slow to compile.
#include "test_type_parts.hpp"

void register_test_types(corvanta::json::Registry& reg) {
    cases::register_record_types(reg);
    cases::register_tagged_types(reg);
    cases::register_untagged_types(reg);
}
