/*
 * Registers the scalar, any and container readers that belong to no document record, under short
 * names for case files.
 */
#include "registry.hpp"

namespace corvanta::json {

void register_builtin_types(Registry& reg) {
    register_type<uint8_t>(reg, "u8");
    register_type<uint32_t>(reg, "u32");
    register_type<uint64_t>(reg, "u64");
    register_type<int32_t>(reg, "i32");
    register_type<int64_t>(reg, "i64");
    register_type<float>(reg, "f32");
    register_type<double>(reg, "f64");
    register_type<bool>(reg, "bool");
    register_type<std::string>(reg, "string");
    register_type<Value>(reg, "any");
    register_type<std::set<std::string>>(reg, "set<string>");
    // The name gives only the value type. JSON object keys are strings, so an id of 7 stands as
    // "7" in the input.
    register_type<std::map<uint64_t, std::string>>(reg, "idmap<string>");
    register_type<std::array<double, 4>>(reg, "f64x4");
    register_type<std::array<double, 6>>(reg, "f64x6");
    register_type<std::vector<uint32_t>>(reg, "list<u32>");
    register_type<std::optional<uint32_t>>(reg, "option<u32>");
    // Here the keys are plain strings and the name again gives only the value type.
    register_type<std::map<std::string, uint32_t>>(reg, "map<u32>");
}

}  // namespace corvanta::json
