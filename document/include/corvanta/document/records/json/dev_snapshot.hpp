// How the records of records/dev_snapshot.hpp read and write JSON: their descriptions for the
// mapping and the codecs built from them. Only sources that read or write those records as JSON
// include it.
#pragma once

#include "corvanta/document/records/dev_snapshot.hpp"
#include "corvanta/document/records/json/node.hpp"
#include "corvanta/json/mapping.hpp"

namespace corvanta::json {

CV_JSON_CODEC_ONCE(doc::DevSnapshot);

}  // namespace corvanta::json
