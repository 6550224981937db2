// The sources that register the mapping-rule test types, each its share; without the types themselves,
// so that what only calls them stays quick to compile.
#pragma once

namespace corvanta::json {
class Registry;
}  // namespace corvanta::json

namespace cases {

void register_record_types(corvanta::json::Registry& reg);
void register_tagged_types(corvanta::json::Registry& reg);
void register_untagged_types(corvanta::json::Registry& reg);

}  // namespace cases
