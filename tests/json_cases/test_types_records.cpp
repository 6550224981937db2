// The plain records and unit enumerations among the mapping-rule test types.
#include "test_types.hpp"

namespace cases {

void register_record_types(corvanta::json::Registry& reg) {
    namespace json = corvanta::json;
    json::register_type<Guide>(reg, "Guide");
    json::register_type<std::vector<Guide>>(reg, "list<Guide>");
    json::register_type<Point>(reg, "Point");
    json::register_type<One>(reg, "One");
    json::register_type<Mode>(reg, "Mode");
    json::register_type<Align>(reg, "Align");
    json::register_type<Titled>(reg, "Titled");
    json::register_type<Outer>(reg, "Outer");
    json::register_type<Strict>(reg, "Strict");
    json::register_type<Holder>(reg, "Holder");
}

}  // namespace cases
