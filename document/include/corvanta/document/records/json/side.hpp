// How the records of records/side.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/side.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

template <>
struct Describe<doc::Side> {
    static constexpr auto desc = unit_enum<doc::Side>("Side", "auto", "top", "right", "bottom", "left");
};

}  // namespace corvanta::json
