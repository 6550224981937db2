// The codecs of guides, measurements, annotations and developer links, compiled once.
#include "corvanta/document/records/json/annotation.hpp"

namespace corvanta::json {

CV_JSON_CODEC_DEFINE(doc::Guide, RecordCodec<doc::Guide>)
CV_JSON_CODEC_DEFINE(doc::Measurement, RecordCodec<doc::Measurement>)
CV_JSON_CODEC_DEFINE(doc::Annotation, RecordCodec<doc::Annotation>)
CV_JSON_CODEC_DEFINE(doc::CodeLink, RecordCodec<doc::CodeLink>)
CV_JSON_CODEC_DEFINE(doc::DevResource, RecordCodec<doc::DevResource>)

}  // namespace corvanta::json
