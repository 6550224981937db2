/*
 * Defines the JSON codecs of Style and StyleRefs through the shared RecordCodec.
 */
#include "corvanta/document/records/json/style.hpp"

namespace corvanta::json {

CV_JSON_CODEC_DEFINE(doc::Style, RecordCodec<doc::Style>)
CV_JSON_CODEC_DEFINE(doc::StyleRefs, RecordCodec<doc::StyleRefs>)

}  // namespace corvanta::json
