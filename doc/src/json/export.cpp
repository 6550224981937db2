/*
 * Adds the export and print settings types to a JSON registry, pairing each C++ type with the text
 * name it is registered under.
 */
#include "corvanta/doc/export.hpp"

#include "corvanta/json/registry.hpp"

namespace corvanta::doc {

void register_export_types(json::Registry& reg) {
    json::register_type<ExportFormat>(reg, "ExportFormat");
    json::register_type<VdCompat>(reg, "VdCompat");
    json::register_type<ExportSize>(reg, "ExportSize");
    json::register_type<PrintSettings>(reg, "PrintSettings");
    json::register_type<ExportSetting>(reg, "ExportSetting");
}

}  // namespace corvanta::doc
