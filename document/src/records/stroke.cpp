// The codecs of the stroke records, compiled once.
#include "corvanta/document/records/json/stroke.hpp"

namespace corvanta::json {

CV_JSON_CODEC_DEFINE(doc::WidthProfile, RecordCodec<doc::WidthProfile>)
CV_JSON_CODEC_DEFINE(doc::StrokeProps, RecordCodec<doc::StrokeProps>)

}  // namespace corvanta::json
